/*
 * Checks the vectorised attention and GELU kernels against double-precision formulas, and the
 * thread count used for background work. Every kernel set returned by runnable_vector_kernels goes
 * through the same cases. For attention, keys and values are first packed block by block, then
 * attend processes a range of query rows and writes one head's columns of the output. The
 * reference computes the full softmax without blocks, so differences in how a running maximum is
 * carried between blocks would show up.
 */
#include "nembra_embed/simd_kernels.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "nembra_embed/tensor.h"

namespace quillo::nembra_embed {
namespace {

// Owns a float buffer aligned to 64 bytes and releases it with std::free, which is what memory
// from aligned_alloc requires. The contents start out uninitialised.
struct AlignedFloats {
    std::unique_ptr<float, decltype(&std::free)> data{nullptr, &std::free};
    // The byte count is rounded up to a multiple of 64, as aligned_alloc expects: 5 floats are 20
    // bytes and get 64.
    explicit AlignedFloats(std::size_t n) : data(static_cast<float*>(std::aligned_alloc(64, (n * 4 + 63) / 64 * 64)), &std::free) {}
    float* get() { return data.get(); }
};

// softmax(q·kᵀ·scale)·v for one query row, in double precision; largest_logit gets the largest
// |q·k·scale| seen, which bounds the rounding of single-precision scores.
std::vector<double> full_softmax_row(const std::vector<float>& rows, std::size_t ld, std::size_t hidden, std::size_t n,
                                     std::size_t d, double scale, std::size_t i, double& largest_logit) {
    std::vector<double> s(n);
    double mx = -INFINITY;
    for (std::size_t j = 0; j < n; ++j) {
        double a = 0;
        // A row holds queries from column 0, keys from hidden and values from 2·hidden. The cast
        // comes first so that the product is formed in double precision.
        for (std::size_t c = 0; c < d; ++c) a += static_cast<double>(rows[i * ld + c]) * rows[j * ld + hidden + c];
        s[j] = a * scale;
        mx = std::max(mx, s[j]);
        largest_logit = std::max(largest_logit, std::fabs(s[j]));
    }
    double sum = 0;
    // Subtracting the maximum keeps the exponentials at or below 1, so none overflows. The common
    // factor cancels when each weight is divided by the sum.
    for (double& x : s) sum += x = std::exp(x - mx);
    std::vector<double> out(d, 0.0);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t c = 0; c < d; ++c) out[c] += s[j] / sum * rows[j * ld + 2 * hidden + c];
    return out;
}

TEST(NembraVectorKernels, AttentionMatchesTheFullSoftmaxOverBlocks) {
    struct Case {
        std::size_t n, d, q0, count;
        float spread;  // value scale: large values move the running maximum from block to block
    };
    // The sizes include 127, 128 and 129 keys to catch errors at a block edge, and a single key.
    // Cases with q0 above 0 handle only part of the queries, such as rows 97 to 296 of 300, while
    // still attending to all keys.
    const Case cases[] = {
        {1, 8, 0, 1, 1.0f},      {5, 12, 0, 5, 1.0f},     {127, 64, 0, 127, 1.0f}, {128, 64, 0, 128, 1.0f},
        {129, 64, 3, 120, 1.0f}, {300, 72, 97, 200, 4.0f}, {700, 64, 0, 700, 6.0f}, {260, 16, 250, 10, 3.0f},
    };
    for (const VectorKernels* k : runnable_vector_kernels()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << k->name << " n=" << c.n << " d=" << c.d << " rows " << c.q0 << "+"
                                            << c.count << " spread " << c.spread);
            // Rows as the tower lays them out: queries, keys and values of two heads side by side.
            const std::size_t heads = 2, hidden = heads * c.d, ld = 3 * hidden;
            std::vector<float> rows(c.n * ld);
            // The seed depends on the case alone, so each kernel set sees the same numbers for a
            // given case.
            std::mt19937 gen(static_cast<unsigned>(c.n * 31 + c.d));
            std::normal_distribution<float> dist(0.0f, 1.0f);
            for (std::size_t j = 0; j < c.n; ++j)
                for (std::size_t i = 0; i < ld; ++i)  // later keys grow, so later blocks hold the maximum
                    rows[j * ld + i] = dist(gen) * c.spread * (1.0f + static_cast<float>(j) / static_cast<float>(c.n));
            const double scale = 1.0 / std::sqrt(static_cast<double>(c.d));
            // The second head is used because its columns start at d and not at 0, so a kernel
            // that loses the column offset or the stride fails.
            const std::size_t head = 1;
            const float* base = rows.data() + head * c.d;
            AlignedFloats packed(k->packed_floats(c.n, c.d)), scratch(k->attend_scratch(c.d));
            // Every block has to be packed before attend runs, since attend gets keys and values
            // only through the packed buffer. The loop condition also covers a last block that is
            // only partly filled.
            for (std::size_t b = 0; b * k->key_block() < c.n; ++b)
                k->pack(base + hidden, base + 2 * hidden, c.n, c.d, ld, b, packed.get());
            // The output is filled with this value beforehand, so any write outside the requested
            // rows or the head's own columns is noticed.
            const float sentinel = 12345.0f;
            std::vector<float> out(c.n * hidden, sentinel);
            k->attend(base, ld, packed.get(), c.n, c.d, static_cast<float>(scale), c.q0, c.count,
                      out.data() + head * c.d, hidden, scratch.get());
            // Heads are independent: shift the reference rows to the head's columns.
            std::vector<float> shifted(rows.size());
            // The reference reads from the first column of each part, so the head's queries, keys
            // and values are moved there. The remaining columns stay zero and are not read, as its
            // loops stop at d.
            for (std::size_t j = 0; j < c.n; ++j)
                for (std::size_t part = 0; part < 3; ++part)
                    for (std::size_t i = 0; i < c.d; ++i)
                        shifted[j * ld + part * hidden + i] = rows[j * ld + part * hidden + head * c.d + i];
            double worst = 0, largest_logit = 0;
            for (std::size_t i = 0; i < c.n; ++i) {
                bool inside = i >= c.q0 && i < c.q0 + c.count;
                for (std::size_t j = 0; j < hidden; ++j) {
                    bool ours = inside && j >= head * c.d && j < (head + 1) * c.d;
                    if (!ours) {
                        ASSERT_EQ(out[i * hidden + j], sentinel) << "row " << i << " column " << j << " was written";
                    }
                }
                if (!inside) continue;
                std::vector<double> want = full_softmax_row(shifted, ld, hidden, c.n, c.d, scale, i, largest_logit);
                for (std::size_t j = 0; j < c.d; ++j)
                    worst = std::max(worst, std::fabs(out[i * hidden + head * c.d + j] - want[j]) /
                                                (c.spread * 2.0 + 1e-30));
            }
            // A weight e^s carries the relative error of s itself: about 1e-7 of the largest logit.
            EXPECT_LE(worst, 2e-6 + 2e-7 * largest_logit) << "largest logit " << largest_logit;
        }
    }
}

