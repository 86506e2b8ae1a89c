/*
 * Finds how many rows the content of a frame has moved against a reference frame. Pixel rows are
 * first reduced to short rows of brightness cells, and the cells that changed are sorted into
 * lists by whether they stand out from the usual value of their column. A candidate shift is then
 * scored by how many listed cells find their counterpart that many rows away. The search tries
 * shifts around the previous one first and turns to a downscaled search over the full range when
 * none of them fits. Classification has to fill the scratch buffers before any scoring, since the
 * scorers read the lists, row offsets and bands stored there. A plain path and a faster path exist
 * side by side, chosen by the scratch's straightforward flag.
 */
#include "scrolling/scrolling-shift-search.h"

#include "scrolling/scrolling-shift-scoring.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <set>

#include <immintrin.h>

namespace quillo::capture {

namespace {

inline int absDiff(int a, int b) { return a > b ? a - b : b - a; }

// Rounds up, for a non-negative a and a positive b. It is also the number of entries a loop over a
// items visits in steps of b: 10 items in steps of 4 are visited at 0, 4 and 8, and (10 + 3) / 4 =
// 3.
int ceilDiv(int a, int b) { return (a + b - 1) / b; }

}  // namespace

// Never more cells than pixels, so that each cell of a non-empty row covers at least one pixel;
// RowSignatures::build divides by the cell width.
int scrollingSampleCount(int width) { return std::min(width, 128); }

// Cell c covers the pixels from bounds[c] up to but not including bounds[c + 1]. Widths that do
// not divide evenly give cells differing by one pixel: 300 pixels in 128 cells start with the
// edges 0, 2, 4, 7. The product is formed in 64 bits before dividing, and the last edge is exactly
// width.
std::vector<int> scrollingSampleBounds(int width, int sampleCount) {
    std::vector<int> bounds(static_cast<std::size_t>(sampleCount) + 1);
    for (int i = 0; i <= sampleCount; ++i)
        bounds[i] = static_cast<int>((static_cast<long long>(i) * width) / sampleCount);
    return bounds;
}

namespace {

// 29 B + 150 G + 77 R of every pixel of a row (at most 65,280). Summed per cell this equals the
// weighted sum of the cell's channel sums.
void weighRowPlain(const std::uint8_t* px, int width, std::uint32_t* weights) {
    for (int x = 0; x < width; ++x) {
        const std::uint8_t* p = px + 4 * static_cast<std::size_t>(x);
        // Pixels take four bytes, of which the fourth has no weight. The three weights add up to
        // 256, so the later shift by 8 brings a sum back to the 0 to 255 scale.
        weights[x] = 29U * p[0] + 150U * p[1] + 77U * p[2];
    }
}

void cellSumsPlain(const std::uint32_t* weights, const std::vector<int>& bounds, int L, std::uint32_t* sums) {
    for (int c = 0; c < L; ++c) {
        // 32 bits hold the sum of any cell narrower than 65,793 pixels; X11 screens are far smaller.
        std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        int i = bounds[c];
        const int end = bounds[c + 1];
        // Four separate sums let the additions run independently of each other; their order does
        // not matter for integers, so the total is the same as from a single loop.
        for (; i + 4 <= end; i += 4) {
            s0 += weights[i];
            s1 += weights[i + 1];
            s2 += weights[i + 2];
            s3 += weights[i + 3];
        }
        // The zero to three pixels left over when the cell width is not a multiple of four.
        for (; i < end; ++i) s0 += weights[i];
        sums[c] = s0 + s1 + s2 + s3;
    }
}

// Eight pixels at a time: byte products 29 B + 75 G and 77 R, plus 75 G again, each pair of 16-bit
// words added into one 32-bit word (no sum exceeds 26,520, so nothing saturates).
[[gnu::target("avx2")]] void weighRowAvx2(const std::uint8_t* px, int width, std::uint32_t* weights) {
    // The factors apply to the bytes of a pixel from the lowest up: 0x1D = 29, 0x4B = 75, 0x4D =
    // 77, 0. The multiplication takes its factors as signed bytes, at most 127, so 150 does not
    // fit and G is added in two halves of 75.
    const __m256i first = _mm256_set1_epi32(0x004D4B1D), second = _mm256_set1_epi32(0x00004B00);
    const __m256i ones = _mm256_set1_epi16(1);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px + 4 * static_cast<std::size_t>(x)));
        // The first step multiplies bytes and adds neighbours into 16-bit words; multiplying those
        // by one and adding neighbours again leaves one 32-bit value per pixel.
        const __m256i a = _mm256_madd_epi16(_mm256_maddubs_epi16(p, first), ones);
        const __m256i b = _mm256_madd_epi16(_mm256_maddubs_epi16(p, second), ones);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(weights + x), _mm256_add_epi32(a, b));
    }
    // The last width - x pixels, at most seven, go through the plain form, because another full
    // load would read beyond the row.
    weighRowPlain(px + 4 * static_cast<std::size_t>(x), width - x, weights + x);
}

