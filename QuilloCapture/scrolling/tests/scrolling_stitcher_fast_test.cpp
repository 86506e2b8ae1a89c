// The faster scoring of the shift search against scoreShift itself: every score, every candidate
// list and every search result must be the same, on generated pages of many sizes and motions.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "scrolling/scrolling-shift-scoring.h"
#include "scrolling/scrolling-stitcher.h"
#include "tests/support/scrolling_page.h"

namespace quillo::capture {
namespace {

using scrolling_fixture::PageLayout;
using scrolling_fixture::plainPage;
using scrolling_fixture::ScrollingPage;

// Two missing scores count as equal, and one missing against one present as different. The fields
// are compared with ==, without a margin, so a faster scorer has to reach the very same numbers,
// not merely close ones.
bool sameScore(const std::optional<ShiftScore>& a, const std::optional<ShiftScore>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->shift == b->shift && a->mismatch == b->mismatch && a->evaluated == b->evaluated &&
                  a->mismatched == b->mismatched && a->matchedShare == b->matchedShare);
}

// The four-iterator form of std::equal compares lengths too, so a list that is one cell short
// fails instead of being read past its end. EXPECT rather than ASSERT lets one run report which of
// the lists differ.
void expectSameCells(const ChangedCells& got, const ChangedCells& want) {
    EXPECT_EQ(got.rowCount, want.rowCount);
    EXPECT_EQ(got.bands, want.bands);
    EXPECT_TRUE(std::equal(got.forward.begin(), got.forward.end(), want.forward.begin(), want.forward.end()));
    EXPECT_TRUE(std::equal(got.backward.begin(), got.backward.end(), want.backward.begin(), want.backward.end()));
    EXPECT_TRUE(std::equal(got.flat.begin(), got.flat.end(), want.flat.begin(), want.flat.end()));
    EXPECT_TRUE(std::equal(got.forwardValues.begin(), got.forwardValues.end(), want.forwardValues.begin(),
                           want.forwardValues.end()));
    EXPECT_TRUE(std::equal(got.backwardValues.begin(), got.backwardValues.end(), want.backwardValues.begin(),
                           want.backwardValues.end()));
    EXPECT_TRUE(std::equal(got.referenceBackground.begin(), got.referenceBackground.end(),
                           want.referenceBackground.begin(), want.referenceBackground.end()));
    EXPECT_TRUE(std::equal(got.referenceCodes.begin(), got.referenceCodes.end(), want.referenceCodes.begin(),
                           want.referenceCodes.end()));
    EXPECT_EQ(got.forwardRows, want.forwardRows);
    EXPECT_EQ(got.backwardRows, want.backwardRows);
    EXPECT_EQ(got.flatRows, want.flatRows);
}

// Runs body with the AVX2 kernels (where the processor has them) and with the plain ones.
template <class F>
void withEveryKernel(F body) {
    // The kernel choice is a setting that outlives this call, so it is put back for the tests that
    // follow. A failed ASSERT inside body returns from the lambda alone: the other kernels still
    // run and the restore is still reached.
    const bool initial = scrollingVectorKernels();
    for (bool vector : {true, false}) {
        setScrollingVectorKernels(vector);
        // The setting is read back rather than printed from `vector`, so the label names the
        // kernels in force, not the ones asked for.
        SCOPED_TRACE(scrollingVectorKernels() ? "AVX2 kernels" : "plain kernels");
        body();
    }
    setScrollingVectorKernels(initial);
}

// The floating button comes with a sidebar and the caret with a header, so layoutOf(640, 480, 0,
// 0, 0) has neither.
PageLayout layoutOf(int width, int height, int header, int footer, int sidebar) {
    PageLayout l = plainPage(width, height, 6000);
    l.headerRows = header;
    l.footerRows = footer;
    l.sidebarWidth = sidebar;
    l.floatingButton = sidebar > 0;
    l.caret = header > 0;
    return l;
}

struct Pair {
    RowSignatures reference, frame;
    std::vector<std::uint8_t> referenceModes, frameModes;
};

// Both frames are sampled with the same column bounds, so column c covers the same pixels in each
// and the cells can be compared. The modes are taken over all rows, header and footer included,
// and only after the signatures they read are built. `a` becomes the reference and `b` the frame.
Pair pairOf(const ScrollingPage& page, const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    const int W = page.layout().width, L = scrollingSampleCount(W);
    const auto bounds = scrollingSampleBounds(W, L);
    Pair p{RowSignatures::build(page.view(a), L, bounds), RowSignatures::build(page.view(b), L, bounds), {}, {}};
    p.referenceModes = p.reference.columnModes(0, p.reference.rowCount);
    p.frameModes = p.frame.columnModes(0, p.frame.rowCount);
    return p;
}

// The seed fixes the bytes, so a failure can be reproduced, and the plain and fast paths can be
// given the same noise.
std::vector<std::uint8_t> noise(const ScrollingPage& page, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(page.layout().width) * page.layout().height * 4);
    for (auto& v : bytes) v = static_cast<std::uint8_t>(random());
    return bytes;
}

