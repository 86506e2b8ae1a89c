// JPEG encoding through libjpeg-turbo for thumbnails, extracted frames and previews.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillo::capture {

enum class JpegPixels { rgb, bgrx };

// 4:2:0 JPEG bytes of the image at quality 1..100; std::nullopt when the encoder fails. stride
// is in bytes; bgrx ignores the fourth byte, so frames with any alpha encode alike. A
// progressive file decodes to the same pixels as a baseline one and is smaller (a third, for a
// full screen), at some more encoding time.
std::optional<std::string> encodeJPEG(const std::uint8_t* pixels, int width, int stride, int height, JpegPixels format,
                                      int quality, bool accurateDCT = false, bool progressive = false);

}  // namespace quillo::capture
