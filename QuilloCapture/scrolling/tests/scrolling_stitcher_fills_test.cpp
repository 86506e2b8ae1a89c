#include <gtest/gtest.h>

#include <string>

#include "scrolling/scrolling-fixed-columns.h"

namespace quillo::capture {
namespace {

// Columns as text: 'C' core fixed column, 'M' moved column, '.' neither. The plan comes back with
// 'F' for every filled column that is not a core column.
std::string plan(const std::string& columns) {
    std::vector<std::uint8_t> core, moved;
    for (char ch : columns) {
        core.push_back(ch == 'C');
        moved.push_back(ch == 'M');
    }
    const auto filled = planColumnFills(core, moved);
    std::string out = columns;
    for (std::size_t i = 0; i < out.size(); ++i)
        if (filled[i] && out[i] == '.') out[i] = 'F';
        else if (!filled[i] && out[i] == 'C') out[i] = '!';
    return out;
}

TEST(ScrollingFixedColumns, ExtensionFillsTowardsEdgesAndShortGaps) {
    struct Case {
        const char* columns;
        const char* filled;
    };
    const std::vector<Case> cases{
        {"..C.....", "FFCFFFFF"},             // between a fixed column and both edges
        {"C........C", "CFFFFFFFFC"},         // a gap of 8 is filled
        {"C.........C", "C.........C"},       // a gap of 9 is not
        {"M...C", "M.FFC"},                   // one column of margin next to a column that moved
        {"C...M", "CFF.M"},
        {"M...M", "M...M"},                   // nothing fixed nearby
        {"....", "...."},
        {"C", "C"},
        {"M..C..M..", "M.FCF.M.."},
        {"CC..CC", "CCFFCC"},
    };
    for (const Case& c : cases) EXPECT_EQ(plan(c.columns), c.filled) << c.columns;
}

TEST(ScrollingFixedColumns, PixelSpansMergeAdjoiningColumns) {
    const std::vector<int> bounds{0, 7, 15, 22, 30, 37};
    EXPECT_EQ(pixelSpans({0, 1, 3}, bounds), (std::vector<std::pair<int, int>>{{0, 15}, {22, 30}}));
    EXPECT_EQ(pixelSpans({2, 3, 4}, bounds), (std::vector<std::pair<int, int>>{{15, 37}}));
    EXPECT_TRUE(pixelSpans({}, bounds).empty());
}

}  // namespace
}  // namespace quillo::capture
