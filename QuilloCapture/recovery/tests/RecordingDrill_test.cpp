// The durability drill: real recordings under a private X server, on a still screen, a slowly
// changing one and a fast one, killed with SIGKILL at different moments, then recovered. What a
// kill may cost is the segment being written and the moment it takes to reach the disk: at most
// one segment plus 0.5 s. The recovered take must decode cleanly and keep the recorded rate.
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "recovery/recording-recovery.h"
#include "support/virtual_display.h"
#include "take/MediaManifestReading.h"
#include "tests/support/capture_process.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/recording_process.h"

namespace quillo::capture {
namespace {

constexpr double kSegmentSeconds = 2.0;
constexpr double kAllowedLoss = kSegmentSeconds + 0.5;
constexpr int kFramesPerSecond = 30;

struct DrillCase {
    std::string name;
    int changesPerSecond;  // 0: a still screen
    double killAfter;      // seconds after the first frame
};

void PrintTo(const DrillCase& c, std::ostream* os) { *os << c.name; }

class RecordingDrill : public CaptureProcessTest, public ::testing::WithParamInterface<DrillCase> {
protected:
    void SetUp() override {
        CaptureProcessTest::SetUp();
        auto display = recordingtest::startDisplay(640, 480, false);
        ASSERT_TRUE(display.has_value()) << display.error().message;
        display_ = std::move(*display);
        take_ = temp_home_.home() / "takes" / "drill";
    }

    std::unique_ptr<test::VirtualDisplay> display_;
    fs::path take_;
};

TEST_P(RecordingDrill, AKilledRecordingLosesAtMostOneSegment) {
    const DrillCase& c = GetParam();
    process::SpawnOptions screen;
    screen.program = helperProgram("capture_changing_window").string();
    screen.args = {"--geometry", "640x480+0+0", "--rate", std::to_string(c.changesPerSecond)};
    screen.stdin_mode = process::Stream::pipe;
    screen.stdout_mode = process::Stream::pipe;
    screen.env.set("DISPLAY", display_->name());
    auto window = process::spawn(screen);
    ASSERT_TRUE(window.has_value()) << window.error().message;
    ASSERT_NE(readUntil(*window, "ready", 10s).find("ready"), std::string::npos);

    auto record = throughParent("quillo-capture", {"record", "-o", take_.string(), "--display", "0", "-r",
                                                   std::to_string(kFramesPerSecond), "--segment-duration",
                                                   fmt::format("{}", kSegmentSeconds), "--duration", "60"});
    record.env.set("DISPLAY", display_->name());
    const fs::path pidfile = temp_home_.home() / "capture.pid";
    record.env.set("QUILLO_TEST_PARENT_PIDFILE", pidfile.string());
    auto parent = process::spawn(record);
    ASSERT_TRUE(parent.has_value());
    ASSERT_TRUE(write_all(parent->stdin_pipe().get(), frame("")).has_value());

    // The initialisation segment is written with the first frame: the recording's time zero.
    const fs::path init = take_ / "segments/video/init.mp4";
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(init) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(init)) << "the recording did not start";
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(started + std::chrono::duration<double>(c.killAfter));
    int pid = 0;
    std::ifstream(pidfile) >> pid;
    ASSERT_GT(pid, 1);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    (void)parent->wait_for(10s);
    window->close_stdin();
    (void)window->wait_for(5s);
    // Every recording notes what it asked for, with or without an upload.
    EXPECT_TRUE(fs::exists(take_ / "capture-request.json"));

    auto out = runHolding(throughParent("quillo-capture", {"recover", "--dir", take_.string()}), frame(""));
    if (recorded < kAllowedLoss && out.err.find(RecordingRecovery::kNoVideoFragments) != std::string::npos) {
        return;  // killed before the first segment could be complete: nothing to keep
    }
    ASSERT_EQ(out.status.describe(), "exit status 0") << out.err;

    auto manifest = decodeMediaManifest(mediatest::readFile(take_ / "manifest.json"));
    ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
    EXPECT_LE(recorded - manifest->totalDuration, kAllowedLoss) << "recorded " << recorded << " s";
    EXPECT_LE(manifest->totalDuration, recorded + 0.1);
    EXPECT_EQ(manifest->video.framesPerSecond, kFramesPerSecond);
    EXPECT_EQ(std::count(manifest->notes.begin(), manifest->notes.end(), std::string(RecordingRecovery::kAudioNotRecovered)),
              0);
    EXPECT_EQ(std::count(manifest->notes.begin(), manifest->notes.end(), std::string(RecordingRecovery::kNoAudioRequest)),
              0);

    // Every frame decoded; "-fps_mode vfr" keeps the tool from rounding the variable frame
    // times to the rate it guesses from a few of them (6 on a slow screen) and then refusing
    // its own duplicates, which says nothing about the take.
    auto decode = mediatest::run("ffmpeg -nostdin -v error -i " + mediatest::quoted(take_ / "segments/playlist.m3u8") +
                                 " -fps_mode vfr -f null -");
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.output, "");
}

// Kills before the first segment's end, just after a boundary and within a segment.
INSTANTIATE_TEST_SUITE_P(Screens, RecordingDrill,
                         ::testing::Values(DrillCase{"StillBeforeTheFirstSegmentEnds", 0, 1.2},
                                           DrillCase{"StillJustAfterABoundary", 0, 4.3},
                                           DrillCase{"SlowJustAfterTheFirstBoundary", 6, 2.3},
                                           DrillCase{"SlowWithinASegment", 6, 5.1},
                                           DrillCase{"FastJustAfterABoundary", 30, 4.2},
                                           DrillCase{"FastWithinASegment", 30, 3.1}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillo::capture
