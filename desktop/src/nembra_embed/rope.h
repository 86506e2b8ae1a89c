// Multi-axis rotary positions and their interleaved cosine/sine tables.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "nembra_embed/tensor.h"

namespace quillo::nembra_embed {

// Positions of a token sequence on three axes (time, height, width), one entry per token.
struct Positions {
    std::vector<float> time;
    std::vector<float> height;
    std::vector<float> width;

    // 0, 1, ..., n - 1 on every axis.
    static Positions text(std::size_t n);
    // Every axis shorter than n extended by repeating its last value (0 when empty); longer
    // axes are kept whole.
    Positions padded_to(std::size_t n) const;
};

struct RopeSettings {
    std::size_t rotary_dim = 0;
    double theta = 0.0;
    std::array<std::size_t, 3> sections{};
};

// (cos, sin), each (L, rotary_dim / 2) with L the length of the time axis.
Result<std::pair<Tensor, Tensor>> cos_sin(const Positions& positions, const RopeSettings& settings, Device device);

}  // namespace quillo::nembra_embed
