// The shipped program records a private X server with a window manager, started by the test
// parent as the desktop program starts it: display, region and window takes that decode and
// match their manifests, the pause file, pointer events from xdotool, the camera bubble in a
// window take, and the ends a recording can meet.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "quillo/common/clock.h"
#include "quillo/common/files.h"
#include "still/PngEncoder.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/recording_process.h"
#include "tests/support/x11_fixtures.h"

namespace quillo::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using recordingtest::RecordingProcess;

// Nanoseconds on the steady clock. The pause file carries these values to another process, which
// works because on Linux that clock is shared by all processes of the machine.
std::int64_t hostNow() { return quillo::mono_ns(std::chrono::steady_clock::now()); }

// The full run of lifecycle kinds for a take that ends well. Tests compare the whole list, so an
// extra, missing or reordered kind fails them; capture_starting is expected twice.
const std::vector<std::string> kCompleteKinds = {"launched", "capture_starting", "capture_starting", "recording",
                                                 "stop_seen", "stopping_capture", "stopped", "finalizing", "completed"};

// The strongest channels, as 'r', 'g', 'b' or 'm' for red and blue (a lossy picture keeps which
// ones win).
char dominant(std::uint32_t rgb) {
    // A channel must lead by more than 80 to count as winning, which leaves room for compression
    // losses. The order of the tests matters: red 255, green 0, blue 100 meets both the first and
    // the second test and is reported as 'm'. A grey such as 0x808080 has no leader and gives '?'.
    const int r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    if (r > g + 80 && b > g + 80) return 'm';
    if (r > g + 80 && r > b + 80) return 'r';
    if (g > r + 80 && g > b + 80) return 'g';
    if (b > r + 80 && b > g + 80) return 'b';
    return '?';
}

// Gives each test its own X server, installed program and stop file. A test opens its windows,
// calls record(), which returns once the program reports that it is recording, lets some time
// pass, calls stop(), waits with finish() and then looks at the take with checkTake().
class RecordingProcessTest : public quillo::test::TempHomeTest {
protected:
    // The control directory is created here because stop() writes through an ofstream, which
    // doesn't create missing directories. A display that fails to start leaves SetUp at once
    // through the ASSERT.
    void SetUp() override {
        auto started = recordingtest::startDisplay(640, 480, true);
        ASSERT_TRUE(started) << started.error().message;
        display_ = std::move(*started);
        app_ = recordingtest::installApp(temp_home_.home() / "app");
        stop_ = temp_home_.runtime_dir() / "control" / "stop-1-1.signal";
        fs::create_directories(stop_.parent_path());
    }
    // The pattern windows go while their display still stands, since the fixture's members are
    // destroyed only after TearDown.
    void TearDown() override { windows_.clear(); }

    // Opens a pattern window and returns its X id, or 0 after a recorded failure. The handle is
    // kept in windows_ so that the window stays open until TearDown, not just until this call
    // returns.
    std::uint32_t window(const std::vector<std::string>& args) {
        auto w = x11test::openPattern(args, display_->child_environment());
        EXPECT_TRUE(w) << (w ? "" : w.error().message);
        if (!w) return 0;
        windows_.push_back(std::move(*w));
        return windows_.back().id;
    }

    // Starts the program with the shared arguments followed by `source` and `more`. Returning only
    // after the recording status appears means that the sleeps in the tests count recorded time,
    // not start-up time. A failed start gives nullptr, while a status that doesn't come within 15
    // s is recorded as a failure and the process is still returned.
    std::unique_ptr<RecordingProcess> record(const fs::path& take, std::vector<std::string> source,
                                             std::vector<std::string> more = {}) {
        // Each take made here names the same stop file, so a test that records twice must remove
        // it between takes.
        std::vector<std::string> args = {"--until-stopped", "--stop-file", stop_.string(), "--output", take.string(),
                                         "--framerate", "10", "--segment-duration", "1", "--overwrite"};
        args.insert(args.end(), source.begin(), source.end());
        args.insert(args.end(), more.begin(), more.end());
        auto p = RecordingProcess::start(app_, args, display_->child_environment());
        EXPECT_TRUE(p) << (p ? "" : p.error().message);
        if (!p) return nullptr;
        EXPECT_TRUE((*p)->waitFor("QUILLO_RECORDING_STATUS=recording\n", 15s)) << (*p)->out() << (*p)->err();
        return std::move(*p);
    }

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // test goes on.
    void stop() { std::ofstream(stop_) << "finish recording\n"; }

