// The recording's floating windows in the real program under a test display with a window
// manager: the recorder bar, then the recording overlay and the camera bubble of a running
// recording. Around each bar and the round bubble the screen (the root colour here) shows, never
// black: see-through with a compositing manager, cut to the page's outline and filled opaque
// without one, at the bottom edge and at either side. A hovered button's tooltip shows whole on
// both bars. (The end-to-end pages settle on the dark theme: their main page stores it once it
// showed the light one, and every page follows; the light pages are seen in the page runs.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillo/build_settings.h"
#include "quillo/common/url.h"
#include "support/desktop_session.h"
#include "support/program_runner.h"
#include "support/record_click.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "support/wait.h"
#include "support/window_image.h"

namespace quillo::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path kPagesApp = fs::path(QUILLO_PAGES_E2E_APP) / "quillo-desktop";
constexpr const char* kRoot = "#3a66c4";

// A box in window pixels: x, y, width, height.
struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Box> box_of(const json& report, const char* key) {
    const json bar = report.value(key, json());
    if (!bar.is_array() || bar.size() != 4) return std::nullopt;
    Box b{bar[0].get<int>(), bar[1].get<int>(), bar[2].get<int>(), bar[3].get<int>()};
    if (b.width <= 0 || b.height <= 0) return std::nullopt;
    return b;
}
std::optional<Box> bar_box(const json& report) { return box_of(report, "bar"); }

// The whole tooltip on the screen: inside the window and drawn in its own colour (the dark theme's
// foreground) along its four edges; a window cut to the bar's outline, too short for the tooltip
// or not drawn there shows the screen or black instead.
constexpr const char* kTooltipSurface = "#f2f1ea";

std::vector<std::string> tooltip_faults(const test::WindowImage& shot, const Box& t) {
    if (t.x < 0 || t.y < 0 || t.x + t.width > shot.width || t.y + t.height > shot.height || t.width < 16 || t.height < 12)
        return {fmt::format("the tooltip {},{} {}x{} is not inside the {}x{} window", t.x, t.y, t.width, t.height, shot.width, shot.height)};
    const auto surface = test::rgb(kTooltipSurface);
    int missing = 0;
    for (int y = t.y + 3; y < t.y + t.height - 3; ++y)
        for (int x : {t.x + 3, t.x + t.width - 4}) missing += !shot.looks_like(x, y, surface, 24);
    for (int x = t.x + 6; x < t.x + t.width - 6; ++x)
        for (int y : {t.y + 2, t.y + t.height - 3}) missing += !shot.looks_like(x, y, surface, 24);
    if (missing) {
        const auto p = shot.at(t.x + 3, t.y + t.height / 2);
        return {fmt::format("{} pixels along the tooltip's edges are not its colour (at its left edge {},{},{})", missing,
                            int(p.r), int(p.g), int(p.b))};
    }
    return {};
}

// The pixels the page draws on (inside) and points where the screen itself shows around them;
// a box in which the page's controls must show (none: not looked at).
struct Shape {
    std::function<bool(int, int)> inside;
    std::vector<std::pair<int, int>> screen_points;
    std::optional<Box> controls;
};

// Outside the drawn pixels: never black, and at the points the screen itself (within the
// tolerance: a compositor draws the page's shadow there, which darkens but never blackens it).
std::vector<std::string> faults_around(const test::WindowImage& shot, const Shape& shape, int tolerance) {
    std::vector<std::string> out;
    const auto root = test::rgb(kRoot);
    for (auto [x, y] : shape.screen_points) {
        if (x < 0 || y < 0 || x >= shot.width || y >= shot.height) {
            out.push_back(fmt::format("({},{}) lies outside the {}x{} window", x, y, shot.width, shot.height));
            continue;
        }
        if (shot.looks_like(x, y, root, tolerance)) continue;
        const auto p = shot.at(x, y);
        out.push_back(fmt::format("({},{}) is {},{},{}", x, y, int(p.r), int(p.g), int(p.b)));
    }
    int black = 0;
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x)
            if (!shape.inside(x, y) && shot.looks_like(x, y, test::rgb("#000000"), 16)) ++black;
    if (black) out.push_back(fmt::format("{} black pixels around what the page draws", black));
    // The controls: inside the bar (clear of its rounded ends), icons and text unlike the bar's
    // own surface, which its padding shows at the left end.
    if (const auto& b = shape.controls; b && !(b->width > 40 && b->height > 20 && b->x >= 0 && b->y >= 0 &&
                                               b->x + b->width <= shot.width && b->y + b->height <= shot.height)) {
        out.push_back(fmt::format("the page's bar box {},{} {}x{} is not inside the window", b->x, b->y, b->width, b->height));
    } else if (b) {
        const auto surface = shot.at(b->x + 3, b->y + b->height / 2);
        int marks = 0;
        for (int y = b->y + 8; y < b->y + b->height - 8; ++y)
            for (int x = b->x + 16; x < b->x + b->width - 16; ++x)
                if (!shot.looks_like(x, y, surface, 60)) ++marks;
        if (marks < 40) out.push_back(fmt::format("the bar shows no controls ({} pixels unlike its surface)", marks));
        int unpainted = 0;
        for (int y = b->y + 3; y < b->y + b->height - 3; ++y)
            for (int x = b->x + 16; x < b->x + b->width - 16; ++x)
                if (shot.looks_like(x, y, test::rgb("#000000"), 6)) ++unpainted;
        if (unpainted) out.push_back(fmt::format("{} black pixels inside the bar (left undrawn)", unpainted));
    }
    return out;
}

