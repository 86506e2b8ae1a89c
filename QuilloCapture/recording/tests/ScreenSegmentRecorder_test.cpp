// The record command in one process over the fake screen and audio platforms and the real
// segment writer: the start sequence and its lines, the wait loop's stop triggers, the staged
// stop with its limits, and the take each outcome leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/FakeAudioPlatform.h"
#include "platform/FakeScreenPlatform.h"
#include "quillo/common/files.h"
#include "recording/ScreenSegmentRecorder.h"
#include "support/temp_home.h"
#include "tests/support/media_fixtures.h"
#include "types/CaptureErrors.h"

namespace quillo::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Host time in nanoseconds from the steady clock, the scale in which the tests stamp pauses, audio
// buffers and pointer events.
std::int64_t hostNow() { return mono_ns(std::chrono::steady_clock::now()); }

// An opaque gradient that varies along both axes. The casts keep the low byte, so the ramps repeat
// every 64 pixels: x = 64 gives 256, stored as 0. The width is widened first so that the size is
// not multiplied as int.
Image pattern(int w, int h) {
    Image img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = img.row(y) + x * 4;
            p[0] = static_cast<std::uint8_t>(x * 4);
            p[1] = static_cast<std::uint8_t>(y * 4);
            p[2] = 0x80;
            p[3] = 0xff;
        }
    return img;
}

// Holds the fakes and the captured standard output for a test, with one 64x48 display and a
// continuous stream by default. Tests change the public members first and then call record(),
// which builds a new recorder from them. Stream behaviours are keyed by window id, and the main
// display's stream uses key 0 although the display's own id is 7.
class RecorderTest : public quillo::test::TempHomeTest {
public:
    RecorderTest() {
        screen.content.displays = {ShareableDisplay{7, Rect{0, 0, 64, 48}, 64, 48}};
        screen.screen = pattern(160, 120);
        FakeStreamBehaviour continuous;
        continuous.continuous = true;
        screen.streamBehaviours[0] = continuous;
        audio.inputs = {{"desk", "Desk Microphone", false}};
        audio.systemInput = AudioInputDevice{"speakers.monitor", "Monitor of Speakers", true};
        // Output goes to a real temporary file, so lines() can read it back and a test that loops
        // over cases can truncate it between them.
        file_ = std::tmpfile();
        output_ = std::make_unique<CaptureOutput>(file_);
        emitter_ = std::make_unique<QuilloCaptureEventEmitter>(*output_, system_clock());
        stopFile = temp_home_.runtime_dir() / "control" / "stop-1-2.signal";
    }
    ~RecorderTest() override { std::fclose(file_); }

