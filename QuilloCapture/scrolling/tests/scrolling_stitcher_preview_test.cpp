#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "scrolling/scrolling-stitcher.h"
#include "tests/support/scrolling_page.h"

namespace quillo::capture {
namespace {

using scrolling_fixture::PageLayout;
using scrolling_fixture::plainPage;
using scrolling_fixture::pixelOf;
using scrolling_fixture::ScrollingPage;

// Scrolls a plain page from 0 to `last` in steps of `step` rows.
void scrollTo(ScrollingStitcher& stitcher, const ScrollingPage& page, int last, int step) {
    for (int offset = 0; offset <= last; offset += step) {
        const auto frame = page.renderFrame(offset);
        ASSERT_TRUE(stitcher.add(page.view(frame)).has_value());
        ASSERT_EQ(stitcher.position(), offset);
    }
}

// Mean absolute difference per channel between the preview and the image rows [from, from + rows)
// averaged over blocks of `factor` x `factor` pixels.
double distanceToBlocks(const StitchedImage& preview, const StitchedImage& image, int from, int factor) {
    double total = 0;
    for (int y = 0; y < preview.height; ++y)
        for (int x = 0; x < preview.width; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                int sum = 0;
                for (int dy = 0; dy < factor; ++dy)
                    for (int dx = 0; dx < factor; ++dx)
                        sum += image.row(from + y * factor + dy)[4 * (x * factor + dx) + ch];
                total += std::abs(preview.row(y)[4 * x + ch] - sum / double(factor * factor));
            }
    return total / (preview.width * preview.height * 3.0);
}

TEST(ScrollingStitcherPreview, SizesFollowTheLimits) {
    struct Case {
        int width, height, last, step;
        int previewWidth, previewHeight;
    };
    const std::vector<Case> cases{
        {300, 100, 0, 50, 300, 100},     // never enlarged; 100 rows at scale 1 stay 100 rows
        {300, 400, 2000, 200, 300, 600}, // at most 600 rows
        {1200, 400, 2000, 200, 400, 600},
        {1200, 300, 0, 100, 400, 100},
        {800, 240, 150, 75, 400, 195},   // 390 rows at scale 1/2 round to 195
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const ScrollingPage page(plainPage(c.width, c.height, 4000));
        ScrollingStitcher stitcher(c.width, c.height);
        scrollTo(stitcher, page, c.last, c.step);
        const auto preview = stitcher.makePreview(400, 600);
        ASSERT_TRUE(preview.has_value());
        EXPECT_EQ(preview->width, c.previewWidth);
        EXPECT_EQ(preview->height, c.previewHeight);
        EXPECT_EQ(preview->bytesPerRow, 4U * c.previewWidth);
    }
}

TEST(ScrollingStitcherPreview, ShowsTheBottomOfTheImage) {
    // At scale 1 the preview is the last 600 rows, pixel for pixel.
    {
        const ScrollingPage page(plainPage(300, 400, 4000));
        ScrollingStitcher stitcher(300, 400);
        scrollTo(stitcher, page, 2000, 200);
        const auto preview = stitcher.makePreview(400, 600);
        auto image = stitcher.makeImage();
        ASSERT_TRUE(preview && image && *image);
        const StitchedImage& full = **image;
        ASSERT_EQ(full.height, 2400);
        for (int r = 0; r < 600; ++r)
            ASSERT_EQ(std::memcmp(preview->row(r), full.row(full.height - 600 + r), 300 * 4), 0) << r;
    }
    // 1,200 wide: a third of the size, from the last 1,800 rows, the committed rows above the tail.
    {
        const ScrollingPage page(plainPage(1200, 400, 4000));
        ScrollingStitcher stitcher(1200, 400);
        scrollTo(stitcher, page, 2000, 200);
        const auto preview = stitcher.makePreview(400, 600);
        auto image = stitcher.makeImage();
        ASSERT_TRUE(preview && image && *image);
        const StitchedImage& full = **image;
        const double bottom = distanceToBlocks(*preview, full, full.height - 1800, 3);
        const double top = distanceToBlocks(*preview, full, 0, 3);
        EXPECT_LT(bottom, 12.0);
        EXPECT_GT(top, 3 * bottom);
    }
}

TEST(ScrollingStitcherPreview, NothingWithoutRows) {
    ScrollingStitcher empty(640, 480);
    EXPECT_FALSE(empty.makePreview(400, 600).has_value());

    const ScrollingPage page(plainPage(320, 240, 4000));
    ScrollingStitcher stitcher(320, 240);
    const auto frame = page.renderFrame(0);
    ASSERT_TRUE(stitcher.add(page.view(frame)));
    EXPECT_FALSE(stitcher.makePreview(0, 600).has_value());
    EXPECT_FALSE(stitcher.makePreview(400, 0).has_value());
    ASSERT_TRUE(stitcher.makePreview(400, 600).has_value());
    // The final image takes the rows; no preview can be made from an empty stitcher.
    ASSERT_TRUE(stitcher.makeImage());
    EXPECT_FALSE(stitcher.makePreview(400, 600).has_value());
    EXPECT_EQ(stitcher.snapshot().height, 0);
}

}  // namespace
}  // namespace quillo::capture
