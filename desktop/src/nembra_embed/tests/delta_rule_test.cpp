/*
 * Checks the chunked delta rule, its solver helpers and the causal convolution against slow
 * reference results worked out from the formulas. random_inputs makes seeded tensors in the ranges
 * the rule expects, run sends them through the chunked code, and naive replays them one token at a
 * time in double precision. The comparisons allow small float differences, except where a result
 * must be exactly the same. Token counts are multiples of 64, the chunk length, save for one case
 * that expects an error.
 */
#include "nembra_embed/delta_rule.h"

#include <gtest/gtest.h>

#include <cmath>

#include "nembra_embed/linear_attention.h"
#include "test_util.h"

namespace quillo::nembra_embed {
namespace {

using testing::random_tensor;

// Arguments of one call: q and k are {b, t, h, dk}, v is {b, t, h, dv}, and beta and g hold one
// number per token and head. g is the logarithm of the decay, so the state is scaled by exp(g).
struct Inputs {
    Tensor q, k, v, beta, g;
};

Inputs random_inputs(std::size_t b, std::size_t t, std::size_t h, std::size_t dk, std::size_t dv, std::uint32_t seed) {
    Inputs in{random_tensor({b, t, h, dk}, seed), random_tensor({b, t, h, dk}, seed + 1),
              random_tensor({b, t, h, dv}, seed + 2), random_tensor({b, t, h}, seed + 3),
              random_tensor({b, t, h}, seed + 4)};
    // Unit keys, write strengths in (0, 1), decays in (0, 1) as the layer produces them.
    for (std::size_t r = 0; r < b * t * h; ++r) {
        double n = 0;
        for (std::size_t j = 0; j < dk; ++j) n += in.k[r * dk + j] * in.k[r * dk + j];
        for (std::size_t j = 0; j < dk; ++j) in.k[r * dk + j] /= static_cast<float>(std::sqrt(n));
        in.beta[r] = sigmoid(in.beta[r]);
        // Softplus is positive, so g is below zero and exp(g) stays between 0 and 1: a softplus of
        // 1.0 gives g = -0.3 and a decay of about 0.74.
        in.g[r] = -0.3f * softplus(in.g[r]);
    }
    return in;
}

// The delta rule one token at a time, in double precision.
Tensor naive(const Inputs& in) {
    std::size_t b = in.q.dim(0), t = in.q.dim(1), h = in.q.dim(2), dk = in.q.dim(3), dv = in.v.dim(3);
    Tensor out = Tensor::empty({b, t, h, dv});
    double qs = 1.0 / std::sqrt(static_cast<double>(dk));
    for (std::size_t bi = 0; bi < b; ++bi)
        for (std::size_t hh = 0; hh < h; ++hh) {
            std::vector<double> s(dk * dv, 0.0);
            for (std::size_t ti = 0; ti < t; ++ti) {
                // Flattened row of this batch, token and head: with t = 64 and h = 3, batch 1,
                // token 2, head 1 is (64 + 2) * 3 + 1 = 199.
                std::size_t r = (bi * t + ti) * h + hh;
                double decay = std::exp(static_cast<double>(in.g[r]));
                // The order is decay, write, read: a token's own write is not shrunk by its own g,
                // and its output already includes that write.
                for (auto& x : s) x *= decay;
                for (std::size_t j = 0; j < dv; ++j) {
                    double kv = 0;
                    for (std::size_t i = 0; i < dk; ++i) kv += in.k[r * dk + i] * s[i * dv + j];
                    // The write is the gap between v and what the key reads back now, scaled by
                    // beta. kv is summed before column j changes and columns do not mix, so s can
                    // be updated in place.
                    double u = in.beta[r] * (in.v[r * dv + j] - kv);
                    for (std::size_t i = 0; i < dk; ++i) s[i * dv + j] += in.k[r * dk + i] * u;
                }
                for (std::size_t j = 0; j < dv; ++j) {
                    double o = 0;
                    for (std::size_t i = 0; i < dk; ++i) o += in.q[r * dk + i] * qs * s[i * dv + j];
                    out[r * dv + j] = static_cast<float>(o);
                }
            }
        }
    return out;
}

Result<Tensor> run(const Inputs& in) { return chunk_gated_delta_rule(in.q, in.k, in.v, in.beta, in.g); }

TEST(NembraDeltaRule, ChunkedEqualsTheTokenByTokenRecurrence) {
    for (std::size_t t : {64u, 192u}) {
        SCOPED_TRACE(t);
        Inputs in = random_inputs(2, t, 3, 8, 12, 11);
        EXPECT_CLOSE(*run(in), naive(in), 1e-5);
    }
}

TEST(NembraDeltaRule, OneChunkIsTheZeroStateFormula) {
    const std::size_t dk = 8, dv = 4, C = kChunk;
    Inputs in = random_inputs(1, C, 1, dk, dv, 21);
    // O = S_qk · U with U = (I + A)⁻¹ Vβ, everything built here from the definitions.
    std::vector<double> G(C);
    double run_sum = 0;
    // G is the running sum of g, so exp(G[i] - G[j]) is the product of the decays of tokens j + 1
    // to i, which is what a write at j has gone through by token i.
    for (std::size_t i = 0; i < C; ++i) G[i] = (run_sum += in.g[i]);
    Tensor a = Tensor::zeros({1, C, C}), vb = Tensor::empty({1, C, dv});
    std::vector<double> sqk(C * C, 0.0);
    for (std::size_t i = 0; i < C; ++i) {
        for (std::size_t j = 0; j <= i; ++j) {
            double kk = 0, qk = 0;
            for (std::size_t d = 0; d < dk; ++d) {
                kk += in.k[i * dk + d] * in.k[j * dk + d];
                qk += in.q[i * dk + d] / std::sqrt(8.0) * in.k[j * dk + d];
            }
            double decay = std::exp(G[i] - G[j]);
            // Unrolled, u_i = beta_i * (v_i - sum over j < i of (k_i · k_j) * decay * u_j), and
            // moving the sum to the left gives (I + A) U = Vβ. The diagonal stays out of A, but
            // sqk keeps it because a token reads its own write.
            if (j < i) a[i * C + j] = static_cast<float>(in.beta[i] * kk * decay);
            sqk[i * C + j] = qk * decay;
        }
        for (std::size_t d = 0; d < dv; ++d) vb[i * dv + d] = in.v[i * dv + d] * in.beta[i];
    }
    ChunkMasks masks = ChunkMasks::make(Device::cpu());
    Tensor u = *solve_unit_lower(a, vb, masks.identity);
    Tensor expect = Tensor::empty({1, C, 1, dv});
    for (std::size_t i = 0; i < C; ++i)
        for (std::size_t d = 0; d < dv; ++d) {
            double o = 0;
            for (std::size_t j = 0; j < C; ++j) o += sqk[i * C + j] * u[j * dv + d];
            expect[i * dv + d] = static_cast<float>(o);
        }
    EXPECT_CLOSE(*run(in), expect, 1e-5);
}

TEST(NembraDeltaRule, TwoChainedChunksEqualOneCall) {
    Inputs in = random_inputs(2, 128, 2, 8, 8, 31);
    Tensor whole = *run(in);
    // Cuts tokens 0..63 or 64..127 out of each batch entry. inner is the number of values per
    // token: 16 for q of shape {2, 128, 2, 8}, 2 for beta.
    auto half = [&](const Tensor& x, std::size_t part) {
        std::size_t b = x.dim(0), inner = x.numel() / (b * 128);
        Shape s = x.shape();
        s[1] = 64;
        Tensor out = Tensor::empty(s);
        for (std::size_t bi = 0; bi < b; ++bi)
            std::copy_n(x.data() + (bi * 128 + part * 64) * inner, 64 * inner, out.data() + bi * 64 * inner);
        return out;
    };
    // Shared by both calls: the second needs what the first left here, or its outputs would lack
    // the writes of the first 64 tokens.
    Tensor state;
    Tensor first = *chunk_gated_delta_rule(half(in.q, 0), half(in.k, 0), half(in.v, 0), half(in.beta, 0), half(in.g, 0), state);
    Tensor second =
        *chunk_gated_delta_rule(half(in.q, 1), half(in.k, 1), half(in.v, 1), half(in.beta, 1), half(in.g, 1), state);
    EXPECT_EQ(half(whole, 0).to_vector(), first.to_vector());
    EXPECT_CLOSE(half(whole, 1), second, 1e-6);
}

TEST(NembraDeltaRule, OutputsNeverDependOnLaterTokens) {
    Inputs in = random_inputs(1, 128, 2, 8, 8, 41);
    Tensor base = *run(in);
    // Tokens 64..127 changed: the first chunk is untouched.
    Inputs later = in;
    // Cloned so that the edits cannot reach in, whose values the second half of the test starts
    // from again.
    later.v = in.v.clone();
    later.k = in.k.clone();
    for (std::size_t i = 64 * 2 * 8; i < later.v.numel(); ++i) later.v[i] += 3.0f, later.k[i] *= -1.0f;
    Tensor changed = *run(later);
    for (std::size_t i = 0; i < 64 * 2 * 8; ++i) ASSERT_EQ(base[i], changed[i]) << i;
    // Tokens after s = 20 inside the same chunk changed: tokens 0..20 keep their outputs.
    Inputs inside = in;
    inside.v = in.v.clone();
    inside.beta = in.beta.clone();
    for (std::size_t t = 21; t < 64; ++t) {
        for (std::size_t j = 0; j < 2 * 8; ++j) inside.v[t * 16 + j] = 5.0f;
        inside.beta[t * 2] = 0.99f;
    }
    Tensor c2 = *run(inside);
    // 21 * 16 = 336 values cover tokens 0..20. Rounding is allowed here, unlike across chunks,
    // since changed and unchanged tokens go through the same chunk.
    for (std::size_t i = 0; i < 21 * 16; ++i) ASSERT_NEAR(base[i], c2[i], 1e-6) << i;
}

TEST(NembraDeltaRule, ZeroWriteStrengthLeavesNothing) {
    Inputs in = random_inputs(1, 64, 2, 4, 4, 51);
    // With beta at 0 each write is 0, so a state that starts at zero stays there.
    for (auto& b : in.beta.span()) b = 0.0f;
    Tensor out = *run(in);
    for (float v : out.span()) EXPECT_EQ(v, 0.0f);
}

TEST(NembraDeltaRule, TokenCountMustBeAMultipleOf64) {
    Inputs in = random_inputs(1, 65, 1, 4, 4, 61);
    auto r = run(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "the delta rule needs a multiple of 64 tokens, got 65");
}

TEST(NembraDeltaRule, BlockInverseAndSolve) {
    ChunkMasks masks = ChunkMasks::make(Device::cpu());
    Tensor zero = Tensor::zeros({1, 8, 8});
    EXPECT_EQ(nilpotent_inverse(zero, masks.identity)->to_vector(), masks.identity.to_vector());

    Tensor n = random_tensor({3, 8, 8}, 71);
    for (std::size_t m = 0; m < 3; ++m)
        for (std::size_t i = 0; i < 8; ++i)
            for (std::size_t j = i; j < 8; ++j) n[m * 64 + i * 8 + j] = 0.0f;
    // The result is the inverse of I + N, not of N, which is singular because it is strictly
    // lower. Multiplying it back by I + N must give the identity.
    Tensor inv = *nilpotent_inverse(n, masks.identity);
    for (std::size_t m = 0; m < 3; ++m)
        for (std::size_t i = 0; i < 8; ++i)
            for (std::size_t j = 0; j < 8; ++j) {
                double s = 0;
                for (std::size_t k = 0; k < 8; ++k)
                    s += inv[m * 64 + i * 8 + k] * ((k == j ? 1.0 : 0.0) + n[m * 64 + k * 8 + j]);
                EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-4);
            }

