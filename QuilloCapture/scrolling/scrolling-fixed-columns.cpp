/*
 * Decides which sample columns get painted and turns lists of columns into pixel ranges.
 */
#include "scrolling/scrolling-fixed-columns.h"

namespace quillo::capture {

std::vector<std::uint8_t> planColumnFills(const std::vector<std::uint8_t>& core, const std::vector<std::uint8_t>& moved) {
    const int L = static_cast<int>(core.size());
    std::vector<std::uint8_t> filled(core.begin(), core.end());
    enum class Side { edge, core, moved };
    auto side = [&](int c) { return c < 0 || c >= L ? Side::edge : core[c] ? Side::core : Side::moved; };
    auto fill = [&](int from, int to) {
        for (int c = from; c < to; ++c) filled[c] = 1;
    };
    int c = 0;
    while (c < L) {
        if (core[c] || moved[c]) {
            ++c;
            continue;
        }
        int e = c;
        while (e < L && !core[e] && !moved[e]) ++e;
        // The run [c, e) of undecided columns is settled by what lies on its two sides. With
        // column 0 core and column 4 moved, the run 1 to 3 fills 1 and 2 and leaves 3 as the
        // margin. A gap between two core columns is filled up to 8 wide, and a run with no core
        // column beside it stays unfilled.
        const Side left = side(c - 1), right = side(e);
        if (right == Side::core) {
            if (left == Side::edge) fill(c, e);
            else if (left == Side::core) { if (e - c < 9) fill(c, e); }
            else fill(c + 1, e);
        } else if (right == Side::moved) {
            if (left == Side::core) fill(c, e - 1);
        } else if (left == Side::core) {
            fill(c, L);
        }
        c = e;
    }
    return filled;
}

std::vector<std::pair<int, int>> pixelSpans(const std::vector<int>& columns, const std::vector<int>& bounds) {
    std::vector<std::pair<int, int>> spans;
    for (int c : columns) {
        const int from = bounds[c], to = bounds[c + 1];
        // Merging looks only at the last span, so columns must come in ascending order.
        if (!spans.empty() && spans.back().second == from) spans.back().second = to;
        else spans.emplace_back(from, to);
    }
    return spans;
}

}  // namespace quillo::capture
