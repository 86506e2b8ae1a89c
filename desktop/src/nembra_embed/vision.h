// The vision tower: patch embedding, resized position table, windowed transformer blocks with
// two-dimensional rotary positions, and the patch merger that emits rows of the decoder's width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "nembra_embed/config.h"
#include "nembra_embed/safetensors.h"
#include "nembra_embed/tensor.h"
#include "nembra_embed/text.h"

namespace quillo::nembra_embed {

// Frames, patch rows and patch columns of one image.
struct VisionGrid {
    std::uint32_t t = 1;
    std::uint32_t h = 0;
    std::uint32_t w = 0;
};

// The configured activation applied to one value (not for SwiGlu, which halves its input).
float activate(Activation act, float x);

// y = x·Wᵀ + b, W (out, in).
struct LinearBias {
    MatmulWeight weight;  // on the path chosen at load
    Tensor bias;
    std::size_t in_features = 0;
    std::size_t out_features = 0;

    static Result<LinearBias> load(std::size_t in_features, std::size_t out_features, const WeightStore& store);
    // With an activation, it is applied to each output after its bias.
    void forward_rows(const float* rows, std::size_t count, float* out,
                      std::optional<Activation> activation = std::nullopt) const;
};

// (x − mean) / sqrt(var + eps) · weight + bias over each row.
struct LayerNorm {
    Tensor weight;
    Tensor bias;
    float eps = 1e-6f;

    static Result<LayerNorm> load(std::size_t n, const WeightStore& store);
    void forward_rows(const float* rows, std::size_t count, float* out) const;
};

struct VisionMlp {
    Activation act = Activation::Gelu;
    LinearBias linear_fc1;
    LinearBias linear_fc2;

    // rows (count × H) -> out (count × H); out may alias rows.
    void forward_rows(const float* rows, std::size_t count, float* out) const;
};

struct VisionAttention {
    LinearBias qkv;
    LinearBias proj;
    std::size_t heads = 0;
    std::size_t head_dim = 0;

    // x (N, H); windows: boundaries 0 = b0 ≤ b1 ≤ … = N; cos/sin (N, head_dim).
    Result<Tensor> forward(const Tensor& x, const std::vector<std::size_t>& windows, const Tensor& cos,
                           const Tensor& sin) const;
};

struct VisionBlock {
    LayerNorm norm1;
    LayerNorm norm2;
    VisionAttention attn;
    VisionMlp mlp;

    static Result<VisionBlock> load(const VisionConfig& config, const WeightStore& store);
    // In place on x (N, H).
    Status forward(Tensor& x, const std::vector<std::size_t>& windows, const Tensor& cos, const Tensor& sin) const;
};

struct PatchMerger {
    LayerNorm norm;
    LinearBias linear_fc1;
    LinearBias linear_fc2;
    std::size_t unit = 0;    // M²
    std::size_t hidden = 0;  // H

    static Result<PatchMerger> load(const VisionConfig& config, const WeightStore& store);
    // (N, H) -> (N / M², out_hidden_size).
    Result<Tensor> forward(const Tensor& x) const;
};

// The patch convolution over frames 0 and 1 as one product: kernel (H, C·2·P·P), bias (H).
struct PatchEmbed {
    std::size_t in_channels = 0;
    std::size_t patch_size = 0;
    std::size_t temporal_patch_size = 0;
    std::size_t hidden = 0;
    Tensor kernel;
    Tensor bias;

    static Result<PatchEmbed> load(const VisionConfig& config, const WeightStore& store);
    // Any tensor of N·C·T·P·P values -> (N, H).
    Result<Tensor> forward(const Tensor& patches) const;
};

class VisionModel {
public:
    // store under "visual".
    static Result<VisionModel> load(const VisionConfig& config, const WeightStore& store);

    // patches: N rows of C·T·P·P values in merge-block order -> (N / M², out_hidden_size).
    Result<Tensor> forward(const Tensor& patches, const std::vector<VisionGrid>& grids, YieldPoint& yield) const;

    // Position embedding of every patch row, (N, H), in merge-block order.
    Result<Tensor> fast_pos_embed_interpolate(const std::vector<VisionGrid>& grids) const;
    // The same before the reorder: (Σ h·w, H), row-major per image, one frame each.
    Tensor interpolate_positions(const std::vector<VisionGrid>& grids) const;
    // Window boundaries: 0, then one entry per frame of each image.
    static std::vector<std::size_t> build_cu_seqlens(const std::vector<VisionGrid>& grids);
    // (N, 2F) rotary angles: row·f_k then column·f_k.
    Tensor rot_pos_emb(const std::vector<VisionGrid>& grids) const;

    std::size_t merge_size() const { return merge_; }
    std::size_t grid_side() const { return side_; }
    const std::vector<float>& inv_freq() const { return inv_freq_; }

private:
    std::vector<VisionBlock> blocks_;
    PatchMerger merger_;
    PatchEmbed patch_embed_;
    Tensor pos_embed_;  // (S·S, H)
    std::vector<float> inv_freq_;
    std::size_t merge_ = 0;
    std::size_t side_ = 0;
    std::size_t hidden_ = 0;
    std::size_t head_dim_ = 0;
};

}  // namespace quillo::nembra_embed
