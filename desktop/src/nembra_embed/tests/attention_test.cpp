/*
 * Checks the rotary position tables and the CPU attention against formulas written out in the
 * tests. Positions go through cos_sin to give cosine and sine tables, which apply_rope uses to
 * rotate query-like tensors. The grouped-head tests compare repeat_kv and attend_on_cpu with plain
 * index arithmetic and a double-precision softmax. Tensors are read flat, so each index spells out
 * the row-major layout of batch, head, token and feature.
 */
#include "nembra_embed/attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "nembra_embed/rope.h"
#include "test_util.h"

namespace quillo::nembra_embed {
namespace {

using testing::random_tensor;

TEST(NembraRope, PositionsArePaddedWithTheLastValueAndNeverTruncated) {
    // Text positions count 0, 1, 2 on all three axes, so slots 3 to 63 repeat 2. With no last
    // value to repeat, padding falls back to 0, and a target below the current length (64 for 70)
    // changes nothing.
    Positions p = Positions::text(3).padded_to(64);
    ASSERT_EQ(p.time.size(), 64u);
    EXPECT_EQ(p.time[2], 2.0f);
    EXPECT_EQ(p.height[63], 2.0f);
    EXPECT_EQ(p.width[10], 2.0f);
    Positions e = Positions{}.padded_to(4);
    EXPECT_EQ(e.time, (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(e.width, (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(Positions::text(70).padded_to(64).time.size(), 70u);
}

TEST(NembraRope, FrequenciesFollowTheirInterleavedAxis) {
    // Each axis gets a distinct position so the table shows which one a frequency follows.
    Positions p{{1.0f}, {2.0f}, {3.0f}};
    RopeSettings s{24, 10000.0, {4, 2, 1}};  // 12 frequencies
    auto [cos, sin] = *cos_sin(p, s, Device::cpu());
    ASSERT_EQ(cos.shape(), (Shape{1, 12}));
    // Returns the position (1 time, 2 height, 3 width) whose angle reproduces entry j, or 0 if
    // none does. Even at j = 11, where inv is about 2.2e-4, neighbouring positions differ in sine
    // by far more than the 1e-6 tolerance, so the match is unambiguous.
    auto axis_of = [&](std::size_t j) {
        float inv = static_cast<float>(1.0 / std::pow(10000.0, 2.0 * j / 24.0));
        for (int a = 1; a <= 3; ++a)
            if (std::fabs(sin[j] - std::sin(a * inv)) < 1e-6f && std::fabs(cos[j] - std::cos(a * inv)) < 1e-6f) return a;
        return 0;
    };
    // height: j % 3 == 1 and j < 6; width: j % 3 == 2 and j < 3; time otherwise.
    const int expected[12] = {1, 2, 3, 1, 2, 1, 1, 1, 1, 1, 1, 1};
    for (std::size_t j = 0; j < 12; ++j) EXPECT_EQ(axis_of(j), expected[j]) << j;

    // Without height sections index 1 follows time; text positions ignore the sections.
    RopeSettings none{24, 10000.0, {12, 0, 0}};
    auto [c2, s2] = *cos_sin(p, none, Device::cpu());
    EXPECT_NEAR(s2[1], std::sin(1.0f * static_cast<float>(1.0 / std::pow(10000.0, 2.0 / 24.0))), 1e-6);
    // All three axes hold the same value for text, so whichever axis a frequency follows, the
    // angle is identical and exact equality can be asked for.
    auto [ct1, st1] = *cos_sin(Positions::text(9), s, Device::cpu());
    auto [ct2, st2] = *cos_sin(Positions::text(9), none, Device::cpu());
    EXPECT_EQ(ct1.to_vector(), ct2.to_vector());
    EXPECT_EQ(st1.to_vector(), st2.to_vector());
}

TEST(NembraAttention, RopeRotatesOnlyTheLeadingFeatures) {
    Tensor x = random_tensor({1, 2, 3, 8}, 5);
    auto [cos, sin] = *cos_sin(Positions::text(3), RopeSettings{2, 100.0, {1, 0, 0}}, Device::cpu());
    Tensor y = *Attention::apply_rope(8, 2, x, cos, sin);
    // v runs over 2 heads times 3 tokens, and v % 3 recovers the token, because both heads share
    // one table row per token. Rotary dim 2 gives a single frequency, hence cos[t]; features 2 to
    // 7 must come through bit for bit.
    for (std::size_t v = 0; v < 6; ++v) {
        std::size_t t = v % 3;
        float c = cos[t], s = sin[t];
        EXPECT_NEAR(y[v * 8 + 0], x[v * 8] * c - x[v * 8 + 1] * s, 1e-6);
        EXPECT_NEAR(y[v * 8 + 1], x[v * 8] * s + x[v * 8 + 1] * c, 1e-6);
        for (std::size_t i = 2; i < 8; ++i) EXPECT_EQ(y[v * 8 + i], x[v * 8 + i]);
    }
    // Full rotation: the half-split pairs i and i + 4.
    auto [cf, sf] = *cos_sin(Positions::text(3), RopeSettings{8, 100.0, {4, 0, 0}}, Device::cpu());
    Tensor z = *Attention::apply_rope(8, 8, x, cf, sf);
    // Row 4 is 1 * 3 + 1. Dim 8 gives four frequencies per token, so t * 4 + 1 picks frequency 1,
    // which turns features 1 and 5 together.
    std::size_t v = 4, t = 1;  // token 1 of head 1
    EXPECT_NEAR(z[v * 8 + 1], x[v * 8 + 1] * cf[t * 4 + 1] - x[v * 8 + 5] * sf[t * 4 + 1], 1e-6);
    EXPECT_NEAR(z[v * 8 + 5], x[v * 8 + 1] * sf[t * 4 + 1] + x[v * 8 + 5] * cf[t * 4 + 1], 1e-6);
}

TEST(NembraAttention, RepeatKvServesConsecutiveQueryHeads) {
    Tensor x = random_tensor({1, 2, 3, 4}, 6);
    // A factor of 1 hands back the same storage, without a copy.
    EXPECT_EQ(repeat_kv(x, 1)->data(), x.data());
    Tensor r = *repeat_kv(x, 2);
    ASSERT_EQ(r.shape(), (Shape{1, 4, 3, 4}));
    // Heads 0 and 1 read source head 0, heads 2 and 3 source head 1; 12 is 3 tokens times 4
    // features.
    for (std::size_t h = 0; h < 4; ++h)
        for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(r[h * 12 + i], x[(h / 2) * 12 + i]);
}

TEST(NembraAttention, PaddedKeysGetNoWeightAndGroupedHeadsMatchRepetition) {
    Attention a;
    a.heads = 4;
    a.kv_heads = 2;
    a.head_dim = 8;
    a.scale = 1.0 / std::sqrt(8.0);
    Tensor q = random_tensor({2, 4, 200, 8}, 7), k = random_tensor({2, 2, 200, 8}, 8), v = random_tensor({2, 2, 200, 8}, 9);
    Tensor bias = Tensor::zeros({2, 1, 1, 200});
    // The offset 200 skips batch row 0, so keys 150 to 199 are masked in row 1 alone.
    for (std::size_t j = 150; j < 200; ++j) bias[200 + j] = -std::numeric_limits<float>::infinity();
    Tensor out = *a.attend_on_cpu(q, k, v, &bias);

    // Plain per-head softmax with repeated keys and values.
    Tensor kr = *repeat_kv(k, 2), vr = *repeat_kv(v, 2);
    Tensor ref = Tensor::empty(q.shape());
    for (std::size_t bh = 0; bh < 8; ++bh) {
        std::size_t bi = bh / 4;
        for (std::size_t i = 0; i < 200; ++i) {
            std::vector<double> w(200);
            double mx = -INFINITY, sum = 0;
            for (std::size_t j = 0; j < 200; ++j) {
                double s = 0;
                for (std::size_t d = 0; d < 8; ++d) s += q[(bh * 200 + i) * 8 + d] * kr[(bh * 200 + j) * 8 + d];
                w[j] = s * a.scale + bias[bi * 200 + j];
                mx = std::max(mx, w[j]);
            }
            // Subtracting the maximum keeps the largest exponent at 0 and avoids overflow; a
            // masked key stays at minus infinity and becomes weight 0.
            for (auto& x : w) sum += (x = std::exp(x - mx));
            for (std::size_t d = 0; d < 8; ++d) {
                double o = 0;
                for (std::size_t j = 0; j < 200; ++j) o += w[j] / sum * vr[(bh * 200 + j) * 8 + d];
                ref[(bh * 200 + i) * 8 + d] = static_cast<float>(o);
            }
        }
    }
    EXPECT_CLOSE(out, ref, 1e-5);

    // Row 1: changing a padded value leaves the output as is; row 0 has no padding and a bias
    // of zeros equals no bias.
    Tensor v2 = v.clone();
    // 2 + h selects the key/value heads of batch row 1, and key 170 lies in the masked range. A
    // value of 1e6 would show even a tiny leaked weight.
    for (std::size_t h = 0; h < 2; ++h) v2[((2 + h) * 200 + 170) * 8 + 3] = 1e6f;
    Tensor out2 = *a.attend_on_cpu(q, k, v2, &bias);
    EXPECT_EQ(out.to_vector(), out2.to_vector());
    Tensor unbiased = *a.attend_on_cpu(q, k, v, nullptr);
    for (std::size_t i = 0; i < 4 * 200 * 8; ++i) ASSERT_NEAR(unbiased[i], out[i], 1e-6);
}

}  // namespace
}  // namespace quillo::nembra_embed
