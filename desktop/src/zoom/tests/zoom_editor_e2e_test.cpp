// The zoom editor page in WebKitGTK: a take recorded by the real capture program with pointer
// events from xdotool clicks opens in the program's editor window, which reports the geometry and
// time range it read (compared with ffprobe's) and the pixels the compositor drew in its known
// scenes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillo/common/fd.h"
#include "quillo/common/process.h"
#include "support/desktop_session.h"
#include "support/program_runner.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "zoom_take_fixture.h"

namespace quillo::desktop::zoom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using testing::kRoot;

TEST(ZoomEditorEndToEnd, ARecordedTakeOpensWithItsSizeAndDurationAndTheCompositorDrawsItsScenes) {
    const fs::path app = test::pages_e2e_desktop();
    if (!fs::exists(app)) GTEST_SKIP() << app << " is not built";
    auto display = test::VirtualDisplay::start({.width = 1280, .height = 1000, .window_manager = true, .tray_host = true});
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    auto take = testing::record_take_with_clicks(**display, home.home() / "recorder", kRoot);
    if (!take && take.error().message.find("not built") != std::string::npos) GTEST_SKIP() << take.error().message;
    ASSERT_TRUE(take) << take.error().message;

    const json events = json::parse(testing::read_file(*take / "events.json"));
    int downs = 0;
    for (const auto& e : events["events"]) downs += e["k"] == "down";
    ASSERT_EQ(downs, 2) << events.dump();
    const fs::path playlist = *take / "segments/video/playlist.m3u8";
    const fs::path probed = fs::exists(playlist) ? playlist : *take / "segments/playlist.m3u8";
    const double width = testing::probe_video_number(probed, "stream=width");
    const double height = testing::probe_video_number(probed, "stream=height");
    const double duration = testing::probe_video_number(probed, "format=duration");
    ASSERT_GT(duration, 1.0);

    // The take in the session's data folder, as the desktop program stores it.
    const fs::path user = home.home() / "user";
    const fs::path stored = user / ".local/share/Quillo/Recordings" / testing::kTakeId;
    fs::create_directories(stored.parent_path());
    fs::copy(*take, stored, fs::copy_options::recursive);

    auto session = test::DesktopSession::start(**display, {.program = app, .home = user});
    ASSERT_TRUE(session) << session.error().message;
    auto text = (*session)->page_report("zoom-editor", "zoom:", 90s);
    ASSERT_TRUE(text) << text.error().message;
    const json report = json::parse(*text, nullptr, false);
    ASSERT_TRUE(report.is_object()) << *text;

    EXPECT_EQ(report["state"], "ready") << report.dump();
    EXPECT_EQ(report["takeId"], testing::kTakeId);
    EXPECT_EQ(report["rendered"], "yes") << report.dump();
    EXPECT_EQ(report["displaySize"], fmt::format("{}x{}", int(width), int(height)));
    // ffprobe measures the playlist's media; the page the first to the last video sample.
    EXPECT_NEAR(report["durationSec"].get<double>(), duration, 0.15) << report.dump();
    EXPECT_EQ(report["pointerEvents"], events["events"].size());
    EXPECT_GE(report["zoomBlocks"].get<int>(), 1) << "the two clicks make an automatic zoom";
    // The recorded screen is the root colour; the page's frame shows it in the middle.
    ASSERT_TRUE(report["frameCentre"].is_array()) << report.dump();
    const int want[] = {0x3a, 0x66, 0xc4};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(report["frameCentre"][i].get<int>(), want[i], 12) << report["frameCentre"].dump();

    const json& probes = report["probes"];
    ASSERT_EQ(probes["ok"], true) << probes.dump();
    ASSERT_GE(probes["results"].size(), 10u);
    // The scenes are drawn again from decoded YUV planes, the way the preview uploads video, and
    // from those as the I420 planes an MP4 export hands its encoder.
    size_t planar = 0, drawn_planar = 0;
    for (const auto& p : probes["results"]) {
        planar += p["scene"].get<std::string>().ends_with(" (I420)");
        drawn_planar += p["scene"].get<std::string>().ends_with("(drawn as I420)");
    }
    EXPECT_EQ(planar * 3, probes["results"].size()) << probes.dump();
    EXPECT_EQ(drawn_planar * 3, probes["results"].size()) << probes.dump();
    for (const auto& p : probes["results"]) {
        const int tolerance = p["tolerance"];
        for (int i = 0; i < 3; ++i) {
            EXPECT_LE(std::abs(p["actual"][i].get<int>() - p["expected"][i].get<int>()), tolerance)
                << p["scene"] << " / " << p["probe"] << " at " << p["x"] << "," << p["y"] << ": " << p.dump();
        }
    }
    // The window as the screen shows it, once the framed take has reached it.
    auto window = (*session)->window("Quillo Editor");
    ASSERT_TRUE(window) << window.error().message;
    bool shown = false;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
        auto shot = (*session)->screenshot(*window);
        shown = shot && shot->looks_like(shot->width / 2, shot->height / 2, test::rgb(kRoot), 16);
        if (shown) EXPECT_TRUE(shot->save_png(test::e2e_screenshot_path("zoom-editor-take")));
        else std::this_thread::sleep_for(100ms);
    }
    if (!shown) (void)(*session)->screenshot(*window, test::e2e_screenshot_path("zoom-editor-take-unsettled"));
    EXPECT_TRUE(shown) << "the window never showed the framed take";
    EXPECT_TRUE((*session)->stop());
    (void)(*display)->set_root_colour("#000000");
}

}  // namespace
}  // namespace quillo::desktop::zoom