    // Decodes the take, compares its manifest with the media and gives the frame at `at` seconds.
    Result<Image> checkTake(const fs::path& take, int width, int height, double at = 0.5) {
        using mediatest::quoted;
        // Decodes the whole playlist and throws the result away. With -v error ffmpeg prints only
        // problems, and it can print some and still exit with 0, so the output must be empty as
        // well.
        auto decode = mediatest::run("ffmpeg -v error -i " + quoted(take / "segments/playlist.m3u8") + " -f null -");
        EXPECT_EQ(decode.status, 0) << decode.output;
        EXPECT_EQ(decode.output, "");
        auto m = json::parse(mediatest::readFile(take / "manifest.json"));
        EXPECT_EQ(m["video"]["width"], width);
        EXPECT_EQ(m["video"]["height"], height);
        auto size = mediatest::run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                                   quoted(take / "segments/playlist.m3u8"));
        // Only the first line is compared, because ffprobe may list the stream of a playlist more
        // than once.
        EXPECT_EQ(size.output.substr(0, size.output.find('\n')), fmt::format("{},{}", width, height));
        // Each size in the manifest must match the file on disk, and their sum must match
        // totalBytes. A segment's key is a path relative to the take's directory.
        std::int64_t total = 0;
        for (const auto& s : m["segments"]) {
            EXPECT_EQ(s["bytes"].get<std::int64_t>(), static_cast<std::int64_t>(fs::file_size(take / s["key"].get<std::string>())))
                << s.dump();
            total += s["bytes"].get<std::int64_t>();
        }
        EXPECT_EQ(m["totalBytes"].get<std::int64_t>(), total);
        const double duration = mediatest::probeDouble(
            "ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted(take / "segments/playlist.m3u8"));
        // The tolerance is one and a half frames at the 10 frames per second that record() asks
        // for.
        EXPECT_NEAR(duration, m["totalDuration"].get<double>(), 0.15);
        const fs::path png = take / "probe.png";
        // Placed after -i, -ss decodes from the start and discards frames up to `at`, so the
        // picture is exact rather than the nearest keyframe. `at` must lie within the recorded
        // time.
        auto frame = mediatest::run(fmt::format("ffmpeg -v error -i {} -ss {} -frames:v 1 -update 1 -y {}",
                                                quoted(take / "segments/playlist.m3u8"), at, quoted(png)));
        if (frame.status != 0) return fail("no frame: {}", frame.output);
        return decodePNG(TRY(files::read_file(png, 16 << 20)));
    }

    // Declared first so that it is destroyed last, after anything in the fixture that may still
    // use the display.
    std::unique_ptr<quillo::test::VirtualDisplay> display_;
    fs::path app_;
    fs::path stop_;
    std::vector<x11test::PatternWindow> windows_;
};

