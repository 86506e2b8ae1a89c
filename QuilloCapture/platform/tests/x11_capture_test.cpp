// The X11 screen platform and the still capture on a private X server with two monitors and
// fixture windows of known colours.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/x11/X11ScreenPlatform.h"
#include "quillo/common/files.h"
#include "quillo/common/process.h"
#include "sources/CaptureSourceResolver.h"
#include "sources/ScreenCaptureShareableContent.h"
#include "still/PngEncoder.h"
#include "still/ScreenshotCapture.h"
#include "still/ScreenshotFirstFrameStream.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "tests/support/x11_fixtures.h"

namespace quillo::capture {
namespace {

namespace fs = std::filesystem;
using quillo::test::VirtualDisplay;

// Puts windows of known colour at known places on a virtual display, runs captures, listings or
// input taps against it, and compares pixels, JSON fields or events with what was placed. The
// fixture holds the shared state: the display split into two monitors, one platform, and the
// windows a test has opened. Most pixel tests call open first and then shoot, which goes through a
// PNG file and back; the stream and prepared-read tests build grab requests themselves. Window
// geometry is global while pixel checks are local to the captured image, so the captured area's
// origin has to be subtracted. Colours are 0xRRGGBB.
constexpr std::uint32_t kRed = 0xff0000, kBlue = 0x0000ff, kGreen = 0x00ff00, kYellow = 0xffff00,
                        kMagenta = 0xff00ff, kCyan = 0x00ffff;

using x11test::openPattern;
using x11test::PatternWindow;

class X11CaptureTest : public ::testing::Test {
protected:
    // The display is shared between tests, so each one splits the monitors again here and TearDown
    // undoes it. A failed ASSERT in SetUp makes gtest skip the test body.
    void SetUp() override {
        auto shared = VirtualDisplay::shared();
        ASSERT_TRUE(shared) << shared.error().message;
        display_ = *shared;
        ASSERT_TRUE(display_->split_into_two_monitors());
        dir_ = home_.home() / "shots";
    }
    void TearDown() override {
        // A window left over from one test would show up in the pixels of the next, because they
        // use the same display. The list is emptied before the monitor layout is put back.
        windows_.clear();
        (void)display_->reset_monitors();
    }

    // Returns the window id, or 0 after recording a failure. ASSERT macros cannot be used in a
    // function that returns a value, so callers stop the test themselves with ASSERT_NE(id, 0u).
    // The handle stays in windows_ so that the window lasts until TearDown.
    std::uint32_t open(const std::vector<std::string>& args) {
        auto w = openPattern(args);
        EXPECT_TRUE(w) << (w ? "" : w.error().message);
        if (!w) return 0;
        windows_.push_back(std::move(*w));
        return windows_.back().id;
    }

    // The environment for this process, but with warnings swallowed so that they do not clutter
    // the test output.
    ResolverEnvironment env() {
        auto e = ResolverEnvironment::process(platform_);
        e.warn = [](std::string_view) {};
        return e;
    }

    // Captures in option mode and reads the PNG back.
    Result<std::pair<ScreenshotMetadataJSON, Image>> shoot(std::optional<ScreenshotTarget> target,
                                                           std::vector<std::uint32_t> kept = {}) {
        StillScreenshotCapturer capturer(platform_, env());
        ScreenshotOptions options;
        options.outputURL = dir_ / "out.png";
        options.target = target;
        // A watermark would paint over pixels that the tests compare exactly.
        options.applyWatermark = false;
        options.includedQuilloWindowIDs = kept;
        auto meta = TRY(capturer.capture(options));
        if (!meta) return fail("no metadata");
        // Reads from the path in the metadata, not from the requested one, so the reported path is
        // tested too. The read is capped at 64 MiB.
        auto bytes = TRY(files::read_file(meta->path, 64 << 20));
        return std::make_pair(*meta, TRY(decodePNG(bytes)));
    }

