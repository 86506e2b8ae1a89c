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

enum class Scrolling { slowWheel, fastWheel, keyboard, arrowKeys, pageKeys };

struct ScrollRun {
    ScrollingStitchState state;
    int finalOffset = 0;
    std::optional<StitchedImage> image;
};

// One press of the wheel or a key: when it was sent and how many rows it scrolls.
struct Press {
    std::int64_t at;
    int rows;
    ScrollInputKind kind;
};

// What the user sends: wheel steps of three lines, one every 160 ms or every 30 ms; an arrow key
// held and let go now and then (one line a press, at an uneven pace); Page Down pressed every
// 350 ms (half the region a press, as a terminal pages).
std::vector<Press> pressesOf(const TextPage& page, Scrolling how) {
    std::vector<Press> presses;
    const int pageRows = (page.scrollRows() / page.lineHeight / 2) * page.lineHeight;
    const std::int64_t arrowGaps[] = {30, 30, 30, 90, 30, 30, 170, 45, 30, 60};
    std::int64_t at = 20 * kMs;
    for (int i = 0; at < 600'000 * kMs && i < 2000; ++i) {
        switch (how) {
            case Scrolling::slowWheel: presses.push_back({at, 3 * page.lineHeight, ScrollInputKind::wheel}), at += 160 * kMs; break;
            case Scrolling::fastWheel: presses.push_back({at, 3 * page.lineHeight, ScrollInputKind::wheel}), at += 30 * kMs; break;
            case Scrolling::arrowKeys:
                presses.push_back({at, page.lineHeight, ScrollInputKind::lineKey}), at += arrowGaps[i % 10] * kMs;
                break;
            case Scrolling::pageKeys: presses.push_back({at, pageRows, ScrollInputKind::pageKey}), at += 350 * kMs; break;
            case Scrolling::keyboard: return presses;
        }
    }
    return presses;
}

// Frames every 40 ms while the content scrolls: by the presses, which the content draws 30 ms after
// they were sent (noted in the scroll input when `observed`), or by the keyboard's two lines per
// frame without input seen.
ScrollRun scroll(const TextPage& page, Scrolling how, int untilOffset, bool observed = true) {
    auto input = std::make_shared<ScrollInputLog>();
    ScrollingStitcher stitcher(page.width, page.frameHeight);
    stitcher.setScrollInput(input);
    const std::vector<Press> presses = pressesOf(page, how);
    std::size_t noted = 0;
    int offset = 0, keyboardOffset = 0;
    for (std::int64_t t = 0; offset < untilOffset; t += 40 * kMs) {
        if (how == Scrolling::keyboard) {
            keyboardOffset = std::min(keyboardOffset + (t > 0 ? 2 * page.lineHeight : 0), page.maxOffset());
            offset = keyboardOffset;
        } else {
            for (; noted < presses.size() && presses[noted].at <= t; ++noted)
                if (observed) input->note(presses[noted].at, 1, presses[noted].kind);
            int drawn = 0;
            for (std::size_t i = 0; i < noted; ++i) drawn += presses[i].at + 30 * kMs <= t ? presses[i].rows : 0;
            offset = std::min(drawn, page.maxOffset());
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

// Keys scroll by sizes of their own, at the pace the user presses them: an arrow key's uneven
// presses give shifts of one, two or no lines a frame, which the previous shift cannot predict,
// and a page key moves half the region at once. Seen through the input tap, each key's size is
// learnt apart from the wheel's and settles the shifts that look alike. Seen or not, the image
// holds the page's own rendering up to where it ends: a run that cannot tell says it lost its place.
TEST(ScrollingStitcherContent, ScrollingKeysSeenKeepThePlace) {
    struct Case {
        const char* name;
        std::function<TextPage()> page;
        bool tracksWithKeysSeen;  // identical rows moved by whole rows look alike whatever the input
    };
    const std::vector<Case> cases{
        {"terminal seq", [] { return text_pages::makePage(text_pages::seqLines(160), 300, 240, 12); }, true},
        {"code listing", [] { return text_pages::makePage(text_pages::codeLines(14), 360, 240, 12); }, true},
        {"identical rows", [] { return text_pages::makePage(text_pages::identicalRows(90, 47), 300, 240, 12); }, false},
        {"blank gaps", [] { return text_pages::makePage(text_pages::gappedLines(12, 6), 360, 240, 12); }, true},
        {"fixed header",
         [] { return text_pages::makePage(text_pages::seqLines(160), 300, 280, 12, {"Terminal - seq 1 160"}); }, true},
    };
    for (const Case& c : cases) {
        const TextPage page = c.page();
        for (Scrolling how : {Scrolling::arrowKeys, Scrolling::pageKeys})
            for (bool seen : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + (how == Scrolling::arrowKeys ? ", arrow keys" : ", page keys") +
                             (seen ? " seen" : " unseen"));
                const ScrollRun run = scroll(page, how, page.maxOffset(), seen);
                ASSERT_TRUE(run.image);
                EXPECT_EQ(firstWrongRow(page, *run.image, run.image->height), -1) << "a line is not where the page has it";
                if (seen && c.tracksWithKeysSeen) {
                    EXPECT_EQ(run.state, ScrollingStitchState::tracking);
                }
                if (run.state == ScrollingStitchState::tracking) {
                    EXPECT_EQ(run.image->height, page.frameHeight + run.finalOffset);
                }
            }
    }
}

}  // namespace
}  // namespace quillo::capture
