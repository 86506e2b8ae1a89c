// Source resolution, listing records and the failure text over plain content.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/FakeScreenPlatform.h"
#include "sources/CaptureSourceResolver.h"
#include "sources/ScreenCaptureShareableContent.h"
#include "types/CaptureErrors.h"

namespace quillo::capture {
namespace {


// The reported size is the frame size cut to whole numbers, so the two agree until a test changes
// one of them.
ShareableDisplay display(std::uint32_t id, double x, double y, double w, double h) {
    return ShareableDisplay{id, Rect{x, y, w, h}, static_cast<std::int64_t>(w), static_cast<std::int64_t>(h)};
}

// The defaults describe a plain visible window, so a test names only the property that it wants to
// be different.
ShareableWindow window(std::uint32_t id, Rect frame, std::optional<RunningApplication> app, int layer = kLayerNormal,
                       bool onScreen = true, std::optional<std::string> title = std::nullopt) {
    return ShareableWindow{id, frame, std::move(title), std::move(app), onScreen, layer};
}

const RunningApplication kDesktop{"Quillo", "app.quillo.desktop", 500};
const RunningApplication kOther{"Safari", "com.apple.Safari", 600};

// Two displays side by side that share the edge x = 1920: index 0 covers x 0 to 1920, index 1
// covers x 1920 to 3200 and is 56 points less high. env points at the fixture's own platform, so a
// test can change content, pointer or scale between calls.
class ResolverTest : public ::testing::Test {
protected:
    ResolverTest() {
        platform.content.displays = {display(11, 0, 0, 1920, 1080), display(22, 1920, 0, 1280, 1024)};
        env.platform = &platform;
        env.ownProcessID = 4242;
        env.ownBundleIdentifier = "app.quillo.capture";
        // Warnings are collected instead of printed, so a test can check both their text and that
        // none came.
        env.warn = [this](std::string_view w) { warnings.emplace_back(w); };
    }
    FakeScreenPlatform platform;
    ResolverEnvironment env;
    std::vector<std::string> warnings;
};

// Each case gives either the index of the display that holds the region or the exact error text.
// The error depends on how many displays the region overlaps: none, one that it sticks out of, or
// several. In the fifth case the left edge is 0.01 outside, which is beyond the tolerance that
// lets 0.0005 pass.
TEST_F(ResolverTest, RegionsMustFitOneDisplay) {
    struct Case {
        Rect region;
        std::optional<std::size_t> display;
        std::string error;
    } cases[] = {
        {{-0.0005, 10, 100, 100}, 0, ""},                 // within the tolerance
        {{1820, 980, 100.0009, 100.0009}, 0, ""},
        {{1920, 0, 1280, 1024}, 1, ""},
        {{1900, 10, 10, 10}, 0, ""},
        {{-0.01, 10, 100, 100}, std::nullopt,
         "Selected region extends outside display 0. Capture regions must fit within a single display and are not clipped."},
        {{1900, 10, 40, 10}, std::nullopt,
         "Selected region spans multiple displays. Capture regions must fit within a single display."},
        {{5000, 5000, 10, 10}, std::nullopt, "Selected region did not overlap a capturable display."},
        // Touching an edge only is no overlap: the region lies beside display 1, below display 0.
        {{100, 1080, 50, 50}, std::nullopt, "Selected region did not overlap a capturable display."},
        {{3000, 1000, 400, 10}, std::nullopt,
         "Selected region extends outside display 1. Capture regions must fit within a single display and are not clipped."},
    };
    // The second case ends at 1920.0009, a sliver inside display 1, and still belongs to display
    // 0. The case from 1900 to 1940 has 20 points on either side of the shared edge and so counts
    // as spanning.
    for (const auto& c : cases) {
        auto r = CaptureSourceResolver::displayContainingRegion(c.region, platform.content.displays);
        if (c.display) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, *c.display);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
            // An empty code tells this error from the window lookup's, which carries
            // kWindowNotFound.
            EXPECT_TRUE(r.error().code.empty()) << "a CLIError";
        }
    }
}

