/*
 * Measures how many rows at the top and bottom of a frame stay in place while the rest scrolls.
 * staticBands walks inward from each edge, comparing the same row in both signatures, then trims
 * the two bands until a reserved middle remains. giveFlatRowsBack takes such bands with a shift
 * and returns their flat inner rows to the content. Rows and columns are counted from the new
 * frame, so the reference must be at least as large.
 */
#include "scrolling/scrolling-static-bands.h"

#include <algorithm>

namespace quillo::capture {

namespace {

inline int absDiff(int a, int b) { return a > b ? a - b : b - a; }

int rowDistance(const std::uint8_t* a, const std::uint8_t* b, int L) {
    int sum = 0;
    for (int c = 0; c < L; ++c) sum += absDiff(a[c], b[c]);
    return sum;
}

}  // namespace

StitchBands staticBands(const RowSignatures& reference, const RowSignatures& frame, std::optional<int> shift) {
    const int H = frame.rowCount, L = frame.sampleCount;
    // A height of 800 reserves 200 rows and leaves 600 for both bands together; 48 rows or fewer
    // yield no bands.
    const int reserved = H < 192 ? 48 : H / 4;
    const int scanLimit = H - reserved;
    if (scanLimit < 1) return {0, 0};
    const int runLimit = H < 80 ? 4 : std::min(H / 20, 12);

    auto changed = [&](int r) { return rowChanged(reference, frame, r); };
    auto textured = [&](int r) { return reference.textured[r] || frame.textured[r]; };
    auto scrollsWithContent = [&](int r) {
        if (!shift || !textured(r)) return false;
        const int s = *shift;
        // Frame row r shows reference row r + s; when that lies outside, reference row r is sought
        // in the frame at r - s. An average difference of 2 per sample still matches.
        if (r + s >= 0 && r + s < H) return rowDistance(frame.rowData(r), reference.rowData(r + s), L) <= 2 * L;
        if (r - s >= 0 && r - s < H) return rowDistance(frame.rowData(r - s), reference.rowData(r), L) <= 2 * L;
        return false;
    };
    auto scan = [&](auto rowAt) {
        int band = 0, stable = 0, runStart = 0;
        bool growing = true;
        for (int k = 0; k < scanLimit; ++k) {
            const int r = rowAt(k);
            if (changed(r)) {
                if (scrollsWithContent(r)) break;
                // The run start is kept until the band grows again, so short stable gaps count
                // towards the run's length.
                if (growing) runStart = k;
                // A band of 40 rows tolerates a changed run of 10, one of 10 rows only 4.
                const int allowed = band == 0 ? runLimit : band < 16 ? 4 : std::min(band / 4, 12);
                if (k + 1 - runStart > allowed) break;
                stable = 0;
                growing = false;
            } else {
                ++stable;
                if ((band == 0 && stable >= 8) || (band > 0 && stable >= 4) || growing) {
                    growing = true;
                    band = k + 1;
                }
            }
        }
        return band;
    };
    int top = scan([](int k) { return k; });
    int bottom = scan([H](int k) { return H - 1 - k; });

    if (top + bottom > scanLimit) {
        auto steady = [&](int r) { return textured(r) && !changed(r); };
        int trimmedTop = 0;
        // Cuts back to the innermost textured, unchanged row, since flat rows look static even
        // when they scroll.
        for (int r = top - 1; r >= 0; --r)
            if (steady(r)) {
                trimmedTop = r + 1;
                break;
            }
        int trimmedBottom = 0;
        for (int r = H - bottom; r < H; ++r)
            if (steady(r)) {
                trimmedBottom = H - r;
                break;
            }
        top = trimmedTop;
        bottom = trimmedBottom;
        if (top + bottom > scanLimit) {
            int topCount = 0, bottomCount = 0;
            for (int r = 0; r < top; ++r) topCount += steady(r);
            for (int r = H - bottom; r < H; ++r) bottomCount += steady(r);
            // The band with fewer steady rows gives way; on a tie the top does.
            if (bottomCount < topCount) bottom = std::max(scanLimit - top, 0);
            else top = std::max(scanLimit - bottom, 0);
        }
    }
    return {top, bottom};
}

StitchBands giveFlatRowsBack(StitchBands b, const RowSignatures& reference, const RowSignatures& frame, int s) {
    const int H = frame.rowCount;
    auto flatPair = [&](int t, int u, int v) {
        if (u < 0 || u >= H || v < 0 || v >= H) return false;
        if (reference.textured[t] || frame.textured[t] || frame.textured[u] || reference.textured[v]) return false;
        return absDiff(frame.means[u], reference.means[v]) <= 4;
    };
    while (b.top > 0) {
        const int t = b.top - 1;
        // With s = 5, row 39 compares frame row 39 with reference row 44; with s = -5, frame row
        // 44 with reference row 39.
        if (!flatPair(t, t + std::max(-s, 0), t + std::max(s, 0))) break;
        --b.top;
    }
    while (b.bottom > 0) {
        const int t = H - b.bottom;
        if (!flatPair(t, t - std::max(s, 0), t + std::min(s, 0))) break;
        --b.bottom;
    }
    return b;
}

}  // namespace quillo::capture
