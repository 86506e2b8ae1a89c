// One image file to the vision tower's input: limited PNG/JPEG decoding, transparency laid over
// white, a target size in whole merge blocks, an antialiased separable bicubic resample,
// normalisation, and patches in merge-block order with the image prompt that goes with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "nembra_embed/config.h"
#include "nembra_embed/image_prompt.h"
#include "quillo/common/result.h"

namespace quillo::nembra_embed {

// The vision tower's input for one image.
struct PreparedImageInput {
    std::vector<float> pixel_values;  // gh·gw patches of 3·T·P·P values
    std::size_t gh = 0;
    std::size_t gw = 0;
    ImagePrompt prompt;
};

namespace image_input {

inline constexpr std::size_t kMinPixels = 16'384;
inline constexpr std::size_t kMaxPixels = 1'310'720;  // 1280 · 1024
inline constexpr double kAspectLimit = 200.0;

struct DecodeLimits {
    std::size_t max_width = 16'384;
    std::size_t max_height = 16'384;
    std::size_t max_alloc_bytes = 512u * 1024 * 1024;
};

// 8-bit RGB, rows top to bottom, three bytes per pixel.
struct RgbImage {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// Resampling weights of one output index: inputs start, start + 1, ...
struct Taps {
    std::size_t start = 0;
    std::vector<float> weights;
};

std::vector<Taps> bicubic_taps(std::size_t in_len, std::size_t out_len);

// Decodes a PNG or JPEG (told apart by their leading bytes) into 8-bit RGB; colour with alpha is
// laid over white, the alpha of grey images is dropped.
Result<RgbImage> decode(const std::filesystem::path& path, const DecodeLimits& limits = {});

// Colour value c of alpha a over white: (255 − a) + c·a/255 rounded.
std::uint8_t over_white(std::uint8_t c, std::uint8_t a);

// Fails "aspect ratio {} exceeds the 200 limit ({w}x{h})" beyond 200:1.
Status check_aspect(std::size_t width, std::size_t height);

struct Size {
    std::size_t width = 0;
    std::size_t height = 0;
    bool operator==(const Size&) const = default;
};
// Multiples of factor holding between 16,384 and max_pixels pixels, near the original size.
Size target_size(std::size_t width, std::size_t height, std::size_t factor, std::size_t max_pixels = kMaxPixels);

// Horizontal then vertical bicubic pass; an unchanged size copies the image.
RgbImage resize(const RgbImage& image, Size size);

// (rescale · byte − mean) / std per channel, channel-planar.
std::vector<float> normalize(const RgbImage& image, const ImagePreprocessing& settings);

// Patches of 3·T·P·P values in merge-block order, from the planar values of a width x height
// image; gh and gw are set to the patch rows and columns.
Result<std::vector<float>> patchify(const std::vector<float>& planar, std::size_t width, std::size_t height,
                                    const ImagePreprocessing& settings, std::size_t& gh, std::size_t& gw);

// The whole preparation of one image file, prompt included.
Result<PreparedImageInput> prepare(const std::filesystem::path& path, const ImagePreprocessing& settings,
                                   std::size_t max_pixels, const PromptIds& ids, const DecodeLimits& limits = {});

}  // namespace image_input
}  // namespace quillo::nembra_embed