    quillo::test::TempHome home_;
    VirtualDisplay* display_ = nullptr;
    x11::X11ScreenPlatform platform_;
    std::vector<PatternWindow> windows_;
    fs::path dir_;
};

TEST_F(X11CaptureTest, ListsMonitorsAndFixtureWindowsWithOwners) {
    // The geometry is global: x 2100 lies on the second monitor, 180 pixels from its left edge.
    // The blanks and the newline around the title are there to be trimmed by the listing.
    std::uint32_t id = open({"--geometry", "300x200+2100+150", "--color", "ff0000", "--title", "  Left Pattern \n",
                             "--class", "fixture.instance:FixtureApp"});
    ASSERT_NE(id, 0u);
    auto content = ScreenCaptureShareableContent::recordingSources(platform_);
    ASSERT_TRUE(content) << content.error().message;
    ASSERT_EQ(content->displays.size(), 2u);
    EXPECT_EQ(content->displays[0].frame, (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(content->displays[1].frame, (Rect{1920, 0, 1920, 1080}));

    CaptureOutput* out = nullptr;
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    CaptureOutput output(file);
    out = &output;
    ASSERT_TRUE(listWindowsJSON(platform_, WindowListOptions{ScreenCaptureWindowListScope::visible, true}, *out));
    // The listing has to be flushed into the FILE before the rewind, otherwise the reads below
    // could miss its end.
    out->flush();
    std::rewind(file);
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file)) text.append(buf, n);
    std::fclose(file);
    ASSERT_FALSE(text.empty());
    // The first newline must also be the last character, which rules out both a second line and a
    // missing line end.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
    auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["permission"]["screenRecording"], "granted");
    EXPECT_EQ(j["enumeration"]["onScreenWindowsOnly"], true);
    ASSERT_EQ(j["displays"].size(), 2u);
    EXPECT_EQ(j["displays"][1]["frame"]["x"], 1920.0);
    EXPECT_EQ(j["displays"][1]["scale"], 1.0);
    // Points into j, so j must stay unchanged while found is in use. It stays null when no listed
    // window has the id.
    const nlohmann::json* found = nullptr;
    for (const auto& w : j["windows"])
        if (w["windowID"] == id) found = &w;
    ASSERT_NE(found, nullptr) << text;
    EXPECT_EQ((*found)["title"], "Left Pattern");
    // The frame stays in global coordinates: x is 2100, not 180 as it would be relative to the
    // second monitor.
    EXPECT_EQ((*found)["frame"], (nlohmann::json{{"x", 2100.0}, {"y", 150.0}, {"width", 300.0}, {"height", 200.0}}));
    // Of the class argument "instance:Class", the second part becomes the application name and the
    // first part the bundle id.
    EXPECT_EQ((*found)["owningApplication"]["name"], "FixtureApp");
    EXPECT_EQ((*found)["owningApplication"]["bundleID"], "fixture.instance");
    // Works because the fixture window is the last one opened; opening another before this line
    // would compare the wrong process.
    EXPECT_EQ((*found)["owningApplication"]["pid"], windows_.back().child.pid());
}

TEST_F(X11CaptureTest, RefusedDisplayGivesTheEnumerationFailureRecord) {
    x11::X11ScreenPlatform refused(":987");
    std::FILE* file = std::tmpfile();
    CaptureOutput output(file);
    // The call succeeds even though the display cannot be reached: the failure is reported inside
    // the JSON, so a reader of the output still gets a parseable record.
    ASSERT_TRUE(listWindowsJSON(refused, WindowListOptions{}, output));
    output.flush();
    std::rewind(file);
    char buf[8192];
    // One read of at most 8192 bytes; a longer record would be cut off and fail to parse.
    std::string text(buf, std::fread(buf, 1, sizeof buf, file));
    std::fclose(file);
    auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["permission"], (nlohmann::json{{"screenRecording", "denied"}, {"preflightGranted", false}}));
    EXPECT_EQ(j["error"]["code"], "sckEnumerationFailed");
    EXPECT_EQ(j["displays"], nlohmann::json::array());
    EXPECT_FALSE(j.contains("enumeration"));
}

