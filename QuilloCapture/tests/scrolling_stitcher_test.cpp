/*
 * Renders a synthetic scrolling page frame by frame, feeds the frames to one ScrollingStitcher and
 * compares the stitched image with the page pixel by pixel. The scripted offsets drive
 * renderFrame, the frames go in by script order, and the image is made after the last one. The
 * checks then split the result into header, footer, content and sidebar, because these regions
 * differ in which frame may supply their pixels.
 */
#include "scrolling-stitcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "scrolling_page.h"

namespace quillo::capture {
namespace {

using testing::Bgra;
using testing::PageLayout;
using testing::pixelOf;
using testing::ScrollingPage;

struct Step {
    int offset;
    bool caretOn;
};

// Scrolls down with pauses (the caret keeps blinking), scrolls back up, then goes on past the
// furthest point, with one long jump.
std::vector<Step> scrollScript() {
    // The list must end at its largest offset, because the test derives the expected image height
    // from the last step. The way back is 330, 300, 250, and 390 is the first offset past the old
    // furthest point. The long jump is 800 to 980, or 180 rows, where the next largest step is 90.
    std::vector<int> offsets{0,   0,   30,  75,  130, 190, 190, 190, 260, 330, 300, 250, 310,
                             390, 470, 560, 650, 650, 720, 800, 980, 1040, 1100, 1170, 1240};
    std::vector<Step> steps;
    for (std::size_t i = 0; i < offsets.size(); ++i) steps.push_back({offsets[i], i % 2 == 1});
    return steps;
}

StitchedImage stitch(const ScrollingPage& page, const std::vector<Step>& steps, ScrollingStitcher& stitcher) {
    for (const Step& step : steps) {
        const auto frame = page.renderFrame(step.offset, step.caretOn);
        auto changed = stitcher.add(page.view(frame));
        EXPECT_TRUE(changed.has_value());
        EXPECT_EQ(stitcher.state(), ScrollingStitchState::tracking) << "offset " << step.offset;
    }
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
    ASSERT_EQ(image.height, last + L.height);
    const int outH = image.height;
    const testing::Rect button = page.button();

    int contentMismatches = 0, headerMismatches = 0, footerMismatches = 0, buttonCopies = 0;
    for (int r = 0; r < outH; ++r) {
        for (int x = 0; x < L.width; ++x) {
            const Bgra got = pixelOf(image, r, x);
            if (r < L.headerRows) {
                // The header is expected as the first frame showed it, so its caret must be in the
                // phase of the first step: off, since index 0 is even.
                headerMismatches += got != page.header(r, x, steps.front().caretOn);
            } else if (r >= outH - L.footerRows) {
                footerMismatches += got != page.footer(r - (outH - L.footerRows), x);
            } else if (x >= L.sidebarWidth) {
                const Bgra want = page.content(r - L.headerRows, x);
                // The button floats over the page; only the first and the last frame may show it.
                const bool inFirst = r < L.height && button.contains(x, r);
                // The last frame fills the bottom L.height rows, so its row 0 is image row outH -
                // L.height, which equals the last offset, 1240.
                const bool inLast = r >= outH - L.height && button.contains(x, r - (outH - L.height));
                const Bgra buttonPixel = page.pixel(0, r < L.height ? r : r - (outH - L.height), x, false);
                if (got == want || ((inFirst || inLast) && got == buttonPixel)) continue;
                // Counted within contentMismatches too; the separate number tells a stray copy of
                // the button from other wrong pixels.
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
            const Bgra got = pixelOf(image, r, x);
            if (r < L.height - L.footerRows) sidebarFirst += got != page.sidebar(r, x);
            else sidebarSmeared += got != ScrollingPage::kSidebar;
        }
    EXPECT_EQ(sidebarFirst, 0);
    EXPECT_EQ(sidebarSmeared, 0);
}

}  // namespace
}  // namespace quillo::capture