    // Built anew for each recording, so limits and finishWriter must be set before record() is
    // called. The environment points at this fixture's fakes and does not own them.
    RecorderEnvironment environment() {
        RecorderEnvironment env;
        env.screen = &screen;
        env.audio = &audio;
        env.resolver = ResolverEnvironment::process(screen);
        env.resolver.warn = [](std::string_view) {};
        // The recorder's warnings are collected under a lock, so that they may arrive from more
        // than one thread. The resolver's warnings are discarded.
        env.warn = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            errLines.emplace_back(line);
        };
        env.settings.x264Preset = "ultrafast";
        env.settings.events.flushIntervalSeconds = 0.05;
        env.settings.limits = limits;
        env.settings.finishWriter = finishWriter;
        return env;
    }

    // Each call names the same take directory and stop file, which is how take() and manifest()
    // find the result. Tests that record more than once therefore have to clear away what the
    // earlier run left.
    RecordOptions options() {
        RecordOptions o;
        o.outputDirectory = temp_home_.home() / "take";
        o.framesPerSecond = 30;
        o.segmentSeconds = 0.5;
        o.recordUntilStopped = true;
        o.stopFileURL = stopFile;
        o.overwrite = true;
        return o;
    }

    // Records, creating the stop file after stopAfter (none: never).
    Result<RecordingMetadataJSON> record(const RecordOptions& o, std::optional<std::chrono::milliseconds> stopAfter = 600ms) {
        SegmentRecorder recorder(environment());
        // Set once record() has returned, so a stopper still waiting leaves within about 10 ms
        // without creating the stop file. A take that fails at 0.5 s is then not held up by a 5 s
        // stop time.
        std::atomic<bool> done{false};
        std::thread stopper;
        const auto started = std::chrono::steady_clock::now();
        if (stopAfter)
            stopper = std::thread([&, after = *stopAfter] {
                while (!done && std::chrono::steady_clock::now() - started < after) std::this_thread::sleep_for(10ms);
                if (done) return;
                fs::create_directories(stopFile.parent_path());
                std::ofstream(stopFile) << "finish recording\n";
            });
        auto result = recorder.record(o, *emitter_);
        // Measured before the join, so took covers the recorder's call and not the wait for the
        // helper thread.
        took = std::chrono::steady_clock::now() - started;
        done = true;
        // Without a stop time the thread was never started and cannot be joined. A started one
        // must be joined, because destroying a joinable thread ends the process.
        if (stopper.joinable()) stopper.join();
        return result;
    }

    // Standard output as one entry per line: "#kind" for lifecycle lines, "=word" for status
    // lines, the text itself otherwise.
    std::vector<std::string> lines() {
        // Reading starts from the beginning of the file each time, so a second call returns the
        // earlier lines again and appends their events to events again. Tests that call this more
        // than once clear events, and some also truncate the file.
        output_->flush();
        std::rewind(file_);
        std::string text;
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) text.append(buf, n);
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("{")) {
                auto j = json::parse(line);
                out.push_back("#" + j.value("kind", std::string()));
                events.push_back(j);
            } else if (line.starts_with("QUILLO_RECORDING_STATUS=")) {
                // 24 is the length of the prefix with its equals sign, so only the status word is
                // kept.
                out.push_back("=" + line.substr(24));
            } else {
                out.push_back(line);
            }
        }
        return out;
    }

    json manifest() { return json::parse(mediatest::readFile(options().outputDirectory / "manifest.json")); }
    fs::path take() { return options().outputDirectory; }

    // Without an end the interval is written with a null, which marks a pause that is still open.
    // The directory is created here because the file may be needed before a recorder or the
    // stopper has run.
    void writePause(std::int64_t start, std::optional<std::int64_t> end) {
        fs::create_directories(stopFile.parent_path());
        json interval{{"startHostTimeNs", start}, {"endHostTimeNs", end ? json(*end) : json(nullptr)}};
        ASSERT_TRUE(files::write_atomic(stopFile.string() + ".pause.json",
                                        json{{"version", 1}, {"intervals", {interval}}}.dump()));
    }

    FakeScreenPlatform screen;
    FakeAudioPlatform audio;
    StopStageLimits limits;
    // Empty unless a test wants to replace the writer's finish; environment() copies it into the
    // settings.
    std::function<Result<CapturedTracks>(SegmentedMP4Writer&, std::int64_t)> finishWriter;
    fs::path stopFile;
    std::chrono::steady_clock::duration took{};
    std::vector<json> events;
    // Guards errLines.
    std::mutex mutex_;
    std::vector<std::string> errLines;
    std::FILE* file_;
    std::unique_ptr<CaptureOutput> output_;
    std::unique_ptr<QuilloCaptureEventEmitter> emitter_;
};

