// The capture picker in the real program: the region shortcut opens the one-shot picker, a drag
// on its page finishes the selection natively, and the capture lands in Screenshots/Temporary
// with the dragged size. While the user drags, the screen shows under the selection's outline:
// through the see-through picker with a compositing manager, as a still taken when the picker
// opened without one; the capture reads the live screen either way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/desktop_session.h"
#include "support/temp_home.h"
#include "support/text_window.h"
#include "support/virtual_display.h"
#include "support/wait.h"
#include "support/window_image.h"

namespace quillo::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Size {
    std::uint32_t width = 0, height = 0;
};

// The size in a PNG's header; none for anything else.
std::optional<Size> png_size(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    unsigned char h[24] = {};
    if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return std::nullopt;
    if (h[0] != 0x89 || h[1] != 'P' || h[2] != 'N' || h[3] != 'G') return std::nullopt;
    auto be = [&](int at) {
        return std::uint32_t(h[at]) << 24 | std::uint32_t(h[at + 1]) << 16 | std::uint32_t(h[at + 2]) << 8 | h[at + 3];
    };
    return Size{be(16), be(20)};
}

TEST(CapturePickerEndToEnd, ARegionDraggedOnThePickerIsCapturedWithItsSize) {
    const auto program = test::app_program("quillo-desktop");
    if (!fs::exists(program)) GTEST_SKIP() << program << " is not built";
    if (!fs::exists(test::app_program("quillo-screenshot"))) GTEST_SKIP() << "the capture program is not built";
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    const auto user = home.home() / "user";

    auto session = test::DesktopSession::start(**display, {.program = program, .home = user});
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE((*session)->wait_for_page("main", 40s));

    // The region shortcut; the picker's page starts the first time it is shown.
    bool shown = false;
    for (int attempt = 0; attempt < 10 && !shown; ++attempt) {
        auto key = (*display)->run_client("xdotool", {"key", "ctrl+shift+4"});
        ASSERT_TRUE(key && key->status.success());
        shown = (*session)->wait_for_page("capture-picker", 3s).has_value();
    }
    ASSERT_TRUE(shown) << (*session)->err();
    // Give the page a moment to take the session and the first pointer motion.
    std::this_thread::sleep_for(800ms);

    constexpr int x0 = 120, y0 = 90, width = 240, height = 130;
    // A page that has not taken its session yet ignores the drag (the picker stays up): drag again.
    bool arrived = false;
    for (int attempt = 0; attempt < 3 && !arrived; ++attempt) {
        auto drag = (*display)->run_client(
            "xdotool", {"mousemove", std::to_string(x0), std::to_string(y0), "sleep", "0.1", "mousedown", "1", "sleep",
                        "0.05", "mousemove", std::to_string(x0 + width / 2), std::to_string(y0 + height / 2), "sleep",
                        "0.05", "mousemove", std::to_string(x0 + width), std::to_string(y0 + height), "sleep", "0.05",
                        "mouseup", "1"});
        ASSERT_TRUE(drag && drag->status.success());
        arrived = (*session)->wait_for_line("Quillo screenshot: picker finish arrived", 5s);
    }
    ASSERT_TRUE(arrived) << (*session)->err();

    std::vector<fs::path> pngs;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         pngs.empty() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
        pngs = test::temporary_screenshots(user);
    }
    ASSERT_EQ(pngs.size(), 1u) << (*session)->err();
    // The file is complete once the capture program's answer was checked against it.
    std::optional<Size> size;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        size = png_size(pngs[0]);
        if (size && (*session)->err().find("exited") != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(size) << pngs[0];
    // The drag's end point is the last pixel inside or the first outside, by a pixel at most.
    EXPECT_NEAR(size->width, width, 1) << (*session)->err();
    EXPECT_NEAR(size->height, height, 1) << (*session)->err();
    EXPECT_TRUE((*session)->stop());
}


constexpr const char* kRoot = "#3a4a5a";