// The window as the screen shows it, taken until nothing is wrong with it (the page reports its
// outline after it drew) or the time is up; what was still wrong then. A shot the check cannot
// judge yet (nullopt) is taken again.
using ShotFaults = std::function<std::optional<std::vector<std::string>>(const test::WindowImage&)>;

void expect_on_screen(test::VirtualDisplay& d, unsigned long window, const ShotFaults& faults_of,
                      std::chrono::milliseconds within, const std::string& png) {
    std::optional<test::WindowImage> last;
    std::vector<std::string> faults{"the window was never on the screen"};
    (void)test::wait_until(
        [&] {
            auto shot = test::capture_screen_of_window(d.name(), window);
            if (!shot) return false;
            auto found = faults_of(*shot);
            if (!found) return false;
            faults = std::move(*found);
            last = std::move(*shot);
            return faults.empty();
        },
        within, 250ms);
    if (last) (void)last->save_png(test::e2e_screenshot_path(png));
    for (const auto& f : faults) ADD_FAILURE() << png << ": " << f;
}

void expect_the_screen_around(test::VirtualDisplay& d, unsigned long window, const std::function<Shape(const test::WindowImage&)>& shape_of,
                              int tolerance, const std::string& png) {
    expect_on_screen(
        d, window, [&](const test::WindowImage& shot) { return faults_around(shot, shape_of(shot), tolerance); }, 20s, png);
}

// With or without a compositing manager, the bars at an edge: a vertical bar's tooltips open
// beside it, towards the screen's inside. The camera bubble is looked at below the bottom bar (in
// the corner it would meet the margin of a bar at the right edge).
struct LookCase {
    bool compositor = false;
    const char* edge = "bottom";
    friend void PrintTo(const LookCase& c, std::ostream* os) { *os << c.edge << (c.compositor ? ", composited" : ", opaque"); }
};

class RecordingWindowsLook : public ::testing::TestWithParam<LookCase> {};