    Tensor b = random_tensor({2, 64, 5}, 72);
    EXPECT_EQ(solve_unit_lower(Tensor::zeros({2, 64, 64}), b, masks.identity)->to_vector(), b.to_vector());

    // (I + A) X = B for a random strictly lower A.
    Tensor a = random_tensor({1, 64, 64}, 73, 0.1f);
    for (std::size_t i = 0; i < 64; ++i)
        for (std::size_t j = i; j < 64; ++j) a[i * 64 + j] = 0.0f;
    Tensor x = *solve_unit_lower(a, *b.rows(0, 1), masks.identity);
    for (std::size_t i = 0; i < 64; ++i)
        for (std::size_t c = 0; c < 5; ++c) {
            double s = x[i * 5 + c];
            for (std::size_t j = 0; j < i; ++j) s += a[i * 64 + j] * x[j * 5 + c];
            EXPECT_NEAR(s, b[i * 5 + c], 1e-4);
        }
    // The masks have rows of 64: index 1 is row 0, column 1, above the diagonal; 64 is row 1,
    // column 0, below it; 65 lies on it.
    EXPECT_EQ(masks.upper[1], -INFINITY);
    EXPECT_EQ(masks.upper[64], 0.0f);
    EXPECT_EQ(masks.strict_lower[64], 1.0f);
    EXPECT_EQ(masks.strict_lower[65], 0.0f);
}

TEST(NembraCausalConv, KernelOfOneAndFour) {
    Tensor x = random_tensor({2, 6, 3}, 81);
    Tensor one = Tensor::from({1, 3}, {0.5f, -1.0f, 2.0f});
    Tensor y = *GatedDeltaNet::causal_conv_silu(one, x);
    for (std::size_t i = 0; i < x.numel(); ++i) EXPECT_NEAR(y[i], silu(x[i] * one[i % 3]), 1e-6);

    Tensor four = random_tensor({4, 3}, 82);
    Tensor y4 = *GatedDeltaNet::causal_conv_silu(four, x);
    // Row 0 sees only input row 0, through the last tap; row 5 sees rows 2..5.
    for (std::size_t c = 0; c < 3; ++c) {
        // Tap k at row t reads input row t - 3 + k, so taps 0 to 2 add nothing to row 0, and tap 3
        // starts at index 3 * 3 = 9.
        EXPECT_NEAR(y4[c], silu(four[9 + c] * x[c]), 1e-6);
        float s = 0;
        for (std::size_t k = 0; k < 4; ++k) s += four[k * 3 + c] * x[(2 + k) * 3 + c];
        EXPECT_NEAR(y4[5 * 3 + c], silu(s), 1e-5);
    }
    auto none = GatedDeltaNet::causal_conv_silu(Tensor::zeros({0, 3}), x);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message, "conv1d has no taps");
}

}  // namespace
}  // namespace quillo::nembra_embed