[[gnu::target("avx2")]] void cellSumsAvx2(const std::uint32_t* weights, const std::vector<int>& bounds, int L,
                                           std::uint32_t* sums) {
    // A sliding window over this table gives the mask for a partial load. With 3 pixels left the
    // load starts at kTail + 5 and yields three lanes of -1 followed by five of 0. That start is
    // usually not on a 32-byte boundary, hence the unaligned load.
    alignas(32) static constexpr std::int32_t kTail[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int c = 0; c < L; ++c) {
        int i = bounds[c];
        const int end = bounds[c + 1];
        __m256i acc = _mm256_setzero_si256();
        for (; i + 8 <= end; i += 8)
            acc = _mm256_add_epi32(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + i)));
        if (i < end) {
            // Only the first end - i lanes are read.
            const __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTail + 8 - (end - i)));
            acc = _mm256_add_epi32(acc, _mm256_maskload_epi32(reinterpret_cast<const int*>(weights + i), lanes));
        }
        // Adds the eight lanes into one: upper half onto lower half, then the two 64-bit halves
        // (0x4E swaps them), then the two neighbouring lanes (0xB1 swaps those). The total ends up
        // in the lowest lane.
        __m128i half = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
        half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4E));
        half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xB1));
        sums[c] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(half));
    }
}

}  // namespace

RowSignatures RowSignatures::build(const ScrollingFramePixels& frame, int sampleCount, const std::vector<int>& bounds) {
    RowSignatures s;
    build(frame, sampleCount, bounds, s);
    return s;
}

// Refills s in place, so a caller can reuse its storage from frame to frame. bounds must hold
// sampleCount + 1 rising edges that end within the frame's width, with no empty cell, as
// scrollingSampleBounds gives them for a count from scrollingSampleCount.
void RowSignatures::build(const ScrollingFramePixels& frame, int sampleCount, const std::vector<int>& bounds,
                          RowSignatures& s) {
    s.rowCount = frame.height;
    s.sampleCount = sampleCount;
    const int L = sampleCount, W = frame.width;
    s.samples.resize(static_cast<std::size_t>(frame.height) * L);
    s.textured.assign(frame.height, 0);
    s.means.assign(frame.height, 0);
    std::vector<std::uint32_t> weights(static_cast<std::size_t>(W)), sums(static_cast<std::size_t>(L));
    // sum / (n * 256) = (sum >> 8) / n, and (q * ceil(2^24 / n)) >> 24 equals q / n for every q up to
    // 255 n when n is at most 256 (the error q (M n - 2^24) stays below 2^24): no division per cell.
    std::vector<std::uint32_t> reciprocal(static_cast<std::size_t>(L));
    for (int c = 0; c < L; ++c) {
        const std::uint32_t n = static_cast<std::uint32_t>(bounds[c + 1] - bounds[c]);
        // For n = 3 the factor is 5,592,406; q = 300 gives 1,677,721,800, which shifted right by
        // 24 is 100, the same as 300 / 3. Cells wider than 256 pixels get 0, which tells the loop
        // below to divide instead.
        reciprocal[c] = n <= 256 ? ((1U << 24) + n - 1) / n : 0;
    }
    // Read once, so that all rows of a frame go through the same kernels; both kinds produce equal
    // sums.
    const bool vector = scrollingVectorKernels();
    for (int r = 0; r < frame.height; ++r) {
        if (vector) {
            weighRowAvx2(frame.row(r), W, weights.data());
            cellSumsAvx2(weights.data(), bounds, L, sums.data());
        } else {
            weighRowPlain(frame.row(r), W, weights.data());
            cellSumsPlain(weights.data(), bounds, L, sums.data());
        }
        std::uint8_t* cells = s.samples.data() + static_cast<std::size_t>(r) * L;
        unsigned total = 0;
        for (int c = 0; c < L; ++c) {
            const std::uint32_t q = sums[c] >> 8;
            cells[c] = static_cast<std::uint8_t>(reciprocal[c] ? (static_cast<std::uint64_t>(q) * reciprocal[c]) >> 24
                                                               : q / static_cast<std::uint32_t>(bounds[c + 1] - bounds[c]));
            total += cells[c];
        }
        // A row counts as textured when the steps between neighbouring cells add up to 24 or more.
        // One hard edge of 24 is enough, and so are many small steps.
        int detail = 0;
        for (int c = 1; c < L; ++c) detail += absDiff(cells[c], cells[c - 1]);
        s.textured[r] = detail > 23;
        s.means[r] = static_cast<std::uint8_t>(total / L);
    }
}

// Each new row is the average of factor old rows, rounded down, while the cells across stay as
// they are. Rows that do not fill a whole group at the bottom are dropped: 401 rows by 2 give 200.
// factor must be at least 1.
RowSignatures RowSignatures::downscaled(int factor) const {
    RowSignatures d;
    const int L = sampleCount;
    d.rowCount = rowCount / factor;
    d.sampleCount = L;
    d.samples.resize(static_cast<std::size_t>(d.rowCount) * L);
    d.textured.assign(d.rowCount, 0);
    d.means.assign(d.rowCount, 0);
    std::vector<unsigned> sums(L);
    for (int r = 0; r < d.rowCount; ++r) {
        std::fill(sums.begin(), sums.end(), 0U);
        unsigned meanSum = 0;
        // One textured source row is enough to mark the group, since averaging could blur its
        // detail away.
        bool anyTextured = false;
        for (int k = 0; k < factor; ++k) {
            const int src = r * factor + k;
            const std::uint8_t* cells = rowData(src);
            for (int c = 0; c < L; ++c) sums[c] += cells[c];
            meanSum += means[src];
            anyTextured = anyTextured || textured[src];
        }
        std::uint8_t* out = d.samples.data() + static_cast<std::size_t>(r) * L;
        for (int c = 0; c < L; ++c) out[c] = static_cast<std::uint8_t>(sums[c] / factor);
        d.textured[r] = anyTextured;
        d.means[r] = static_cast<std::uint8_t>(meanSum / factor);
    }
    return d;
}