TEST_F(X11CaptureTest, DisplayRegionAndPointerCapturesShowThePaintedPixels) {
    ASSERT_NE(open({"--geometry", "400x300+2020+100", "--color", "ff0000", "--inner", "0000ff"}), 0u);

    // Display targets count from zero, so 1 is the monitor that starts at x 1920. The window at
    // 2020,100 therefore begins at 100,100 in this image.
    auto second = shoot(DisplayTarget{1});
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->first.captureKind, "display");
    EXPECT_EQ(second->second.width, 1920);
    EXPECT_EQ(second->second.height, 1080);
    EXPECT_EQ(second->second.rgb(110, 110), kRed);   // window corner, display-local
    EXPECT_EQ(second->second.rgb(300, 250), kBlue);  // the repainted inner square

    // The left edge falls on half a pixel. Rounding both edges outward would cover 2000 to 2101
    // and give 101 columns; the image must keep the 100 that were asked for.
    auto region = shoot(CaptureRegion{2000.5, 90, 100, 50});
    ASSERT_TRUE(region) << region.error().message;
    EXPECT_EQ(region->first.captureKind, "region");
    EXPECT_EQ(region->second.width, 100);
    EXPECT_EQ(region->second.height, 50);
    // Image point 60,30 is about 2060,120 on the screen, inside the window's red border. Point 5,5
    // is about 2005,95, left of and above the window.
    EXPECT_EQ(region->second.rgb(60, 30), kRed);
    EXPECT_NE(region->second.rgb(5, 5), kRed);

    // With no target, the display under the pointer is captured. x 2600 is on the second monitor,
    // so the same blue pixel as in the first capture must appear.
    ASSERT_TRUE(display_->run_client("xdotool", {"mousemove", "2600", "700"}));
    auto underPointer = shoot(std::nullopt);
    ASSERT_TRUE(underPointer) << underPointer.error().message;
    EXPECT_EQ(underPointer->second.rgb(300, 250), kBlue);

    // Covers x 1900 to 2000 and so crosses the monitor border at 1920.
    auto across = shoot(CaptureRegion{1900, 100, 100, 100});
    ASSERT_FALSE(across);
    EXPECT_EQ(across.error().message, "Selected region spans multiple displays. Capture regions must fit within a single display.");
}

TEST_F(X11CaptureTest, OwnWindowIsLeftOutOfThePixelsUnlessKept) {
    ASSERT_NE(open({"--geometry", "600x400+100+100", "--color", "ff0000", "--inner", "0000ff"}), 0u);
    // This window covers 300 to 500 by 200 to 350, wholly inside the first one. Its class is what
    // marks it as our own; the window opened next has another class and must stay visible.
    std::uint32_t own = open({"--geometry", "200x150+300+200", "--color", "00ff00", "--inner", "ffff00", "--class",
                              "app.quillo.desktop:Quillo", "--title", "Quillo"});
    ASSERT_NE(own, 0u);
    std::uint32_t other = open({"--geometry", "100x100+1200+600", "--color", "ff00ff", "--class", "other:Other"});
    ASSERT_NE(other, 0u);

    auto left = shoot(DisplayTarget{0});
    ASSERT_TRUE(left) << left.error().message;
    EXPECT_EQ(left->second.rgb(400, 275), kBlue) << "the window below shows through";
    // Point 310,210 is 10 pixels inside our window's corner. It is blue when the window is left
    // out and green, the border colour, when it is kept.
    EXPECT_EQ(left->second.rgb(310, 210), kBlue);
    EXPECT_EQ(left->second.rgb(150, 150), kRed);
    EXPECT_EQ(left->second.rgb(1250, 650), kMagenta);

    auto kept = shoot(DisplayTarget{0}, {own});
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->second.rgb(400, 275), kYellow);
    EXPECT_EQ(kept->second.rgb(310, 210), kGreen);

    // Keeping another application's window keeps nothing.
    auto notOurs = shoot(CaptureRegion{250, 150, 300, 200}, {other});
    ASSERT_TRUE(notOurs) << notOurs.error().message;
    // Region point 150,125 is 400,275 on the screen, the middle of our window. Blue shows that our
    // window is still left out although an id was passed to keep.
    EXPECT_EQ(notOurs->second.rgb(150, 125), kBlue);
}

