// The camera bubble's camera in WebKitGTK under the test display: the end-to-end pages open a
// camera in the bubble's window and report what came of it. A machine without a camera gives the
// "no camera" sign; the web view's mock camera (a test switch of the shell) gives a moving picture,
// and a display recording with the camera chosen carries that picture where the bubble is.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/build_settings.h"
#include "quillo/common/url.h"
#include "support/desktop_session.h"
#include "support/program_runner.h"
#include "support/record_click.h"
#include "support/take_frames.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "support/wait.h"

namespace quillo::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kMockCamera = "QUILLO_TEST_MOCK_CAPTURE_DEVICES";

const std::filesystem::path kPagesApp = std::filesystem::path(QUILLO_PAGES_E2E_APP) / "quillo-desktop";

const std::filesystem::path kProbeApp = test::app_dir().parent_path() / "probe-app" / "quillo-desktop";

json camera_report(std::vector<std::pair<std::string, std::string>> env) {
    auto display = test::VirtualDisplay::shared();
    EXPECT_TRUE(display) << display.error().message;
    if (!display) return {};
    test::TempHome home;
    auto session = test::DesktopSession::start(**display, {.program = kPagesApp, .home = home.home() / "user", .env = std::move(env)});
    EXPECT_TRUE(session) << session.error().message;
    if (!session) return {};
    auto text = (*session)->page_report("recorder-camera", "camera:", 90s);
    EXPECT_TRUE(text) << text.error().message << "\n" << (*session)->err();
    EXPECT_TRUE((*session)->stop());
    return text ? json::parse(*text, nullptr, false) : json();
}

TEST(CameraPreviewEndToEnd, WithoutACameraTheBubbleSaysNoCameraWasFound) {
    if (!std::filesystem::exists(kPagesApp)) GTEST_SKIP() << kPagesApp << " is not built";
    if (std::filesystem::exists("/dev/video0")) GTEST_SKIP() << "this machine has a camera";
    json report = camera_report({});
    EXPECT_EQ(report.value("camera", ""), "Camera not found") << report.dump();
}

TEST(CameraPreviewEndToEnd, TheMockCameraGivesAMovingPicture) {
    if (!std::filesystem::exists(kPagesApp)) GTEST_SKIP() << kPagesApp << " is not built";
    json report = camera_report({{kMockCamera, "1"}});
    ASSERT_EQ(report.value("camera", ""), "live") << report.dump();
    EXPECT_GT(report.value("width", 0), 0) << report.dump();
    EXPECT_GT(report.value("change", 0.0), 1.0) << "the picture did not move: " << report.dump();
}

// The web process starts GStreamer at the bubble's first camera request; without a plugin
// registry that start scans every plugin while every page waits. The program builds the registry
// itself at start-up, so it is there although the probe pages never touch media.
TEST(CameraPreviewEndToEnd, TheMediaRegistryIsBuiltAtStartUpBeforeAnyPageUsesMedia) {
    if (!std::filesystem::exists(kProbeApp)) GTEST_SKIP() << kProbeApp << " is not built";
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    const auto user = home.home() / "user";
    auto session = test::DesktopSession::start(**display, {.program = kProbeApp, .home = user});
    ASSERT_TRUE(session) << session.error().message;
    const auto registry = user / ".cache/gstreamer-1.0";
    auto has_registry = [&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(registry, ec)) {
            // Written to a temporary name first, then renamed to registry.<arch>.bin.
            const std::string name = entry.path().filename().string();
            if (name.starts_with("registry.") && name.ends_with(".bin") && entry.file_size(ec) > 0) return true;
        }
        return false;
    };
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!has_registry() && std::chrono::steady_clock::now() < deadline) (*session)->read_for(200ms);
    EXPECT_TRUE(has_registry()) << "no GStreamer registry under " << registry << "\n" << (*session)->err();
    EXPECT_TRUE((*session)->running()) << (*session)->err();
    EXPECT_TRUE((*session)->stop());
}

// A picture's look for comparisons that survive video coding and a frame or two of movement: the
// mean colour of each cell of a 4 by 4 grid.
using Look = std::array<std::array<double, 3>, 16>;

