// Real kinds of text scrolled under a region the way people scroll them: a terminal's `seq`, a
// listing full of repeated lines, identical rows with one differing, paragraphs with blank gaps, a
// page under a fixed header; wheel steps slow and fast, and the keyboard's even steps. Lines that
// look alike give the shift search several good candidates; whatever it picks, the stitched image
// must be the page's own rendering, every line once, or the stitcher must say it lost its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "scrolling/scrolling-scroll-input.h"
#include "scrolling/scrolling-stitcher.h"
#include "tests/support/text_pages.h"

namespace quillo::capture {
namespace {

using text_pages::TextPage;

constexpr std::int64_t kMs = 1'000'000;

enum class Scrolling { slowWheel, fastWheel, keyboard };

struct ScrollRun {
    ScrollingStitchState state;
    int finalOffset = 0;
    std::optional<StitchedImage> image;
};

// Frames every 40 ms while the content scrolls: by wheel steps of three lines that the content
// draws 30 ms after they were sent (one every 160 ms, or every 30 ms), or by the keyboard's two
// lines per frame without wheel steps.
ScrollRun scroll(const TextPage& page, Scrolling how, int untilOffset) {
    auto input = std::make_shared<ScrollInputLog>();
    ScrollingStitcher stitcher(page.width, page.frameHeight);
    stitcher.setScrollInput(input);
    const int stepRows = 3 * page.lineHeight;
    const std::int64_t every = how == Scrolling::slowWheel ? 160 * kMs : 30 * kMs;
    std::vector<std::int64_t> sent;
    int offset = 0, keyboardOffset = 0;
    for (std::int64_t t = 0; offset < untilOffset; t += 40 * kMs) {
        if (how == Scrolling::keyboard) {
            keyboardOffset = std::min(keyboardOffset + (t > 0 ? 2 * page.lineHeight : 0), page.maxOffset());
            offset = keyboardOffset;
        } else {
            // Steps start after the first frame and are drawn 30 ms late.
            for (std::int64_t at = sent.empty() ? 20 * kMs : sent.back() + every; at <= t; at += every) {
                sent.push_back(at);
                input->note(at, 1);
            }
            int drawn = 0;
            for (std::int64_t at : sent) drawn += at + 30 * kMs <= t;
            offset = std::min(drawn * stepRows, page.maxOffset());
        }
        const auto frame = page.frame(offset);
        auto added = stitcher.add(page.view(frame), t);
        EXPECT_TRUE(added.has_value());
        if (t > 600'000 * kMs) break;
    }
    ScrollRun run{stitcher.state(), offset, {}};
    auto image = stitcher.makeImage();
    EXPECT_TRUE(image.has_value());
    if (image) run.image = std::move(*image);
    return run;
}

// The first row where the stitched image leaves the page's own rendering, or -1.
int firstWrongRow(const TextPage& page, const StitchedImage& image, int wantRows) {
    const std::size_t bpr = 4 * static_cast<std::size_t>(page.width);
    for (int r = 0; r < std::min(image.height, wantRows); ++r) {
        const std::uint8_t* want = r < page.headerRows ? page.header.data() + bpr * r : page.contentRow(r - page.headerRows);
        for (int x = 0; x < page.width; ++x)
            if (std::memcmp(image.row(r) + 4 * x, want + 4 * x, 3) != 0) return r;
    }
    return image.height == wantRows ? -1 : std::min(image.height, wantRows);
}

TEST(ScrollingStitcherContent, EveryLineOnceOrLost) {
    struct Case {
        const char* name;
        std::function<TextPage()> page;
        // Ways of scrolling that must keep their place to the end. Elsewhere the stitcher may lose it
        // (identical rows moved by whole rows look unchanged; a last short step at the end of a page
        // with gaps fits more than one shift), as long as it says so.
        std::vector<Scrolling> tracks;
    };
    const std::vector<Scrolling> all{Scrolling::slowWheel, Scrolling::fastWheel, Scrolling::keyboard};
    const std::vector<Case> cases{
        {"terminal seq", [] { return text_pages::makePage(text_pages::seqLines(160), 300, 240, 12); }, all},
        {"code listing", [] { return text_pages::makePage(text_pages::codeLines(14), 360, 240, 12); }, all},
        {"identical rows", [] { return text_pages::makePage(text_pages::identicalRows(90, 47), 300, 240, 12); }, {}},
        {"blank gaps", [] { return text_pages::makePage(text_pages::gappedLines(12, 6), 360, 240, 12); },
         {Scrolling::slowWheel}},
        {"fixed header",
         [] { return text_pages::makePage(text_pages::seqLines(160), 300, 280, 12, {"Terminal - seq 1 160"}); }, all},
    };
    for (const Case& c : cases) {
        const TextPage page = c.page();
        for (Scrolling how : {Scrolling::slowWheel, Scrolling::fastWheel, Scrolling::keyboard}) {
            SCOPED_TRACE(std::string(c.name) + (how == Scrolling::slowWheel   ? ", slow wheel"
                                                : how == Scrolling::fastWheel ? ", fast wheel"
                                                                              : ", keyboard"));
            const ScrollRun run = scroll(page, how, page.maxOffset());
            ASSERT_TRUE(run.image);
            const bool mustTrack = std::find(c.tracks.begin(), c.tracks.end(), how) != c.tracks.end();
            if (!mustTrack && run.state == ScrollingStitchState::lost) continue;  // said so: nothing silent
            EXPECT_EQ(run.state, ScrollingStitchState::tracking);
            const int wantRows = page.frameHeight + run.finalOffset;
            const int wrong = firstWrongRow(page, *run.image, wantRows);
            EXPECT_EQ(wrong, -1) << "stitched " << run.image->height << " rows of " << wantRows << "; line "
                                 << (wrong - page.headerRows - 4) / page.lineHeight + 1 << " is not where the page has it";
        }
    }
}

}  // namespace
}  // namespace quillo::capture
