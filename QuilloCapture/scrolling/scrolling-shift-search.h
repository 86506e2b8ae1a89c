// Row signatures of scrolling frames and the search for the vertical shift between two frames.
//
// A frame is reduced to one luma byte per (row, sample column); everything after that works on
// those at most 128 bytes per row. A shift s means the content moved up by s rows: the new frame's
// row r shows what the reference showed at row r + s.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "scrolling/scrolling-pixel-rows.h"

namespace quillo::capture {

// Leaves elements of a grown vector uninitialised: the cell lists are sized for every cell and then
// filled, once per frame, and zeroing them first would cost as much as filling them.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
};

template <class T>
using CellList = std::vector<T, UninitializedAllocator<T>>;

// Heights of the static bands (header, footer) at the top and bottom of a frame.
struct StitchBands {
    int top = 0;
    int bottom = 0;
    bool operator==(const StitchBands&) const = default;
};

int scrollingSampleCount(int width);
// L + 1 pixel column boundaries; sample column c covers [bounds[c], bounds[c + 1]).
std::vector<int> scrollingSampleBounds(int width, int sampleCount);

struct RowSignatures {
    int rowCount = 0;
    int sampleCount = 0;
    std::vector<std::uint8_t> samples;   // rowCount x sampleCount, row-major
    std::vector<std::uint8_t> textured;  // one flag per row
    std::vector<std::uint8_t> means;     // one per row

    static RowSignatures build(const ScrollingFramePixels& frame, int sampleCount, const std::vector<int>& bounds);
    // The same into `into`, reusing its storage.
    static void build(const ScrollingFramePixels& frame, int sampleCount, const std::vector<int>& bounds,
                      RowSignatures& into);
    RowSignatures downscaled(int factor) const;
    // Most frequent value per sample column over rows [from, to); the lower value wins a tie.
    std::vector<std::uint8_t> columnModes(int from, int to) const;

    const std::uint8_t* rowData(int r) const { return samples.data() + static_cast<std::size_t>(r) * sampleCount; }
    std::uint8_t at(int r, int c) const { return samples[static_cast<std::size_t>(r) * sampleCount + c]; }
};

// Row r changed between the two signatures: more than a tenth of its sample columns differ by 5
// or more, or (with at least two differing) more than a quarter of the columns that hold anything.
// The second part sees a terminal's numbers, which fill a few columns of a wide region.
bool rowChanged(const RowSignatures& reference, const RowSignatures& frame, int r);

// True when at most rowCount / 200 rows changed noticeably.
bool isUnchanged(const RowSignatures& reference, const RowSignatures& frame);

// Cells that changed between a reference and a new signature, sorted into movement classes.
struct ChangedCells {
    static constexpr std::uint16_t kBackgroundCode = 0xFFFF;

    int rowCount = 0;
    int sampleCount = 0;
    StitchBands bands;
    CellList<std::uint32_t> forward;   // new value is not background
    CellList<std::uint32_t> backward;  // reference value is not background
    CellList<std::uint32_t> flat;      // background in both frames
    std::vector<int> forwardRows, backwardRows, flatRows;  // prefix counts per row, rowCount + 1 entries
    CellList<std::uint8_t> referenceBackground;          // per cell
    // The same facts laid out for scoring: the new value of every forward cell, the reference value of
    // every backward cell, and every reference cell as its value or kBackgroundCode.
    CellList<std::uint8_t> forwardValues, backwardValues;
    CellList<std::uint16_t> referenceCodes;

    static ChangedCells build(const RowSignatures& reference, const RowSignatures& frame,
                              const std::vector<std::uint8_t>& referenceModes,
                              const std::vector<std::uint8_t>& frameModes, StitchBands bands);
    // As build, reusing this object's storage (a search runs for every frame).
    void assign(const RowSignatures& reference, const RowSignatures& frame,
                const std::vector<std::uint8_t>& referenceModes, const std::vector<std::uint8_t>& frameModes,
                StitchBands bands);
    std::vector<std::uint8_t> changedRows() const;
};

struct ShiftScore {
    int shift = 0;
    double mismatch = 0;
    int evaluated = 0;
    int mismatched = 0;
    double matchedShare = 0;
};

