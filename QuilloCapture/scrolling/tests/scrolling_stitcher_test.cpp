/*
 * Runs ScrollingStitcher through whole captures. Rendered frames go in one at a time through add,
 * the tests read position, state, bands and snapshot along the way, and makeImage comes last
 * because it takes the rows out of the stitcher. As the page can tell the right pixel for any
 * place, the result can be compared pixel by pixel. Further tests cover unchanged frames, lost
 * tracking, frames of another size, failed allocations and the height limit.
 */
#include "scrolling/scrolling-stitcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "scrolling/scrolling-shift-search.h"

#include "tests/support/scrolling_page.h"

namespace quillo::capture {
namespace {

using scrolling_fixture::Bgra;
using scrolling_fixture::PageLayout;
using scrolling_fixture::plainPage;
using scrolling_fixture::pixelOf;
using scrolling_fixture::ScrollingPage;

// One frame to render: how far the page is scrolled, and whether the caret is visible in it.
struct Step {
    int offset;
    bool caretOn;
};

// Scrolls down with pauses (the caret keeps blinking), scrolls back up, then goes on past the
// furthest point, with one long jump.
std::vector<Step> scrollScript() {
    // The way back runs from 330 over 300 and 250 to 310, which is still short of the furthest
    // point, and 390 passes it. The long jump is from 800 to 980.
    std::vector<int> offsets{0,   0,   30,  75,  130, 190, 190, 190, 260, 330, 300, 250, 310,
                             390, 470, 560, 650, 650, 720, 800, 980, 1040, 1100, 1170, 1240};
    std::vector<Step> steps;
    // The caret follows the index, not the offset, so the pause at 190 is rendered with the caret
    // on, off and on again.
    for (std::size_t i = 0; i < offsets.size(); ++i) steps.push_back({offsets[i], i % 2 == 1});
    return steps;
}

// Checks the stitcher's rules after each frame and returns the final image. The stitcher belongs
// to the caller, who still reads its bands and filled columns after the image has been taken.
StitchedImage stitch(const ScrollingPage& page, const std::vector<Step>& steps, ScrollingStitcher& stitcher) {
    const int H = page.layout().height;
    int furthest = 0, movingPairs = 0, previousPosition = 0;
    for (const Step& step : steps) {
        const auto before = stitcher.snapshot();
        const auto frame = page.renderFrame(step.offset, step.caretOn);
        auto changed = stitcher.add(page.view(frame));
        EXPECT_TRUE(changed.has_value());
        EXPECT_EQ(stitcher.state(), ScrollingStitchState::tracking) << "offset " << step.offset;
        EXPECT_EQ(stitcher.position(), step.offset);
        // The comparison is strict: a frame at the furthest point itself may still refresh the
        // tail, so it is not held to this rule.
        if (step.offset < furthest) {
            // Scrolled back: nothing is merged until the page passes the furthest point again.
            EXPECT_FALSE(*changed) << "offset " << step.offset;
            EXPECT_EQ(stitcher.snapshot(), before);
        }
        furthest = std::max(furthest, step.offset);
        // A pair moves when the position changes, in either direction; pauses don't count. In the
        // script, 30, 75 and 130 are the first three moves, so the bands lock at 130.
        if (stitcher.position() != previousPosition) {
            ++movingPairs;
            // The bands lock at the third moving pair, at the estimate seen so far.
            EXPECT_EQ(stitcher.bands().has_value(), movingPairs >= 3) << "pair " << movingPairs;
            const StitchBands b = *stitcher.unlockedBands();
            if (stitcher.bands()) {
                EXPECT_EQ(*stitcher.bands(), b);
            }
            // The settle line has to stay in the middle part of the rows that scroll. With 480
            // rows and bands of 48 and 32, the span is 400 and the line must lie between 168 and
            // 328.
            const int span = H - b.top - b.bottom;
            EXPECT_GE(stitcher.settleLine(), b.top + (3 * span) / 10);
            EXPECT_LE(stitcher.settleLine(), b.top + (7 * span) / 10);
        }
        previousPosition = stitcher.position();
    }
    // The result has two layers: the outer one is empty when an error occurred, the inner one when
    // there were no rows to give.
    auto image = stitcher.makeImage();
    EXPECT_TRUE(image.has_value());
    EXPECT_TRUE(image->has_value());
    return std::move(**image);
}

TEST(ScrollingStitcherPage, StitchedImageMatchesThePage) {
    const ScrollingPage page(PageLayout{});
    const PageLayout& L = page.layout();
    const auto steps = scrollScript();
    ScrollingStitcher stitcher(L.width, L.height);
    const StitchedImage image = stitch(page, steps, stitcher);
    const int last = steps.back().offset;
    ASSERT_EQ(image.width, L.width);
    // The script ends at its furthest offset, so the last frame's bottom edge is also the bottom
    // of the image.
    ASSERT_EQ(image.height, last + L.height);
    const int outH = image.height;
    const scrolling_fixture::Rect button = page.button();

    // Mismatches are counted by area instead of asserted one by one, so a broken image gives four
    // numbers that show where it is wrong, not thousands of messages.
    int contentMismatches = 0, headerMismatches = 0, footerMismatches = 0, buttonCopies = 0;
    for (int r = 0; r < outH; ++r) {
        for (int x = 0; x < L.width; ++x) {
            const Bgra got = pixelOf(image, r, x);
            if (r < L.headerRows) {
                // The header comes from the first frame, so the caret has to look as it did in the
                // first step, however often it blinked later.
                headerMismatches += got != page.header(r, x, steps.front().caretOn);
            } else if (r >= outH - L.footerRows) {
                footerMismatches += got != page.footer(r - (outH - L.footerRows), x);
            } else if (x >= L.sidebarWidth) {
                // The first frame is at offset 0 with the page below its header, so image row r
                // shows page row r - headerRows.
                const Bgra want = page.content(r - L.headerRows, x);
                // The button floats over the page; only the first and the last frame may show it.
                const bool inFirst = r < L.height && button.contains(x, r);
                // The last frame starts at image row outH - height, which is 1240 here; image row
                // 1300 is therefore row 60 of that frame. The button's rectangle is in frame rows,
                // hence the conversion.
                const bool inLast = r >= outH - L.height && button.contains(x, r - (outH - L.height));
                const Bgra buttonPixel = page.pixel(0, r < L.height ? r : r - (outH - L.height), x, false);
                if (got == want || ((inFirst || inLast) && got == buttonPixel)) continue;
                // These pixels are part of contentMismatches too. The separate count tells a
                // repeated button from content that is merely misplaced.
                if (got == ScrollingPage::kButton) ++buttonCopies;
                ++contentMismatches;
            }
        }
    }
    EXPECT_EQ(headerMismatches, 0);
    EXPECT_EQ(footerMismatches, 0);
    EXPECT_EQ(contentMismatches, 0);
    EXPECT_EQ(buttonCopies, 0);

    // The sidebar: the first frame's own pixels, then one flat colour per column, never repeated entries.
    int sidebarFirst = 0, sidebarSmeared = 0;
    for (int r = L.headerRows; r < outH - L.footerRows; ++r)
        for (int x = 0; x < L.sidebarWidth; ++x) {
            // The first frame supplies the sidebar only down to its footer, because the footer
            // rows belong at the bottom of the finished image. From there on, plain sidebar colour
            // is expected.
            const Bgra got = pixelOf(image, r, x);
            if (r < L.height - L.footerRows) sidebarFirst += got != page.sidebar(r, x);
            else sidebarSmeared += got != ScrollingPage::kSidebar;
        }
    EXPECT_EQ(sidebarFirst, 0);
    EXPECT_EQ(sidebarSmeared, 0);
    EXPECT_EQ(*stitcher.bands(), (StitchBands{L.headerRows, L.footerRows}));
    EXPECT_FALSE(stitcher.filledColumns().empty());
    // The filled columns are sample columns, not pixels. The division by 5 suits columns five
    // pixels wide, which is what 128 columns over 640 pixels give.
    EXPECT_LE(stitcher.filledColumns().back(), L.sidebarWidth / 5 + 2);  // a margin of plain paper at most
}

// The same seed gives the same bytes, so a failing run can be repeated; different seeds give
// unrelated frames. All four channels are random.
std::vector<std::uint8_t> noiseFrame(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 4);
    for (auto& v : bytes) v = static_cast<std::uint8_t>(random());
    return bytes;
}

// The sizes are asserted first, so that rows outside either image are never read. Rows are
// compared through row(), over the pixel bytes only, and alpha has to match as well.
void expectImageEquals(const StitchedImage& image, const ScrollingFramePixels& frame) {
    ASSERT_EQ(image.width, frame.width);
    ASSERT_EQ(image.height, frame.height);
    for (int r = 0; r < frame.height; ++r)
        ASSERT_EQ(std::memcmp(image.row(r), frame.row(r), 4 * static_cast<std::size_t>(frame.width)), 0) << "row " << r;
}

// With a single frame the rows are split at half its height: 241 / 2 is 120 committed rows, and
// the odd row goes to the tail. The two parts have to join without a gap or a repeated row.
TEST(ScrollingStitcher, FirstFrameAloneIsTheImage) {
    const ScrollingPage page(plainPage(320, 241));
    const auto frame = page.renderFrame(50);
    ScrollingStitcher stitcher(320, 241);
    EXPECT_FALSE(stitcher.hasReferenceFrame());
    // Comparing with true checks two things at once: that add did not fail and that it reported a
    // change.
    ASSERT_EQ(stitcher.add(page.view(frame)), true);
    EXPECT_TRUE(stitcher.hasReferenceFrame());
    EXPECT_EQ(stitcher.committedRows(), 120);
    EXPECT_EQ(stitcher.tailRows(), 121);
    EXPECT_EQ(stitcher.snapshot(), (ScrollingStitchSnapshot{320, 241, ScrollingStitchState::tracking}));
    auto image = stitcher.makeImage();
    ASSERT_TRUE(image && *image);
    expectImageEquals(**image, page.view(frame));
    // The rows went to the first image; there is nothing left for a second one.
    auto again = stitcher.makeImage();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
}

TEST(ScrollingStitcher, UnchangedFramesOnlyRefreshTheTail) {
    PageLayout layout = plainPage(320, 240);
    layout.headerRows = 40;
    layout.caret = true;
    const ScrollingPage page(layout);
    ScrollingStitcher stitcher(320, 240);
    const auto first = page.renderFrame(0, false);
    ASSERT_TRUE(stitcher.add(page.view(first)));
    // The caret blinks in the header, above the settle line: nothing to report.
    const auto blink = page.renderFrame(0, true);
    EXPECT_EQ(stitcher.add(page.view(blink)), false);
    EXPECT_EQ(stitcher.add(page.view(first)), false);
    // A small change below the settle line is not a scroll, but it shows in the image.
    auto marked = first;
    // The mark is only two pixels wide and ten rows high, and memset covers three bytes per pixel
    // so that alpha stays as it was.
    for (int r = 200; r < 210; ++r)
        for (int x = 100; x < 102; ++x) std::memset(&marked[(r * 320 + x) * 4], 0, 3);
    EXPECT_EQ(stitcher.add(page.view(marked)), true);
    EXPECT_EQ(stitcher.position(), 0);
    EXPECT_EQ(stitcher.snapshot().height, 240);
    auto image = stitcher.makeImage();
    ASSERT_TRUE(image && *image);
    // `marked` is a copy of the first frame, so the caret is off in it. The whole image can match
    // only if the blink left no trace in the header and the mark reached the tail.
    expectImageEquals(**image, page.view(marked));
}

TEST(ScrollingStitcher, NoiseLosesTrackWithoutFailing) {
    const ScrollingPage page(plainPage(640, 480));
    struct Case {
        const char* name;
        bool noiseFirst;
    };
    // The first case loses an established track and must recover it. In the second the reference
    // itself is noise, so no later frame can match it.
    for (const Case& c : {Case{"after real frames", false}, Case{"from the start", true}}) {
        SCOPED_TRACE(c.name);
        ScrollingStitcher stitcher(640, 480);
        const auto start = c.noiseFirst ? noiseFrame(640, 480, 1) : page.renderFrame(0);
        // The first frame is accepted whatever it shows, as there is nothing yet to compare it
        // with.
        ASSERT_EQ(stitcher.add(page.view(start)), true);
        if (!c.noiseFirst) {
            const auto next = page.renderFrame(40);
            ASSERT_EQ(stitcher.add(page.view(next)), true);
        }
        for (unsigned i = 0; i < 6; ++i) {
            // Seeds 100 to 105 differ from the seed of the starting frame, so no two noise frames
            // are alike and none can pass for an unchanged one.
            const auto noise = noiseFrame(640, 480, 100 + i);
            auto changed = stitcher.add(page.view(noise));
            ASSERT_TRUE(changed.has_value());
            // Only the first unmatched frame is news.
            EXPECT_EQ(*changed, i == 0);
            EXPECT_EQ(stitcher.state(), ScrollingStitchState::lost);
        }
        const auto snapshot = stitcher.snapshot();
        EXPECT_EQ(snapshot.state, ScrollingStitchState::lost);
        if (!c.noiseFirst) {
            // The next frame that matches the last accepted one picks the capture up again.
            const auto back = page.renderFrame(80);
            // Unmatched frames must not replace the reference: this frame is matched against the
            // one at 40, and a shift of 40 leads to position 80.
            EXPECT_EQ(stitcher.add(page.view(back)), true);
            EXPECT_EQ(stitcher.state(), ScrollingStitchState::tracking);
            EXPECT_EQ(stitcher.position(), 80);
            auto image = stitcher.makeImage();
            ASSERT_TRUE(image && *image);
            ASSERT_EQ((*image)->height, 80 + 480);
            // Only every seventh row and every third column is compared, which is enough to find
            // noise rows that got into the image.
            for (int r = 0; r < (*image)->height; r += 7)
                for (int x = 0; x < 640; x += 3) ASSERT_EQ(pixelOf(**image, r, x), page.content(r, x)) << r << "," << x;
        } else {
            // Losing track does not discard the rows of the first frame, so there is still
            // something to show.
            EXPECT_TRUE(stitcher.makePreview(400, 600).has_value());
        }
    }
}

TEST(ScrollingStitcher, AFrameOfAnotherSizeFails) {
    const ScrollingPage page(plainPage(320, 240));
    const auto frame = page.renderFrame(0);
    // 160 x 480 has as many pixels as 320 x 240, so comparing buffer sizes would not be enough;
    // width and height have to be checked separately.
    for (auto [w, h] : {std::pair{321, 240}, std::pair{320, 239}, std::pair{160, 480}}) {
        ScrollingStitcher stitcher(320, 240);
        ASSERT_TRUE(stitcher.add(page.view(frame)));
        std::vector<std::uint8_t> other(static_cast<std::size_t>(w) * h * 4, 200);
        auto result = stitcher.add({other.data(), static_cast<std::size_t>(w) * 4, w, h});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "The scrolling capture frame size changed during the session.");
        EXPECT_EQ(result.error().code, kScrollingFrameSizeChangedCode);
    }
}