// The most frequent value of each column over the rows from up to but not including to, which
// stands for the column's background in the classification. The range is cut to the existing rows;
// an empty one leaves all counts at zero and gives mode 0 everywhere.
std::vector<std::uint8_t> RowSignatures::columnModes(int from, int to) const {
    const int L = sampleCount;
    std::vector<std::uint8_t> modes(L);
    const int r0 = std::max(from, 0), r1 = std::min(to, rowCount);
    // 16 columns at a time, so that their counts stay in the first-level cache.
    constexpr int kBlock = 16;
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(kBlock) * 256);
    for (int c0 = 0; c0 < L; c0 += kBlock) {
        const int n = std::min(kBlock, L - c0);
        // The counts are shared by successive blocks of columns and must start at zero for each of
        // them.
        std::fill(counts.begin(), counts.end(), 0);
        for (int r = r0; r < r1; ++r) {
            const std::uint8_t* cells = rowData(r) + c0;
            for (int i = 0; i < n; ++i) ++counts[static_cast<std::size_t>(i) * 256 + cells[i]];
        }
        for (int i = 0; i < n; ++i) {
            const std::uint32_t* column = counts.data() + static_cast<std::size_t>(i) * 256;
            // The largest count wins; the lower value wins a tie.
            int best = 0;
            for (int v = 1; v < 256; ++v)
                if (column[v] > column[best]) best = v;
            modes[c0 + i] = static_cast<std::uint8_t>(best);
        }
    }
    return modes;
}

namespace {

// Counts the cells that differ by 5 or more; smaller differences pass as noise.
int differingColumns(const std::uint8_t* a, const std::uint8_t* b, int L) {
    int n = 0;
    for (int c = 0; c < L; ++c) n += absDiff(a[c], b[c]) >= 5;
    return n;
}

}  // namespace

// Decides in three steps. With 128 cells, 13 differing ones settle it as changed (130 > 128) and
// fewer than 2 as unchanged. In between, the number is weighed against how much the row contains
// at all, so that a small change in a nearly empty row still counts.
bool rowChanged(const RowSignatures& reference, const RowSignatures& frame, int r) {
    const int L = frame.sampleCount;
    const std::uint8_t* a = reference.rowData(r);
    const std::uint8_t* b = frame.rowData(r);
    const int differing = differingColumns(a, b, L);
    if (differing * 10 > L) return true;
    if (differing < 2) return false;
    int occupied = 0;
    // A cell is occupied when it stands out from its row's mean by more than 12 in either frame.
    // With 5 differing cells the row is changed if fewer than 20 are occupied.
    for (int c = 0; c < L; ++c) occupied += absDiff(a[c], reference.means[r]) > 12 || absDiff(b[c], frame.means[r]) > 12;
    return differing * 4 > occupied;
}

bool isUnchanged(const RowSignatures& reference, const RowSignatures& frame) {
    const int L = frame.sampleCount;
    int changed = 0;
    for (int r = 0; r < frame.rowCount; ++r) {
        const std::uint8_t* a = reference.rowData(r);
        const std::uint8_t* b = frame.rowData(r);
        int sum = 0;
        for (int c = 0; c < L; ++c) sum += absDiff(a[c], b[c]);
        // The sum misses small text in a wide region: a line of a terminal's numbers moves a few
        // cells only, well under 2 per column of the width.
        if (sum > 2 * L || rowChanged(reference, frame, r)) ++changed;
    }
    // Tolerates one changed row in 200, rounded down: a frame of 1000 rows may have 5, while one
    // below 200 rows may have none.
    return changed <= frame.rowCount / 200;
}

ChangedCells ChangedCells::build(const RowSignatures& reference, const RowSignatures& frame,
                                 const std::vector<std::uint8_t>& referenceModes,
                                 const std::vector<std::uint8_t>& frameModes, StitchBands bands) {
    ChangedCells cells;
    cells.assign(reference, frame, referenceModes, frameModes, bands);
    return cells;
}