// The content moves from offset `from` to `to`, while previousShift is only what the search is
// told beforehand and may be wrong: {300, 240, -55} really moves by -60. With noiseFrame set, the
// second frame is noise and `to` goes unused.
struct Motion {
    int from, to, previousShift;
    bool noiseFrame = false;
};

// The bands handed to the search are kept apart from the layout, so a case can leave them empty
// although the page has a header and footer, as the last one does.
struct PageCase {
    PageLayout layout;
    StitchBands bands;
    std::vector<Motion> motions;
};

std::vector<PageCase> pageCases() {
    // The same motions mean different things at different heights. From 300 to 520 is 220 rows,
    // within the 360 that three quarters of a 480-row frame allow, but beyond the 143 allowed by
    // 191 rows.
    const std::vector<Motion> common{
        {300, 340, 40}, {300, 340, 0},   {300, 301, 1},    {300, 240, -55}, {300, 300, 0},      // steady, back, none
        {300, 520, 40}, {520, 300, 200}, {100, 100, -300}, {300, 330, 500}, {200, 0, 0, true},  // jumps, noise
    };
    return {
        {layoutOf(640, 480, 48, 32, 120), {48, 32}, common},
        {layoutOf(640, 480, 0, 0, 0), {}, common},
        {layoutOf(1920, 1080, 64, 40, 240),
         {64, 40},
         {{1000, 1040, 40}, {1000, 1240, 240}, {1000, 1450, 150}, {1450, 1600, 450}, {1000, 990, 0}}},
        {layoutOf(333, 191, 0, 12, 0), {0, 12}, common},  // odd width, under 192 rows
        {layoutOf(50, 120, 10, 0, 0), {10, 0}, common},   // one pixel per sample column
        {layoutOf(1000, 300, 20, 20, 100), {}, common},   // 7 and 8 pixels per column, bands unknown
    };
}

