// The committed reference of whole worker requests (tests/reference/worker_reference.py): the
// model folder fixture, its images, and the vectors the PyTorch side computed for them.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo::nembra_embed::testing {

inline std::filesystem::path worker_fixtures() { return std::filesystem::path(NEMBRA_FIXTURES_DIR); }
inline std::filesystem::path worker_model_dir() { return worker_fixtures() / "worker_model"; }
inline std::filesystem::path worker_image(const std::string& name) { return worker_fixtures() / "worker_images" / name; }

inline const nlohmann::json& worker_reference() {
    static const nlohmann::json j = [] {
        std::ifstream in(worker_fixtures() / "worker_reference.json");
        return nlohmann::json::parse(in);
    }();
    return j;
}

inline std::vector<float> floats(const nlohmann::json& j) { return j.get<std::vector<float>>(); }

// Vectors before quantisation agree to float32 noise of two different summation orders.
inline void expect_close_vectors(const std::vector<float>& got, const std::vector<float>& want, double tolerance) {
    ASSERT_EQ(got.size(), want.size());
    double diff = 0.0, mag = 1e-30;
    for (std::size_t i = 0; i < got.size(); ++i) {
        diff = std::max(diff, std::fabs(double(got[i]) - want[i]));
        mag = std::max(mag, std::fabs(double(want[i])));
    }
    EXPECT_LE(diff / mag, tolerance);
}

// Search vectors: unit length, and the int8 steps equal but for the rare value that sits on a
// rounding boundary, which may move by one step.
inline void expect_same_search_vector(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    double len = 0.0;
    for (float v : got) len += double(v) * v;
    EXPECT_NEAR(len, 1.0, 1e-5);
    // One step is the smallest value above zero (some value is one step among 1024 of them).
    float step = 1.0f;
    for (float v : want)
        if (v != 0.0f) step = std::min(step, std::fabs(v));
    const double scale = 1.0 / step;
    std::size_t moved = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        double a = std::nearbyint(got[i] * scale), b = std::nearbyint(want[i] * scale);
        EXPECT_NEAR(want[i] * scale, b, 1e-3) << i;
        EXPECT_LE(std::fabs(a - b), 1.0) << i;
        moved += a != b;
    }
    EXPECT_LE(moved, got.size() / 50) << "steps that differ";
}

}  // namespace quillo::nembra_embed::testing