// The first 19 lines are fixed and compared as one block, so both their content and their order
// count. The other five are checked one at a time because the number of segments varies from run
// to run.
TEST_F(RecorderTest, UntilStoppedDisplayTakeWithItsLinesInOrder) {
    auto o = options();
    // The id has blanks and a line break around it on purpose: the events must carry it trimmed,
    // also inside the page address.
    o.upload = RecordingUploadOptions{std::nullopt, "https://quillo.app", 3.0, " rec_abc \n"};
    auto meta = record(o);
    ASSERT_TRUE(meta) << meta.error().message;
    auto seen = lines();
    // The iterator arithmetic below needs at least the 19 expected lines; stopping here keeps it
    // from running past the end.
    ASSERT_GE(seen.size(), 24u);
    const std::string root = take().string();
    std::vector<std::string> expected = {
        "#capture_starting",
        "Recording screen:0 until stopped",
        "Output: " + root,
        "Video: H.264 fMP4, 64x48, 30 fps, ~0.5s segments",
        "Audio: none",
        "Stop file: " + stopFile.string(),
        "#capture_starting",
        "#recording",
        "=recording",
        "Stop file detected; finishing recording",
        "#stop_seen",
        "#stopping_capture",
        "Quillo stop: stopping capture stream",
        "#stopped",
        "=stopped",
        "#finalizing",
        "Quillo stop: finishing segment writer",
        "Quillo stop: writing playlists and manifest",
        "Quillo stop: waiting for thumbnail",
    };
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + expected.size()), expected);
    std::vector<std::string> tail(seen.begin() + expected.size(), seen.end());
    ASSERT_EQ(tail.size(), 5u) << ::testing::PrintToString(tail);
    EXPECT_TRUE(std::regex_match(tail[0], std::regex("Captured [1-9][0-9]* segment\\(s\\)"))) << tail[0];
    EXPECT_EQ(tail[1], "Playlist: " + root + "/segments/playlist.m3u8");
    EXPECT_EQ(tail[2], "Manifest: " + root + "/manifest.json");
    EXPECT_EQ(tail[3], "Thumbnail: " + root + "/thumbnail.jpg");
    // Only files that exist: no pointer to a script that does not ship.
    EXPECT_EQ(tail[4], "#completed");

    // Every lifecycle line carries the trimmed id and the page, and the start lines the permission.
    for (const auto& e : events) {
        EXPECT_EQ(e["recordingId"], "rec_abc") << e.dump();
        EXPECT_EQ(e["pageUrl"], "https://quillo.app/recordings/rec_abc") << e.dump();
    }
    // The first two events are the two capture_starting lines, told apart by their stage. The
    // third is the recording line, which no longer carries the permission.
    EXPECT_EQ(events[0]["stage"], "shareable_content");
    EXPECT_EQ(events[0]["permission"]["screenRecording"], "granted");
    EXPECT_EQ(events[1]["stage"], "stream_start");
    EXPECT_FALSE(events[2].contains("permission"));

    const auto& r = meta->record;
    EXPECT_EQ(r["path"], root);
    EXPECT_EQ(r["width"], 64);
    EXPECT_EQ(r["framesPerSecond"], 30);
    EXPECT_EQ(r["audioSegmentCount"], 0);
    EXPECT_EQ(r["includesAudioSegments"], false);
    EXPECT_EQ(r["includesSystemAudio"], false);
    EXPECT_EQ(r["sourceDescription"], "screen:0");
    EXPECT_EQ(r["thumbnailPath"], root + "/thumbnail.jpg");
    auto m = manifest();
    EXPECT_EQ(m["segments"].size(), r["videoSegmentCount"].get<std::size_t>());
    EXPECT_EQ(m["notes"][0], "No audio samples were saved.");
    // The stop file came 0.6 s in; it is seen within a pass of the wait loop.
    EXPECT_GT(m["totalDuration"].get<double>(), 0.45);
    EXPECT_LT(m["totalDuration"].get<double>(), 1.2);
    // The marker is gone after a normal finish. It stays when finishing the writer fails, as the
    // later tests check.
    EXPECT_FALSE(fs::exists(take() / ".capture-interrupted"));
    // The main stream as configured: the display at the frame rate, the pointer drawn.
    ASSERT_EQ(screen.openedStreams.size(), 1u);
    EXPECT_EQ(screen.openedStreams[0].queueDepth, 3);
    EXPECT_TRUE(screen.openedStreams[0].showsCursor);
    EXPECT_DOUBLE_EQ(screen.openedStreams[0].minimumFrameIntervalSeconds, 1.0 / 30);
}