TEST_P(RecordingWindowsLook, TheBarsAndTheBubbleShowTheScreenAroundThemNeverBlack) {
    const bool compositor = GetParam().compositor;
    const std::string edge = GetParam().edge;
    if (!fs::exists(kPagesApp)) GTEST_SKIP() << kPagesApp << " is not built";
    if (!fs::exists(test::app_program("quillo-capture"))) GTEST_SKIP() << "the capture program is not built";
    auto display = test::VirtualDisplay::start({.width = 1280, .height = 720, .window_manager = true, .tray_host = true});
    ASSERT_TRUE(display) << display.error().message;
    auto& d = **display;
    ASSERT_TRUE(d.set_root_colour(kRoot));
    if (compositor) {
        ASSERT_TRUE(d.start_compositor());
    }
    const std::string name = (edge == "bottom" ? "" : edge + "-") + (compositor ? "composited" : "opaque");
    const int tolerance = compositor ? 40 : 12;

    test::TempHome home;
    const auto origin = std::string(build_settings::product_web_origin);
    auto world = test::RecordClickWorld::start(
        d, {.pages_program = kPagesApp,
            .product_host = url::parse(origin)->hostname(),
            .product_origin = origin,
            .root = home.home(),
            .recorder_settings = {{"includeSystemAudio", false}, {"includeCamera", edge == "bottom"}, {"barPosition", edge}},
            .env = {{"QUILLO_TEST_MOCK_CAPTURE_DEVICES", "1"}},
            .local_storage = {{"quillo.app-theme", "dark"}}});
    ASSERT_TRUE(world) << world.error().message;
    auto& w = **world;
    auto& s = w.desktop();

    // A bar's window: the screen in its margin and at the bar's rounded corners; the bar's box is
    // its page's latest report (the window may be fitted to the bar meanwhile).
    auto check_bar = [&](std::string_view label, std::string_view title, const std::string& png) {
        auto window = s.window(title);
        ASSERT_TRUE(window) << window.error().message;
        expect_the_screen_around(
            d, *window,
            [&](const test::WindowImage& shot) {
                const auto report = w.controls(label);
                const Box b = report ? bar_box(*report).value_or(Box{}) : Box{};
                const int r = b.x + b.width - 2, u = b.y + b.height - 2;
                return Shape{[b](int x, int y) { return x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height; },
                             {{1, 1}, {shot.width - 2, shot.height - 2},
                              // The bar's corners, outside their round.
                              {b.x + 1, b.y + 1}, {r, b.y + 1}, {b.x + 1, u}, {r, u}},
                             b};
            },
            tolerance, png);
    };

    // A bar's button hovered: its tooltip shows whole.
    auto check_tooltip = [&](std::string_view label, std::string_view title, std::string_view button, const std::string& png) {
        auto window = s.window(title);
        ASSERT_TRUE(window) << window.error().message;
        auto report = w.controls(label);
        const auto at = report ? test::RecordClickWorld::button(*report, button) : std::nullopt;
        ASSERT_TRUE(at) << button << " is not on the " << label << " window";
        auto moved = d.run_client("xdotool", {"mousemove", "--window", std::to_string(*window), std::to_string(at->x), std::to_string(at->y)});
        ASSERT_TRUE(moved && moved->status.success());
        auto open = w.wait_controls(label, [](const json& r) { return box_of(r, "tooltip").has_value(); }, 10s);
        ASSERT_TRUE(open) << button << "'s tooltip did not open: " << open.error().message;
        expect_on_screen(
            d, *window,
            [&](const test::WindowImage& shot) -> std::optional<std::vector<std::string>> {
                auto r = w.controls(label);
                auto tip = r ? box_of(*r, "tooltip") : std::nullopt;
                if (!tip) return std::nullopt;
                return tooltip_faults(shot, *tip);
            },
            5s, png);
        (void)d.run_client("xdotool", {"mousemove", "0", "0"});
    };

    auto opened = w.open_recorder_bar();
    ASSERT_TRUE(opened) << opened.error().message << "\noutput:\n" << s.err();
    auto idle = w.wait_controls(
        "recorder", [](const json& r) { return r.value("status", "") == "idle" && bar_box(r).has_value(); }, 30s);
    ASSERT_TRUE(idle) << idle.error().message;
    check_bar("recorder", "Quillo Recorder", "recorder-bar-" + name);
    check_tooltip("recorder", "Quillo Recorder", "Start recording", "recorder-bar-tooltip-" + name);

    auto running = w.start_recording(1);
    ASSERT_TRUE(running) << running.error().message << "\noutput:\n" << s.err();
    check_bar("recording-overlay", "Quillo Recording Overlay", "recording-overlay-" + name);
    check_tooltip("recording-overlay", "Quillo Recording Overlay", "Restart recording", "recording-overlay-tooltip-" + name);

    if (edge != "bottom") return;
    // The bubble: a circle in the middle of its window.
    auto live = w.wait_report(
        "recorder-camera", "bubble:", [](const json& r) { return r.value("state", "") == "live"; }, 60s);
    ASSERT_TRUE(live) << live.error().message << "\noutput:\n" << s.err();
    auto bubble = s.window("Quillo Camera Preview");
    ASSERT_TRUE(bubble) << bubble.error().message;
    expect_the_screen_around(
        d, *bubble,
        [](const test::WindowImage& shot) {
            const double cx = shot.width / 2.0, cy = shot.height / 2.0, radius = 72;
            // At 45 degrees above, a few pixels outside the round (its shadow falls below it).
            const int diagonal = static_cast<int>((radius + 4) / std::sqrt(2.0));
            const int x = static_cast<int>(cx), y = static_cast<int>(cy);
            return Shape{[=](int px, int py) { return std::hypot(px + 0.5 - cx, py + 0.5 - cy) <= radius + 1.5; },
                         {{1, 1}, {shot.width - 2, 1}, {x - diagonal, y - diagonal}, {x + diagonal, y - diagonal}}};
        },
        tolerance, "camera-bubble-" + name);
}

INSTANTIATE_TEST_SUITE_P(Compositing, RecordingWindowsLook,
                         ::testing::Values(LookCase{false, "bottom"}, LookCase{true, "bottom"}, LookCase{false, "left"},
                                           LookCase{true, "left"}, LookCase{false, "right"}, LookCase{true, "right"}),
                         [](const auto& info) {
                             const std::string edge = info.param.edge;
                             return (edge == "bottom" ? "" : edge == "left" ? "Left" : "Right") +
                                    std::string(info.param.compositor ? "WithCompositor" : "WithoutCompositor");
                         });

}  // namespace
}  // namespace quillo::shell
