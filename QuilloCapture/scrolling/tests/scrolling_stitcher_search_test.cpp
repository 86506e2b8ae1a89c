/*
 * Checks the stages that turn two frames into a scroll distance and a pair of fixed bands. Frames
 * are reduced to RowSignatures, whose column modes tell background from content; findShift
 * compares two signatures, and staticBands followed by giveFlatRowsBack finds the rows at the top
 * and bottom that stay in place. Hand-filled signatures pin the exact thresholds, while rendered
 * pages, whose true offset is known, check the stages together. The tests share no state, and
 * random input uses a fixed seed.
 */
#include <gtest/gtest.h>

#include <random>

#include "scrolling/scrolling-shift-search.h"
#include "scrolling/scrolling-static-bands.h"
#include "tests/support/scrolling_page.h"

namespace quillo::capture {
namespace {

using scrolling_fixture::PageLayout;
using scrolling_fixture::plainPage;
using scrolling_fixture::ScrollingPage;

// The count and the bounds both come from the page's width, so two frames of one page get the same
// cell layout and can be compared cell by cell.
RowSignatures signatureOf(const ScrollingPage& page, const std::vector<std::uint8_t>& frame) {
    const int L = scrollingSampleCount(page.layout().width);
    return RowSignatures::build(page.view(frame), L, scrollingSampleBounds(page.layout().width, L));
}

// A signature filled directly: every row gets `value` in all cells.
RowSignatures flatSignature(int rows, int columns, std::uint8_t value) {
    // The samples are stored row by row, so cell c of row r is at r * columns + c. Rows start as
    // not textured; tests that need texture set the flag themselves.
    RowSignatures s;
    s.rowCount = rows;
    s.sampleCount = columns;
    s.samples.assign(static_cast<std::size_t>(rows) * columns, value);
    s.textured.assign(rows, 0);
    s.means.assign(rows, value);
    return s;
}

TEST(ScrollingSignatures, SampleColumnsCoverTheWidth) {
    struct Case {
        int width, count, narrowest, widest;
    };
    // Up to 128 pixels each column is one pixel wide. Beyond that the width is shared out: 1000 /
    // 128 is 7.8, so columns of 7 and 8 pixels mix, while 1920 / 128 is exactly 15.
    for (const Case& c : {Case{50, 50, 1, 1}, Case{1000, 128, 7, 8}, Case{128, 128, 1, 1}, Case{1920, 128, 15, 15}}) {
        const int L = scrollingSampleCount(c.width);
        EXPECT_EQ(L, c.count) << c.width;
        const auto bounds = scrollingSampleBounds(c.width, L);
        // Column i spans bounds[i] up to bounds[i + 1], so L columns need L + 1 bounds. With the
        // first at 0 and the last at the width, no pixel column at either edge is left out.
        ASSERT_EQ(bounds.size(), static_cast<std::size_t>(L) + 1);
        EXPECT_EQ(bounds.front(), 0);
        EXPECT_EQ(bounds.back(), c.width);
        int narrowest = c.width, widest = 0;
        for (int i = 0; i < L; ++i) {
            narrowest = std::min(narrowest, bounds[i + 1] - bounds[i]);
            widest = std::max(widest, bounds[i + 1] - bounds[i]);
        }
        EXPECT_EQ(narrowest, c.narrowest) << c.width;
        EXPECT_EQ(widest, c.widest) << c.width;
    }
}

TEST(ScrollingSignatures, LumaTextureAndMeans) {
    // Two pixels per sample column: pure blue, green, red and white cells.
    const int width = 8;
    // The alpha bytes stay 0, and the expected values below come out of blue, green and red alone.
    std::vector<std::uint8_t> px(width * 4, 0);
    auto set = [&](int x, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        px[4 * x] = b;
        px[4 * x + 1] = g;
        px[4 * x + 2] = r;
    };
    set(0, 255, 0, 0), set(1, 255, 0, 0);
    set(2, 0, 255, 0), set(3, 0, 255, 0);
    set(4, 0, 0, 255), set(5, 0, 0, 255);
    set(6, 255, 255, 255), set(7, 0, 0, 0);
    // There is a single row, so the size of the whole buffer is also its bytes per row.
    const ScrollingFramePixels frame{px.data(), px.size(), width, 1};
    const auto sig = RowSignatures::build(frame, 4, scrollingSampleBounds(width, 4));
    // (29 B + 150 G + 77 R) / (pixels * 256), integer division.
    EXPECT_EQ(sig.at(0, 0), 28);   // 29 * 510 / 512
    // The quotients are cut, not rounded: 29 * 510 / 512 is 28.9 and gives 28. The three weights
    // add up to 256, so a grey pixel keeps its own value.
    EXPECT_EQ(sig.at(0, 1), 149);  // 150 * 510 / 512
    EXPECT_EQ(sig.at(0, 2), 76);   // 77 * 510 / 512
    // This cell averages one white and one black pixel: all three weights apply to 255 once, which
    // gives 127.5, cut to 127.
    EXPECT_EQ(sig.at(0, 3), 127);  // 256 * 255 / 512
    EXPECT_TRUE(sig.textured[0]);
    EXPECT_EQ(sig.means[0], (28 + 149 + 76 + 127) / 4);

    // A row with the same value in every cell has no contrast, so it must not count as textured.
    const std::vector<std::uint8_t> grey(width * 4, 128);
    const auto flat = RowSignatures::build({grey.data(), grey.size(), width, 1}, 4, scrollingSampleBounds(width, 4));
    EXPECT_FALSE(flat.textured[0]);
}

TEST(ScrollingSignatures, DownscaleAndModes) {
    // Seven rows at a factor of 3 make two full blocks, rows 0 to 2 and 3 to 5. Row 6 holds 99 so
    // that it would show in the averages if it were not dropped.
    RowSignatures s = flatSignature(7, 2, 0);
    const std::uint8_t values[7][2] = {{10, 1}, {20, 1}, {30, 2}, {40, 2}, {50, 2}, {60, 3}, {99, 3}};
    for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 2; ++c) s.samples[r * 2 + c] = values[r][c];
    // Only row 3 is textured, and it falls into the second block: one textured row is enough to
    // make the whole reduced row textured.
    s.textured[3] = 1;
    for (int r = 0; r < 7; ++r) s.means[r] = static_cast<std::uint8_t>((values[r][0] + values[r][1]) / 2);
    const RowSignatures d = s.downscaled(3);
    ASSERT_EQ(d.rowCount, 2);  // the leftover row is dropped
    EXPECT_EQ(d.at(0, 0), 20);
    EXPECT_EQ(d.at(1, 0), 50);
    EXPECT_EQ(d.at(0, 1), 1);  // (1 + 1 + 2) / 3
    EXPECT_FALSE(d.textured[0]);
    EXPECT_TRUE(d.textured[1]);
    // The row means are set by hand above, as flatSignature left them at 0. Rows 3 to 5 have 21,
    // 26 and 31, which average to 26.
    EXPECT_EQ(d.means[1], (21 + 26 + 31) / 3);