TEST(ScrollingFastScoring, SignatureCellsAtEveryCellWidth) {
    // One white row (the largest sums) and one of noise, for cells 1 to 257 pixels wide.
    std::mt19937 random(11);
    // The generator lives outside the lambda and runs on, so the two kernel passes see different
    // noise. That does no harm here, as each pass is checked against sums worked out from its own
    // pixels.
    withEveryKernel([&] {
        // The width grows by 1 up to 20 and by 17 from there, which covers the small cells closely
        // without trying each large one.
        for (int n = 1; n <= 257; n += n < 20 ? 1 : 17) {
            // With 37 pixels more, the width is no multiple of 128, so 128 columns cannot all be
            // equally wide and the divisor changes from column to column.
            for (int extra : {0, 37}) {
                const int W = 128 * n + extra, L = scrollingSampleCount(W);
                std::vector<std::uint8_t> px(static_cast<std::size_t>(W) * 2 * 4, 255);
                // Filling starts at byte W * 4, the beginning of the second row, which leaves the
                // first row white.
                for (std::size_t i = static_cast<std::size_t>(W) * 4; i < px.size(); ++i)
                    px[i] = static_cast<std::uint8_t>(random());
                const auto bounds = scrollingSampleBounds(W, L);
                const RowSignatures s =
                    RowSignatures::build({px.data(), static_cast<std::size_t>(W) * 4, W, 2}, L, bounds);
                for (int r = 0; r < 2; ++r)
                    for (int c = 0; c < L; ++c) {
                        std::uint32_t b = 0, g = 0, red = 0;
                        for (int x = bounds[c]; x < bounds[c + 1]; ++x) {
                            const std::uint8_t* p = px.data() + (static_cast<std::size_t>(r) * W + x) * 4;
                            b += p[0], g += p[1], red += p[2];
                        }
                        // The weights add up to 256, so a white cell of n pixels gives 255 * 256 *
                        // n / (256 * n) = 255 exactly. The division comes once, after summing the
                        // cell, and rounds down; rounding pixel by pixel could give another value.
                        const auto want = (29 * b + 150 * g + 77 * red) /
                                          (static_cast<std::uint32_t>(bounds[c + 1] - bounds[c]) * 256);
                        ASSERT_EQ(s.at(r, c), want) << "width " << W << " row " << r << " column " << c;
                    }
            }
        }
    });
}

TEST(ScrollingFastScoring, ColumnModesCountEveryColumn) {
    std::mt19937 random(4);
    for (int L : {1, 50, 128}) {
        RowSignatures s;
        s.rowCount = 300;
        s.sampleCount = L;
        s.samples.resize(300 * static_cast<std::size_t>(L));
        // Few distinct values, so that ties are common.
        for (auto& v : s.samples) v = static_cast<std::uint8_t>(200 + random() % 5);
        // The ranges are the whole height, a single row, a stretch in the middle, and one reaching
        // past both ends, which must count as rows 0 to 300.
        for (auto [from, to] : {std::pair{0, 300}, std::pair{17, 18}, std::pair{100, 231}, std::pair{-5, 400}}) {
            const auto modes = s.columnModes(from, to);
            for (int c = 0; c < L; ++c) {
                std::array<int, 256> counts{};
                for (int r = std::max(from, 0); r < std::min(to, 300); ++r) ++counts[s.at(r, c)];
                // max_element returns the first of equal counts, so a tie goes to the smaller
                // value: if 201 and 203 both occur 70 times, 201 is wanted. columnModes has to
                // settle ties the same way.
                const int want = static_cast<int>(std::max_element(counts.begin(), counts.end()) - counts.begin());
                ASSERT_EQ(modes[c], want) << L << " columns, rows " << from << ".." << to << ", column " << c;
            }
        }
    }
}

