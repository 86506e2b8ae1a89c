// The recording shortcut in the real programs under a test display with a window manager: each
// Ctrl+Shift+5 is an xdotool key press that goes through the program's own shortcut service.
// It brings up the recorder bar at its edge for the target the capture picker chose last (a whole
// display has no frame; an area has its capture bounds); during a recording it only says so.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "quillo/build_settings.h"
#include "support/desktop_session.h"
#include "support/program_runner.h"
#include "support/record_click.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "support/wait.h"

namespace quillo::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kWidth = 1280, kHeight = 720;

// The stage with the main page up, and the shortcut as a user presses it.
struct ShortcutRun {
    std::unique_ptr<test::RecordClickStage> stage;

    test::VirtualDisplay& display() { return stage->display(); }
    test::RecordClickWorld& world() { return stage->world(); }
    test::DesktopSession& desktop() { return stage->world().desktop(); }

    static Result<ShortcutRun> start() {
        // The capture frame is shown only where a compositing manager blends its dimmed screen.
        ShortcutRun run{TRY(test::RecordClickStage::start(
            {.product_origin = std::string(build_settings::product_web_origin), .compositor = true}))};
        TRY(run.desktop().wait_for_page("main", 60s));
        return run;
    }
    bool mapped(std::string_view title) {
        auto id = desktop().window(title, 0ms);
        if (!id) return false;
        auto m = display().is_mapped(*id);
        return m && *m;
    }
    // The shortcut until what it brings holds (the first press may come before its registration).
    bool press_shortcut_until(const std::function<bool()>& shown) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            auto key = display().run_client("xdotool", {"key", "ctrl+shift+5"});
            if (!key || !key->status.success()) return false;
            if (test::wait_until(shown, 5s, 50ms)) return true;
        }
        return false;
    }
};

TEST(RecordShortcutEndToEnd, CtrlShift5ShowsTheBarAtItsEdgeWithTheBoundsOfTheChosenTarget) {
    if (auto missing = test::RecordClickStage::unavailable()) GTEST_SKIP() << *missing;
    auto run = ShortcutRun::start();
    ASSERT_TRUE(run) << run.error().message;
    auto& display = run->display();
    auto& w = run->world();
    auto& s = w.desktop();

    auto bar_shown = [&] { return run->mapped("Quillo Recorder"); };
    auto bounds_shown = [&] { return run->mapped("Quillo Capture Bounds"); };
    auto press_shortcut_until = [&](const std::function<bool()>& shown) { return run->press_shortcut_until(shown); };
    auto close_bar = [&] {
        return w.press("recorder", "Quillo Recorder", "Close recorder", [&] { return !bar_shown() && !bounds_shown(); });
    };

    // The picker's first target, the whole display: the bar at the bottom edge, centred, no frame.
    ASSERT_TRUE(press_shortcut_until(bar_shown)) << "Ctrl+Shift+5 showed no recorder bar; output:\n" << s.err();
    auto idle = w.wait_controls("recorder", [](const json& r) { return r.value("status", "") == "idle"; }, 30s);
    ASSERT_TRUE(idle) << idle.error().message;
    const unsigned long recorder = s.window("Quillo Recorder").value();
    auto drawn = s.drawn(recorder, 10s, test::e2e_screenshot_path("record-shortcut-bar"));
    EXPECT_TRUE(drawn) << drawn.error().message;
    auto bar = display.geometry(recorder);
    ASSERT_TRUE(bar) << bar.error().message;
    EXPECT_NEAR(bar->x + bar->width / 2, kWidth / 2, 2) << bar->x << " " << bar->width;
    EXPECT_GT(bar->y, kHeight / 2);
    EXPECT_LE(bar->y + bar->height, kHeight);
    EXPECT_GE(bar->y + bar->height, kHeight - 80) << "the bar is not at the bottom edge";
    EXPECT_FALSE(bounds_shown()) << "a whole display has no capture frame";
    auto closed = close_bar();
    ASSERT_TRUE(closed) << closed.error().message;

    // An area chosen in the picker; the bar closed again, the shortcut brings back both.
    auto opened = w.open_recorder_bar(90s, test::PageArea{200, 150, 480, 300});
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(test::wait_until(bounds_shown, 10s, 50ms)) << "the picker's area showed no frame";
    closed = close_bar();
    ASSERT_TRUE(closed) << closed.error().message;
    ASSERT_TRUE(press_shortcut_until([&] { return bar_shown() && bounds_shown(); }))
        << "bar " << bar_shown() << ", frame " << bounds_shown() << "; output:\n" << s.err();
    const unsigned long frame = s.window("Quillo Capture Bounds").value();
    auto framed = s.drawn(frame, 10s, test::e2e_screenshot_path("record-shortcut-area-bounds"));
    EXPECT_TRUE(framed) << framed.error().message;
    auto bounds = display.geometry(frame);
    ASSERT_TRUE(bounds) << bounds.error().message;
    // The frame's window spans the area's monitor; its page draws the frame around the area.
    EXPECT_EQ(bounds->x, 0);
    EXPECT_EQ(bounds->y, 0);
    EXPECT_EQ(bounds->width, kWidth);
    EXPECT_EQ(bounds->height, kHeight);
    auto again = display.geometry(recorder);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_NEAR(again->x + again->width / 2, kWidth / 2, 2);
    EXPECT_GE(again->y + again->height, kHeight - 80);
}