TEST_F(ResolverTest, DisplayIndexAndPointer) {
    // With two displays the valid indices are 0 and 1, so 2 is the first one past the end.
    auto beyond = CaptureSourceResolver::displaySource(2, platform.content, std::nullopt, {}, env);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message, "No display at index 2. Run `quillo-capture sources`.");
    auto second = CaptureSourceResolver::displaySource(1, platform.content, std::nullopt, {}, env);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->description, "screen:1");
    EXPECT_EQ(second->width, 1280);
    EXPECT_FALSE(second->sourceRect);

    // A display one point wide still gives a source two pixels wide, the same lower limit that
    // pixelSize keeps.
    platform.content.displays[0].width = 1;
    EXPECT_EQ(CaptureSourceResolver::displaySource(0, platform.content, std::nullopt, {}, env)->width, 2);

    // x = 2000 lies between 1920 and 3200, hence index 1; x = -5 is left of both displays and
    // gives an error, not the nearest display.
    platform.pointer = std::make_pair(2000.0, 500.0);
    EXPECT_EQ(*CaptureSourceResolver::displayIndexUnderCursor(platform.content, env), 1);
    platform.pointer = std::make_pair(-5.0, 500.0);
    auto outside = CaptureSourceResolver::displayIndexUnderCursor(platform.content, env);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message,
              "Could not resolve the display under the cursor. Run `quillo-capture sources` and retry with --display <index>.");
}

TEST_F(ResolverTest, PixelSizesAndRegionGeometry) {
    // Two pixels is a floor for each axis, not a rounding to even numbers: 2.5 becomes 3, and 10.5
    // at scale 2 stays 21. NaN falls to the floor too.
    EXPECT_EQ(CaptureSourceResolver::pixelSize(1, 1, 1), std::make_pair(2, 2));
    EXPECT_EQ(CaptureSourceResolver::pixelSize(2.5, 3, 1), std::make_pair(3, 3));
    EXPECT_EQ(CaptureSourceResolver::pixelSize(std::nan(""), 10.5, 2), std::make_pair(2, 21));

    // The region runs from 10.25 to 110.75 and from 20.75 to 71.25, so whole points reach from 10
    // to 111 and from 20 to 72: 101x52 points, 202x104 pixels. The crop starts 0.25 and 0.75
    // points in, which is 0.5 and 1.5 pixels, rounded to 1 and 2.
    ScreenshotRegionGeometry g(Rect{10.25, 20.75, 100.5, 50.5}, 2.0);
    EXPECT_EQ(g.captureRect, (Rect{10, 20, 101, 52}));
    EXPECT_EQ(g.pixelWidth, 202);
    EXPECT_EQ(g.pixelHeight, 104);
    EXPECT_EQ(g.pixelCropRect, (Rect{1, 2, 201, 101}));
    // 0.2 pixels would round to 0; the crop keeps one pixel.
    ScreenshotRegionGeometry thin(Rect{5, 5, 0.2, 10}, 1.0);
    EXPECT_EQ(thin.pixelCropRect.width, 1);

    platform.pixelScale = 2.0;
    // Global x 1930.25 less the second display's origin 1920 is 10.25, so this is the region from
    // above in local points and must give the same rectangles.
    auto [source, crop] = *CaptureSourceResolver::resolveScreenshotRegion(
        platform.content, CaptureRegion{1930.25, 20.75, 100.5, 50.5}, {}, env);
    // The text rounds the requested size, 100.5x50.5, and not the widened capture rectangle, which
    // is 52 points high.
    EXPECT_EQ(source.description, "region:101x51pt");
    EXPECT_EQ(source.width, 202);
    EXPECT_EQ(source.sourceRect, (Rect{10, 20, 101, 52}));
    EXPECT_EQ(crop, (Rect{1, 2, 201, 101}));
    EXPECT_EQ(source.filter.display.displayID, 22u);

    auto region = CaptureSourceResolver::regionSource(CaptureRegion{100, 100, 800, 600}, platform.content, std::nullopt, {}, env);
    EXPECT_EQ(region->description, "region:800x600pt");
    EXPECT_EQ(region->width, 1600);
}

