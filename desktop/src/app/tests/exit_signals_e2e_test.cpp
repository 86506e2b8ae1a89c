// A session logout or a plain kill during a recording, in the real programs under a test display:
// the desktop program stops the recording the way Quit does, the take is finished, the program
// exits 0 and leaves no single-instance socket, and the next start is the running instance at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "quillo/build_settings.h"
#include "quillo/common/paths.h"
#include "shell/single_instance.h"
#include "support/desktop_session.h"
#include "support/program_runner.h"
#include "support/record_click.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"

namespace quillo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(ExitSignalsEndToEnd, ATermDuringARecordingFinishesTheTakeExitsZeroAndFreesTheInstanceSocket) {
    if (auto missing = test::RecordClickStage::unavailable()) GTEST_SKIP() << *missing;
    auto stage = test::RecordClickStage::start({.product_origin = std::string(build_settings::product_web_origin)});
    ASSERT_TRUE(stage) << stage.error().message;
    auto& display = (*stage)->display();
    auto& home = (*stage)->home();
    auto& w = (*stage)->world();
    auto& s = w.desktop();
    const fs::path socket = w.home() / "runtime" / "quillo" / shell::single_instance_socket_name(build_settings::app_identifier);
    ASSERT_TRUE(fs::exists(socket));

    auto opened = w.open_recorder_bar();
    ASSERT_TRUE(opened) << opened.error().message;
    auto running = w.start_recording(2);
    ASSERT_TRUE(running) << running.error().message << "\noutput:\n" << s.err();
    auto only = w.only_take();
    ASSERT_TRUE(only) << only.error().message;
    const fs::path take = *only;

    ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
    auto ended = s.wait_for_exit(10s);
    ASSERT_TRUE(ended) << ended.error().message;
    ASSERT_TRUE(*ended) << "still running 10 s after SIGTERM; output:\n" << s.err();
    EXPECT_TRUE((*ended)->success()) << (*ended)->describe() << "\noutput:\n" << s.err();
    EXPECT_FALSE(fs::exists(socket));

    // The take was finished before the exit: a complete manifest, no interruption, and media that
    // decodes without an error.
    std::ifstream in(take / "manifest.json");
    const json manifest = json::parse(in, nullptr, false);
    ASSERT_TRUE(manifest.is_object()) << "no manifest in " << take << "\noutput:\n" << s.err();
    EXPECT_EQ(manifest.value("state", ""), "complete");
    EXPECT_FALSE(fs::exists(take / ".capture-interrupted"));
    auto decoded = test::run_program("/usr/bin/ffmpeg", {.args = {"-v", "error", "-i", (take / "segments/playlist.m3u8").string(),
                                                                  "-f", "null", "-"},
                                                         .time_limit = 60s});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->exit_code(), 0) << decoded->err;

    // The next start finds nobody listening and runs as the instance itself.
    auto next = test::DesktopSession::start(
        display, {.program = home.home() / "app" / "quillo-desktop",
                    .home = w.home(),
                    .env = {{"QUILLO_TEST_API_CA", w.api().ca_file().string()},
                            {"QUILLO_TEST_API_CONNECT_TO", w.api().connect_to()}}});
    ASSERT_TRUE(next) << next.error().message;
    auto page = (*next)->wait_for_page("main", 60s);
    EXPECT_TRUE(page) << page.error().message;
    EXPECT_TRUE((*next)->running());
    EXPECT_TRUE(fs::exists(socket));
    EXPECT_EQ((*next)->err().find(shell::kUnansweredText), std::string::npos) << (*next)->err();
}

}  // namespace
}  // namespace quillo::desktop
