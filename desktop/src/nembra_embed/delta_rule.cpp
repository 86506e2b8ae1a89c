/*
 * Computes linear attention in which each head keeps a matrix S that decays and is corrected by
 * every token. Instead of stepping through tokens, chunk_gated_delta_rule finds all corrections of
 * a chunk at once from a unit lower triangular system, solved by solve_one with small block
 * inverses, and then moves S to the chunk's end. Chunks must run in order because each starts from
 * the S the last one left. The masks and the tensor-level solvers are separate entry points that
 * the main routine does not call.
 */
#include "nembra_embed/delta_rule.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace quillo::nembra_embed {

namespace {

// C must stay a multiple of E, since solve_one cuts the chunk into C / E whole blocks.
constexpr std::size_t C = kChunk;
constexpr std::size_t E = kSolveBlock;

// c = a · b for 8 × 8 matrices.
void mul8(const float* a, const float* b, float* c) {
    // c must not overlap a or b: entries are written while both inputs are still being read.
    for (std::size_t i = 0; i < E; ++i)
        for (std::size_t j = 0; j < E; ++j) {
            float s = 0.0f;
            for (std::size_t k = 0; k < E; ++k) s += a[i * E + k] * b[k * E + j];
            c[i * E + j] = s;
        }
}

// (I + N)⁻¹ = (I − N)(I + N²)(I + N⁴) for strictly lower N: two squarings, two products.
void nilpotent_inverse_one(const float* n, float* out) {
    // The product is exact up to rounding because N⁸ = 0 for a strictly lower 8 × 8 matrix:
    // multiplied by I + N it gives I − N⁸ = I. A block of 16 would need a further factor, I + N⁸.
    float r[E * E], p[E * E], t[E * E];
    for (std::size_t i = 0; i < E * E; ++i) r[i] = -n[i];
    for (std::size_t i = 0; i < E; ++i) r[i * E + i] += 1.0f;
    mul8(n, n, p);
    for (std::size_t i = 0; i < E; ++i) p[i * E + i] += 1.0f;
    mul8(r, p, t);
    // Takes the identity off again so that p is N² once more and its square is N⁴.
    for (std::size_t i = 0; i < E; ++i) p[i * E + i] -= 1.0f;
    float p2[E * E];
    mul8(p, p, p2);
    for (std::size_t i = 0; i < E; ++i) p2[i * E + i] += 1.0f;
    mul8(t, p2, out);
}

// X (64 × w, ld ldx) with (I + A) X = B; A 64 × 64 strictly lower; B 64 × w (ld ldb).
// inv receives the eight block inverses (scratch of 8 × 64 floats).
void solve_one(const float* a, const float* b, std::size_t w, std::size_t ldb, float* x, std::size_t ldx, float* inv,
               float* tmp) {
    // The block is copied whole, so its diagonal and upper part must already be zero; the unit
    // diagonal is added by the inverse, not stored in A.
    for (std::size_t m = 0; m < C / E; ++m) {
        float blk[E * E];
        for (std::size_t i = 0; i < E; ++i)
            for (std::size_t j = 0; j < E; ++j) blk[i * E + j] = a[(m * E + i) * C + m * E + j];
        nilpotent_inverse_one(blk, inv + m * E * E);
    }
    // Forward substitution by blocks: subtract what the solved rows contribute, then apply the
    // block's inverse. For m = 2, rows 16 to 23 first lose A's columns 0 to 15 times X's rows 0 to
    // 15.
    for (std::size_t m = 0; m < C / E; ++m) {
        for (std::size_t i = 0; i < E; ++i) std::copy_n(b + (m * E + i) * ldb, w, tmp + i * w);
        if (m > 0) gemm(false, false, E, w, m * E, -1.0f, a + m * E * C, C, x, ldx, 1.0f, tmp, w);
        gemm(false, false, E, w, E, 1.0f, inv + m * E * E, E, tmp, w, 0.0f, x + m * E * ldx, ldx);
    }
}

}  // namespace

