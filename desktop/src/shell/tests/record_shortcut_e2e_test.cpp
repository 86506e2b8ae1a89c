// The recording shortcut in the real programs under a test display with a window manager: each
// Ctrl+Shift+5 is an xdotool key press that goes through the program's own shortcut service.
// It brings up the recorder bar at its edge for the target the capture picker chose last (a whole
// display has no frame; an area has its capture bounds).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "quillo/build_settings.h"
#include "quillo/common/url.h"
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

const fs::path kPagesApp = fs::path(QUILLO_PAGES_E2E_APP) / "quillo-desktop";
constexpr int kWidth = 1280, kHeight = 720;

TEST(RecordShortcutEndToEnd, CtrlShift5ShowsTheBarAtItsEdgeWithTheBoundsOfTheChosenTarget) {
    if (!fs::exists(kPagesApp)) GTEST_SKIP() << kPagesApp << " is not built";
    if (!fs::exists(test::app_program("quillo-capture"))) GTEST_SKIP() << "the capture program is not built";
    auto display = test::VirtualDisplay::start({.width = kWidth, .height = kHeight, .window_manager = true, .tray_host = true});
    ASSERT_TRUE(display) << display.error().message;
    // The capture frame is shown only where a compositing manager blends its dimmed screen.
    ASSERT_TRUE((*display)->start_compositor());
    test::TempHome home;
    const auto origin = std::string(build_settings::product_web_origin);
    auto world = test::RecordClickWorld::start(**display, {.pages_program = kPagesApp,
                                                           .product_host = url::parse(origin)->hostname(),
                                                           .product_origin = origin,
                                                           .root = home.home(),
                                                           .recorder_settings = {{"includeSystemAudio", false}}});
    ASSERT_TRUE(world) << world.error().message;
    auto& w = **world;
    auto& s = w.desktop();
    ASSERT_TRUE(s.wait_for_page("main", 60s));

    auto mapped = [&](std::string_view title) {
        auto id = s.window(title, 0ms);
        if (!id) return false;
        auto m = (*display)->is_mapped(*id);
        return m && *m;
    };
    auto bar_shown = [&] { return mapped("Quillo Recorder"); };
    auto bounds_shown = [&] { return mapped("Quillo Capture Bounds"); };
    // The shortcut until what it brings shows (the first press may come before its registration).
    auto press_shortcut_until = [&](const std::function<bool()>& shown) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            auto key = (*display)->run_client("xdotool", {"key", "ctrl+shift+5"});
            if (!key || !key->status.success()) return false;
            if (test::wait_until(shown, 5s, 50ms)) return true;
        }
        return false;
    };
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
    auto bar = (*display)->geometry(recorder);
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
    auto bounds = (*display)->geometry(frame);
    ASSERT_TRUE(bounds) << bounds.error().message;
    // The frame's window spans the area's monitor; its page draws the frame around the area.
    EXPECT_EQ(bounds->x, 0);
    EXPECT_EQ(bounds->y, 0);
    EXPECT_EQ(bounds->width, kWidth);
    EXPECT_EQ(bounds->height, kHeight);
    auto again = (*display)->geometry(recorder);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_NEAR(again->x + again->width / 2, kWidth / 2, 2);
    EXPECT_GE(again->y + again->height, kHeight - 80);
}

}  // namespace
}  // namespace quillo::shell
