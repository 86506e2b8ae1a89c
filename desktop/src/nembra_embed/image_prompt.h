// The token sequences the text decoder sees: a query row led by its prefix token, and the image
// prompt with its placeholder tokens cut into at most eight horizontal bands, each token with
// its three-axis position; and the token-weighted mean of the band vectors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "nembra_embed/rope.h"
#include "quillo/common/result.h"

namespace quillo::nembra_embed {

inline constexpr std::size_t kMaxBands = 8;
// A query keeps at most this many ids after its prefix token.
inline constexpr std::size_t kMaxQueryIds = 2047;
inline constexpr std::size_t kSearchVectorValues = 1024;

// Token ids and positions as four parallel lists.
struct Sequence {
    std::vector<std::uint32_t> ids;
    Positions positions;

    static Sequence with_capacity(std::size_t n);
    void push(std::uint32_t id, std::array<float, 3> thw);
    // Entries [from, to) of other; callers keep from <= to <= other.size().
    void extend_from(const Sequence& other, std::size_t from, std::size_t to);
    std::size_t size() const { return ids.size(); }
};

// Half-open token range [first, second).
using TokenSpan = std::pair<std::size_t, std::size_t>;

struct ImagePrompt {
    Sequence sequence;
    // One per band, in band order: where the vision rows go and what each band pools.
    std::vector<TokenSpan> band_spans;
};

// The special tokens of an image prompt.
struct PromptIds {
    std::uint32_t document_prefix = 0;
    std::uint32_t vision_start = 0;
    std::uint32_t image_placeholder = 0;
    std::uint32_t vision_end = 0;
    std::uint32_t boundary_marker = 0;
};

// The query prefix followed by the first kMaxQueryIds of the encoded ids.
std::vector<std::uint32_t> query_ids_from(std::uint32_t query_prefix, std::span<const std::uint32_t> encoded);

// Merged rows per band: min(rows, 8) bands, the first rows mod bands of them one row longer.
std::vector<std::size_t> band_rows(std::size_t rows);

// The prompt of an image of rows x cols merged patches (both at least 1).
ImagePrompt build_image_prompt(std::size_t rows, std::size_t cols, const PromptIds& ids);

// The mean of the band vectors weighted by their token counts, over the first 1024 values.
Result<std::vector<float>> combine_bands(const std::vector<std::vector<float>>& vectors,
                                         const std::vector<TokenSpan>& spans);

}  // namespace quillo::nembra_embed