TEST(NembraVectorKernels, GeluTanhMatchesItsFormulaEverywhere) {
    // The list mixes signed zeros, tiny values and extremes. Cubing 1e30 overflows a float, yet
    // the result must remain finite. With the sweep added there are 223 values, an odd number, so
    // any vector width leaves a tail to handle.
    std::vector<float> x = {0.0f, -0.0f, 1e-6f, -1e-3f, 0.5f, -0.5f, 1.0f, -1.0f, 2.5f, -2.5f, 5.0f, -5.0f,
                            10.0f, -10.0f, 40.0f, -40.0f, 100.0f, -100.0f, 1e30f, -1e30f, 3.0f, -7.5f, 0.1f};
    for (int i = 0; i < 200; ++i) x.push_back(-8.0f + 0.08f * static_cast<float>(i));
    for (const VectorKernels* k : runnable_vector_kernels()) {
        SCOPED_TRACE(k->name);
        std::vector<float> y = x;
        k->gelu_tanh(y.data(), y.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            double v = x[i];
            double want = 0.5 * v * (1.0 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v)));
            ASSERT_TRUE(std::isfinite(y[i])) << x[i];
            // The tolerance is absolute for results up to 1 and relative above that, since a fixed
            // 2e-6 would be meaningless at 1e30.
            EXPECT_NEAR(y[i], want, 2e-6 * std::max(1.0, std::fabs(want))) << x[i];
        }
    }
}

// The count follows the processors the calling thread may use, not those installed, and is read
// afresh at each call. Three usable processors give 2 threads, and one gives 1, because the result
// must not fall to 0.
TEST(NembraVectorKernels, BackgroundWorkLeavesOneUsableProcessorFree) {
    cpu_set_t original;
    ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
    // The first three processors this process may use, then only the first.
    cpu_set_t three, one;
    CPU_ZERO(&three);
    CPU_ZERO(&one);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < 3; ++c)
        if (CPU_ISSET(c, &original)) {
            CPU_SET(c, &three);
            // The counter is raised in the test itself, so only the first processor found also
            // enters the single-processor mask.
            if (taken++ == 0) CPU_SET(c, &one);
        }
    // Skipping happens before the affinity is changed, so there is nothing to restore on this way
    // out.
    if (taken < 3) GTEST_SKIP() << "fewer than three usable processors";
    ASSERT_EQ(::sched_setaffinity(0, sizeof three, &three), 0);
    EXPECT_EQ(background_threads(), 2);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(background_threads(), 1);
    // Restoring the first mask keeps later tests on this thread from running on a single
    // processor. At least three processors are known to be usable here, so count minus one needs
    // no lower limit.
    ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(background_threads(), CPU_COUNT(&original) - 1);
}

}  // namespace
}  // namespace quillo::nembra_embed