TEST(ScrollingStitcher, FailedAllocationsEndWithOutOfMemory) {
    const ScrollingPage page(plainPage(320, 240));
    std::vector<std::vector<std::uint8_t>> frames;
    // The frames are rendered once and used again in each round, since the loop below repeats the
    // entire capture for every allocation that can fail.
    for (int offset : {0, 60, 120, 180, 240, 300, 360, 420, 480, 540}) frames.push_back(page.renderFrame(offset));

    // The n-th reallocation fails, for every n until a whole run needs no more.
    for (int failAt = 1;; ++failAt) {
        SCOPED_TRACE(failAt);
        auto calls = std::make_shared<int>(0);
        // The counter is shared because the stitcher keeps the allocator, while the test has to
        // read the count afterwards.
        ScrollingStitcher stitcher(320, 240, [calls, failAt](void* p, std::size_t n) -> void* {
            // Returning null without touching p behaves like a failed realloc: the old block stays
            // valid and still belongs to the stitcher.
            return ++*calls == failAt ? nullptr : std::realloc(p, n);
        });
        std::optional<Error> failure;
        for (const auto& frame : frames) {
            auto changed = stitcher.add(page.view(frame));
            if (!changed) {
                failure = changed.error();
                break;
            }
        }
        // When all frames were accepted, the final image may be what needed the failing
        // allocation, so its error counts as well.
        if (!failure) {
            auto image = stitcher.makeImage();
            if (!image) failure = image.error();
            else if (*calls < failAt) {
                // Fewer calls than failAt means that nothing was refused in this round, so the
                // complete image is due and the loop can end. Getting here with failAt above 3
                // shows that at least three different allocations were made to fail before.
                ASSERT_TRUE(image->has_value());
                EXPECT_EQ((*image)->height, 540 + 240);
                EXPECT_GT(failAt, 3);
                break;
            }
        }
        // If the refused call was reached but neither add nor makeImage returned an error,
        // `failure` is still empty and the test stops here.
        ASSERT_TRUE(failure.has_value()) << "a failed allocation went unnoticed";
        EXPECT_EQ(failure->message, "Could not allocate memory for the scrolling capture image.");
        EXPECT_EQ(failure->code, kScrollingOutOfMemoryCode);
        // Ends the loop if the number of allocations never settles.
        ASSERT_LT(failAt, 100);
    }

    // A memory budget: the canvas stops growing and the frame that needs more fails.
    ScrollingStitcher capped(320, 240, [](void* p, std::size_t n) -> void* {
        // The budget is 512,000 bytes, or 400 rows of 320 pixels, while the ten frames reach 780
        // rows in total.
        return n > 320 * 4 * 400 ? nullptr : std::realloc(p, n);
    });
    bool failed = false;
    for (const auto& frame : frames) {
        auto changed = capped.add(page.view(frame));
        if (!changed) {
            EXPECT_EQ(changed.error().message, "Could not allocate memory for the scrolling capture image.");
            failed = true;
            break;
        }
    }
    EXPECT_TRUE(failed);
    // After the refused growth, the committed rows must still fit into the memory that was
    // granted.
    EXPECT_LE(capped.committedRows(), 400);
}