TEST_F(ResolverTest, OwnApplicationsAndKeptWindows) {
    // One match is enough: the name without regard to case, the desktop identifier, this process's
    // id or its own identifier. Names must match whole, so a longer name that starts the same way
    // is not ours.
    struct Case {
        RunningApplication app;
        bool ours;
    } apps[] = {
        {{"quillo desktop", "x.y", 1}, true},
        {{"Renamed", "app.quillo.desktop", 2}, true},
        {{"Anything", "other", 4242}, true},
        {{"Helper", "app.quillo.capture", 3}, true},
        {{"Quillo Desktop Helper", "z", 5}, false},
        {kOther, false},
    };
    for (const auto& c : apps) EXPECT_EQ(CaptureSourceResolver::isQuilloApplication(c.app, env), c.ours) << c.app.name;

    // A reference, so the assignment fills the content that the resolver reads. Windows 2 to 6
    // each break one condition for being kept, while 1 and 7 meet them all.
    auto& windows = platform.content.windows;
    windows = {
        window(1, {10, 10, 100, 100}, kDesktop),
        window(2, {10, 10, 100, 100}, kOther),                         // another application's
        window(3, {10, 10, 100, 100}, kDesktop, kLayerNormal, false),  // off screen
        window(4, {10, 10, 100, 100}, kDesktop, kLayerFloating),       // not layer 0
        window(5, {10, 10, 0.001, 100}, kDesktop),                     // too thin
        window(6, {9000, 9000, 100, 100}, kDesktop),                   // on no display
        window(7, {2000, 10, 100, 100}, kDesktop),
    };
    platform.content.applications = {kOther, kDesktop};
    // 7 is left out of the allowed ids, so its absence shows that the list restricts the result; 2
    // to 6 are allowed and still dropped.
    auto kept = CaptureSourceResolver::screenshotWindows(platform.content, std::set<std::uint32_t>{1, 2, 3, 4, 5, 6}, env);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].windowID, 1u);
    // Without an id list, the foreground process decides: 500 owns both usable windows, and no
    // foreground process means no windows.
    EXPECT_EQ(CaptureSourceResolver::screenshotWindowIDs(platform.content, 500, env), (std::vector<std::uint32_t>{1, 7}));
    EXPECT_TRUE(CaptureSourceResolver::screenshotWindowIDs(platform.content, std::nullopt, env).empty());

    auto exclusions = CaptureSourceResolver::quilloApplicationExclusions(platform.content, env);
    ASSERT_EQ(exclusions.size(), 1u);
    EXPECT_EQ(exclusions[0], kDesktop);

    // Window 2 is named twice but listed once. It belongs to another application, and 7 lies on
    // the other display; neither keeps a window out of this list.
    auto source = CaptureSourceResolver::displaySource(0, platform.content, 2, {7, 2}, env);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->filter.exceptingWindows, (std::vector<std::uint32_t>{2, 7}));
    EXPECT_TRUE(warnings.empty());
    // An unknown exception id does not stop the capture: the source comes back without it, and one
    // warning is given.
    source = CaptureSourceResolver::displaySource(0, platform.content, 99, {}, env);
    EXPECT_TRUE(source->filter.exceptingWindows.empty());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Window 99 from --except-window-id is not in the capturable window list; recording without it.");
}