// In upper, minus infinity marks later tokens, which an exponential turns into 0. The device
// argument is ignored.
ChunkMasks ChunkMasks::make(Device) {
    ChunkMasks m;
    m.upper = Tensor::zeros({C, C});
    m.strict_lower = Tensor::zeros({C, C});
    for (std::size_t i = 0; i < C; ++i)
        for (std::size_t j = 0; j < C; ++j) {
            if (j > i) m.upper[i * C + j] = -std::numeric_limits<float>::infinity();
            if (j < i) m.strict_lower[i * C + j] = 1.0f;
        }
    m.identity = Tensor::zeros({E, E});
    for (std::size_t i = 0; i < E; ++i) m.identity[i * E + i] = 1.0f;
    return m;
}

// Only the shape is tested; the caller must supply strictly lower blocks. The second tensor is
// ignored, as the identity is added in place.
Result<Tensor> nilpotent_inverse(const Tensor& n, const Tensor&) {
    if (n.rank() != 3 || n.dim(1) != E || n.dim(2) != E)
        return tensor_fail("block inverse of shape {}", shape_text(n.shape()));
    Tensor out = Tensor::empty(n.shape());
    for (std::size_t i = 0; i < n.dim(0); ++i) nilpotent_inverse_one(n.data() + i * E * E, out.data() + i * E * E);
    return out;
}

// Batch entries are solved in parallel, with scratch allocated inside the task so that none is
// shared. The third tensor is ignored.
Result<Tensor> solve_unit_lower(const Tensor& a, const Tensor& b, const Tensor&) {
    if (a.rank() != 3 || a.dim(1) != C || a.dim(2) != C || b.rank() != 3 || b.dim(0) != a.dim(0) || b.dim(1) != C)
        return tensor_fail("triangular solve of shapes {} and {}", shape_text(a.shape()), shape_text(b.shape()));
    std::size_t w = b.dim(2);
    Tensor x = Tensor::empty(b.shape());
    parallel_for(a.dim(0), [&](std::size_t i) {
        std::vector<float> inv(E * C), tmp(E * std::max<std::size_t>(w, 1));
        solve_one(a.data() + i * C * C, b.data() + i * C * w, w, w, x.data() + i * C * w, w, inv.data(), tmp.data());
    });
    return x;
}

Result<Tensor> chunk_gated_delta_rule(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& beta,
                                      const Tensor& g) {
    // An empty state makes the overload below start from zeros; the final state is dropped on
    // return.
    Tensor state;
    return chunk_gated_delta_rule(q, k, v, beta, g, state);
}

