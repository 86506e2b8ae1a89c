// A recording started the way a user starts one, in the real programs under a test display: the
// main window's record button, "Full screen" on the picker, then the recorder bar's record button,
// each pressed with xdotool where the page drew it. The desktop's access check and the capture
// program's upload both go to a loopback fake of the web API; the overlay shows the running time,
// its stop button finalizes the take, and the recording's page opens in the (stand-in) browser.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(RecordClickEndToEnd, TheRecordButtonStartsADisplayRecordingTheOverlayTimesItAndStopFinalizesTheTake) {
    if (auto missing = test::RecordClickStage::unavailable()) GTEST_SKIP() << *missing;
    const auto origin = std::string(build_settings::product_web_origin);
    auto stage = test::RecordClickStage::start({.product_origin = origin});
    ASSERT_TRUE(stage) << stage.error().message;
    auto& home = (*stage)->home();
    auto& w = (*stage)->world();
    auto& s = w.desktop();

    auto opened = w.open_recorder_bar();
    ASSERT_TRUE(opened) << opened.error().message;
    auto recorder = s.window("Quillo Recorder");
    ASSERT_TRUE(recorder) << recorder.error().message;
    // The bar as the screen shows it, once it is drawn (the window maps before its first paint).
    auto bar = s.drawn(*recorder, 10s, test::e2e_screenshot_path("record-click-bar-ready"));
    // The whole screen (the picker's window spans it) while the bar waits.
    if (auto picker = s.window("Quillo Capture Picker"))
        (void)s.screenshot(*picker, test::e2e_screenshot_path("record-click-screen-ready"));
    EXPECT_TRUE(bar) << bar.error().message;
    // The overlay comes up with the time running.
    auto running = w.start_recording(2);
    ASSERT_TRUE(running) << running.error().message << "\nrecorder: " << w.controls("recorder").value_or(json()).dump()
                         << "\noutput:\n" << s.err();
    auto overlay = s.window("Quillo Recording Overlay");
    ASSERT_TRUE(overlay) << overlay.error().message;
    // Its page paints about a second after the window maps (later under load); until then the
    // window shows what lies below it, here the black test desktop.
    auto overlay_shot = s.drawn(*overlay, 10s, test::e2e_screenshot_path("record-click-overlay-recording"));
    EXPECT_TRUE(overlay_shot) << overlay_shot.error().message;
    const int seen = test::RecordClickWorld::overlay_seconds(*running);
    auto later = w.wait_controls("recording-overlay",
                                 [&](const json& r) { return test::RecordClickWorld::overlay_seconds(r) > seen; }, 20s);
    EXPECT_TRUE(later) << "the time stood still at " << seen;

    // The access check took the user's key to the fake: the bar's check resolved the stored reference.
    bool checked_with_key = false;
    for (const auto& r : w.api().requests("POST", "/api/auth/access-key/check"))
        checked_with_key = checked_with_key || r.header("x-quillo-access-key") == w.key();
    EXPECT_TRUE(checked_with_key);
    // The recording is a display capture whose take is being written.
    auto only = w.only_take();
    ASSERT_TRUE(only) << only.error().message;
    const fs::path take = *only;
    const std::string id = take.filename().string();

    // Stop on the overlay: the take is finalized here and at the fake, and its page opens (at the
    // first of stopped or uploading).
    auto finished = w.stop_and_finish(take);
    ASSERT_TRUE(finished) << finished.error().message;
    const auto opened_file = home.home() / "opened.txt";
    EXPECT_TRUE(test::wait_until([&] { return text_of(opened_file).find(id) != std::string::npos; }, 20s, 100ms))
        << "opened: " << text_of(opened_file) << "\noutput:\n" << s.err();
    EXPECT_EQ(text_of(opened_file), origin + "/recordings/" + id + "\n");
    const auto stored = w.api().stored_objects();
    for (const char* object : {"/manifest.json", "/segments/video/init.mp4", "/segments/video/segment_000.m4s"})
        EXPECT_TRUE(stored.contains("org_1/" + id + object)) << object;
    auto decoded = test::run_program("/usr/bin/ffmpeg", {.args = {"-v", "error", "-i", (take / "segments/playlist.m3u8").string(),
                                                                  "-f", "null", "-"},
                                                         .time_limit = 60s});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->exit_code(), 0) << decoded->err;
    // The user's key appears in none of the program's diagnostics.
    EXPECT_EQ(s.err().find(w.key()), std::string::npos);
}

}  // namespace
}  // namespace quillo::shell
