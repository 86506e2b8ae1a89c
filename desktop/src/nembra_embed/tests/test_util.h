// Shared helpers of the embedding-model tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "nembra_embed/safetensors.h"
#include "nembra_embed/tensor.h"

namespace quillo::nembra_embed::testing {

inline Tensor random_tensor(Shape shape, std::uint32_t seed, float scale = 1.0f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    Tensor t = Tensor::empty(std::move(shape));
    for (auto& v : t.span()) v = dist(gen);
    return t;
}

// max |a − b| / max |b|, or infinity on a shape mismatch.
inline double relative_error(const Tensor& a, const Tensor& b) {
    if (a.shape() != b.shape()) return INFINITY;
    double diff = 0.0, mag = 1e-30;
    for (std::size_t i = 0; i < a.numel(); ++i) {
        if (std::isnan(a[i]) != std::isnan(b[i])) return INFINITY;
        diff = std::max(diff, static_cast<double>(std::fabs(a[i] - b[i])));
        mag = std::max(mag, static_cast<double>(std::fabs(b[i])));
    }
    return diff / mag;
}

#define EXPECT_CLOSE(a, b, tol) EXPECT_LE(::quillo::nembra_embed::testing::relative_error((a), (b)), (tol))

// Keeps test runs to three kernel threads on the shared machine.
struct ThreeThreads : ::testing::Environment {
    void SetUp() override { set_num_threads(3); }
};

}  // namespace quillo::nembra_embed::testing