// The evidence rules every form of shift scoring shares: enough candidate cells for the stride,
// few enough changed flat cells, and the score from the counts.
bool enoughCandidates(long long candidates, long long moving, int stride);
bool flatCheckPasses(long long flatCount, long long bad, long long evaluated);
ShiftScore makeShiftScore(int shift, long long evaluated, long long matched, long long moving, int stride);

std::optional<ShiftScore> scoreShift(const ChangedCells& cells, const RowSignatures& frame,
                                     const RowSignatures& reference, int shift, int stride, int tolerance,
                                     bool checksFlat);

// Shifts whose mismatch is close to the best, nearest to the previous shift first.
std::vector<int> tiedShifts(const std::vector<ShiftScore>& scores, int previousShift);

// Candidate shifts from a search on rows grouped by H / 192, ascending.
std::vector<int> coarseCandidates(const RowSignatures& reference, const RowSignatures& frame, StitchBands bands,
                                  int previousShift, int maximum, ChangedCells* scratch = nullptr);

struct ShiftSearch {
    std::optional<int> shift;
    std::vector<std::uint8_t> changedRows;  // rows with any changed cell
    double movementShare = 0;               // best matched share seen while searching
    bool predicted = false;                 // found near the previous shift, without the coarse search
    std::vector<int> alternatives;          // every shift that scored alike, the chosen one first
    bool operator==(const ShiftSearch&) const = default;
};

struct ShiftSearchScratch;

// The same candidates, scored through the scratch's faster forms (unless it asks for the plain one).
std::vector<int> coarseCandidates(const RowSignatures& reference, const RowSignatures& frame, StitchBands bands,
                                  int previousShift, int maximum, ShiftSearchScratch& scratch);

// The movement classes of a ChangedCells as one byte per cell, for scoring at stride 1 a whole row
// pair at a time with vector instructions.
struct DenseCells {
    int rowCount = 0;
    int sampleCount = 0;
    // One byte per cell, row-major: 0xFF when the cell is in that class, else 0.
    CellList<std::uint8_t> forward, backward, flat, referenceNotBackground;
    // Copies of the reference codes and the new values with room behind the last cell, so that a
    // 32-bit gather of the last cell stays inside them.
    CellList<std::uint16_t> referenceCodes;
    CellList<std::uint8_t> frameValues;
    std::vector<std::uint8_t> zeroRow;
};

// ChangedCells::assign, the lists found through the dense masks it fills on the way.
void classifyCells(const RowSignatures& reference, const RowSignatures& frame,
                   const std::vector<std::uint8_t>& referenceModes, const std::vector<std::uint8_t>& frameModes,
                   StitchBands bands, ChangedCells& cells, DenseCells& dense);

// The lists of a ChangedCells regrouped by position modulo a stride, so that every k-th entry from
// any start is one contiguous run.
struct StridedCells {
    int stride = 1;
    // The lists of a ChangedCells, entry j at phaseStart[j % stride] + j / stride.
    CellList<std::uint32_t> forward, backward, flat;
    CellList<std::uint8_t> forwardValues, backwardValues;
    std::vector<int> forwardStart, backwardStart, flatStart;

    void assign(const ChangedCells& cells, int stride);
};

// Working storage kept between searches so that frames do not allocate it anew, with the layouts
// of the faster scoring (scrolling-shift-scoring.h).
struct ShiftSearchScratch {
    ChangedCells cells;
    ChangedCells coarseCells;
    DenseCells dense;
    DenseCells coarseDense;
    StridedCells strided;
    // Score every shift with scoreShift itself: the plain form the faster ones must equal.
    bool straightforward = false;
};

ShiftSearch findShift(const RowSignatures& reference, const RowSignatures& frame,
                      const std::vector<std::uint8_t>& referenceModes, const std::vector<std::uint8_t>& frameModes,
                      StitchBands bands, int previousShift, ShiftSearchScratch& scratch);
ShiftSearch findShift(const RowSignatures& reference, const RowSignatures& frame,
                      const std::vector<std::uint8_t>& referenceModes, const std::vector<std::uint8_t>& frameModes,
                      StitchBands bands, int previousShift);

}  // namespace quillo::capture
