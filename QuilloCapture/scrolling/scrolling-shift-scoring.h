// Faster forms of scoreShift for the shift search, giving exactly the same scores.
//
// Scoring at stride 1 compares every moving cell of a row pair; DenseCells holds the movement
// classes as one byte per cell, so that a row pair is compared with vector instructions instead of
// one list entry at a time. Scoring at a larger stride touches every k-th list entry; StridedCells
// regroups the lists by position modulo k, so that those entries lie next to each other, and the
// scorer may stop early on a shift that provably cannot matter.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "scrolling/scrolling-shift-search.h"

namespace quillo::capture {

// Whether the AVX2 forms of the kernels run (when the processor has AVX2). Tests switch it off to
// check the plain forms, which every other processor runs.
bool scrollingVectorKernels();
void setScrollingVectorKernels(bool on);

// scoreShift(cells, frame, reference, shift, 1, tolerance, checksFlat), computed on dense cells.
std::optional<ShiftScore> scoreShiftDense(const ChangedCells& cells, const DenseCells& dense, const RowSignatures& frame,
                                          const RowSignatures& reference, int shift, int tolerance, bool checksFlat);

// What a strided score may skip: a shift whose mismatch is provably above 0.4 (so it is not kept)
// and whose matched cells times the stride cannot exceed bestMatchedTimesStride (so it cannot raise
// the movement share) does not matter to the search, and its scoring stops there.
struct StridedPruning {
    long long bestMatchedTimesStride = 0;
};

struct StridedResult {
    std::optional<ShiftScore> score;
    bool pruned = false;  // stopped early: the score, whatever it is, does not matter
};

// scoreShift(cells, frame, reference, shift, strided.stride, tolerance, checksFlat), or pruned.
StridedResult scoreShiftStrided(const ChangedCells& cells, const DenseCells& dense, const StridedCells& strided,
                                const RowSignatures& frame, const RowSignatures& reference, int shift, int tolerance,
                                bool checksFlat, const StridedPruning* pruning);

}  // namespace quillo::capture