TEST_F(ResolverTest, WindowSourcesAndTheNotFoundText) {
    // 77 has neither owner nor title, 78 only an owner, 79 both, with blanks around the title.
    // Together they cover the forms of the description, where the word "window" stands in for a
    // missing name.
    platform.content.windows = {window(77, {0, 0, 1, 1}, std::nullopt), window(78, {100, 100, 300, 200}, kOther),
                                window(79, {1900, 0, 200, 100}, kOther, kLayerNormal, true, std::string(" Start Page\n"))};
    EXPECT_EQ(CaptureSourceResolver::windowSource(77, platform.content, env)->description, "window:77 window");
    EXPECT_EQ(CaptureSourceResolver::windowSource(77, platform.content, env)->width, 2);
    EXPECT_EQ(CaptureSourceResolver::windowSource(78, platform.content, env)->description, "window:78 Safari");
    auto titled = CaptureSourceResolver::windowSource(79, platform.content, env);
    EXPECT_EQ(titled->description, "window:79 Safari Start Page");
    // The window runs from 1900 to 2100, with 20 points on the first display and 180 on the
    // second.
    EXPECT_EQ(titled->filter.display.displayID, 22u) << "the display with the larger share";

    auto missing = CaptureSourceResolver::windowSource(4242, platform.content, env);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, kWindowNotFound);
    const std::string& text = missing.error().message;
    const std::string first = "No capturable ScreenCaptureKit window with id 4242. Try selecting the window again.\n";
    ASSERT_EQ(text.substr(0, first.size()), first);
    // What follows the first sentence must be the prefix and the record on one line, so that a
    // caller reading line by line gets the whole JSON.
    const std::string second = text.substr(first.size());
    ASSERT_EQ(second.rfind("QUILLO_CAPTURE_ERROR_JSON={", 0), 0u);
    EXPECT_EQ(second.find('\n'), std::string::npos);
    auto j = nlohmann::json::parse(second.substr(std::string("QUILLO_CAPTURE_ERROR_JSON=").size()));
    EXPECT_EQ(j["selectedWindow"]["windowID"], 4242);
    EXPECT_EQ(j["candidateCount"], 3);
    EXPECT_EQ(j["truncated"], false);
    // The first candidate is window 77, which has no owner: the key is absent, not null.
    EXPECT_FALSE(j["candidateWindows"][0].contains("owningApplication"));
}

TEST(WindowFailurePayload, KeepsTheFirstFiftyCandidates) {
    ManualClock clock;
    // 50 and 51 lie on either side of the limit: both list 50 candidates, but only 51 is marked as
    // truncated.
    for (std::size_t count : {50u, 51u}) {
        ShareableContent content;
        for (std::uint32_t i = 0; i < count; ++i) content.windows.push_back(window(i + 1, {0, 0, 10, 10}, std::nullopt));
        auto j = windowResolutionFailurePayload(999, content, clock);
        EXPECT_EQ(j["candidateWindows"].size(), 50u);
        EXPECT_EQ(j["candidateCount"], count);
        EXPECT_EQ(j["truncated"], count == 51);
        EXPECT_EQ(j["generatedAt"], "2026-01-01T00:00:00.000Z");
        EXPECT_EQ(j["enumeration"], (nlohmann::json{{"excludingDesktopWindows", false}, {"onScreenWindowsOnly", false}}));
    }
}

// Runs body against a temporary file and returns what it wrote. The flush must come before the
// rewind and the reads, or text still in a buffer would be missing.
std::string captured(const std::function<void(CaptureOutput&)>& body) {
    std::FILE* file = std::tmpfile();
    CaptureOutput out(file);
    body(out);
    out.flush();
    std::rewind(file);
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file)) text.append(buf, n);
    std::fclose(file);
    return text;
}

