// Exact comparison of two frames under a shift: every cell (row, sample column) of a frame is
// reduced to a hash of its pixels, so a shift is judged on the whole overlap at full detail. The
// luma signatures blur small text (a terminal's "1663" and "1683" differ in a few pixels of one
// glyph), which lets several shifts look alike there; the hashes tell them apart whenever the
// content scrolls by whole pixels, as terminals, editors and most pages do.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "scrolling/scrolling-pixel-rows.h"
#include "scrolling/scrolling-shift-search.h"

namespace quillo::capture {

struct CellHashes {
    int rowCount = 0;
    int sampleCount = 0;
    std::vector<std::uint32_t> cells;  // rowCount x sampleCount, row-major
    std::vector<std::uint64_t> rows;   // one per row, over all its pixels
    std::vector<std::uint8_t> plain;   // the row is one colour

    static void build(const ScrollingFramePixels& frame, int sampleCount, const std::vector<int>& bounds,
                      CellHashes& into);
    std::uint32_t at(int r, int c) const { return cells[static_cast<std::size_t>(r) * sampleCount + c]; }
};

struct ExactScore {
    int shift = 0;
    int informative = 0;  // overlap cells that changed in place
    int mismatched = 0;   // of them, cells that differ from the reference under the shift
    double rate() const { return informative > 0 ? static_cast<double>(mismatched) / informative : 1.0; }
};

// The new frame's rows [top, end) against the reference's rows moved by `shift`, over the columns
// not set in skipColumns (columns painted as fixed elements). Nothing when no row overlaps.
std::optional<ExactScore> exactScore(const CellHashes& reference, const CellHashes& frame, int shift, StitchBands bands,
                                     const std::vector<std::uint8_t>& skipColumns);

// True when the new frame's rows [top, end) that are not one colour all equal the reference's rows
// moved by `shift`, with at least 8 such rows: content that repeats at that shift, or moved by it.
bool rowsRepeatAt(const CellHashes& reference, const CellHashes& frame, int shift, StitchBands bands);

// Up to `count` shifts (magnitude at most maximum, never 0) at which the most rows that are not
// one colour match a reference row whole, best first; only shifts with at least 2 such rows.
std::vector<int> rowMatchCandidates(const CellHashes& reference, const CellHashes& frame, StitchBands bands,
                                    int maximum, int count);

}  // namespace quillo::capture