Result<Tensor> chunk_gated_delta_rule(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& beta,
                                      const Tensor& g, Tensor& state) {
    if (q.rank() != 4 || k.shape() != q.shape() || v.rank() != 4 || v.dim(0) != q.dim(0) || v.dim(1) != q.dim(1) ||
        v.dim(2) != q.dim(2) || beta.shape() != Shape{q.dim(0), q.dim(1), q.dim(2)} || g.shape() != beta.shape())
        return tensor_fail("delta rule of shapes {}, {}, {}, {} and {}", shape_text(q.shape()), shape_text(k.shape()),
                           shape_text(v.shape()), shape_text(beta.shape()), shape_text(g.shape()));
    std::size_t bsz = q.dim(0), t = q.dim(1), heads = q.dim(2), dk = q.dim(3), dv = v.dim(3);
    // Nothing is padded here, so the caller must do it: 128 tokens make two chunks, 100 are
    // refused.
    if (t % C != 0) return tensor_fail("the delta rule needs a multiple of {} tokens, got {}", C, t);
    std::size_t chunks = t / C;
    const float qscale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dk)));
    Tensor out = Tensor::empty({bsz, t, heads, dv});
    std::size_t w = dv + dk;
    // A state passed in is continued and updated in place, which lets a sequence resume across
    // calls.
    if (!state.data() || state.numel() == 0) state = Tensor::zeros({bsz * heads, dk, dv});
    if (state.shape() != Shape{bsz * heads, dk, dv})
        return tensor_fail("delta rule state of shape {} for {} pairs of {} × {}", shape_text(state.shape()),
                           bsz * heads, dk, dv);

    // Each (batch row, head) pair owns its state; the pairs run in parallel, chunks in order.
    parallel_for(bsz * heads, [&](std::size_t pair) {
        std::size_t bi = pair / heads, h = pair % heads;
        std::vector<float> Q(C * dk), K(C * dk), KB(C * dk), R(C * w), X(C * w), A(C * C),
            Sqk(C * C), G(C), eg(C), inv(E * C), tmp(E * w), Vn(C * dv);
        std::span<float> S(state.data() + pair * dk * dv, dk * dv);
        for (std::size_t c = 0; c < chunks; ++c) {
            std::size_t t0 = c * C;
            // The log decay restarts at 0 in each chunk because S already carries the decay of
            // earlier chunks.
            float run = 0.0f;
            for (std::size_t i = 0; i < C; ++i) {
                std::size_t row = (bi * t + t0 + i) * heads + h;
                const float* qi = q.data() + row * dk;
                const float* ki = k.data() + row * dk;
                const float* vi = v.data() + row * dv;
                float bt = beta[row];
                // Added before it is stored, so a token's own decay acts on S before that token
                // reads it. With g = −0.1 throughout, G starts −0.1, −0.2, −0.3.
                run += g[row];
                G[i] = run;
                eg[i] = std::exp(run);
                for (std::size_t j = 0; j < dk; ++j) {
                    Q[i * dk + j] = qi[j] * qscale;
                    K[i * dk + j] = ki[j];
                    KB[i * dk + j] = ki[j] * bt;
                    R[i * w + dv + j] = ki[j] * bt * eg[i];
                }
                // R holds β·v in its first dv columns and β·k·exp(G) in the other dk, so one solve
                // yields both U and W.
                for (std::size_t j = 0; j < dv; ++j) R[i * w + j] = vi[j] * bt;
            }
            // A = (Kβ·Kᵀ) ⊙ decay, strictly lower; S_qk = (Q·Kᵀ) ⊙ decay, diagonal included.
            gemm(false, true, C, C, dk, 1.0f, KB.data(), dk, K.data(), dk, 0.0f, A.data(), C);
            // Must come before Q is multiplied by exp(G) further down, or the decay would count
            // twice.
            gemm(false, true, C, C, dk, 1.0f, Q.data(), dk, K.data(), dk, 0.0f, Sqk.data(), C);
            for (std::size_t i = 0; i < C; ++i)
                for (std::size_t j = 0; j < C; ++j) {
                    // Decay over the tokens after j up to i. Subtracting before the exponential
                    // avoids dividing by an exp(G[j]) that may have underflowed to 0.
                    float decay = j <= i ? std::exp(G[i] - G[j]) : 0.0f;
                    A[i * C + j] = j < i ? A[i * C + j] * decay : 0.0f;
                    Sqk[i * C + j] *= decay;
                }
            solve_one(A.data(), R.data(), w, w, X.data(), w, inv.data(), tmp.data());
            // V_new = U − W·S
            for (std::size_t i = 0; i < C; ++i) std::copy_n(X.data() + i * w, dv, Vn.data() + i * dv);
            // S is still the state at the chunk's start here, and must stay so until the output is
            // written.
            gemm(false, false, C, dv, dk, -1.0f, X.data() + dv, w, S.data(), dv, 1.0f, Vn.data(), dv);
            // O = (Q ⊙ exp(G))·S + S_qk·V_new, written straight into (B, T, heads, Dv).
            for (std::size_t i = 0; i < C; ++i)
                for (std::size_t j = 0; j < dk; ++j) Q[i * dk + j] *= eg[i];
            // Rows of one head lie heads · dv floats apart, so parallel pairs write interleaved
            // but separate rows.
            float* o = out.data() + ((bi * t + t0) * heads + h) * dv;
            std::size_t ldo = heads * dv;
            gemm(false, false, C, dv, dk, 1.0f, Q.data(), dk, S.data(), dv, 0.0f, o, ldo);
            gemm(false, false, C, dv, C, 1.0f, Sqk.data(), C, Vn.data(), dv, 1.0f, o, ldo);
            // S = S·exp(G_last) + (K ⊙ exp(G_last − G))ᵀ·V_new
            float glast = G[C - 1], elast = std::exp(glast);
            for (auto& s : S) s *= elast;
            for (std::size_t i = 0; i < C; ++i) {
                // A token's write decays only through the tokens after it, so the last one gets a
                // factor of 1.
                float f = std::exp(glast - G[i]);
                for (std::size_t j = 0; j < dk; ++j) K[i * dk + j] *= f;
            }
            gemm(true, false, dk, dv, C, 1.0f, K.data(), dk, Vn.data(), dv, 1.0f, S.data(), dv);
        }
    });
    return out;
}

}  // namespace quillo::nembra_embed