// Leaving our window out needs the windows under it to repaint after the redirection only when
// there are any: over the bare root the capture does not wait, and a later capture with a window
// beneath still waits for it.
TEST_F(X11CaptureTest, RepaintsAreAwaitedOnlyWhenAWindowLiesUnderALeftOutOne) {
    // This window spans 100 to 400 by 100 to 300 and ours spans 250 to 650 by 150 to 450, so they
    // overlap in 250 to 400 by 150 to 300.
    ASSERT_NE(open({"--geometry", "300x200+100+100", "--color", "ff0000", "--inner", "0000ff"}), 0u);
    ASSERT_NE(open({"--geometry", "400x300+250+150", "--color", "00ff00", "--class", "app.quillo.desktop:Quillo",
                    "--title", "Quillo"}),
              0u);
    // Covers 500 to 600 by 300 to 400, which is inside our window but clear of the red one, so
    // only the root lies beneath.
    auto bare = shoot(CaptureRegion{500, 300, 100, 100});
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_EQ(bare->second.rgb(50, 50), 0u) << "no wallpaper: black where our window was";

    auto full = shoot(DisplayTarget{0});
    ASSERT_TRUE(full) << full.error().message;
    // Both this point and 380,280 lie in the overlap, so their colours appear only if the lower
    // window has repainted its covered part. Point 550,400 is under our window alone and stays
    // black.
    EXPECT_EQ(full->second.rgb(300, 200), kBlue) << "covered part of the inner square";
    EXPECT_EQ(full->second.rgb(380, 280), kRed) << "covered part of the window";
    EXPECT_EQ(full->second.rgb(550, 400), 0u);
}

// The input tap reports the keys that scroll, and only when asked: typing stays unread.
TEST_F(X11CaptureTest, TheInputTapReportsOnlyScrollingKeysAndOnlyWhenAsked) {
    auto withKeys = platform_.openPointerEventTap(true);
    ASSERT_TRUE(withKeys) << withKeys.error().message;
    // Opened before the keys are sent, so it had the same chance to see them; a tap opened later
    // would pass the check below for the wrong reason.
    auto pointerOnly = platform_.openPointerEventTap();
    ASSERT_TRUE(pointerOnly) << pointerOnly.error().message;
    ASSERT_TRUE(display_->run_client(
        "xdotool", {"key", "--delay", "5", "Page_Down", "a", "shift+space", "Down", "Return", "KP_2", "End", "Up", "space", "Home"}));
    std::vector<ScrollKey> keys;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Ten keys are sent and seven should be reported; a, Return and KP_2 are not. Home is sent
    // last, so the seventh report means the whole sequence was handled. A wrongly reported key
    // would shift the order and fail the comparison, and the deadline ends the wait if keys are
    // missing.
    while (keys.size() < 7 && std::chrono::steady_clock::now() < deadline)
        (*withKeys)->dispatch(100, [&](const PointerEvent& e) {
            if (e.kind == PointerEvent::Kind::scrollKey) keys.push_back(e.key);
        });
    // The space bar scrolls a page down and shift+space a page up, so pageDown appears twice.
    EXPECT_EQ(keys, (std::vector<ScrollKey>{ScrollKey::pageDown, ScrollKey::pageUp, ScrollKey::lineDown, ScrollKey::end,
                                            ScrollKey::lineUp, ScrollKey::pageDown, ScrollKey::home}));
    int pointerOnlyKeys = 0;
    (*pointerOnly)->dispatch(200, [&](const PointerEvent& e) { pointerOnlyKeys += e.kind == PointerEvent::Kind::scrollKey; });
    EXPECT_EQ(pointerOnlyKeys, 0);
}

TEST_F(X11CaptureTest, FirstFrameStreamGivesTheScreen) {
    ASSERT_NE(open({"--geometry", "200x200+50+50", "--color", "00ffff"}), 0u);
    auto content = ScreenCaptureShareableContent::recordingSources(platform_);
    ASSERT_TRUE(content);
    auto source = CaptureSourceResolver::displaySource(0, *content, std::nullopt, {}, env());
    ASSERT_TRUE(source);
    FrameStreamConfiguration configuration;
    configuration.grab = StillScreenshotCapturer::grabRequest(*source);
    RealTimerService timers;
    auto image = captureImageWithFirstFrameStream(platform_, configuration, timers, 8.0);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, 1920);
    EXPECT_EQ(image->rgb(100, 100), kCyan);
}

