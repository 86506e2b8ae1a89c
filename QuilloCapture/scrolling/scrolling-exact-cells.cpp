/*
 * Reduces frames to tables of hashes and judges vertical shifts by comparing those hashes instead
 * of pixels. CellHashes::build must first run on both frames with the same column bounds, since
 * the other functions use one table's positions to index the other. rowMatchCandidates proposes
 * shifts from whole-row matches, exactScore measures one shift cell by cell, and rowsRepeatAt
 * tells whether one shift fits without exception. In all three, row r of the new frame meets row r
 * + s of the reference, so a positive s means the content moved up.
 */
#include "scrolling/scrolling-exact-cells.h"

#include <algorithm>
#include <cstring>

namespace quillo::capture {

namespace {

inline std::uint32_t mix32(std::uint32_t h) {
    h ^= h >> 16;
    h *= 0x7FEB352DU;
    h ^= h >> 15;
    h *= 0x846CA68BU;
    h ^= h >> 16;
    return h;
}

}  // namespace

// bounds needs L + 1 entries: cell c covers pixels bounds[c] up to, but not including, bounds[c +
// 1]. The vectors of `into` are resized in place, so a table used again for a frame of the same
// size keeps its memory.
void CellHashes::build(const ScrollingFramePixels& frame, int L, const std::vector<int>& bounds, CellHashes& into) {
    const int H = frame.height, W = frame.width;
    into.rowCount = H;
    into.sampleCount = L;
    into.cells.resize(static_cast<std::size_t>(H) * L);
    into.rows.resize(H);
    into.plain.resize(H);
    for (int r = 0; r < H; ++r) {
        const std::uint8_t* row = frame.row(r);
        std::uint32_t* out = into.cells.data() + static_cast<std::size_t>(r) * L;
        std::uint32_t first;
        std::memcpy(&first, row, 4);
        first &= 0x00FFFFFFU;  // the fourth byte carries nothing
        bool plain = true;
        std::uint64_t rowHash = 0x9E3779B97F4A7C15ULL;
        for (int c = 0; c < L; ++c) {
            std::uint32_t h = 0x811C9DC5U;
            for (int x = bounds[c]; x < bounds[c + 1]; ++x) {
                std::uint32_t px;
                std::memcpy(&px, row + 4 * static_cast<std::size_t>(x), 4);
                px &= 0x00FFFFFFU;
                plain = plain && px == first;
                h = (h ^ px) * 0x01000193U;
            }
            out[c] = mix32(h);
            rowHash = (rowHash ^ out[c]) * 0x100000001B3ULL;
        }
        (void)W;
        into.rows[r] = rowHash;
        into.plain[r] = plain;
    }
}

std::optional<ExactScore> exactScore(const CellHashes& reference, const CellHashes& frame, int s, StitchBands bands,
                                     const std::vector<std::uint8_t>& skipColumns) {
    const int H = frame.rowCount, L = frame.sampleCount;
    const int top = bands.top, end = H - bands.bottom;
    // Keeps r and r + s both inside [top, end). With H = 100, bands of 10 and s = 30, r runs from
    // 10 to 59 and meets reference rows 40 to 89; with s = -30 it runs from 40 to 89.
    const int from = std::max(top, top - s), to = std::min(end, end - s);
    if (from >= to) return std::nullopt;
    ExactScore score{s, 0, 0};
    for (int r = from; r < to; ++r) {
        // A cell that did not change in place says nothing here: it is background, a fixed element
        // or an overlay, all of which would count against the true shift.
        if (frame.rows[r] == reference.rows[r]) continue;
        for (int c = 0; c < L; ++c) {
            if (!skipColumns.empty() && skipColumns[c]) continue;
            const std::uint32_t now = frame.at(r, c);
            if (now == reference.at(r, c)) continue;
            ++score.informative;
            score.mismatched += now != reference.at(r + s, c);
        }
    }
    return score;
}

bool rowsRepeatAt(const CellHashes& reference, const CellHashes& frame, int s, StitchBands bands) {
    const int H = frame.rowCount;
    const int top = bands.top, end = H - bands.bottom;
    const int from = std::max(top, top - s), to = std::min(end, end - s);
    int rows = 0;
    for (int r = from; r < to; ++r) {
        // One-colour rows match at many shifts and prove little, so they neither fail the test nor
        // count towards the 8.
        if (frame.plain[r]) continue;
        if (frame.rows[r] != reference.rows[r + s]) return false;
        ++rows;
    }
    return rows >= 8;
}

std::vector<int> rowMatchCandidates(const CellHashes& reference, const CellHashes& frame, StitchBands bands,
                                    int maximum, int count) {
    const int H = frame.rowCount;
    const int top = bands.top, end = H - bands.bottom;
    std::vector<std::pair<int, int>> found;  // (matching rows, shift)
    for (int s = -maximum; s <= maximum; ++s) {
        if (s == 0) continue;
        const int from = std::max(top, top - s), to = std::min(end, end - s);
        int matches = 0;
        for (int r = from; r < to; ++r) matches += !frame.plain[r] && frame.rows[r] == reference.rows[r + s];
        if (matches >= 2) found.emplace_back(matches, s);
    }
    // The stable sort leaves shifts with equal counts in ascending order, so negative ones come
    // first.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<int> shifts;
    for (std::size_t i = 0; i < found.size() && static_cast<int>(i) < count; ++i) shifts.push_back(found[i].second);
    return shifts;
}

}  // namespace quillo::capture
