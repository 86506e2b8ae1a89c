// Full attention of the decoder: grouped key/value heads, normalised queries and keys,
// partial rotary embedding, padding bias, no causal mask, sigmoid output gate.
#pragma once

#include <cstddef>

#include "nembra_embed/config.h"
#include "nembra_embed/layers.h"
#include "nembra_embed/rope.h"
#include "nembra_embed/tensor.h"

namespace quillo::nembra_embed {

struct Attention {
    Linear q_proj;  // hidden -> heads × head_dim × 2 (per head: query, then gate)
    Linear k_proj;
    Linear v_proj;
    Linear o_proj;
    RmsNorm q_norm;
    RmsNorm k_norm;
    std::size_t heads = 0;
    std::size_t kv_heads = 0;
    std::size_t head_dim = 0;
    std::size_t rotary_dim = 0;
    double scale = 0.0;

    // Reads q_proj, k_proj, v_proj, o_proj, q_norm, k_norm under the store's prefix.
    static Result<Attention> load(const TextConfig& config, const WeightStore& store);

    // x (b, L, hidden), cos/sin (L, rotary_dim / 2), bias (b, 1, 1, L) or null -> (b, L, hidden).
    Result<Tensor> forward(const Tensor& x, const Tensor& cos, const Tensor& sin, const Tensor* bias) const;

    // Half-split rotation of the first rotary_dim features of each head; x (b, heads, L, head_dim).
    static Result<Tensor> apply_rope(std::size_t head_dim, std::size_t rotary_dim, const Tensor& x, const Tensor& cos,
                                     const Tensor& sin);
    // softmax(q·kᵀ·scale + bias)·v per head, query head h reading key/value head h / (heads / kv_heads).
    // q (b, heads, L, d); k, v (b, kv_heads, L, d); bias (b, 1, 1, L) or null.
    Result<Tensor> attend_on_cpu(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor* bias) const;
};

// x (b, kv_heads, L, d) -> (b, kv_heads × n, L, d), each head repeated n times in a row.
Result<Tensor> repeat_kv(const Tensor& x, std::size_t n);

// In-place rotation of count head vectors of width head_dim laid out token-major within
// runs of L tokens: vector i is token i % L.
void rope_rows(float* x, std::size_t count, std::size_t tokens, std::size_t head_dim, std::size_t rotary_dim,
               const float* cos, const float* sin);

}  // namespace quillo::nembra_embed