TEST(ScrollingFastScoring, SameScoresAtEveryShift) {
    withEveryKernel([&] {
        const PageCase c = pageCases()[0];
        const ScrollingPage page(c.layout);
        for (const Motion& m : {Motion{300, 340, 40}, Motion{300, 520, 0}, Motion{200, 0, 0, true}}) {
            const auto a = page.renderFrame(m.from), b = m.noiseFrame ? noise(page, 9) : page.renderFrame(m.to, true);
            const Pair p = pairOf(page, a, b);
            // These cells are the yardstick. classifyCells must produce the same ones along with
            // the dense form, and this is checked before scoring, so that a classification error
            // is not mistaken for a scoring error.
            const ChangedCells cells =
                ChangedCells::build(p.reference, p.frame, p.referenceModes, p.frameModes, c.bands);
            ChangedCells classified;
            DenseCells dense;
            classifyCells(p.reference, p.frame, p.referenceModes, p.frameModes, c.bands, classified, dense);
            expectSameCells(classified, cells);
            const int maximum = (3 * p.frame.rowCount) / 4;
            for (int stride : {1, 3, 16}) {
                StridedCells strided;
                // The strided form depends on the cells and the stride but not on the shift, so it
                // is made once for all 721 shifts from -360 to 360.
                strided.assign(cells, stride);
                for (int s = -maximum; s <= maximum; ++s) {
                    for (bool flat : {false, true}) {
                        const auto plain = scoreShift(cells, p.frame, p.reference, s, stride, 6, flat);
                        // The stride is not passed here because `strided` was assigned with it.
                        // The null pruning asks for a full score at each shift, so a pruned result
                        // would be an error.
                        const StridedResult fast =
                            scoreShiftStrided(cells, dense, strided, p.frame, p.reference, s, 6, flat, nullptr);
                        ASSERT_FALSE(fast.pruned);
                        ASSERT_TRUE(sameScore(plain, fast.score)) << "stride " << stride << " shift " << s;
                        // The dense scorer takes no stride and looks at all rows, so stride 1 is
                        // the one setting it can be compared with.
                        if (stride == 1) {
                            for (int tolerance : {6, 16})
                                ASSERT_TRUE(
                                    sameScore(scoreShift(cells, p.frame, p.reference, s, 1, tolerance, flat),
                                              scoreShiftDense(cells, dense, p.frame, p.reference, s, tolerance, flat)))
                                    << "dense shift " << s << " tolerance " << tolerance;
                        }
                    }
                }
            }
        }
    });
}

// A pruned shift is one the search could not keep and whose matched cells stay below the bar.
TEST(ScrollingFastScoring, PruningOnlySkipsShiftsThatCannotMatter) {
    const ScrollingPage page(layoutOf(640, 480, 48, 32, 120));
    const Pair p = pairOf(page, page.renderFrame(300), page.renderFrame(340));
    ChangedCells cells;
    DenseCells dense;
    classifyCells(p.reference, p.frame, p.referenceModes, p.frameModes, {48, 32}, cells, dense);
    StridedCells strided;
    strided.assign(cells, 4);
    const auto truth = scoreShift(cells, p.frame, p.reference, 40, 4, 6, true);
    ASSERT_TRUE(truth);
    // The bar is what the true shift, 40 rows, reaches, as if the search had already found it.
    // Matched cells are multiplied by the stride to make samplings comparable: 500 matches on
    // every 4th row weigh as much as 2000 on all rows.
    StridedPruning pruning{static_cast<long long>(truth->evaluated - truth->mismatched) * 4};
    int pruned = 0;
    for (int s = -360; s <= 360; ++s) {
        const StridedResult r = scoreShiftStrided(cells, dense, strided, p.frame, p.reference, s, 6, true, &pruning);
        const auto plain = scoreShift(cells, p.frame, p.reference, s, 4, 6, true);
        // A shift that was not pruned must carry its complete score; stopping early may drop a
        // shift but never alter one.
        if (!r.pruned) {
            ASSERT_TRUE(sameScore(plain, r.score)) << s;
            continue;
        }
        ++pruned;
        // Where the plain scorer gives no score there was nothing to lose by pruning. Otherwise
        // both conditions must hold: a poor mismatch and no more matches than the bar.
        if (plain) {
            EXPECT_GT(plain->mismatch, 0.4) << s;
            EXPECT_LE(static_cast<long long>(plain->evaluated - plain->mismatched) * 4, pruning.bestMatchedTimesStride)
                << s;
        }
    }
    // Without this count, a scorer that never pruned would pass all the checks above. 721 shifts
    // are tried.
    EXPECT_GT(pruned, 300) << "most wrong shifts stop early";
}