// Sorts the cells that differ by more than 6 into three lists. forward holds cells that stand out
// from the background now, backward those that stood out in the reference, and flat those that are
// background in both. A cell can be in forward and backward at once, and each changed cell lands
// in at least one list. The buffers keep their storage between calls.
void ChangedCells::assign(const RowSignatures& reference, const RowSignatures& frame,
                          const std::vector<std::uint8_t>& referenceModes,
                          const std::vector<std::uint8_t>& frameModes, StitchBands cellBands) {
    const int R = frame.rowCount, L = frame.sampleCount;
    const std::size_t total = static_cast<std::size_t>(R) * L;
    rowCount = R;
    sampleCount = L;
    bands = cellBands;
    referenceBackground.resize(total);
    referenceCodes.resize(total);
    forwardRows.resize(R + 1);
    backwardRows.resize(R + 1);
    flatRows.resize(R + 1);
    // Room for every cell, so the classification below writes without branching.
    forward.resize(total);
    backward.resize(total);
    flat.resize(total);
    forwardValues.resize(total);
    backwardValues.resize(total);
    std::uint32_t* fw = forward.data();
    std::uint32_t* bw = backward.data();
    std::uint32_t* fl = flat.data();
    std::uint8_t* fv = forwardValues.data();
    std::uint8_t* bv = backwardValues.data();
    std::size_t nf = 0, nb = 0, nl = 0;
    forwardRows[0] = backwardRows[0] = flatRows[0] = 0;
    for (int r = 0; r < R; ++r) {
        const std::uint8_t* a = reference.rowData(r);
        const std::uint8_t* b = frame.rowData(r);
        const std::uint32_t base = static_cast<std::uint32_t>(r) * L;
        for (int c = 0; c < L; ++c) {
            const std::uint32_t index = base + c;
            // Background means within 12 of the column's mode, each frame being measured against
            // its own modes.
            const bool background = absDiff(referenceModes[c], a[c]) < 13;
            referenceBackground[index] = background;
            // The code is wider than a byte, so it can hold a marker for background next to the
            // real cell values.
            referenceCodes[index] = background ? kBackgroundCode : a[c];
            const bool changed = absDiff(a[c], b[c]) > 6;
            const int fromMode = absDiff(frameModes[c], b[c]);
            // The entry is written at the end of the list whether it belongs there or not, and the
            // counter moves on only if it does; otherwise the next cell overwrites it. Take modes
            // of 200 and a cell going from 200 to 50: it is changed, 150 away from the mode and
            // was background, so it enters forward alone. Going from 50 to 200 it would enter
            // backward alone.
            fw[nf] = index;
            fv[nf] = b[c];
            nf += changed && fromMode > 12;
            bw[nb] = index;
            bv[nb] = a[c];
            nb += changed && !background;
            fl[nl] = index;
            nl += changed && background && fromMode < 13;
        }
        // Entries of row r lie from forwardRows[r] up to forwardRows[r + 1], and likewise for the
        // other lists. Cells are visited row by row, so a range of rows is one unbroken stretch of
        // a list, which scoreShift depends on.
        forwardRows[r + 1] = static_cast<int>(nf);
        backwardRows[r + 1] = static_cast<int>(nb);
        flatRows[r + 1] = static_cast<int>(nl);
    }
    // Cuts off the unused room, including a last entry that was written but not counted. The sizes
    // are used as the number of moving cells from here on.
    forward.resize(nf);
    forwardValues.resize(nf);
    backward.resize(nb);
    backwardValues.resize(nb);
    flat.resize(nl);
}

// Because every changed cell is in at least one of the lists, a row is marked exactly when one of
// its cells changed by more than 6.
std::vector<std::uint8_t> ChangedCells::changedRows() const {
    std::vector<std::uint8_t> rows(rowCount, 0);
    for (int r = 0; r < rowCount; ++r)
        rows[r] = forwardRows[r + 1] > forwardRows[r] || backwardRows[r + 1] > backwardRows[r] ||
                  flatRows[r + 1] > flatRows[r];
    return rows;
}

// Multiplying by k estimates the full number from a sample of every k-th entry. At least 64 cells
// are needed, or an eighth of the moving ones once there are 512; both rules meet there, as 512 /
// 8 = 64.
bool enoughCandidates(long long candidates, long long moving, int k) {
    if (moving < 512) return candidates * k >= 64;
    return candidates * k >= moving / 8;
}

// Bad flat cells may make up a quarter of all cells looked at. Below 80 cells the limit stays at
// 20 bad ones, so that a few stray cells cannot reject a shift in a small sample.
bool flatCheckPasses(long long flatCount, long long bad, long long evaluated) {
    if (flatCount + evaluated < 80) return 4 * bad <= 80;
    return 4 * bad <= flatCount + evaluated;
}

// evaluated must not be zero, which scoreShift ensures by giving up on small samples first. With
// 200 evaluated, 180 matched, 1000 moving and k = 4, the mismatch is 20 / 200 = 0.1 and the
// matched share 720 / 1000 = 0.72.
ShiftScore makeShiftScore(int shift, long long evaluated, long long matched, long long moving, int k) {
    ShiftScore score;
    score.shift = shift;
    score.evaluated = static_cast<int>(evaluated);
    score.mismatched = static_cast<int>(evaluated - matched);
    score.mismatch = static_cast<double>(evaluated - matched) / static_cast<double>(evaluated);
    score.matchedShare = static_cast<double>(matched * k) / static_cast<double>(std::max(moving, 1LL));
    return score;
}

