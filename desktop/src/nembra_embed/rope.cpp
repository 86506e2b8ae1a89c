/*
 * Turns three axes of token positions into the cosine and sine tables of a rotary embedding.
 * cos_sin() first ties each frequency index to one axis, then fills a row per token from that
 * axis's position times the frequency.
 */
#include "nembra_embed/rope.h"

#include <cmath>

namespace quillo::nembra_embed {

Positions Positions::text(std::size_t n) {
    Positions p;
    p.time.resize(n);
    for (std::size_t i = 0; i < n; ++i) p.time[i] = static_cast<float>(i);
    p.height = p.time;
    p.width = p.time;
    return p;
}

Positions Positions::padded_to(std::size_t n) const {
    // Taken by value: the copy is extended and this object stays unchanged.
    auto pad = [n](std::vector<float> axis) {
        if (axis.size() < n) axis.resize(n, axis.empty() ? 0.0f : axis.back());
        return axis;
    };
    return {pad(time), pad(height), pad(width)};
}

Result<std::pair<Tensor, Tensor>> cos_sin(const Positions& positions, const RopeSettings& settings, Device) {
    std::size_t d = settings.rotary_dim, f = d / 2, l = positions.time.size();
    // Time sets the row count. Surplus height or width entries are ignored, while missing ones
    // would be read out of bounds below.
    if (positions.height.size() < l || positions.width.size() < l)
        return tensor_fail("rotary positions of unequal lengths {}, {} and {}", l, positions.height.size(),
                           positions.width.size());
    std::vector<float> inv(f);
    // With sections[1] = 2 and sections[2] = 1, indices 0 to 5 take time, height, width, time,
    // height, time: 5 is not below 3 · 1.
    std::vector<const std::vector<float>*> axis(f);
    for (std::size_t j = 0; j < f; ++j) {
        // For rotary_dim 8 and theta 10000 the frequencies are 1, 0.1, 0.01 and 0.001.
        inv[j] = static_cast<float>(1.0 / std::pow(settings.theta, static_cast<double>(2 * j) / static_cast<double>(d)));
        // Interleaved sections: height and width claim every third index up to their size;
        // time takes the rest.
        if (j % 3 == 1 && j < 3 * settings.sections[1]) axis[j] = &positions.height;
        else if (j % 3 == 2 && j < 3 * settings.sections[2]) axis[j] = &positions.width;
        else axis[j] = &positions.time;
    }
    Tensor cos = Tensor::empty({l, f});
    Tensor sin = Tensor::empty({l, f});
    for (std::size_t u = 0; u < l; ++u) {
        for (std::size_t j = 0; j < f; ++j) {
            float angle = (*axis[j])[u] * inv[j];
            cos[u * f + j] = std::cos(angle);
            sin[u * f + j] = std::sin(angle);
        }
    }
    return std::pair{std::move(cos), std::move(sin)};
}

}  // namespace quillo::nembra_embed
