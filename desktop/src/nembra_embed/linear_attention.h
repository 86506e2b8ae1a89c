// The gated delta-net mixer: projections, causal depthwise convolution with SiLU,
// L2-normalised queries and keys, per-head decay and write strength, the chunked delta rule,
// a gated RMS norm and the output projection.
#pragma once

#include <cstddef>

#include "nembra_embed/config.h"
#include "nembra_embed/layers.h"
#include "nembra_embed/tensor.h"

namespace quillo::nembra_embed {

struct GatedDeltaNet {
    Tensor taps;  // (K, convolution width): row k is tap k, one weight per channel
    Linear in_proj_qkv;
    Linear in_proj_z;
    Linear in_proj_b;
    Linear in_proj_a;
    Linear out_proj;
    Tensor a;        // (Hv): −exp(A_log)
    Tensor dt_bias;  // (Hv)
    RmsNormGated norm;
    L2Norm qk_norm;
    std::size_t value_heads = 0;
    std::size_t key_width = 0;
    std::size_t value_width = 0;
    std::size_t head_size = 0;

    static Result<GatedDeltaNet> load(const TextConfig& config, const WeightStore& store);

    // x (b, T, hidden), T a multiple of 64; token_mask (b, T, 1) zeroes padded tokens first.
    Result<Tensor> forward(const Tensor& x, const Tensor* token_mask) const;

    // silu(Σ_k taps[k][c] · x[s − (K − 1) + k][c]) with x before the row start taken as 0.
    // taps (K, C), x (b, T, C).
    static Result<Tensor> causal_conv_silu(const Tensor& taps, const Tensor& x);
};

}  // namespace quillo::nembra_embed