TEST(ScrollingFastScoring, SameSearchResultsAndCandidates) {
    withEveryKernel([&] {
        for (const PageCase& c : pageCases()) {
            const ScrollingPage page(c.layout);
            for (const Motion& m : c.motions) {
                const auto a = page.renderFrame(m.from),
                           b = m.noiseFrame ? noise(page, 5) : page.renderFrame(m.to, true);
                const Pair p = pairOf(page, a, b);
                // Each search gets its own scratch, because findShift leaves its cells there for
                // the comparison below. Sharing one would compare the cells with themselves.
                ShiftSearchScratch plain, fast;
                plain.straightforward = true;
                const ShiftSearch want =
                    findShift(p.reference, p.frame, p.referenceModes, p.frameModes, c.bands, m.previousShift, plain);
                const ShiftSearch got =
                    findShift(p.reference, p.frame, p.referenceModes, p.frameModes, c.bands, m.previousShift, fast);
                const std::string where = std::to_string(c.layout.width) + "x" + std::to_string(c.layout.height) + " " +
                                          std::to_string(m.from) + " -> " + std::to_string(m.to) + " after " +
                                          std::to_string(m.previousShift);
                EXPECT_EQ(got.shift, want.shift) << where;
                EXPECT_EQ(got.movementShare, want.movementShare) << where;
                EXPECT_EQ(got.predicted, want.predicted) << where;
                EXPECT_EQ(got.changedRows, want.changedRows) << where;
                expectSameCells(fast.cells, plain.cells);
                const int maximum = (3 * p.frame.rowCount) / 4;
                // The candidates are asked for after findShift, with the same scratch, when it
                // already holds the cells of this pair.
                EXPECT_EQ(coarseCandidates(p.reference, p.frame, c.bands, m.previousShift, maximum, fast),
                          coarseCandidates(p.reference, p.frame, c.bands, m.previousShift, maximum, plain))
                    << where;
            }
        }
    });
}

// The whole stitcher over a scroll with pauses, a scroll back, jumps and noise: the same answers,
// states, positions and image with either search.
TEST(ScrollingFastScoring, SameStitchedImage) {
    const ScrollingPage page(layoutOf(640, 480, 48, 32, 120));
    std::vector<std::vector<std::uint8_t>> frames;
    // Repeated offsets (0, 0 and 190, 190) are the pauses, 330 to 300 to 250 is the scroll back,
    // and 470 to 700 and 720 to 980 are the jumps.
    for (int offset : {0, 0, 30, 75, 130, 190, 190, 260, 330, 300, 250, 310, 390, 470, 700, 720, 980, 1040})
        frames.push_back(page.renderFrame(offset, offset % 20 == 0));
    // The noise goes in between offsets 330 and 300, so both stitchers meet it just before the
    // content turns back.
    frames.insert(frames.begin() + 9, noise(page, 2));
    ScrollingStitcher plain(640, 480), fast(640, 480);
    plain.setStraightforwardSearch(true);
    // A stitcher carries its state from frame to frame, so one different answer can spoil all
    // later ones. Comparing after each frame makes the first failing index the place to look.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto a = plain.add(page.view(frames[i]));
        auto b = fast.add(page.view(frames[i]));
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, *b) << "frame " << i;
        EXPECT_EQ(plain.snapshot(), fast.snapshot()) << "frame " << i;
        EXPECT_EQ(plain.position(), fast.position()) << "frame " << i;
        EXPECT_EQ(plain.settleLine(), fast.settleLine()) << "frame " << i;
        EXPECT_EQ(plain.bands(), fast.bands()) << "frame " << i;
    }
    auto want = plain.makeImage(), got = fast.makeImage();
    // Both layers are checked before they are dereferenced: that makeImage succeeded, and that
    // there is an image inside.
    ASSERT_TRUE(want && got && *want && *got);
    // The heights must agree before the memcmp, which takes its length from one image and reads
    // that many bytes from both.
    ASSERT_EQ((*got)->height, (*want)->height);
    EXPECT_EQ(std::memcmp((*got)->pixels.get(), (*want)->pixels.get(), (*got)->bytesPerRow * (*got)->height), 0);
}

}  // namespace
}  // namespace quillo::capture