TEST_F(RecorderTest, AnOddSizedSourceIsDescribedAsItWasEncoded) {
    // H.264 4:2:0 keeps even sides: the manifest and the master playlist tell the media's size,
    // the result record the source's.
    auto o = options();
    o.captureRegion = CaptureRegion{3, 5, 41, 27};
    o.captureSystemAudio = true;
    // Feeds sound while record() blocks this thread. A buffer holds 4800 stereo frames, 0.1 s at
    // 48000 Hz, so its time stamp is set 100 ms back, to where the sound began. The check for an
    // empty list covers the time before the audio source is opened.
    std::thread tone([&] {
        std::this_thread::sleep_for(100ms);
        for (int i = 0; i < 20; ++i) {
            AudioBuffer b;
            b.samples.assign(4800 * 2, 0.1f);
            if (!audio.opened.empty()) audio.opened.back()->deliver(b, hostNow() - 100'000'000);
            std::this_thread::sleep_for(25ms);
        }
    });
    auto meta = record(o, 700ms);
    tone.join();
    ASSERT_TRUE(meta) << meta.error().message;
    EXPECT_EQ(meta->record["width"], 41);
    EXPECT_EQ(meta->record["height"], 27);
    EXPECT_EQ(meta->record["sourceDescription"], "region:41x27pt");
    auto m = manifest();
    EXPECT_EQ(m["video"]["width"], 40);
    EXPECT_EQ(m["video"]["height"], 26);
    const std::string master = mediatest::readFile(take() / "segments/playlist.m3u8");
    // The comma is part of the search so that a height that merely begins with 26 does not match.
    EXPECT_NE(master.find("RESOLUTION=40x26,"), std::string::npos) << master;
    // The size is also read from the encoded video itself, so the playlist and manifest are
    // compared with the media and not just with each other. This needs ffprobe on the machine.
    auto size = mediatest::run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                               mediatest::quoted(take() / "segments/video/playlist.m3u8"));
    EXPECT_TRUE(size.output.starts_with("40,26\n")) << size.output;
}