// The share of sampled points (every 8th pixel of the rectangle) where two images agree.
double agreement(const test::WindowImage& a, const test::WindowImage& b, int x0, int y0, int w, int h) {
    int same = 0, total = 0;
    for (int y = y0; y < y0 + h; y += 8) {
        for (int x = x0; x < x0 + w; x += 8) {
            ++total;
            if (a.looks_like(x, y, b.at(x, y), 16)) ++same;
        }
    }
    return total ? double(same) / total : 0.0;
}

// The selection's outline crosses the column x near row y: a dark border pixel and a light ring pixel.
bool outline_at(const test::WindowImage& shot, int x, int y) {
    bool dark = false, light = false;
    for (int dy = -3; dy <= 3; ++dy) {
        dark = dark || shot.looks_like(x, y + dy, test::rgb("#000000"), 40);
        light = light || shot.looks_like(x, y + dy, test::rgb("#ffffff"), 40);
    }
    return dark && light;
}

class CapturePickerLook : public ::testing::TestWithParam<bool> {};

TEST_P(CapturePickerLook, WhileDraggingTheScreenShowsUnderTheOutlineAndTheCaptureReadsTheLiveScreen) {
    const bool compositor = GetParam();
    const auto program = test::app_program("quillo-desktop");
    if (!fs::exists(program)) GTEST_SKIP() << program << " is not built";
    if (!fs::exists(test::app_program("quillo-screenshot"))) GTEST_SKIP() << "the capture program is not built";
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    auto& d = **display;
    ASSERT_TRUE(d.set_root_colour(kRoot));
    if (compositor) ASSERT_TRUE(d.start_compositor());
    struct Restore {
        test::VirtualDisplay& d;
        ~Restore() {
            d.stop_compositor();
            (void)d.set_root_colour("#000000");
        }
    } restore{d};
    // Text that is on the screen before the picker opens, under part of the selection.
    test::TextWindow before_window(d.name(), {"On the screen before"}, {200, 300, 800, 400}, 40);
    ASSERT_NE(before_window.id(), 0u);

    test::TempHome home;
    const auto user = home.home() / "user";
    auto session = test::DesktopSession::start(d, {.program = program, .home = user});
    ASSERT_TRUE(session) << session.error().message;
    auto& s = **session;
    ASSERT_TRUE(s.wait_for_page("main", 40s));
    ASSERT_TRUE(s.wait_for_page("capture-picker", 40s));
    auto main = s.window("Quillo", 20s);
    ASSERT_TRUE(main) << main.error().message;
    auto shown = [&](unsigned long w) { auto m = d.is_mapped(w); return m && *m; };
    ASSERT_TRUE(test::wait_until([&] { return shown(*main); }, 30s)) << s.err();
    (void)d.run_client("xdotool", {"windowminimize", "--sync", std::to_string(*main)});
    ASSERT_TRUE(test::wait_until([&] { return !shown(*main); }, 10s));
    before_window.lower();
    auto picker = s.window("Quillo Capture Picker", 20s);
    ASSERT_TRUE(picker) << picker.error().message;

    (void)d.run_client("xdotool", {"mousemove", "50", "60"});
    bool opened = false;
    for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
        auto key = d.run_client("xdotool", {"key", "ctrl+shift+4"});
        ASSERT_TRUE(key && key->status.success());
        opened = test::wait_until([&] { return shown(*picker); }, 5s);
    }
    ASSERT_TRUE(opened) << "the region shortcut showed no picker; output:\n" << s.err();
    auto at_open = test::capture_screen_of_window(d.name(), *picker);
    ASSERT_TRUE(at_open) << at_open.error().message;
    // A picker just mapped can still show the stale pixels of its window: the look at open is the
    // one that holds still for a moment.
    for (int settle = 0; settle < 25; ++settle) {
        std::this_thread::sleep_for(200ms);
        auto again = test::capture_screen_of_window(d.name(), *picker);
        ASSERT_TRUE(again) << again.error().message;
        const bool held = agreement(*again, *at_open, 100, 100, 1700, 900) > 0.999;
        at_open = std::move(again);
        if (held) break;
    }
    (void)at_open->save_png(test::e2e_screenshot_path(compositor ? "capture-picker-open-composited" : "capture-picker-open-still"));
    // Text that comes after the picker opened, below it: live, but not in a still.
    test::TextWindow after_window(d.name(), {"Came later"}, {600, 750, 900, 250}, 40);
    ASSERT_NE(after_window.id(), 0u);
    after_window.lower();
    std::this_thread::sleep_for(800ms);

    constexpr int x0 = 100, y0 = 150, x1 = 800, y1 = 900;
    std::optional<test::WindowImage> dragging;
    for (int attempt = 0; attempt < 3 && !dragging; ++attempt) {
        auto press = d.run_client("xdotool", {"mousemove", std::to_string(x0), std::to_string(y0), "sleep", "0.1",
                                              "mousedown", "1", "sleep", "0.05", "mousemove", "450", "500", "sleep",
                                              "0.05", "mousemove", std::to_string(x1), std::to_string(y1)});
        ASSERT_TRUE(press && press->status.success());
        (void)test::wait_until(
            [&] {
                auto shot = test::capture_screen_of_window(d.name(), *picker);
                if (shot && outline_at(*shot, 400, y0) && outline_at(*shot, 400, y1)) dragging = std::move(*shot);
                return dragging.has_value();
            },
            8s, 100ms);
        // A page that had not taken its session ignored the drag: release and drag again.
        if (!dragging) (void)d.run_client("xdotool", {"mouseup", "1"});
    }
    const std::string look = compositor ? "capture-picker-dragging-composited" : "capture-picker-dragging-still";
    if (dragging) (void)dragging->save_png(test::e2e_screenshot_path(look));
    ASSERT_TRUE(dragging) << "no selection outline on the screen while dragging; output:\n" << s.err();

    // The text from before shows inside and outside the selection, never a black screen.
    s.read_for(300ms);
    EXPECT_GT(agreement(*dragging, *at_open, 220, 320, 760, 360), 0.97) << look << "; output:\n" << s.err();
    EXPECT_GT(agreement(*dragging, *at_open, 1600, 100, 2000, 800), 0.97) << look;
    // The window that came later shows only through a see-through picker.
    const bool later_shows = dragging->looks_like(1400, 980, test::rgb("#ffffff"), 16);
    EXPECT_EQ(later_shows, compositor) << look;
    EXPECT_EQ(dragging->looks_like(1400, 980, test::rgb(kRoot), 16), !compositor) << look;

    ASSERT_TRUE(d.run_client("xdotool", {"mouseup", "1"}));
    ASSERT_TRUE(s.wait_for_line("Quillo screenshot: picker finish arrived", 10s)) << s.err();
    std::vector<fs::path> pngs;
    ASSERT_TRUE(test::wait_until([&] { return (pngs = test::temporary_screenshots(user)).size() == 1; }, 20s)) << s.err();
    std::optional<test::WindowImage> captured;
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto image = test::read_png(pngs[0]);
            if (image && image->width > 0) captured = std::move(*image);
            return captured.has_value();
        },
        10s, 100ms));
    // The capture is the live screen's region, the later window included.
    ASSERT_TRUE(test::wait_until([&] { return !shown(*picker); }, 10s));
    auto live = test::capture_screen_of_window(d.name(), *picker);  // the picker's rectangle, now bare
    ASSERT_TRUE(live) << live.error().message;
    ASSERT_NEAR(captured->width, x1 - x0, 1);
    ASSERT_NEAR(captured->height, y1 - y0, 1);
    const auto region = live->crop(x0, y0, captured->width, captured->height);
    EXPECT_GT(agreement(*captured, region, 0, 0, region.width, region.height), 0.97);
    EXPECT_TRUE(captured->looks_like(700 - x0, 850 - y0, test::rgb("#ffffff"), 16)) << "the capture shows no later window";
    (void)captured->save_png(test::e2e_screenshot_path(compositor ? "capture-picker-captured-composited" : "capture-picker-captured-still"));
    EXPECT_TRUE(s.stop());
}

INSTANTIATE_TEST_SUITE_P(Compositing, CapturePickerLook, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithCompositor" : "WithoutCompositor"; });

}  // namespace
}  // namespace quillo::shell