TEST_F(RecordingProcessTest, RegionAndWindowTakesShowTheirPixels) {
    // Blue with a red inner square. The window's centre therefore reads red, where a take of the
    // wrong place would show something else.
    std::uint32_t target = window({"--geometry", "300x200+60+60", "--color", "0000ff", "--inner", "ff0000"});
    window({"--geometry", "120x100+400+300", "--color", "00ff00"});
    // One of the desktop program's own windows over the green one.
    std::uint32_t own = window({"--geometry", "60x40+430+330", "--color", "ff00ff", "--class", "app.quillo.desktop:Quillo",
                                "--title", "Quillo", "--above"});
    ASSERT_NE(target, 0u);
    ASSERT_NE(own, 0u);
    // The probe point is in pixels of the recorded picture, not of the screen. For the region
    // cases screen point (460, 350) less the region's origin (350, 250) gives (110, 100).
    struct Case {
        const char* name;
        std::vector<std::string> source;
        int width, height;
        int probeX, probeY;
        char colour;
    };
    const std::vector<Case> cases = {
        // The middle of our own window (460, 350) shows the green window beneath it...
        {"region", {"--region", "350,250,200,150"}, 200, 150, 110, 100, 'g'},
        // ...unless it is the kept camera window.
        {"region keeping our window", {"--region", "350,250,200,150", "--except-window-id", std::to_string(own)}, 200,
         150, 110, 100, 'm'},
        // The target's inner square, in the middle of the window's own picture.
        {"window", {"--window-id", std::to_string(target)}, 300, 200, 150, 100, 'r'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name doubles as the directory name and may hold spaces, which the ffmpeg and
        // ffprobe commands survive only because their paths are quoted.
        const fs::path take = temp_home_.home() / "takes" / c.name;
        auto p = record(take, c.source);
        ASSERT_TRUE(p);
        // Runs past the one second segment length and past the 0.5 s at which checkTake() takes
        // its frame.
        std::this_thread::sleep_for(1200ms);
        stop();
        EXPECT_EQ(p->finish(20s), 0) << p->out() << p->err();
        EXPECT_EQ(p->kinds(), kCompleteKinds);
        auto frame = checkTake(take, c.width, c.height);
        ASSERT_TRUE(frame) << frame.error().message;
        EXPECT_EQ(dominant(frame->rgb(c.probeX, c.probeY)), c.colour) << std::hex << frame->rgb(c.probeX, c.probeY);
        // The next case uses the same stop path and must not find this case's signal waiting.
        fs::remove(stop_);
    }
}

TEST_F(RecordingProcessTest, ADisplayTakeLeavesOutThePausedTime) {
    const fs::path take = temp_home_.home() / "takes" / "display";
    auto p = record(take, {"--display", "0"});
    ASSERT_TRUE(p);
    // Taken after record() has returned, so start-up isn't part of the wall time.
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(600ms);
    // As the desktop program pauses and resumes: an open interval, then its end.
    const std::int64_t pauseStart = hostNow();
    // No argument names this file: the program has to derive it from the stop file's path by
    // adding the same suffix.
    const std::string pauseFile = stop_.string() + ".pause.json";
    ASSERT_TRUE(files::write_atomic(pauseFile, fmt::format(R"({{"version":1,"intervals":[{{"startHostTimeNs":{},"endHostTimeNs":null}}]}})", pauseStart)));
    std::this_thread::sleep_for(1500ms);
    // The start is the same as in the first write, so this closes the open interval instead of
    // describing a second pause.
    ASSERT_TRUE(files::write_atomic(pauseFile, fmt::format(R"({{"version":1,"intervals":[{{"startHostTimeNs":{},"endHostTimeNs":{}}}]}})",
                                                           pauseStart, hostNow())));
    std::this_thread::sleep_for(700ms);
    stop();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(p->finish(20s), 0) << p->out() << p->err();
    EXPECT_EQ(p->kinds(), kCompleteKinds);
    ASSERT_TRUE(checkTake(take, 640, 480));
    const double recorded = json::parse(mediatest::readFile(take / "manifest.json"))["totalDuration"].get<double>();
    // The sleeps add up to 0.6 + 1.5 + 0.7 = 2.8 s of wall time, of which about 1.3 s should be
    // recorded. Were the pause kept in, the result would miss by 1.5 s, far outside the tolerance.
    EXPECT_NEAR(recorded, wall - 1.5, 0.35) << "wall " << wall;
}

TEST_F(RecordingProcessTest, PointerEventsAndTheCameraBubbleInAWindowTake) {
    std::uint32_t target = window({"--geometry", "400x300+40+40", "--color", "ff0000"});
    std::uint32_t camera = window({"--geometry", "80x80+300+200", "--color", "00ff00", "--class",
                                   "app.quillo.desktop:Quillo", "--title", "Camera", "--above"});
    ASSERT_NE(target, 0u);
    ASSERT_NE(camera, 0u);
    const fs::path take = temp_home_.home() / "takes" / "zoom";
    auto p = record(take, {"--window-id", std::to_string(target)},
                    {"--except-window-id", std::to_string(camera), "--record-events"});
    ASSERT_TRUE(p);
    std::this_thread::sleep_for(500ms);
    // The pause after each call keeps the pointer actions apart in time. An ASSERT inside a lambda
    // leaves only the lambda, so after a failed call the test still runs on.
    auto xdotool = [&](std::vector<std::string> args) {
        auto r = display_->run_client("xdotool", args);
        ASSERT_TRUE(r) << r.error().message;
        std::this_thread::sleep_for(150ms);
    };
    xdotool({"mousemove", "140", "90"});
    // X buttons 1 and 3 are expected as buttons 0 and 1, and button 5, a wheel step, as one scroll
    // event with dy -1 and no down or up.
    xdotool({"click", "1"});
    xdotool({"click", "3"});
    xdotool({"click", "5"});
    xdotool({"mousemove", "600", "470"});  // beyond the window: clamped
    // With the 0.5 s at the start and five calls of at least 0.15 s, the take lasts 1.65 s or
    // more, so the frame asked for at 1.0 s exists.
    std::this_thread::sleep_for(400ms);
    stop();
    ASSERT_EQ(p->finish(20s), 0) << p->out() << p->err();
    EXPECT_NE(p->out().find("Events: " + (take / "events.json").string()), std::string::npos);

    auto doc = json::parse(mediatest::readFile(take / "events.json"));
    EXPECT_EQ(doc["display"]["capturePixelWidth"], 400);
    // Expected to be true although --no-cursor isn't passed; this take differs from the plain ones
    // by --record-events.
    EXPECT_EQ(doc["cursorHidden"], true);
    std::vector<std::string> kinds;
    // The button number is added only where the event has one, so "down0" and "down1" can be told
    // apart while "move" and "scroll" stay bare.
    for (const auto& e : doc["events"]) kinds.push_back(e["k"].get<std::string>() + (e.contains("button") ? std::to_string(e["button"].get<int>()) : ""));
    EXPECT_EQ(kinds, (std::vector<std::string>{"move", "down0", "up0", "down1", "up1", "scroll", "move"})) << doc.dump();
    // An ASSERT, because the checks below index events 0, 5 and 6, and the EXPECT above doesn't
    // stop the test.
    ASSERT_EQ(doc["events"].size(), 7u);
    // Positions are fractions of the window: screen (140, 90) less the window's origin (40, 40) is
    // (100, 50), of 400 x 300.
    EXPECT_NEAR(doc["events"][0]["x"].get<double>(), 100.0 / 400, 1e-9);
    EXPECT_NEAR(doc["events"][0]["y"].get<double>(), 50.0 / 300, 1e-9);
    EXPECT_EQ(doc["events"][5]["dy"], -1.0);
    // Screen (600, 470) is (560, 430) in the window, past both edges, so each coordinate is held
    // at 1.
    EXPECT_EQ(doc["events"][6]["x"], 1.0);
    EXPECT_EQ(doc["events"][6]["y"], 1.0);
    double last = -1;
    for (const auto& e : doc["events"]) {
        // Equal times are allowed but going back is not; starting at -1 lets the first event stand
        // at 0.
        EXPECT_GE(e["t"].get<double>(), last);
        last = e["t"].get<double>();
    }

    // The camera stands at (300, 200) on screen, (260, 160) in the window: it is painted there.
    auto frame = checkTake(take, 400, 300, 1.0);
    ASSERT_TRUE(frame) << frame.error().message;
    // The bubble covers x 260 to 340 and y 160 to 240 in the picture. The probes are its centre, a
    // point 10 pixels before its top left corner and one 5 pixels past its bottom right.
    EXPECT_EQ(dominant(frame->rgb(300, 200)), 'g') << std::hex << frame->rgb(300, 200);
    EXPECT_EQ(dominant(frame->rgb(250, 150)), 'r');
    EXPECT_EQ(dominant(frame->rgb(345, 245)), 'r') << "the camera ends at 340";
}

TEST_F(RecordingProcessTest, ThePointerIsDrawnUnlessHidden) {
    // The grey window fills exactly the recorded region, so anything that isn't grey in the
    // picture must come from the pointer.
    ASSERT_NE(window({"--geometry", "200x200+100+100", "--color", "808080"}), 0u);
    ASSERT_TRUE(display_->run_client("xdotool", {"mousemove", "200", "200"}));
    for (bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "--no-cursor" : "default");
        const fs::path take = temp_home_.home() / "takes" / (hidden ? "hidden" : "shown");
        std::vector<std::string> more;
        if (hidden) more.push_back("--no-cursor");
        auto p = record(take, {"--region", "100,100,200,200"}, more);
        ASSERT_TRUE(p);
        std::this_thread::sleep_for(800ms);
        stop();
        ASSERT_EQ(p->finish(20s), 0) << p->out() << p->err();
        auto frame = checkTake(take, 200, 200, 0.3);
        ASSERT_TRUE(frame) << frame.error().message;
        // Pixels around the pointer's spot that are not the grey of the window.
        int drawn = 0;
        // The pointer at screen (200, 200) is at (100, 100) in the picture. The square reaches 10
        // pixels before that point and 30 beyond it.
        for (int y = 90; y < 130; ++y)
            for (int x = 90; x < 130; ++x) {
                const std::uint32_t c = frame->rgb(x, y);
                const int r = (c >> 16) & 0xff, g = (c >> 8) & 0xff, b = c & 0xff;
                // A deviation of up to 40 per channel is put down to lossy encoding, which lets
                // the hidden case demand exactly zero.
                if (std::abs(r - 0x80) > 40 || std::abs(g - 0x80) > 40 || std::abs(b - 0x80) > 40) ++drawn;
            }
        if (hidden)
            EXPECT_EQ(drawn, 0);
        else
            EXPECT_GT(drawn, 20);
        fs::remove(stop_);
    }
}