// Each case edits a fresh set of options and ends by its duration of 0.3 s, so no stop file is
// ever created.
TEST_F(RecorderTest, AnnouncementFollowsTheRequest) {
    struct Case {
        const char* name;
        std::function<void(RecordOptions&)> change;
        std::vector<std::string> announced;  // the lines after "Output: "
    };
    const std::vector<Case> cases = {
        {"duration, no stop file",
         [](RecordOptions& o) {
             o.recordUntilStopped = false;
             o.stopFileURL.reset();
             o.durationSeconds = 0.3;
             o.segmentSeconds = 2;
         },
         {"Video: H.264 fMP4, 64x48, 30 fps, ~2.0s segments", "Audio: none"}},
        {"microphone only",
         [](RecordOptions& o) {
             o.recordUntilStopped = false;
             o.durationSeconds = 0.3;
             o.microphoneDeviceID = "desk";
         },
         {"Video: H.264 fMP4, 64x48, 30 fps, ~0.5s segments", "Audio: AAC microphone, 48000 Hz, 2 channels"}},
        {"system audio and microphone",
         [](RecordOptions& o) {
             o.recordUntilStopped = false;
             o.durationSeconds = 0.3;
             o.captureSystemAudio = true;
             o.microphoneDeviceID = "desk";
         },
         {"Video: H.264 fMP4, 64x48, 30 fps, ~0.5s segments", "Audio: AAC system + microphone, 48000 Hz, 2 channels"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options();
        c.change(o);
        auto meta = record(o, std::nullopt);
        auto seen = lines();
        auto output = std::find(seen.begin(), seen.end(), "Output: " + take().string());
        ASSERT_NE(output, seen.end());
        // Takes the lines between the output path and the next capture_starting. The search starts
        // at the output line, so it finds the second of the two announcements and not the first.
        std::vector<std::string> announced(output + 1, std::find(output, seen.end(), "#capture_starting"));
        // The stop file line is last in this block and is there only when a stop file was
        // requested; it is removed so the table need not repeat the path.
        if (o.stopFileURL) announced.pop_back();  // "Stop file: "
        EXPECT_EQ(announced, c.announced);
        EXPECT_NE(std::find(seen.begin(), seen.end(), "Recording screen:0 for 0.3s"), seen.end());
        // Duration mode ends silently.
        EXPECT_EQ(std::find(seen.begin(), seen.end(), "#stop_seen"), seen.end());
        events.clear();
        std::error_code ec;
        fs::remove_all(take(), ec);
        // Flushed before truncating, so that no buffered text from this case turns up in the next.
        // The rewind matters too: writing on from the old position would leave a gap of zero bytes
        // at the start.
        output_->flush();
        (void)!ftruncate(fileno(file_), 0);
        std::rewind(file_);
    }
    // One input per requested source: the microphone twice, the system audio once.
    EXPECT_EQ(audio.opened.size(), 3u);
}

TEST_F(RecorderTest, AWindowTakeWithTheCameraBubble) {
    auto window = [](std::uint32_t id, Rect frame, const char* app) {
        ShareableWindow w;
        w.windowID = id;
        w.frame = frame;
        w.onScreen = true;
        w.owningApplication = RunningApplication{app, app, 0};
        return w;
    };
    // The camera window sits in a corner of the editor window: both end at x = 56 and y = 42.
    screen.content.windows = {window(20, {40, 30, 16, 12}, "app.quillo.desktop"), window(10, {8, 6, 48, 36}, "Editor")};
    for (std::uint32_t id : {10u, 20u}) {
        FakeStreamBehaviour b;
        b.continuous = true;
        // Reports the picture as filling its whole frame at scale 1. Frames without an image have
        // no size to take this from and are left as they are.
        b.decorate = [id](StreamFrame& f) {
            if (!f.image) return;
            f.contentRect = Rect{0, 0, double(f.image->width), double(f.image->height)};
            f.scaleFactor = 1.0;
        };
        screen.streamBehaviours[id] = b;
    }
    auto o = options();
    o.captureWindowId = 10;
    o.exceptWindowId = 20;
    auto meta = record(o);
    ASSERT_TRUE(meta) << meta.error().message;
    EXPECT_EQ(meta->record["sourceDescription"], "window:10 Editor");
    EXPECT_EQ(meta->record["width"], 48);
    // The camera's stream starts first and stops last.
    EXPECT_EQ(screen.streamCalls, (std::vector<std::string>{"start 20", "start 10", "stop 10", "stop 20"}));
    // Streams are opened in a different order from the one they start in: the window's stream is
    // opened first, the camera's second, yet the camera's is started first.
    ASSERT_EQ(screen.openedStreams.size(), 2u);
    EXPECT_EQ(screen.openedStreams[0].outputWidth, 48) << "the window's picture at the source's size";
    EXPECT_TRUE(screen.openedStreams[1].preservesAlpha);
    EXPECT_GE(manifest()["segments"].size(), 1u);

    // A stream that does not start: the ones started before it are stopped, nothing is written.
    struct Failing {
        std::uint32_t window;
        std::vector<std::string> calls;
    };
    // A stream that failed to start is not stopped itself. When 20 fails nothing else is running;
    // when 10 fails, 20 is already running and has to be stopped.
    for (const auto& c : {Failing{20, {"start 20"}}, Failing{10, {"start 20", "start 10", "stop 20"}}}) {
        screen.streamCalls.clear();
        screen.streamBehaviours[c.window].startError = Error("The stream did not start.");
        std::error_code ec;
        fs::remove_all(take(), ec);
        // The first take left its stop file behind, and these runs are meant to end by the failed
        // start alone.
        fs::remove(stopFile, ec);
        auto failed = record(o, std::nullopt);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, "The stream did not start.");
        EXPECT_EQ(screen.streamCalls, c.calls) << c.window;
        EXPECT_FALSE(fs::exists(take() / "manifest.json"));
        // Cleared so that window 20 starts normally in the second case, where window 10 is the one
        // to fail.
        screen.streamBehaviours[c.window].startError.reset();
    }

    // Without the camera window there is no take.
    o.exceptWindowId = 99;
    auto missing = record(o, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Could not find the camera preview window. Show the camera preview and retry.");
}

// The permission is asked once before anything is created and again before the stream starts. The
// first half has it denied at the first question, the second half only at the later one.
TEST_F(RecorderTest, PermissionIsAskedTwiceAndADenialStopsBeforeAnythingStarts) {
    screen.granted = false;
    auto denied = record(options(), std::nullopt);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().code, kScreenPermissionDenied);
    EXPECT_EQ(denied.error().message, "Screen Recording permission is not granted for quillo-capture.");
    EXPECT_FALSE(fs::exists(take())) << "nothing is created";
    EXPECT_TRUE(screen.fetches.empty()) << "no content is read";
    auto seen = lines();
    EXPECT_EQ(seen, std::vector<std::string>{"#capture_starting"});
    EXPECT_EQ(events[0]["permission"]["screenRecording"], "denied");

    // Withdrawn between the two questions: announced, but no stream is started.
    screen.granted = true;
    // The first question is still answered by granted; this list supplies the answer for the one
    // after it.
    screen.laterPreflights = {false};
    events.clear();
    auto withdrawn = record(options(), std::nullopt);
    ASSERT_FALSE(withdrawn);
    EXPECT_EQ(withdrawn.error().code, kScreenPermissionDenied);
    // The file was not truncated, so the line of the first attempt is in here as well. That is why
    // only the last line and the last event are looked at.
    auto second = lines();
    EXPECT_EQ(second.back(), "#capture_starting");
    EXPECT_EQ(events.back()["permission"]["screenRecording"], "denied");
    EXPECT_EQ(std::count(second.begin(), second.end(), "#recording"), 0);
}

TEST_F(RecorderTest, StopFileAlreadyThereEndsAtTheFirstPass) {
    fs::create_directories(stopFile.parent_path());
    // Written before the recorder runs, so the stop is already requested when the wait loop makes
    // its first pass.
    std::ofstream(stopFile) << "finish recording\n";
    auto meta = record(options(), std::nullopt);
    auto seen = lines();
    auto recording = std::find(seen.begin(), seen.end(), "=recording");
    ASSERT_NE(recording, seen.end());
    EXPECT_EQ(*(recording + 1), "Stop file detected; finishing recording");
    EXPECT_EQ(*(recording + 2), "#stop_seen");
    EXPECT_LT(took, 3s) << "no pass waited for anything";
}

TEST_F(RecorderTest, DurationCountsRecordingTimeOnly) {
    auto o = options();
    o.recordUntilStopped = false;
    o.durationSeconds = 0.6;
    // The pause starts 200 ms from now and lasts 600 ms, inside a take of 0.6 s. Normally the call
    // therefore takes about 1.2 s while the media stays near 0.6 s.
    const std::int64_t pauseStart = hostNow() + 200'000'000;
    const std::int64_t pauseEnd = pauseStart + 600'000'000;
    writePause(pauseStart, pauseEnd);
    // On a busy machine the recording may start late, inside the pause: only the paused time
    // after its start adds to how long it takes.
    const std::int64_t started = hostNow();
    // Starting before the pause gives the full 600 ms. Starting 100 ms into it leaves 500 ms, and
    // starting after its end gives 0 instead of a negative time.
    const auto paused = std::chrono::nanoseconds(std::max<std::int64_t>(0, pauseEnd - std::max(pauseStart, started)));
    auto meta = record(o, std::nullopt);
    ASSERT_TRUE(meta) << meta.error().message;
    EXPECT_GE(took, 600ms + paused - 50ms) << "0.6 s of recording plus the paused time";
    const double recorded = manifest()["totalDuration"].get<double>();
    EXPECT_GT(recorded, 0.55);
    // A stall of a busy machine while recording counts as recorded time; the paused time never
    // does, so the take stays shorter than the call less its pause.
    const double took_s = std::chrono::duration<double>(took).count();
    const double paused_s = std::chrono::duration<double>(paused).count();
    EXPECT_LT(recorded, std::max(0.95, took_s - paused_s)) << "took " << took_s << " s, paused " << paused_s << " s";
}

// Three causes of failure, from the stream, from the pause state and from the audio device, must
// end the same way: an error that names the take, and a take with playlist, manifest and at least
// one segment.
TEST_F(RecorderTest, FailuresWhileRecordingStillFinaliseTheTake) {
    struct Case {
        const char* name;
        std::function<void(RecorderTest&)> arrange;
        std::function<void(RecorderTest&)> during;  // 400 ms in
        std::string stopped;                          // after "Recording stopped: "
    };
    const std::vector<Case> cases = {
        {"the display goes away",
         [](RecorderTest& t) {
             t.screen.streamBehaviours[0].stopError = systemError("x11", 4, "The connection to the X display was lost.");
             // At the configured 30 frames per second, 15 frames last 0.5 s, the length of one
             // segment.
             t.screen.streamBehaviours[0].stopAfterFrames = 15;
         },
         nullptr, "The connection to the X display was lost."},
        {"the pause file is corrupted",
         nullptr,
         [](RecorderTest& t) {
             ASSERT_TRUE(files::write_atomic(t.stopFile.string() + ".pause.json", "{\"version\": 1, \"intervals\": ["));
         },
         ""},
        {"the microphone is unplugged",
         nullptr,
         [](RecorderTest& t) { t.audio.opened.back()->disconnect(); },
         "The microphone stopped: Desk Microphone disconnected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.arrange) c.arrange(*this);
        auto o = options();
        if (std::string(c.name) == "the microphone is unplugged") o.microphoneDeviceID = "desk";
        // The pause file is written into this directory 400 ms in, long before the stopper would
        // create it.
        fs::create_directories(stopFile.parent_path());
        std::thread during;
        if (c.during)
            during = std::thread([&] {
                std::this_thread::sleep_for(400ms);
                c.during(*this);
            });
        // The stop file is only a fallback at 5 s. Ending in under 4 s shows that the failure
        // itself stopped the recording.
        auto meta = record(o, 5s);
        if (during.joinable()) during.join();
        ASSERT_FALSE(meta);
        const std::string prefix = "Captured media was saved locally at " + take().string() + ". Recording stopped: ";
        // The expected reason is empty for the corrupted pause file, so there only the part up to
        // the reason is compared.
        EXPECT_TRUE(meta.error().message.starts_with(prefix + c.stopped)) << meta.error().message;
        EXPECT_LT(took, 4s) << "the failure ended the recording, not the stop file";
        auto seen = lines();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "#stopping_capture"), 1);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "#stopped"), 1);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "#completed"), 0);
        EXPECT_TRUE(fs::exists(take() / "manifest.json"));
        EXPECT_TRUE(fs::exists(take() / "segments/playlist.m3u8"));
        auto m = manifest();
        EXPECT_GE(m["segments"].size(), 1u) << "what was recorded is kept";
        events.clear();
        screen.streamBehaviours[0].stopError.reset();
        fs::remove(stopFile);
        // A corrupted pause file left here would make the next case fail for the wrong reason.
        // Removing a file that does not exist is not an error.
        fs::remove(stopFile.string() + ".pause.json");
        std::error_code ec;
        fs::remove_all(take(), ec);
        output_->flush();
        (void)!ftruncate(fileno(file_), 0);
        std::rewind(file_);
    }
}