// A second press while the recording runs: the recording goes on, no bar comes up, and the main
// window is told one is running.
TEST(RecordShortcutEndToEnd, CtrlShift5DuringTheRecordingSaysOneIsRunningAndTheRecordingGoesOn) {
    if (auto missing = test::RecordClickStage::unavailable()) GTEST_SKIP() << *missing;
    auto run = ShortcutRun::start();
    ASSERT_TRUE(run) << run.error().message;
    auto& w = run->world();
    auto& s = w.desktop();
    auto bar_shown = [&] { return run->mapped("Quillo Recorder"); };

    ASSERT_TRUE(run->press_shortcut_until(bar_shown)) << "Ctrl+Shift+5 showed no recorder bar; output:\n" << s.err();
    auto running = w.start_recording(1);
    ASSERT_TRUE(running) << running.error().message << "\noutput:\n" << s.err();
    auto only = w.only_take();
    ASSERT_TRUE(only) << only.error().message;
    // The bar makes way for the overlay before the press, so a bar after it is the press's.
    ASSERT_TRUE(test::wait_until([&] { return !bar_shown(); }, 10s, 50ms)) << "the recorder bar stayed up";

    constexpr std::string_view kSaid = "A recording is already running.";
    auto told = [&] { return test::page_debug_log(w.home()).find(kSaid) != std::string::npos; };
    ASSERT_FALSE(told());
    ASSERT_TRUE(run->press_shortcut_until(told)) << "debug log:\n" << test::page_debug_log(w.home()) << "\noutput:\n"
                                                 << s.err();
    EXPECT_FALSE(bar_shown()) << "the press brought the recorder bar up during the recording";
    // The time runs on past what it showed at the press; still the one take.
    const int seen = test::RecordClickWorld::overlay_seconds(w.controls("recording-overlay").value_or(json()));
    auto later = w.wait_controls(
        "recording-overlay",
        [&](const json& r) {
            return r.value("status", "") == "recording" && test::RecordClickWorld::overlay_seconds(r) > seen;
        },
        20s);
    EXPECT_TRUE(later) << later.error().message;
    EXPECT_EQ(w.only_take().value_or(fs::path()), *only);
    EXPECT_FALSE(bar_shown());

    auto finished = w.stop_and_finish(*only);
    ASSERT_TRUE(finished) << finished.error().message;
}

// Signed out, the shortcut's bar says what the tray says, with and without a compositor, and its
// button asks for the sign-in in the main window instead of trying to record.
class SignedOutRecorderBar : public ::testing::TestWithParam<bool> {};

TEST_P(SignedOutRecorderBar, SaysSignInToRecordAndItsPressOpensTheMainWindow) {
    if (auto missing = test::RecordClickStage::unavailable()) GTEST_SKIP() << *missing;
    const bool compositor = GetParam();
    auto stage = test::RecordClickStage::start({.product_origin = std::string(build_settings::product_web_origin),
                                                .compositor = compositor,
                                                .local_storage = {{"access_key", ""}}});
    ASSERT_TRUE(stage) << stage.error().message;
    ShortcutRun run{std::move(*stage)};
    auto& w = run.world();
    auto& s = w.desktop();
    ASSERT_TRUE(run.press_shortcut_until([&] { return run.mapped("Quillo Recorder"); }))
        << "Ctrl+Shift+5 showed no recorder bar; output:\n" << s.err();
    auto idle = w.wait_controls(
        "recorder", [](const json& r) { return test::RecordClickWorld::button(r, "Sign in to record").has_value(); }, 30s);
    ASSERT_TRUE(idle) << idle.error().message << "\nlast report: " << w.controls("recorder").value_or(json()).dump();
    const unsigned long bar = s.window("Quillo Recorder").value();
    const std::string name = compositor ? "composited" : "opaque";
    auto drawn = s.drawn(bar, 10s);
    EXPECT_TRUE(drawn) << drawn.error().message;
    // The picture for the eye, once the bar's controls have painted on its surface.
    std::this_thread::sleep_for(2s);
    (void)s.screenshot(bar, test::e2e_screenshot_path("record-shortcut-signed-out-" + name));

    auto asked = [&] { return test::page_debug_log(w.home()).find("Recording start needs a sign-in") != std::string::npos; };
    auto pressed = w.press("recorder", "Quillo Recorder", "Sign in to record", asked);
    ASSERT_TRUE(pressed) << pressed.error().message << "\ndebug log:\n" << test::page_debug_log(w.home());
    EXPECT_TRUE(test::wait_until([&] { return run.mapped("Quillo"); }, 10s, 100ms)) << "no main window; output:\n" << s.err();
    EXPECT_FALSE(w.only_take().has_value()) << "a take was started";
}

INSTANTIATE_TEST_SUITE_P(Compositor, SignedOutRecorderBar, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Composited" : "Opaque"; });

}  // namespace
}  // namespace quillo::shell
