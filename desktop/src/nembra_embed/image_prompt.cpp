// Built with -ffp-contract=off: positions and band weights are exact 32-bit operations.
#include "nembra_embed/image_prompt.h"

#include <algorithm>

namespace quillo::nembra_embed {

Sequence Sequence::with_capacity(std::size_t n) {
    Sequence s;
    s.ids.reserve(n);
    s.positions.time.reserve(n);
    s.positions.height.reserve(n);
    s.positions.width.reserve(n);
    return s;
}

void Sequence::push(std::uint32_t id, std::array<float, 3> thw) {
    ids.push_back(id);
    positions.time.push_back(thw[0]);
    positions.height.push_back(thw[1]);
    positions.width.push_back(thw[2]);
}

// One range serves all four lists, so an id and its coordinates keep a shared index. other must be
// a different sequence: a vector cannot insert a range of itself.
void Sequence::extend_from(const Sequence& other, std::size_t from, std::size_t to) {
    auto copy = [&](auto& dst, const auto& src) { dst.insert(dst.end(), src.begin() + from, src.begin() + to); };
    copy(ids, other.ids);
    copy(positions.time, other.positions.time);
    copy(positions.height, other.positions.height);
    copy(positions.width, other.positions.width);
}

std::vector<std::uint32_t> query_ids_from(std::uint32_t query_prefix, std::span<const std::uint32_t> encoded) {
    std::size_t kept = std::min(encoded.size(), kMaxQueryIds);
    std::vector<std::uint32_t> ids;
    ids.reserve(kept + 1);
    ids.push_back(query_prefix);
    ids.insert(ids.end(), encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(kept));
    return ids;
}

std::vector<std::size_t> band_rows(std::size_t rows) {
    std::size_t bands = std::min(rows, kMaxBands);
    std::vector<std::size_t> out;
    // Leaves before the division below, which needs at least one band.
    if (bands == 0) return out;
    // Ten rows make 8 bands with q = 1 and rem = 2, giving 2, 2, 1, 1, 1, 1, 1, 1.
    std::size_t q = rows / bands, rem = rows % bands;
    for (std::size_t b = 0; b < bands; ++b) out.push_back(b < rem ? q + 1 : q);
    return out;
}

ImagePrompt build_image_prompt(std::size_t rows, std::size_t cols, const PromptIds& ids) {
    Sequence image = Sequence::with_capacity(rows * cols + 3);
    image.push(ids.document_prefix, {0.0f, 0.0f, 0.0f});
    image.push(ids.vision_start, {1.0f, 1.0f, 1.0f});
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            image.push(ids.image_placeholder,
                       {2.0f, static_cast<float>(r) + 2.0f, static_cast<float>(c) + 2.0f});
    // One past the largest coordinate of the grid: 10 x 3 patches reach height 11, so the end
    // token sits at 12.
    float end = static_cast<float>(std::max(rows, cols)) + 2.0f;
    image.push(ids.vision_end, {end, end, end});

    std::vector<std::size_t> per_band = band_rows(rows);
    ImagePrompt prompt;
    prompt.band_spans.reserve(per_band.size());
    // Band 0 starts after the prefix and vision start tokens and has no marker before it, so its
    // span holds with or without a cut.
    prompt.band_spans.push_back({2, 2 + per_band[0] * cols});
    if (per_band.size() == 1) {
        prompt.sequence = std::move(image);
        return prompt;
    }
    prompt.sequence = Sequence::with_capacity(rows * cols + 3 + per_band.size());
    const Positions& pos = image.positions;
    // Halfway between the first column, 2, and the last, cols + 1: three columns give (2 + 2 + 2)
    // * 0.5 = 3.
    float middle_column = (static_cast<float>(cols - 1) + 2.0f + 2.0f) * 0.5f;
    std::size_t cut = 0, rows_before = per_band[0];
    for (std::size_t b = 1; b < per_band.size(); ++b) {
        std::size_t e = 2 + rows_before * cols;  // first placeholder of band b
        prompt.sequence.extend_from(image, cut, e);
        // With two rows in band 0 their heights are 2 and 3 and the next row has 4, so the marker
        // gets 3.5.
        prompt.sequence.push(ids.boundary_marker,
                             {pos.time[e - 1], (pos.height[e - 1] + pos.height[e]) * 0.5f, middle_column});
        // Read after the marker is pushed, so the span counts the markers so far. For 10 x 3
        // patches band 0 is [2, 8), the marker sits at 8 and band 1 is [9, 15).
        std::size_t s = prompt.sequence.size();
        prompt.band_spans.push_back({s, s + per_band[b] * cols});
        cut = e;
        rows_before += per_band[b];
    }
    // Brings over the last band together with the vision end token, which no band span covers.
    prompt.sequence.extend_from(image, cut, image.size());
    return prompt;
}

Result<std::vector<float>> combine_bands(const std::vector<std::vector<float>>& vectors,
                                         const std::vector<TokenSpan>& spans) {
    std::size_t total = 0;
    for (auto [start, end] : spans) total += end - start;
    if (vectors.size() != spans.size() || total == 0)
        return fail("{} band vectors for {} band spans of {} visual tokens", vectors.size(), spans.size(), total);
    std::vector<float> acc(kSearchVectorValues, 0.0f);
    for (std::size_t b = 0; b < spans.size(); ++b) {
        float weight = static_cast<float>(spans[b].second - spans[b].first) / static_cast<float>(total);
        // A shorter vector adds nothing to the remaining values and a longer one is cut.
        std::size_t n = std::min(vectors[b].size(), kSearchVectorValues);
        for (std::size_t j = 0; j < n; ++j) acc[j] = acc[j] + weight * vectors[b][j];
    }
    return acc;
}

}  // namespace quillo::nembra_embed