TEST(ScrollingStitcher, HeightLimitStopsTheImage) {
    struct Case {
        int width, limit;
    };
    // Both limits come to the same area, 60,000,000 pixels: twice the width halves the height.
    for (const Case& c : {Case{2000, 30000}, Case{4000, 15000}}) {
        SCOPED_TRACE(c.width);
        // A step of 300 is three quarters of the 400 rows, the longest shift the search accepts,
        // so the limit is reached in as few frames as possible.
        const int H = 400, step = 300;
        PageLayout layout = plainPage(c.width, H);
        layout.pageRows = 40000;
        const ScrollingPage page(layout);
        ScrollingStitcher stitcher(c.width, H);
        EXPECT_EQ(stitcher.heightLimit(), c.limit);
        int offset = 0, lastMerged = 0;
        for (; stitcher.state() != ScrollingStitchState::limit; offset += step) {
            // Keeps the frames inside the page and ends the test if the limit is never reported.
            ASSERT_LT(offset, 40000 - H);
            const auto frame = page.renderFrame(offset);
            auto changed = stitcher.add(page.view(frame));
            ASSERT_TRUE(changed.has_value());
            EXPECT_TRUE(*changed);
            // Remembers the last frame that fitted. For a limit of 30000 this is offset 29400,
            // with 29800 rows; the next one, at 29700, would need 30100.
            if (stitcher.state() != ScrollingStitchState::limit) lastMerged = offset;
            EXPECT_LE(stitcher.snapshot().height, c.limit);
        }
        // The loop adds a step after the frame that hit the limit too, so that frame was at offset
        // - step.
        EXPECT_GT(offset - step + H, c.limit);
        EXPECT_LE(lastMerged + H, c.limit);
        // Later frames are ignored, the state stays.
        const auto later = page.renderFrame(offset);
        EXPECT_EQ(stitcher.add(page.view(later)), false);
        EXPECT_EQ(stitcher.state(), ScrollingStitchState::limit);
        auto image = stitcher.makeImage();
        ASSERT_TRUE(image && *image);
        // The frame that would go over the limit is left out as a whole, not cut to fill the
        // remaining rows.
        EXPECT_EQ((*image)->height, lastMerged + H);
    }
}

}  // namespace
}  // namespace quillo::capture