// A waiting process prepares its read into shared memory; the grab after it must still show the
// screen as it is then (not as it was when prepared), equal to the banded read byte for byte, and
// reads of other sizes keep working beside the prepared segment.
TEST_F(X11CaptureTest, APreparedSharedReadShowsTheScreenOfItsGrab) {
    auto content = ScreenCaptureShareableContent::recordingSources(platform_);
    ASSERT_TRUE(content) << content.error().message;
    // Builds the request for a display, or for a part of it in display-local coordinates. The
    // pixel size is set to the part's size so that nothing is scaled.
    auto request = [&](std::int64_t index, std::optional<Rect> part = std::nullopt) {
        auto source = CaptureSourceResolver::displaySource(index, *content, std::nullopt, {}, env());
        EXPECT_TRUE(source) << source.error().message;
        GrabRequest r = StillScreenshotCapturer::grabRequest(*source);
        if (part) {
            r.sourceRect = part;
            r.pixelWidth = static_cast<int>(part->width);
            r.pixelHeight = static_cast<int>(part->height);
        }
        return r;
    };
    auto pixelsOf = [](x11::X11ScreenPlatform& platform, const GrabRequest& r) {
        std::vector<std::uint8_t> rows;
        auto s = platform.grabView(r, [&](const PixelView& v, const RowsReady& ready) -> Status {
            // When a ready callback is given, the rows may still be arriving; asking for the full
            // height waits for the last one before any are copied.
            if (ready && !ready(v.height)) return fail("rows did not arrive");
            // Copies row by row, 4 bytes per pixel, so that padding at the row ends does not enter
            // the comparison.
            for (int y = 0; y < v.height; ++y) rows.insert(rows.end(), v.row(y), v.row(y) + v.width * 4);
            return {};
        });
        EXPECT_TRUE(s) << s.error().message;
        return rows;
    };
    auto at = [](const std::vector<std::uint8_t>& rows, int width, int x, int y) {
        const std::uint8_t* p = rows.data() + (static_cast<std::size_t>(y) * width + x) * 4;
        // Bytes lie in the order blue, green, red, unused. A red pixel is 00 00 ff and becomes
        // 0xff0000.
        return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
    };

    x11::X11ScreenPlatform prepared;
    prepared.warmUp(request(1));
    // Painted after the preparation: the capture must see it.
    ASSERT_NE(open({"--geometry", "400x300+2020+100", "--color", "ff0000", "--inner", "0000ff"}), 0u);
    const auto shared = pixelsOf(prepared, request(1));
    ASSERT_EQ(shared.size(), std::size_t(1920) * 1080 * 4);
    EXPECT_EQ(at(shared, 1920, 110, 110), kRed);
    EXPECT_EQ(at(shared, 1920, 300, 250), kBlue);
    // A fresh platform without warmUp, so it takes the banded path and gives an independent
    // reference for the same screen.
    x11::X11ScreenPlatform banded;
    EXPECT_TRUE(shared == pixelsOf(banded, request(1))) << "the same bytes as the banded read";

    // Another size beside the prepared segment, then the prepared size again.
    const auto part = pixelsOf(prepared, request(1, Rect{100, 100, 300, 200}));
    ASSERT_EQ(part.size(), std::size_t(300) * 200 * 4);
    // The part starts at display point 100,100, exactly the window's corner, so 10,10 is in the
    // border and 200,150 is the window's centre.
    EXPECT_EQ(at(part, 300, 10, 10), kRed);
    EXPECT_EQ(at(part, 300, 200, 150), kBlue);
    auto small = prepared.grab(request(1, Rect{290, 240, 20, 10}));
    ASSERT_TRUE(small) << small.error().message;
    EXPECT_EQ(small->rgb(5, 5), kBlue);
    // Nothing on the screen has changed since the first read, so any difference would mean that
    // the reads of other sizes disturbed the prepared one.
    EXPECT_TRUE(shared == pixelsOf(prepared, request(1)));
}

}  // namespace
}  // namespace quillo::capture
