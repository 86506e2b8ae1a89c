// Which sample columns of a scrolling region are painted with a fill colour instead of frame pixels.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace quillo::capture {

// `core`: the column was detected as a fixed element. `moved`: the column was once seen scrolling.
// Returns one flag per column: core columns, plus the neighbours filled by extension (between a core
// column and the image edge, short gaps between two core columns, one column of margin kept next to a
// column that moved).
std::vector<std::uint8_t> planColumnFills(const std::vector<std::uint8_t>& core, const std::vector<std::uint8_t>& moved);

// Pixel column ranges of the listed sample columns, in order; adjoining ranges are merged.
std::vector<std::pair<int, int>> pixelSpans(const std::vector<int>& columns, const std::vector<int>& bounds);

}  // namespace quillo::capture