    // Column 1 holds 1, 1, 2, 2, 2, 3, 3; over rows [0, 4) two values tie and the lower wins.
    EXPECT_EQ(s.columnModes(0, 7)[1], 2);
    // The end of the range is exclusive: rows 0 and 1 both hold 1, and the first 2 in row 2 is not
    // counted.
    EXPECT_EQ(s.columnModes(0, 2)[1], 1);
    EXPECT_EQ(s.columnModes(0, 4)[1], 1);
}

TEST(ScrollingSignatures, UnchangedAllowsOneRowInTwoHundred) {
    const RowSignatures reference = flatSignature(1000, 128, 100);
    EXPECT_TRUE(isUnchanged(reference, reference));
    for (auto [changedRows, unchanged] : {std::pair{5, true}, std::pair{6, false}}) {
        // Each round starts from a fresh copy. The step of 97 shares no factor with 1000, so the
        // changed rows are distinct and spread out (0, 97, 194, ...). Of 1000 rows, 5 may differ
        // and the sixth makes the frame changed.
        RowSignatures frame = reference;
        // 3 per cell sums to 384 > 2 * 128 per row.
        for (int r = 0; r < changedRows; ++r)
            for (int c = 0; c < 128; ++c) frame.samples[(r * 97 % 1000) * 128 + c] = 103;
        EXPECT_EQ(isUnchanged(reference, frame), unchanged) << changedRows;
    }
    // A row whose difference is exactly 2 * L does not count.
    RowSignatures frame = reference;
    // 128 cells that differ by 2 sum to 256, which is the row limit itself. A hundred such rows,
    // far more than the 5 allowed, still leave the frame unchanged, so the comparison must be
    // strict.
    for (int r = 0; r < 100; ++r)
        for (int c = 0; c < 128; ++c) frame.samples[r * 128 + c] = 102;
    EXPECT_TRUE(isUnchanged(reference, frame));
}

// A cell is background when it lies within 12 of its column's mode, and changed when it differs by
// more than 6. A changed cell goes to the forward list if its new value is not background, to the
// backward list if its reference value is not background, and to the flat list if both are
// background.
TEST(ScrollingSignatures, ChangedCellClasses) {
    // One row, one cell per case: reference a, new b, reference mode ma, new mode mb.
    struct Case {
        int a, b, ma, mb;
        bool forward, backward, flat, referenceBackground;
    };
    const std::vector<Case> cases{
        {100, 106, 0, 0, false, false, false, false},    // difference 6: unchanged
        {100, 107, 0, 0, true, true, false, false},      // moved text: in both lists
        {200, 100, 200, 200, true, false, false, true},  // text appears on background
        {100, 200, 50, 200, false, true, false, false},  // text leaves, background arrives
        {200, 190, 200, 200, false, false, true, true},  // background in both frames
        {200, 187, 213, 200, true, true, false, false},  // 13 off the reference mode: not background
        {188, 175, 200, 187, false, false, true, true},  // 12 off both modes: flat
    };
    // Each case has a column of its own, and the modes are given per column, so the cases can't
    // influence one another.
    const int L = static_cast<int>(cases.size());
    RowSignatures reference = flatSignature(1, L, 0), frame = flatSignature(1, L, 0);
    std::vector<std::uint8_t> ma(L), mb(L);
    for (int c = 0; c < L; ++c) {
        reference.samples[c] = static_cast<std::uint8_t>(cases[c].a);
        frame.samples[c] = static_cast<std::uint8_t>(cases[c].b);
        ma[c] = static_cast<std::uint8_t>(cases[c].ma);
        mb[c] = static_cast<std::uint8_t>(cases[c].mb);
    }
    const ChangedCells cells = ChangedCells::build(reference, frame, ma, mb, {});
    // The lists hold cell indexes. With a single row the index equals the column, which lets the
    // case number be looked up directly.
    auto has = [](const auto& list, int c) {
        return std::find(list.begin(), list.end(), static_cast<std::uint32_t>(c)) != list.end();
    };
    for (int c = 0; c < L; ++c) {
        EXPECT_EQ(has(cells.forward, c), cases[c].forward) << c;
        EXPECT_EQ(has(cells.backward, c), cases[c].backward) << c;
        EXPECT_EQ(has(cells.flat, c), cases[c].flat) << c;
        EXPECT_EQ(cells.referenceBackground[c] != 0, cases[c].referenceBackground) << c;
        // Background cells share one code whatever their exact value, while other cells keep their
        // sample. Cell 6 with 188 against a mode of 200 gets the background code; cell 5 with 200
        // against 213 keeps 200.
        EXPECT_EQ(cells.referenceCodes[c], cases[c].referenceBackground ? ChangedCells::kBackgroundCode : cases[c].a) << c;
    }
    // Row r owns the entries from forwardRows[r] up to forwardRows[r + 1]. Here cases 1, 2 and 5
    // are in the forward list, so the offsets are 0 and 3.
    EXPECT_EQ(cells.forwardRows, (std::vector<int>{0, static_cast<int>(cells.forward.size())}));
    EXPECT_EQ(cells.changedRows(), std::vector<std::uint8_t>{1});
}

TEST(ScrollingShiftSearch, TiesGoToTheShiftNearestThePreviousOne) {
    auto score = [](int shift, double mismatch, int mismatched) {
        ShiftScore s;
        s.shift = shift;
        s.mismatch = mismatch;
        s.mismatched = mismatched;
        return s;
    };
    EXPECT_TRUE(tiedShifts({}, 0).empty());
    // 10 and 20 tie; 40 is beyond 1.25 * 10 + 1 mismatched cells.
    const std::vector<ShiftScore> scores{score(10, 0.10, 10), score(20, 0.11, 12), score(40, 0.2, 14)};
    // The limit is 13.5 mismatched cells, so 12 still ties and 14 does not. From 18, the shift 20
    // is 2 away and 10 is 8 away, so 20 comes first although it matches slightly worse.
    EXPECT_EQ(tiedShifts(scores, 18), (std::vector<int>{20, 10}));
    EXPECT_EQ(tiedShifts(scores, 0), (std::vector<int>{10, 20}));
    // Same distance: the smaller mismatch first.
    EXPECT_EQ(tiedShifts(scores, 15), (std::vector<int>{10, 20}));
    // The better score stands second in the input, so the result can't simply keep the input
    // order. 13 mismatched cells are still within 1.25 * 10 + 1.
    EXPECT_EQ(tiedShifts({score(10, 0.2, 13), score(20, 0.1, 10)}, 15), (std::vector<int>{20, 10}));
}

// The shift is `to` minus `from`, positive when the page scrolls down. `predicted` tells whether
// the result should come from the neighbourhood of the previous shift.
struct PairCase {
    int from, to, previousShift;
    bool predicted;
};

TEST(ScrollingShiftSearch, FindsTheScrollDistance) {
    const ScrollingPage page(plainPage());
    const std::vector<PairCase> cases{
        {100, 140, 40, true},     // steady scrolling: found near the previous shift
        {100, 137, 40, true},
        {300, 250, -45, true},    // scrolling back up
        {100, 260, 0, false},     // a jump far from the previous shift needs the coarse search
        {400, 100, 20, false},
        {100, 101, 1, true},
    };
    for (const PairCase& c : cases) {
        const auto a = page.renderFrame(c.from), b = page.renderFrame(c.to);
        const RowSignatures ref = signatureOf(page, a), now = signatureOf(page, b);
        // The modes are taken over all rows of each frame separately, so that each signature is
        // judged against its own background.
        const ShiftSearch found = findShift(ref, now, ref.columnModes(0, ref.rowCount),
                                            now.columnModes(0, now.rowCount), {}, c.previousShift);
        ASSERT_TRUE(found.shift.has_value()) << c.from << " -> " << c.to;
        EXPECT_EQ(*found.shift, c.to - c.from);
        EXPECT_EQ(found.predicted, c.predicted) << c.from << " -> " << c.to;
        EXPECT_GT(found.movementShare, 0.3);
    }
}

TEST(ScrollingShiftSearch, NoShiftForACaretOrBeyondThreeQuarters) {
    PageLayout layout = plainPage();
    layout.headerRows = 48;
    layout.caret = true;
    const ScrollingPage page(layout);
    const auto off = page.renderFrame(200, false), on = page.renderFrame(200, true);
    const RowSignatures a = signatureOf(page, off), b = signatureOf(page, on);
    // Both frames are at offset 200, so the blinking caret is the only difference. The search must
    // reject it as movement but still report which rows changed; there is one flag per row, so
    // their count is the caret's height.
    const ShiftSearch caret = findShift(a, b, a.columnModes(0, 480), b.columnModes(0, 480), {}, 0);
    EXPECT_FALSE(caret.shift.has_value());
    EXPECT_EQ(std::count(caret.changedRows.begin(), caret.changedRows.end(), 1),
              page.caret().y1 - page.caret().y0);

    // The content moved by 400 of 480 rows; the search never reaches past 360.
    const ScrollingPage plain(plainPage());
    // The previous shifts of 400 and -400 lie outside the range themselves, so a prediction must
    // not carry the search past the limit either.
    const auto x = plain.renderFrame(0), y = plain.renderFrame(400);
    const RowSignatures rx = signatureOf(plain, x), ry = signatureOf(plain, y);
    for (int previous : {0, 300, 400, -400}) {
        const ShiftSearch far = findShift(rx, ry, rx.columnModes(0, 480), ry.columnModes(0, 480), {}, previous);
        // A wrong shift within the range is tolerated, as parts of a page can resemble each other;
        // only the reach is checked here.
        if (far.shift) {
            EXPECT_LE(std::abs(*far.shift), 360) << previous;
        }
    }
}

TEST(ScrollingShiftSearch, NoiseMatchesNothing) {
    const ScrollingPage page(plainPage());
    std::mt19937 random(3);
    // The buffer must have the page's frame size, because page.view takes its dimensions from the
    // layout.
    std::vector<std::uint8_t> noise(640 * 480 * 4);
    for (auto& v : noise) v = static_cast<std::uint8_t>(random());
    const auto text = page.renderFrame(100);
    const RowSignatures a = signatureOf(page, text), b = signatureOf(page, noise);
    const ShiftSearch found = findShift(a, b, a.columnModes(0, 480), b.columnModes(0, 480), {}, 0);
    EXPECT_FALSE(found.shift.has_value());
}

// Reference and new signature: `top` and `bottom` identical textured rows around rows that all differ.
std::pair<RowSignatures, RowSignatures> bandedPair(int rows, int top, int bottom) {
    // Outside the bands each sample is mirrored as 200 minus itself. Even columns hold 0 to 49 and
    // so differ by at least 102, which makes every such row changed even where an odd column stays
    // equal, as 100 does. All rows are textured so that none passes for blank.
    RowSignatures a = flatSignature(rows, 64, 0), b = flatSignature(rows, 64, 0);
    for (int r = 0; r < rows; ++r) {
        const bool band = r < top || r >= rows - bottom;
        for (int c = 0; c < 64; ++c) {
            a.samples[r * 64 + c] = static_cast<std::uint8_t>((c % 2) * 100 + r % 50);
            b.samples[r * 64 + c] = band ? a.samples[r * 64 + c] : static_cast<std::uint8_t>(200 - a.samples[r * 64 + c]);
        }
        a.textured[r] = b.textured[r] = 1;
    }
    return {a, b};
}

TEST(ScrollingStaticBands, BandsLeaveRoomToScroll) {
    struct Case {
        int rows, top, bottom, wantTop, wantBottom;
    };
    // In the third case 300 + 100 exceeds the 360 rows that bands may take, so the bottom is cut
    // to 60. In the fifth, 150 - 48 leaves 102 rows; the sides are equal, the bottom keeps 60 and
    // the top gets 42.
    const std::vector<Case> cases{
        {480, 48, 32, 48, 32},
        {480, 0, 0, 0, 0},
        {480, 300, 100, 300, 60},  // together over 3/4: the side with fewer steady rows gives way
        {480, 100, 300, 60, 300},
        {150, 60, 60, 42, 60},     // under 192 rows: 48 rows stay for scrolling
        {40, 10, 10, 0, 0},        // too small to have bands at all
    };
    for (const Case& c : cases) {
        auto [a, b] = bandedPair(c.rows, c.top, c.bottom);
        const StitchBands bands = staticBands(a, b, std::nullopt);
        EXPECT_EQ(bands, (StitchBands{c.wantTop, c.wantBottom})) << c.rows << " " << c.top << "/" << c.bottom;
        // The two rules meet at 192 rows, where a quarter is exactly 48. For 40 rows the
        // difference is negative, so the room for bands is held at 0.
        const int reserved = c.rows < 192 ? 48 : c.rows / 4;
        EXPECT_LE(bands.top + bands.bottom, std::max(c.rows - reserved, 0));
    }
}

TEST(ScrollingStaticBands, APlainScrollingPageHasNoBands) {
    // Changed rows that line up under the shift end the bands; blank rows go back to the content.
    const ScrollingPage page(plainPage());
    // The shifts are 44, -70 and 9, so both directions and a small step are covered.
    for (auto [from, to] : {std::pair{100, 144}, std::pair{300, 230}, std::pair{0, 9}}) {
        const auto a = page.renderFrame(from), b = page.renderFrame(to);
        const RowSignatures ra = signatureOf(page, a), rb = signatureOf(page, b);
        // The same pair and shift go to both calls: staticBands may take blank page rows into a
        // band, since they look steady, and giveFlatRowsBack then removes them.
        const StitchBands bands = giveFlatRowsBack(staticBands(ra, rb, to - from), ra, rb, to - from);
        EXPECT_EQ(bands, (StitchBands{0, 0})) << from << " -> " << to;
    }
    // With a header and a footer, the pair finds exactly them.
    PageLayout layout = plainPage();
    layout.headerRows = 48;
    layout.footerRows = 32;
    const ScrollingPage framed(layout);
    const auto a = framed.renderFrame(100), b = framed.renderFrame(140);
    const RowSignatures ra = signatureOf(framed, a), rb = signatureOf(framed, b);
    EXPECT_EQ(giveFlatRowsBack(staticBands(ra, rb, 40), ra, rb, 40), (StitchBands{48, 32}));
}

}  // namespace
}  // namespace quillo::capture