// A positive shift s means that row r of the frame shows what row r + s of the reference held, so
// content has moved up. Forward cells are looked up in the reference at r + s, backward cells in
// the frame at r - s. Returns nothing if too few cells can be compared or the flat check fails.
std::optional<ShiftScore> scoreShift(const ChangedCells& cells, const RowSignatures& frame,
                                     const RowSignatures& reference, int shift, int stride, int tolerance,
                                     bool checksFlat) {
    const int R = cells.rowCount, L = cells.sampleCount, k = stride, s = shift;
    const long long offset = static_cast<long long>(s) * L;
    const int top = cells.bands.top, end = R - cells.bands.bottom;
    // Limits the rows so that the looked-up row lies between the bands and inside the frame. With
    // 100 rows, top 10, bottom 0 and s = 20, frame rows 0 to 79 are compared with reference rows
    // 20 to 99, and reference rows 30 to 99 with frame rows 10 to 79. This also keeps index plus
    // offset within the arrays.
    const int f0 = std::max(top - s, 0), f1 = std::min(end - s, R);
    const int b0 = std::max(top + s, 0), b1 = std::min(end + s, R);
    // A large shift can leave no rows, and the end may then be negative; the test keeps it from
    // being used as an index.
    const int forwardFirst = f0 < f1 ? cells.forwardRows[f0] : 0;
    const int forwardLast = f0 < f1 ? cells.forwardRows[f1] : 0;
    const int backwardFirst = b0 < b1 ? cells.backwardRows[b0] : 0;
    const int backwardLast = b0 < b1 ? cells.backwardRows[b1] : 0;

    const long long candidates = ceilDiv(forwardLast - forwardFirst, k) + ceilDiv(backwardLast - backwardFirst, k);
    const long long moving = static_cast<long long>(cells.forward.size() + cells.backward.size());
    if (!enoughCandidates(candidates, moving, k)) return std::nullopt;

    const std::uint8_t* now = frame.samples.data();
    const std::uint8_t* ref = reference.samples.data();
    const std::uint16_t* codes = cells.referenceCodes.data();
    const std::uint32_t* fw = cells.forward.data();
    const std::uint8_t* fv = cells.forwardValues.data();
    long long evaluated = 0, matched = 0;
    // Branch-free: a background reference cell codes as a value no new value can match.
    for (int j = forwardFirst; j < forwardLast; j += k) {
        const int code = codes[fw[j] + offset];
        // A forward cell that meets reference background is left out of the score altogether
        // rather than counted as a mismatch.
        evaluated += code != ChangedCells::kBackgroundCode;
        matched += absDiff(fv[j], code) <= tolerance;
    }
    const std::uint32_t* bw = cells.backward.data();
    const std::uint8_t* bv = cells.backwardValues.data();
    // Unlike above, nothing is left out here: something that stood out in the reference has to be
    // found again at its new place, and meeting background there is a mismatch.
    for (int j = backwardFirst; j < backwardLast; j += k) {
        ++evaluated;
        matched += absDiff(bv[j], now[bw[j] - offset]) <= tolerance;
    }
    // Candidates that met background have dropped out since the first test, so the sample is
    // checked again. This also rules out dividing by zero in the score.
    if (evaluated * k < 64) return std::nullopt;

    // Background that changed its value should have moved too. This reads the plain reference
    // samples, because the codes no longer hold the values of background cells.
    if (checksFlat) {
        const int flatFirst = f0 < f1 ? cells.flatRows[f0] : 0;
        const int flatLast = f0 < f1 ? cells.flatRows[f1] : 0;
        long long flatCount = 0, bad = 0;
        for (int j = flatFirst; j < flatLast; j += k) {
            const long long i = cells.flat[j];
            ++flatCount;
            if (absDiff(now[i], ref[i + offset]) > 6) ++bad;
        }
        if (!flatCheckPasses(flatCount, bad, evaluated)) return std::nullopt;
    }

    return makeShiftScore(s, evaluated, matched, moving, k);
}

// Keeps the shifts that are about as good as the best one and puts the closest to the previous
// shift first, which callers take as the answer. Any non-empty input gives a non-empty result,
// since the best score passes its own limit.
std::vector<int> tiedShifts(const std::vector<ShiftScore>& scores, int previousShift) {
    if (scores.empty()) return {};
    const ShiftScore* best = &scores.front();
    for (const auto& s : scores)
        if (s.mismatch < best->mismatch) best = &s;
    // The best is chosen by ratio, but ties are judged by the number of mismatched cells: 40 for
    // the best allows up to 51. The added 1 keeps near-perfect scores from being separated by a
    // single cell.
    const double limit = static_cast<double>(best->mismatched) * 1.25 + 1.0;
    std::vector<ShiftScore> kept;
    for (const auto& s : scores)
        if (static_cast<double>(s.mismatched) <= limit) kept.push_back(s);
    std::stable_sort(kept.begin(), kept.end(), [&](const ShiftScore& a, const ShiftScore& b) {
        const int da = std::abs(a.shift - previousShift), db = std::abs(b.shift - previousShift);
        if (da != db) return da < db;
        return a.mismatch < b.mismatch;
    });
    std::vector<int> shifts;
    shifts.reserve(kept.size());
    for (const auto& s : kept) shifts.push_back(s.shift);
    return shifts;
}