TEST(WindowListRecords, FieldsAsListed) {
    FakeScreenPlatform platform;
    ManualClock clock;
    platform.content.displays = {display(7, 0, 0, 1512, 982)};
    platform.content.displays[0].frame.width = 0;  // the reported width stands in
    // The first window has coordinates that JSON cannot hold and a title of blanks only; the
    // second has a real title inside blanks and no owner.
    platform.content.windows = {
        window(1, {std::numeric_limits<double>::infinity(), std::nan(""), 10.5, 20}, kOther, 0, true, std::string("  \n ")),
        window(2, {1, 2, 3, 4}, std::nullopt, 0, true, std::string("\tDoc\n"))};
    platform.granted = false;

    auto line = captured([&](CaptureOutput& out) {
        // A failed ASSERT leaves only this lambda, not the test, so the lines after captured still
        // run.
        ASSERT_TRUE(listWindowsJSON(platform, WindowListOptions{ScreenCaptureWindowListScope::all, true}, out, clock));
    });
    EXPECT_EQ(platform.fetches.back().onScreenWindowsOnly, false);
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["permission"]["screenRecording"], "unknown") << "content came, so no proof of denial";
    EXPECT_EQ(j["enumeration"]["excludingDesktopWindows"], false);
    EXPECT_EQ(j["displays"][0]["scale"], 1.0);
    EXPECT_EQ(j["windows"][0]["frame"], (nlohmann::json{{"x", 0.0}, {"y", 0.0}, {"width", 10.5}, {"height", 20.0}}));
    EXPECT_FALSE(j["windows"][0].contains("title"));
    EXPECT_EQ(j["windows"][0]["owningApplication"]["bundleID"], "com.apple.Safari");
    EXPECT_EQ(j["windows"][1]["title"], "Doc");
    EXPECT_FALSE(j["windows"][1].contains("owningApplication"));
    EXPECT_FALSE(j.contains("error"));
    EXPECT_LT(line.find("\"coordinateSpace\""), line.find("\"displays\"")) << "sorted keys";

    platform.pixelScale = 0;  // no usable scale: no key
    auto noScale = nlohmann::json::parse(captured([&](CaptureOutput& out) {
        // Default options leave the enumeration out, which the check below relies on.
        ASSERT_TRUE(listWindowsJSON(platform, WindowListOptions{}, out, clock));
    }));
    EXPECT_FALSE(noScale["displays"][0].contains("scale"));
    EXPECT_FALSE(noScale.contains("enumeration"));

    // granted is still false from above. With a failed fetch the same answer now reads "denied",
    // and the call still succeeds because the failure record was printed.
    platform.fetchError = systemError("x11", 1, "Could not open the X display \":9\".");
    auto failed = nlohmann::json::parse(captured([&](CaptureOutput& out) {
        ASSERT_TRUE(listWindowsJSON(platform, WindowListOptions{}, out, clock));
    }));
    EXPECT_EQ(failed["permission"]["screenRecording"], "denied");
    // Comparing the whole object also catches an extra or missing key.
    EXPECT_EQ(failed["error"], (nlohmann::json{{"code", "sckEnumerationFailed"},
                                              {"message", "Could not open the X display \":9\"."},
                                              {"type", "SystemError"},
                                              {"domain", "x11"},
                                              {"nsCode", 1}}));
}

TEST(SourcesListing, ScreensThenApplicationsByName) {
    FakeScreenPlatform platform;
    EXPECT_EQ(captured([&](CaptureOutput& out) { ASSERT_TRUE(listSources(platform, out)); }), "Screens: none\n");
    platform.content.displays = {display(1, 0, 0, 1512, 982), display(9, 1512, 0, 1920, 1080)};
    // The last two lack an identifier or a name and must not be listed. "Zed" sorts before "alpha"
    // because capitals come first in byte order.
    platform.content.applications = {{"alpha", "a.b", 1}, {"Zed", "z.d", 2}, {"NoId", "", 3}, {"", "x.y", 4}};
    EXPECT_EQ(captured([&](CaptureOutput& out) { ASSERT_TRUE(listSources(platform, out)); }),
              "Screens:\n"
              "  screen:0 -> Display 1 (1512x982) id=1\n"
              "  screen:1 -> Display 2 (1920x1080) id=9\n"
              "\n"
              "Applications with windows:\n"
              "  Zed\n"
              "    App ID: z.d\n"
              "  alpha\n"
              "    App ID: a.b\n");
    // Unlike listWindowsJSON, which prints a failure record and succeeds, listSources hands the
    // fetch error back to its caller.
    platform.fetchError = Error("no display");
    std::FILE* file = std::tmpfile();
    CaptureOutput out(file);
    EXPECT_FALSE(listSources(platform, out));
    std::fclose(file);
}

}  // namespace
}  // namespace quillo::capture
