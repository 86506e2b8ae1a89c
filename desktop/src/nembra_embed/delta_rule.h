// The gated delta rule over chunks of 64 tokens: matrix products and a blocked triangular
// solve inside a chunk, a state matrix per (batch row, head) carried across chunks.
#pragma once

#include <cstddef>

#include "nembra_embed/tensor.h"

namespace quillo::nembra_embed {

inline constexpr std::size_t kChunk = 64;
inline constexpr std::size_t kSolveBlock = 8;

struct ChunkMasks {
    Tensor upper;         // 64 × 64: 0 on and below the diagonal, -inf above
    Tensor strict_lower;  // 64 × 64: 1 below the diagonal, else 0
    Tensor identity;      // 8 × 8

    static ChunkMasks make(Device device);
};

// q, k (B, T, heads, Dk); v (B, T, heads, Dv); beta, g (B, T, heads) -> (B, T, heads, Dv).
// T must be a multiple of 64.
Result<Tensor> chunk_gated_delta_rule(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& beta,
                                      const Tensor& g);
// The same, starting from *state (B·heads, Dk, Dv; zeros when undefined) and leaving the final
// state there, so a long row can be run in pieces.
Result<Tensor> chunk_gated_delta_rule(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& beta,
                                      const Tensor& g, Tensor& state);

// X with (I + A) X = B; A (N, 64, 64) strictly lower, B (N, 64, W).
Result<Tensor> solve_unit_lower(const Tensor& a, const Tensor& b, const Tensor& identity);

// (I + N)⁻¹ for strictly lower N (M, 8, 8): (I − N)(I + N²)(I + N⁴).
Result<Tensor> nilpotent_inverse(const Tensor& n, const Tensor& identity);

}  // namespace quillo::nembra_embed