namespace {

// Steps 4 to 7 of the coarse candidates, on the scores of the downscaled shifts in the order of d.
std::vector<int> pickCoarse(std::vector<ShiftScore> scores, int f, int previousShift, int maximum) {
    std::vector<int> picks;
    // Each pick is later widened by f full rows to both sides, so picks two steps apart already
    // meet: with f = 3, picks 5 and 7 cover 12 to 18 and 18 to 24.
    auto farFromPicks = [&](int d) {
        return std::all_of(picks.begin(), picks.end(), [&](int p) { return std::abs(p - d) >= 2; });
    };
    // A stable sort leaves equal mismatches in the order of the shifts, which keeps the choice
    // repeatable.
    std::stable_sort(scores.begin(), scores.end(),
                     [](const ShiftScore& a, const ShiftScore& b) { return a.mismatch < b.mismatch; });
    for (const auto& s : scores) {
        if (picks.size() >= 4) break;
        if (farFromPicks(s.shift)) picks.push_back(s.shift);
    }
    if (!scores.empty()) {
        // After the four best, picks are filled up to twelve in total with shifts that score
        // nearly as well, closest to the previous shift first. A best mismatch of 0.10 lets in
        // scores up to 0.20.
        const double nearLimit = scores.front().mismatch * 1.5 + 0.05;
        std::vector<ShiftScore> near;
        for (const auto& s : scores)
            if (s.mismatch <= nearLimit) near.push_back(s);
        std::stable_sort(near.begin(), near.end(), [&](const ShiftScore& a, const ShiftScore& b) {
            return std::abs(a.shift * f - previousShift) < std::abs(b.shift * f - previousShift);
        });
        for (const auto& s : near) {
            if (picks.size() >= 12) break;
            if (farFromPicks(s.shift)) picks.push_back(s.shift);
        }
    }

    // The set merges overlapping ranges and returns the shifts in rising order. Zero is no
    // movement and is left out.
    std::set<int> shifts;
    auto add = [&](int v) {
        if (v != 0 && std::abs(v) <= maximum) shifts.insert(v);
    };
    for (int d : picks)
        for (int v = d * f - f; v <= d * f + f; ++v) add(v);
    // The previous shift and its neighbours are candidates even if the downscaled search found
    // nothing.
    add(previousShift - 1);
    add(previousShift);
    add(previousShift + 1);
    return {shifts.begin(), shifts.end()};
}

// Keeps the downscaled height between 192 and 383 rows for any frame of at least 192: 1000 rows
// give factor 5 and 200 rows.
int coarseFactor(int rows) { return rows < 192 ? 1 : rows / 192; }

}  // namespace

std::vector<int> coarseCandidates(const RowSignatures& reference, const RowSignatures& frame, StitchBands bands,
                                  int previousShift, int maximum, ChangedCells* scratch) {
    const int f = coarseFactor(frame.rowCount);
    const RowSignatures ref = reference.downscaled(f);
    const RowSignatures now = frame.downscaled(f);
    ChangedCells local;
    // These cells describe the downscaled frames. The scratch passed in must not be the caller's
    // full-size cells, which it still scores after this returns.
    ChangedCells& cells = scratch ? *scratch : local;
    // The bands are rounded up, so that a downscaled row averaged partly from a band counts as
    // band.
    cells.assign(ref, now, ref.columnModes(0, ref.rowCount), now.columnModes(0, now.rowCount),
                 StitchBands{ceilDiv(bands.top, f), ceilDiv(bands.bottom, f)});

    std::vector<ShiftScore> scores;
    const int reach = maximum / f;
    for (int d = -reach; d <= reach; ++d) {
        if (d == 0) continue;
        // The tolerance is 16 instead of 6, because a shift that is not a multiple of f averages
        // different groups of rows and so changes the values even of matching content.
        if (auto s = scoreShift(cells, now, ref, d, 1, 16, false)) scores.push_back(*s);
    }
    return pickCoarse(std::move(scores), f, previousShift, maximum);
}

std::vector<int> coarseCandidates(const RowSignatures& reference, const RowSignatures& frame, StitchBands bands,
                                  int previousShift, int maximum, ShiftSearchScratch& scratch) {
    if (scratch.straightforward)
        return coarseCandidates(reference, frame, bands, previousShift, maximum, &scratch.coarseCells);
    const int f = coarseFactor(frame.rowCount);
    const RowSignatures ref = reference.downscaled(f);
    const RowSignatures now = frame.downscaled(f);
    const std::vector<std::uint8_t> refModes = ref.columnModes(0, ref.rowCount);
    const std::vector<std::uint8_t> nowModes = now.columnModes(0, now.rowCount);
    ChangedCells& cells = scratch.coarseCells;
    // Uses the coarse pair of buffers, since findShift goes on scoring its full-size cells and
    // dense afterwards.
    classifyCells(ref, now, refModes, nowModes, StitchBands{ceilDiv(bands.top, f), ceilDiv(bands.bottom, f)}, cells,
                  scratch.coarseDense);

    std::vector<ShiftScore> scores;
    const int reach = maximum / f;
    for (int d = -reach; d <= reach; ++d) {
        if (d == 0) continue;
        if (auto s = scoreShiftDense(cells, scratch.coarseDense, now, ref, d, 16, false)) scores.push_back(*s);
    }
    return pickCoarse(std::move(scores), f, previousShift, maximum);
}