TEST_F(RecordingProcessTest, ALostDisplayEndsTheRecordingAndKeepsTheTake) {
    const fs::path take = temp_home_.home() / "takes" / "lost";
    auto p = record(take, {"--display", "0"});
    ASSERT_TRUE(p);
    std::this_thread::sleep_for(1200ms);
    // SIGKILL gives the X server no chance to close its connections in order. No stop file is
    // written in this test, so the recorder has to end by itself.
    ASSERT_EQ(::kill(display_->server_pid(), SIGKILL), 0);
    EXPECT_EQ(p->finish(20s), 1) << p->out() << p->err();
    EXPECT_NE(p->out().find("capture stopped with error: The connection to the X display was lost.\n"), std::string::npos)
        << p->out();
    const std::string saved = "Captured media was saved locally at " + take.string() +
                              ". Recording stopped: The connection to the X display was lost.";
    EXPECT_NE(p->err().find("error: " + saved + "\n"), std::string::npos) << p->err();
    auto kinds = p->kinds();
    EXPECT_EQ(kinds.back(), "failed");
    // Capture is still reported as stopped, once, before the run ends in "failed" rather than
    // "completed".
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "stopped"), 1);
    auto m = json::parse(mediatest::readFile(take / "manifest.json"));
    // What was recorded before the loss must still be listed and decodable, even though the exit
    // status is 1.
    EXPECT_GE(m["segments"].size(), 1u);
    auto decode = mediatest::run("ffmpeg -v error -i " + mediatest::quoted(take / "segments/playlist.m3u8") + " -f null -");
    EXPECT_EQ(decode.status, 0) << decode.output;
}

TEST_F(RecordingProcessTest, AnUnreachableDisplayIsARefusedPermission) {
    auto env = display_->child_environment();
    env.set("DISPLAY", ":987");
    // Started directly, because record() would wait for a recording status that can't come here.
    auto p = RecordingProcess::start(app_, {"--until-stopped", "--stop-file", stop_.string(), "--output",
                                            (temp_home_.home() / "takes" / "none").string()},
                                     env);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->finish(20s), 1);
    // The whole of stderr is compared, so no further message may go with the refusal.
    EXPECT_EQ((*p)->err(), "error: Screen Recording permission is not granted for quillo-capture.\n");
    auto lines = (*p)->lifecycle();
    // Guards the access to lines[1] and lines.back() below.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1]["kind"], "capture_starting");
    EXPECT_EQ(lines[1]["permission"]["screenRecording"], "denied");
    EXPECT_EQ(lines.back()["kind"], "failed");
    EXPECT_EQ(lines.back()["error"]["code"], "screen_permission_denied");
    EXPECT_NE((*p)->out().find("QUILLO_RECORDING_STATUS=failed\n"), std::string::npos);
}

}  // namespace
}  // namespace quillo::capture
