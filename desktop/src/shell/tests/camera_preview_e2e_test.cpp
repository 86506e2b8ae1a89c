// The camera bubble's camera in WebKitGTK under the test display: the end-to-end pages open a
// camera in the bubble's window and report what came of it. A machine without a camera gives the
// "no camera" sign; the web view's mock camera (a test switch of the shell) gives a moving picture,
// and a display recording with the camera chosen carries that picture where the bubble is.
#include <gtest/gtest.h>

#include <algorithm>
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

// The bubble's picture: the pixels of its window within this radius of the window's centre, well
// inside the round picture (144 pixels across, with a border).
constexpr int kPictureRadius = 64;

// Mean difference of the pictures of two same-sized images of the bubble's window, 0 to 255 per
// channel.
double picture_difference(const test::WindowImage& a, const test::WindowImage& b) {
    if (a.width != b.width || a.height != b.height) return 255;
    const int cx = a.width / 2, cy = a.height / 2;
    double sum = 0;
    long n = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > kPictureRadius * kPictureRadius) continue;
            const test::Rgba8 p = a.at(x, y), q = b.at(x, y);
            sum += std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b);
            ++n;
        }
    return n ? sum / (3.0 * n) : 255;
}

// The closest of the frames to the image: its difference and its index.
std::pair<double, size_t> closest(const std::vector<test::WindowImage>& frames, const test::WindowImage& image) {
    std::pair<double, size_t> best{255, 0};
    for (size_t i = 0; i < frames.size(); ++i) best = std::min(best, {picture_difference(frames[i], image), i});
    return best;
}