namespace {

// Aims at some 2048 to 4096 sampled cells: 10,000 moving cells give stride 4 and about 2500
// samples. From 32,768 on the stride stays at 16, and below 2048 every cell is scored.
int predictedStride(const ChangedCells& cells) {
    const int moving = static_cast<int>(cells.forward.size() + cells.backward.size());
    return moving >= 32768 ? 16 : moving >= 2048 ? moving / 2048 : 1;
}

// Step 4 of the predicted search: the set of fine shifts around the first tied coarse shifts.
std::set<int> fineShiftsAround(const std::vector<ShiftScore>& coarse, int p, int maximum) {
    std::vector<int> tied = tiedShifts(coarse, p);
    // tiedShifts has put those closest to the previous shift first, so the cut drops the furthest.
    if (tied.size() > 6) tied.resize(6);
    std::set<int> fineShifts;
    for (int q : tied)
        for (int v = q - 1; v <= q + 1; ++v)
            if (v != 0 && std::abs(v) <= maximum) fineShifts.insert(v);
    return fineShifts;
}

// Samples the shifts around the previous one, then scores the best of them and their neighbours on
// every cell. An empty result tells the caller to search the full range.
std::vector<int> predictedShift(const ChangedCells& cells, const RowSignatures& reference,
                                  const RowSignatures& frame, int previousShift, int maximum, double& movementShare) {
    const int p = previousShift;
    // Reaches at least 32 rows past zero on the other side, so a reversal of direction is still
    // covered: p = 10 gives -54 to 74, p = -100 gives -232 to 32, before the limit of maximum.
    const int window = std::max(std::abs(p) + 32, 64);
    const int from = std::max(-maximum, p - window), to = std::min(maximum, p + window);
    if (from > to) return {};

    const int stride = predictedStride(cells);
    std::vector<ShiftScore> coarse;
    for (int q = from; q <= to; ++q) {
        if (q == 0) continue;
        if (auto s = scoreShift(cells, frame, reference, q, stride, 6, true)) {
            // Taken from every score, even one too poor to keep, as it says how much moved rather
            // than by how far.
            movementShare = std::max(movementShare, s->matchedShare);
            if (s->mismatch <= 0.4) coarse.push_back(*s);
        }
    }
    std::vector<ShiftScore> fine;
    // The sampled pass admits a mismatch of 0.4, while the score on every cell has to reach 0.2 to
    // confirm the prediction.
    for (int q : fineShiftsAround(coarse, p, maximum))
        if (auto s = scoreShift(cells, frame, reference, q, 1, 6, true); s && s->mismatch <= 0.2) fine.push_back(*s);
    return tiedShifts(fine, p);
}

// The predicted search on the faster layouts. The coarse pass visits the window outwards from the
// previous shift, so that the true shift, usually close by, raises the bar for pruning early;
// which scores exist and are kept does not depend on that order. bestMatchedTimesStride is the
// largest matched count times stride of any score so far, from which the movement share follows.
std::vector<int> predictedShiftFast(const ChangedCells& cells, ShiftSearchScratch& scratch,
                                      const RowSignatures& reference, const RowSignatures& frame, int previousShift,
                                      int maximum, long long& bestMatchedTimesStride) {
    const int p = previousShift;
    const int window = std::max(std::abs(p) + 32, 64);
    const int from = std::max(-maximum, p - window), to = std::min(maximum, p + window);
    if (from > to) return {};

    const int stride = predictedStride(cells);
    // Has to be redone for each search, as both the lists and the stride change with the frames.
    scratch.strided.assign(cells, stride);
    // One slot per shift puts the results back into rising order whatever the order of visits.
    // tiedShifts resolves equal scores by position, so the order has to match the one in
    // predictedShift.
    std::vector<std::optional<ShiftScore>> byShift(static_cast<std::size_t>(to - from + 1));
    const int centre = std::clamp(p, from, to);
    StridedPruning pruning;
    pruning.bestMatchedTimesStride = bestMatchedTimesStride;
    auto visit = [&](int q) {
        if (q == 0) return;
        StridedResult r = scoreShiftStrided(cells, scratch.dense, scratch.strided, frame, reference, q, 6, true, &pruning);
        // Covers pruned shifts as well as those without enough cells; neither could be kept or
        // raise the bar.
        if (!r.score) return;
        pruning.bestMatchedTimesStride =
            std::max(pruning.bestMatchedTimesStride, static_cast<long long>(r.score->evaluated - r.score->mismatched) * stride);
        if (r.score->mismatch <= 0.4) byShift[q - from] = r.score;
    };
    visit(centre);
    // Goes on until both sides are used up, as the centre may lie nearer to one end of the window.
    for (int d = 1; centre - d >= from || centre + d <= to; ++d) {
        if (centre - d >= from) visit(centre - d);
        if (centre + d <= to) visit(centre + d);
    }
    bestMatchedTimesStride = pruning.bestMatchedTimesStride;
    std::vector<ShiftScore> coarse;
    for (const auto& s : byShift)
        if (s) coarse.push_back(*s);

    std::vector<ShiftScore> fine;
    for (int q : fineShiftsAround(coarse, p, maximum))
        if (auto s = scoreShiftDense(cells, scratch.dense, frame, reference, q, 6, true); s && s->mismatch <= 0.2)
            fine.push_back(*s);
    return tiedShifts(fine, p);
}

ShiftSearch findShiftStraightforward(const RowSignatures& reference, const RowSignatures& frame,
                                     const std::vector<std::uint8_t>& referenceModes,
                                     const std::vector<std::uint8_t>& frameModes, StitchBands bands,
                                     int previousShift, ShiftSearchScratch& scratch) {
    ShiftSearch result;
    ChangedCells& cells = scratch.cells;
    cells.assign(reference, frame, referenceModes, frameModes, bands);
    result.changedRows = cells.changedRows();
    // Too few moving cells for any score to reach its minimum of 64. The changed rows are already
    // filled in for the caller.
    if (cells.forward.size() + cells.backward.size() < 64) return result;

    // At most three quarters of the height, 750 of 1000 rows, so that at least a quarter of the
    // two frames overlaps.
    const int maximum = (3 * frame.rowCount) / 4;
    if (auto tied = predictedShift(cells, reference, frame, previousShift, maximum, result.movementShare);
        !tied.empty()) {
        result.shift = tied.front();
        result.alternatives = std::move(tied);
        result.predicted = true;
        return result;
    }

    std::vector<ShiftScore> kept;
    // The shifts come from the downscaled frames but are scored here on full-size cells. A
    // mismatch up to 0.4 is accepted, more than the 0.2 allowed for a predicted shift.
    for (int q : coarseCandidates(reference, frame, bands, previousShift, maximum, &scratch.coarseCells)) {
        if (auto s = scoreShift(cells, frame, reference, q, 1, 6, true)) {
            result.movementShare = std::max(result.movementShare, s->matchedShare);
            if (s->mismatch <= 0.4) kept.push_back(*s);
        }
    }
    result.alternatives = tiedShifts(kept, previousShift);
    if (!result.alternatives.empty()) result.shift = result.alternatives.front();
    return result;
}

}  // namespace

