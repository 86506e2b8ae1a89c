// Elementary layers of the text decoder.
#pragma once

#include <cstddef>

#include "nembra_embed/bf16_matmul.h"
#include "nembra_embed/safetensors.h"
#include "nembra_embed/tensor.h"

namespace quillo::nembra_embed {

// Bias-free projection; weight (out_features, in_features), on the path chosen at load.
struct Linear {
    MatmulWeight weight;
    std::size_t in_features = 0;
    std::size_t out_features = 0;

    static Result<Linear> load(std::size_t in_features, std::size_t out_features, const WeightStore& store);
    // x (batch, tokens, in_features) -> (batch, tokens, out_features): one matrix product.
    Result<Tensor> forward(const Tensor& x) const;
    // rows (count × in_features) -> out (count × out_features), no shape checks.
    void forward_rows(const float* rows, std::size_t count, float* out) const;
};

// RMS normalisation over the last dimension with a stored scale; shared by RmsNorm and L2Norm.
struct ScaledRmsNorm {
    Tensor scale;
    float eps = 0.0f;

    Result<Tensor> forward(const Tensor& x) const;
    // In place on count contiguous vectors of the scale's length.
    void forward_rows(float* rows, std::size_t count) const;
};

// One-offset RMS norm: the scale is 1 + the stored weight, fixed at load.
struct RmsNorm : ScaledRmsNorm {
    static Result<RmsNorm> load(std::size_t n, const WeightStore& store, double eps);
};

// Divides each vector by sqrt(|v|² + eps), through the RMS kernel (scale 1/sqrt(n), eps/n).
struct L2Norm : ScaledRmsNorm {
    static L2Norm make(std::size_t n, Device device, double eps);
};

// RMS norm with the stored weight as scale (no offset), then times silu(gate).
struct RmsNormGated {
    Tensor weight;
    float eps = 0.0f;

    static Result<RmsNormGated> load(std::size_t n, const WeightStore& store, double eps);
    Result<Tensor> forward(const Tensor& x, const Tensor& gate) const;
    void forward_rows(float* rows, const float* gate, std::size_t count) const;
};

// down(silu(gate(x)) ⊙ up(x)).
struct Mlp {
    Linear gate_proj;
    Linear up_proj;
    Linear down_proj;

    static Result<Mlp> load(std::size_t hidden, std::size_t intermediate, const WeightStore& store);
    Result<Tensor> forward(const Tensor& x) const;
    // rows (count × hidden) -> out (count × hidden); out may be rows itself.
    void forward_rows(const float* rows, std::size_t count, float* out) const;
};

// Element-wise overflow-free softplus.
Tensor softplus(const Tensor& x);

}  // namespace quillo::nembra_embed