Look look_of(const test::WindowImage& image) {
    Look look{};
    std::array<int, 16> count{};
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const int cell = (y * 4 / image.height) * 4 + x * 4 / image.width;
            const test::Rgba8 p = image.at(x, y);
            look[cell][0] += p.r;
            look[cell][1] += p.g;
            look[cell][2] += p.b;
            ++count[cell];
        }
    for (int c = 0; c < 16; ++c)
        for (auto& channel : look[c]) channel /= std::max(1, count[c]);
    return look;
}

// Mean difference of the cells' colours, 0 to 255.
double difference(const Look& a, const Look& b) {
    double sum = 0;
    for (int c = 0; c < 16; ++c)
        for (int i = 0; i < 3; ++i) sum += std::abs(a[c][i] - b[c][i]);
    return sum / 48;
}

// How close the closest of the frames comes to the look.
double closest(const std::vector<test::WindowImage>& frames, const Look& look) {
    double best = 255;
    for (const auto& f : frames) best = std::min(best, difference(look_of(f), look));
    return best;
}

double unix_ms_now() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The screen under the bubble's picture and the take's frames agree: the bubble's window is shot
// from the screen twice while the recording runs, some seconds apart, and the take's frames of
// those moments show the same picture at the window's place, a picture that moved in between,
// while the same area elsewhere on the screen looks like neither shot. A bubble left out of the
// take, black, frozen or placed elsewhere fails.
TEST(CameraPreviewEndToEnd, TheMockCameraIsInTheRecordedTakeWhereTheBubbleIs) {
    if (!std::filesystem::exists(kPagesApp)) GTEST_SKIP() << kPagesApp << " is not built";
    if (!std::filesystem::exists(test::app_program("quillo-capture"))) GTEST_SKIP() << "the capture program is not built";
    auto display = test::VirtualDisplay::start({.width = 1280, .height = 720, .window_manager = true, .tray_host = true});
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    const auto origin = std::string(build_settings::product_web_origin);
    auto world = test::RecordClickWorld::start(
        **display, {.pages_program = kPagesApp,
                    .product_host = url::parse(origin)->hostname(),
                    .product_origin = origin,
                    .root = home.home(),
                    .recorder_settings = {{"includeSystemAudio", false}, {"includeCamera", true}},
                    .env = {{kMockCamera, "1"}}});
    ASSERT_TRUE(world) << world.error().message;
    auto& w = **world;
    auto& s = w.desktop();
    auto opened = w.open_recorder_bar();
    ASSERT_TRUE(opened) << opened.error().message;
    auto running = w.start_recording(1);
    ASSERT_TRUE(running) << running.error().message << "\noutput:\n" << s.err();
    auto take = w.only_take();
    ASSERT_TRUE(take) << take.error().message;
    const std::string id = take->filename().string();

    // The bubble plays the camera (its first start can be slow: GStreamer starts in the web process).
    auto live = w.wait_report(
        "recorder-camera", "bubble:", [](const json& r) { return r.value("state", "") == "live" && r.value("width", 0) > 0; },
        60s);
    ASSERT_TRUE(live) << live.error().message << "\noutput:\n" << s.err();
    auto bubble = s.window("Quillo Camera Preview");
    ASSERT_TRUE(bubble) << bubble.error().message;
    // The picture inside the round bubble: a square well within its 144-pixel circle at the
    // window's centre.
    constexpr int kInner = 96;
    struct Shot {
        test::WindowImage picture;
        double at_ms = 0;
    };
    auto shoot = [&](std::string_view name) -> Result<Shot> {
        const double before = unix_ms_now();
        auto image = TRY(s.screenshot(*bubble));
        const double after = unix_ms_now();
        (void)image.save_png(test::e2e_screenshot_path(name));
        return Shot{image.crop((image.width - kInner) / 2, (image.height - kInner) / 2, kInner, kInner), (before + after) / 2};
    };
    // Shown on the screen once two shots in a row differ: the moving picture has been painted.
    std::optional<Shot> first;
    const bool moving = test::wait_until(
        [&] {
            auto a = shoot("camera-take-bubble-a");
            s.read_for(300ms);
            auto b = shoot("camera-take-bubble-a");
            if (!a || !b || !b->picture.has_content()) return false;
            first = *b;
            return difference(look_of(a->picture), look_of(b->picture)) > 2;
        },
        30s, 100ms);
    ASSERT_TRUE(moving && first) << "the bubble showed no moving picture on the screen";
    const json seen = w.controls("recording-overlay").value_or(json());
    auto later = w.wait_controls(
        "recording-overlay",
        [&](const json& r) { return test::RecordClickWorld::overlay_seconds(r) >= test::RecordClickWorld::overlay_seconds(seen) + 3; },
        30s);
    ASSERT_TRUE(later) << later.error().message;
    auto second = shoot("camera-take-bubble-b");
    ASSERT_TRUE(second) << second.error().message;
    // The overlay's report holds the moment of the capture's first frame, the take's time 0.
    const json frames_at = w.controls("recording-overlay").value_or(json()).value("firstFrames", json::object());
    ASSERT_TRUE(frames_at.contains(id) && frames_at[id].is_number()) << frames_at.dump();
    const double start_ms = frames_at[id].get<double>();

    auto finished = w.stop_and_finish(*take);
    ASSERT_TRUE(finished) << finished.error().message;
    const auto playlist = *take / "segments/playlist.m3u8";
    auto size = test::video_size(playlist);
    ASSERT_TRUE(size) << size.error().message;
    // Screen points to video pixels (the take may be scaled down).
    const double sx = double(size->width) / (*display)->width(), sy = double(size->height) / (*display)->height();
    auto area_at = [&](int x, int y) {
        return test::FrameArea{int(std::lround(x * sx)), int(std::lround(y * sy)), int(std::lround(kInner * sx)),
                               int(std::lround(kInner * sy))};
    };
    const test::FrameArea at_bubble = area_at(first->picture.x, first->picture.y);
    // The same area on the other side of the screen.
    const test::FrameArea elsewhere = area_at((*display)->width() - first->picture.x - kInner, first->picture.y);
    const Look look_a = look_of(first->picture), look_b = look_of(second->picture);
    EXPECT_GT(difference(look_a, look_b), 4) << "the bubble's picture on the screen did not move";

    // The frames around each shot's moment (the clocks agree to some tens of milliseconds).
    struct Near {
        double bubble = 255, other = 255;
        std::vector<test::WindowImage> frames;
    };
    auto around = [&](const Shot& shot, const Look& look) -> Result<Near> {
        const double t = (shot.at_ms - start_ms) / 1000;
        Near n;
        n.frames = TRY(test::area_frames(playlist, at_bubble, t - 0.75, 1.5));
        auto others = TRY(test::area_frames(playlist, elsewhere, t - 0.75, 1.5));
        if (n.frames.empty() || others.empty()) return fail("no frames around {:.2f} s", t);
        n.bubble = closest(n.frames, look);
        n.other = closest(others, look);
        return n;
    };
    auto near_a = around(*first, look_a);
    auto near_b = around(*second, look_b);
    ASSERT_TRUE(near_a) << near_a.error().message;
    ASSERT_TRUE(near_b) << near_b.error().message;
    for (const auto* n : {&*near_a, &*near_b}) {
        EXPECT_LT(n->bubble, 12) << "the take does not show the bubble's picture at its place";
        EXPECT_GT(n->other, 3 * n->bubble + 12) << "the area elsewhere looks like the bubble";
    }
    // The take's picture moved between the two moments: the frames near the first shot are
    // farther from the second shot than the frames near the second.
    EXPECT_GT(closest(near_a->frames, look_b), near_b->bubble + 2) << "the take's bubble picture stood still";
    if (HasFailure()) {
        (void)near_a->frames.front().save_png(test::e2e_screenshot_path("camera-take-frame-a"));
        (void)near_b->frames.front().save_png(test::e2e_screenshot_path("camera-take-frame-b"));
    }
}

}  // namespace
}  // namespace quillo::shell