// Tries the prediction first and the coarse candidates second, both on the buffers that
// classifyCells fills for this pair of frames. The scratch is overwritten by each call, so it must
// not be shared by searches running at the same time.
ShiftSearch findShift(const RowSignatures& reference, const RowSignatures& frame,
                      const std::vector<std::uint8_t>& referenceModes, const std::vector<std::uint8_t>& frameModes,
                      StitchBands bands, int previousShift, ShiftSearchScratch& scratch) {
    if (scratch.straightforward)
        return findShiftStraightforward(reference, frame, referenceModes, frameModes, bands, previousShift, scratch);
    ShiftSearch result;
    ChangedCells& cells = scratch.cells;
    classifyCells(reference, frame, referenceModes, frameModes, bands, cells, scratch.dense);
    result.changedRows = cells.changedRows();
    const long long moving = static_cast<long long>(cells.forward.size() + cells.backward.size());
    if (moving < 64) return result;

    // Every score's matched share is matched * stride / moving: the largest product gives the share.
    long long bestMatchedTimesStride = 0;
    // Reads the running maximum at the moment it is called, so it is called only after the scoring
    // has finished.
    auto share = [&] { return static_cast<double>(bestMatchedTimesStride) / static_cast<double>(std::max(moving, 1LL)); };
    const int maximum = (3 * frame.rowCount) / 4;
    if (auto tied = predictedShiftFast(cells, scratch, reference, frame, previousShift, maximum, bestMatchedTimesStride);
        !tied.empty()) {
        result.shift = tied.front();
        result.alternatives = std::move(tied);
        result.predicted = true;
        result.movementShare = share();
        return result;
    }

    std::vector<ShiftScore> kept;
    for (int q : coarseCandidates(reference, frame, bands, previousShift, maximum, scratch)) {
        if (auto s = scoreShiftDense(cells, scratch.dense, frame, reference, q, 6, true)) {
            // These scores use every cell, so the stride is 1 and the matched count is the product
            // itself.
            bestMatchedTimesStride = std::max(bestMatchedTimesStride, static_cast<long long>(s->evaluated - s->mismatched));
            if (s->mismatch <= 0.4) kept.push_back(*s);
        }
    }
    result.movementShare = share();
    result.alternatives = tiedShifts(kept, previousShift);
    if (!result.alternatives.empty()) result.shift = result.alternatives.front();
    return result;
}

// For single searches: the buffers live for this call only, whereas passing a scratch lets
// repeated searches reuse them.
ShiftSearch findShift(const RowSignatures& reference, const RowSignatures& frame,
                      const std::vector<std::uint8_t>& referenceModes, const std::vector<std::uint8_t>& frameModes,
                      StitchBands bands, int previousShift) {
    ShiftSearchScratch scratch;
    return findShift(reference, frame, referenceModes, frameModes, bands, previousShift, scratch);
}

}  // namespace quillo::capture