TEST_F(RecorderTest, AHangingStreamStopEndsAtItsLimit) {
    limits.streamStop = 1;
    screen.streamBehaviours[0].stopHangs = true;
    auto meta = record(options());
    // Releases the stop that is still hanging. It comes before the first assertion so that a
    // failed check cannot return from the test with the stop still blocked.
    screen.releaseStops();
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().message, "Captured media was saved locally at " + take().string() +
                                        ". Recording stopped: Stopping capture timed out after 1s at stage: stopping "
                                        "capture stream");
    EXPECT_LT(took, 4s);
    auto seen = lines();
    // The recovery form stops again (nothing left) and prints its line a second time.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "Quillo stop: stopping capture stream"), 2);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "#stopping_capture"), 1);
    EXPECT_TRUE(fs::exists(take() / "manifest.json"));
}

// The finish either fails at once or outlasts its limit of 1 s. In both cases the segments already
// cut are kept, the marker stays, and the cause appears in the error and in the manifest's notes.
TEST_F(RecorderTest, AFailedWriterFinishLeavesTheInterruptedMarkerAndWhatCanBeKept) {
    struct Case {
        const char* name;
        std::function<Result<CapturedTracks>(SegmentedMP4Writer&, std::int64_t)> finish;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"fails", [](SegmentedMP4Writer&, std::int64_t) -> Result<CapturedTracks> { return fail("disk full"); },
         "disk full"},
        {"hangs",
         [](SegmentedMP4Writer&, std::int64_t) -> Result<CapturedTracks> {
             // Sleeps well past the 1 s limit, so the reported error must be the timeout and not
             // the later "too late". The function captures nothing and ignores its arguments, so
             // it touches none of the test's state when it wakes.
             std::this_thread::sleep_for(3s);
             return fail("too late");
         },
         "Stopping capture timed out after 1s at stage: finishing segment writer"},
    };
    limits.writerFinish = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        finishWriter = c.finish;
        // 1.2 s at 0.5 s per segment leaves room for segments to be completed before the finish is
        // attempted.
        auto meta = record(options(), 1200ms);
        ASSERT_FALSE(meta);
        EXPECT_EQ(meta.error().message,
                  "Captured media was saved locally at " + take().string() + ". Recording stopped: " + c.error);
        EXPECT_TRUE(fs::exists(take() / ".capture-interrupted"));
        auto m = manifest();
        ASSERT_GE(m["segments"].size(), 1u) << "the segments cut while recording";
        EXPECT_NE(std::find(m["notes"].begin(), m["notes"].end(), c.error), m["notes"].end()) << m["notes"].dump();
        EXPECT_TRUE(fs::exists(take() / "segments/playlist.m3u8"));
        std::error_code ec;
        fs::remove_all(take(), ec);
        fs::remove(stopFile, ec);
    }
}