double unix_ms_now() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The screen under the bubble and the take agree: the bubble's window is shot from the screen
// twice while the recording runs, some seconds apart; around each shot's moment a frame of the
// take shows that picture at the window's place, the picture there moves from frame to frame, and
// the same area elsewhere on the screen looks like neither shot. A bubble left out of the take,
// black, frozen or placed elsewhere fails.
TEST(CameraPreviewEndToEnd, TheMockCameraIsInTheRecordedTakeWhereTheBubbleIs) {
    if (!std::filesystem::exists(kPagesApp)) GTEST_SKIP() << kPagesApp << " is not built";
    if (!std::filesystem::exists(test::app_program("quillo-capture"))) GTEST_SKIP() << "the capture program is not built";
    auto display = test::VirtualDisplay::start({.width = 1280, .height = 720, .window_manager = true, .tray_host = true});
    ASSERT_TRUE(display) << display.error().message;
    // A desktop colour that the mock camera's mostly dark picture does not have.
    ASSERT_TRUE((*display)->set_root_colour("#3a66c4"));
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
    struct Shot {
        test::WindowImage image;
        double at_ms = 0;
    };
    auto shoot = [&]() -> Result<Shot> {
        const double before = unix_ms_now();
        auto image = TRY(s.screenshot(*bubble));
        return Shot{std::move(image), (before + unix_ms_now()) / 2};
    };
    // On the screen once two shots in a row differ: the moving picture has been painted.
    std::optional<Shot> first;
    const bool moving = test::wait_until(
        [&] {
            auto a = shoot();
            s.read_for(300ms);
            auto b = shoot();
            if (!a || !b) return false;
            first = *b;
            return picture_difference(a->image, b->image) > 1;
        },
        30s, 100ms);
    ASSERT_TRUE(moving && first) << "the bubble showed no moving picture on the screen";
    (void)first->image.save_png(test::e2e_screenshot_path("camera-take-bubble-a"));
    const int seen = test::RecordClickWorld::overlay_seconds(w.controls("recording-overlay").value_or(json()));
    auto later = w.wait_controls(
        "recording-overlay", [&](const json& r) { return test::RecordClickWorld::overlay_seconds(r) >= seen + 3; }, 30s);
    ASSERT_TRUE(later) << later.error().message;
    auto second = shoot();
    ASSERT_TRUE(second) << second.error().message;
    (void)second->image.save_png(test::e2e_screenshot_path("camera-take-bubble-b"));
    // The recording overlay, which the take leaves out although it is on the screen.
    auto overlay_window = s.window("Quillo Recording Overlay");
    ASSERT_TRUE(overlay_window) << overlay_window.error().message;
    const double overlay_before = unix_ms_now();
    auto overlay = s.drawn(*overlay_window, 20s, test::e2e_screenshot_path("camera-take-overlay"));
    ASSERT_TRUE(overlay) << overlay.error().message;
    const double overlay_at_ms = (overlay_before + unix_ms_now()) / 2;
    // The overlay's report holds the moment of the capture's first frame, the take's time 0.
    const json frames_at = w.controls("recording-overlay").value_or(json()).value("firstFrames", json::object());
    ASSERT_TRUE(frames_at.contains(id) && frames_at[id].is_number()) << frames_at.dump();
    const double start_ms = frames_at[id].get<double>();

    auto finished = w.stop_and_finish(*take);
    ASSERT_TRUE(finished) << finished.error().message;
    const auto playlist = *take / "segments/playlist.m3u8";
    auto size = test::video_size(playlist);
    ASSERT_TRUE(size) << size.error().message;
    ASSERT_EQ(size->width, (*display)->width());
    ASSERT_EQ(size->height, (*display)->height());
    const test::WindowImage& a = first->image;
    const test::FrameArea at_bubble{a.x, a.y, a.width, a.height};
    // The same area on the other side of the screen.
    const test::FrameArea elsewhere{(*display)->width() - a.x - a.width, a.y, a.width, a.height};

    // The frames around each shot's moment (the two clocks agree to some tens of milliseconds).
    struct Near {
        std::pair<double, size_t> bubble, other;
        std::vector<test::WindowImage> frames;
    };
    auto around = [&](const Shot& shot) -> Result<Near> {
        const double t = (shot.at_ms - start_ms) / 1000;
        Near n;
        n.frames = TRY(test::area_frames(playlist, at_bubble, t - 0.75, 1.5));
        auto others = TRY(test::area_frames(playlist, elsewhere, t - 0.75, 1.5));
        if (n.frames.empty() || others.empty()) return fail("no frames around {:.2f} s", t);
        n.bubble = closest(n.frames, shot.image);
        n.other = closest(others, shot.image);
        return n;
    };
    auto near_a = around(*first);
    auto near_b = around(*second);
    ASSERT_TRUE(near_a) << near_a.error().message;
    ASSERT_TRUE(near_b) << near_b.error().message;
    // A black disc is about 15 from the mock picture and the desktop beside it over 100; a frame
    // differs from the next by about 1, and the picture's moving parts change it by more within a
    // second.
    for (const auto& [n, name] : {std::pair{&*near_a, "camera-take-frame-a"}, {&*near_b, "camera-take-frame-b"}}) {
        const auto& best = n->frames[n->bubble.second];
        (void)best.save_png(test::e2e_screenshot_path(name));
        double change = 0;
        for (const auto& f : n->frames) change = std::max(change, picture_difference(f, best));
        EXPECT_LT(n->bubble.first, 6) << "the take does not show the bubble's picture at its place";
        EXPECT_GT(n->other.first, 40) << "the area elsewhere looks like the bubble";
        EXPECT_GT(change, 2.5) << "the bubble's picture stood still in the take";
    }

    // Our own windows other than the bubble are left out: of the overlay's drawn pixels (neither
    // black nor the desktop's colour), hardly any are at its place in the take.
    auto overlay_frames = test::area_frames(playlist, {overlay->x, overlay->y, overlay->width, overlay->height},
                                            (overlay_at_ms - start_ms) / 1000 - 0.5, 1.0);
    ASSERT_TRUE(overlay_frames && !overlay_frames->empty()) << (overlay_frames ? "no frames" : overlay_frames.error().message);
    (void)overlay_frames->front().save_png(test::e2e_screenshot_path("camera-take-overlay-place"));
    const auto near = [](test::Rgba8 p, int r, int g, int b) {
        return std::abs(p.r - r) + std::abs(p.g - g) + std::abs(p.b - b) < 24;
    };
    long drawn = 0, kept = 0;
    const auto& frame = overlay_frames->front();
    for (int y = 0; y < overlay->height; ++y)
        for (int x = 0; x < overlay->width; ++x) {
            const test::Rgba8 p = overlay->at(x, y);
            if (near(p, 0, 0, 0) || near(p, 0x3a, 0x66, 0xc4)) continue;
            ++drawn;
            if (near(frame.at(x, y), p.r, p.g, p.b)) ++kept;
        }
    ASSERT_GT(drawn, 500) << "the overlay drew nothing to compare";
    EXPECT_LT(static_cast<double>(kept) / drawn, 0.2) << kept << " of the overlay's " << drawn << " drawn pixels are in the take";
}

}  // namespace
}  // namespace quillo::shell
