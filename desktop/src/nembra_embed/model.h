// The loaded embedding network: vision tower, text decoder and contextual projection, plus the
// pooling over token spans and the int8-step quantisation of the search vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "nembra_embed/config.h"
#include "nembra_embed/rope.h"
#include "nembra_embed/tensor.h"
#include "nembra_embed/text.h"
#include "nembra_embed/vision.h"

namespace quillo::nembra_embed {

inline constexpr std::string_view kMainWeightFile = "model-00001-of-00001.safetensors";
inline constexpr std::string_view kContextualHeadFile = "contextual_head.safetensors";

// Tokens [start, end) of one batch row; start == end pools nothing.
struct PoolSpan {
    std::size_t row = 0;
    std::size_t start = 0;
    std::size_t end = 0;
};

// One image prompt with its patches: the placeholder spans take the vision rows in order.
struct ImageInput {
    Tensor pixels;  // (patches, values per patch)
    std::vector<std::uint32_t> token_ids;
    Positions positions;
    std::vector<std::pair<std::size_t, std::size_t>> placeholder_spans;
    VisionGrid grid;
};

class Model {
public:
    // Reads the two weight files of the model folder. Compute is F32 whatever dtype says.
    static Result<Model> load(const std::filesystem::path& model_dir, const Config& config, Device device, DType dtype);

    // ids: batch rows of seq tokens each, row-major; lengths: real tokens per row.
    Result<Tensor> text_hidden(std::span<const std::uint32_t> ids, std::size_t batch, std::size_t seq,
                               const std::vector<std::size_t>& lengths, YieldPoint& yield) const;
    // (1, L, hidden) for the prompt, vision rows in place of the placeholders.
    Result<Tensor> image_hidden(const ImageInput& input, YieldPoint& yield) const;
    // One embedding-dimension vector per span: the span's mean hidden state, projected.
    Result<std::vector<std::vector<float>>> pool_and_project(const Tensor& hidden, const std::vector<PoolSpan>& spans) const;

    const VisionModel& vision() const { return vision_; }
    const TextModel& text() const { return text_; }
    std::size_t hidden_size() const { return hidden_size_; }
    std::size_t embedding_dim() const { return embedding_dim_; }

private:
    Result<Tensor> embed(std::span<const std::uint32_t> ids, Shape shape) const;

    VisionModel vision_;
    TextModel text_;
    MatmulWeight projection_;  // (embedding_dim, hidden_size)
    std::size_t hidden_size_ = 0;
    std::size_t embedding_dim_ = 0;
};

// round(tanh(v) · 127) with ties to even, kept within [−128, 127]; the input is the product.
float quantize_step(float product);
// The search vector: int8 steps of tanh(v)·127 divided by their Euclidean length (floor 1e-12).
std::vector<float> quantize(std::span<const float> values);

}  // namespace quillo::nembra_embed