TEST_F(RecorderTest, WriterFinishWithNothingRecoverableIsItsOwnError) {
    finishWriter = [](SegmentedMP4Writer&, std::int64_t) -> Result<CapturedTracks> { return fail("disk full"); };
    screen.streamBehaviours[0].completeEvery = 1000000;  // one frame, then idle: no segment is cut
    auto o = options();
    // Longer than the 300 ms of recording, so the segment's length is never reached. With nothing
    // to keep, the error does not claim that media was saved and no manifest is written.
    o.segmentSeconds = 2;
    auto meta = record(o, 300ms);
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().message, "No usable video segments were saved.");
    EXPECT_TRUE(fs::exists(take() / ".capture-interrupted"));
    EXPECT_FALSE(fs::exists(take() / "manifest.json"));
}

// Positions are divided by the 64x48 display: x 16 gives 0.25 and y 24 gives 0.5. A point outside
// is held at the edge, so x 200 becomes 1.0 and y -5 becomes 0.0.
TEST_F(RecorderTest, PointerEventsOfTheTakeInPictureFractionsAndRecordingTime) {
    auto o = options();
    o.recordEvents = true;
    o.includeCursor = false;
    std::thread pointer([&] {
        std::this_thread::sleep_for(300ms);
        screen.tap->push(PointerEvent{PointerEvent::Kind::move, hostNow(), 16, 12});
        screen.tap->push(PointerEvent{PointerEvent::Kind::leftDown, hostNow(), 32, 24});
        screen.tap->push(PointerEvent{PointerEvent::Kind::scroll, hostNow(), 200, -5, 0, -1});
    });
    auto meta = record(o, 700ms);
    pointer.join();
    ASSERT_TRUE(meta) << meta.error().message;
    auto seen = lines();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Events: " + (take() / "events.json").string()), seen.end());
    EXPECT_FALSE(screen.openedStreams[0].showsCursor);
    auto doc = json::parse(mediatest::readFile(take() / "events.json"));
    EXPECT_EQ(doc["cursorHidden"], true);
    EXPECT_EQ(doc["display"], (json{{"capturePixelWidth", 64}, {"capturePixelHeight", 48}, {"pointScale", 1.0}}));
    EXPECT_EQ(doc["clock"]["firstVideoSamplePtsTimescale"], 1000000000);
    // The time scale is a thousand million units per second, so the sample time is in nanoseconds
    // and can equal the host time exactly.
    EXPECT_EQ(doc["clock"]["firstVideoSamplePtsValue"], doc["clock"]["firstVideoSampleHostTimeNs"]);
    ASSERT_EQ(doc["events"].size(), 3u) << doc.dump();
    EXPECT_EQ(doc["events"][0]["k"], "move");
    EXPECT_DOUBLE_EQ(doc["events"][0]["x"].get<double>(), 0.25);
    EXPECT_DOUBLE_EQ(doc["events"][1]["y"].get<double>(), 0.5);
    EXPECT_EQ(doc["events"][1]["button"], 0);
    EXPECT_EQ(doc["events"][2]["x"], 1.0);
    EXPECT_EQ(doc["events"][2]["y"], 0.0);
    EXPECT_EQ(doc["events"][2]["dy"], -1.0);
    // Event times are in milliseconds of the recording. The pointer thread counts its 300 ms from
    // before record() is called, not from the first frame, hence the wide tolerance.
    EXPECT_NEAR(doc["events"][0]["t"].get<double>(), 300, 150);
}

}  // namespace
}  // namespace quillo::capture
