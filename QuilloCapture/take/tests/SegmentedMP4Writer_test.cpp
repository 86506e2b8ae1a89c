#include "take/SegmentedMP4Writer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frames/video-frame-extractor.h"
#include "take/RecordingArtifactWriter.h"
#include "tests/support/media_fixtures.h"
#include "support/wait.h"

extern char** environ;

namespace quillo::capture {
namespace {

using namespace mediatest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::int64_t kBase = 100 * kSecond;  // host time of the first frame

struct Take {
    TempDir dir;
    OutputPlan plan;
    fs::path stopFile;
    std::shared_ptr<RecordingTimeline> timeline;
    ManualClock clock;
    std::unique_ptr<SegmentedMP4Writer> writer;
    std::vector<std::string> printed;

    explicit Take(bool audio = false, double segmentSeconds = 2.0, int width = 320, int height = 240,
                  const std::function<void(SegmentedMP4Writer::Config&)>& configure = {}) {
        plan = OutputPlan::prepare(dir.path / "take", false).value();
        stopFile = dir.path / "control" / "stop-1-2.signal";
        timeline = std::shared_ptr<RecordingTimeline>(RecordingTimeline::create(stopFile).value());
        SegmentedMP4Writer::Config c;
        c.plan = plan;
        c.width = width;
        c.height = height;
        c.framesPerSecond = 30;
        c.segmentSeconds = segmentSeconds;
        c.includeAudio = audio;
        c.timeline = timeline;
        c.printLine = [this](const std::string& l) { printed.push_back(l); };
        // Frames come here far faster than a screen gives them; the encoder takes every one.
        c.encoderBacklogSeconds = 3600;
        c.clock = &clock;
        if (configure) configure(c);
        writer = SegmentedMP4Writer::create(std::move(c)).value();
    }

    void frame(std::int64_t hostNs, int step) {
        writer->appendVideoSampleBuffer(ScreenFrame{hostNs, syntheticScreen(320, 240, step)});
    }

    // Audio the way the mixer delivers it: host-time buffers cut at pauses, in recording time.
    void audio(std::int64_t hostNs, std::int64_t firstSample, std::int64_t frames) {
        auto snap = timeline->snapshot();
        ASSERT_TRUE(snap.has_value());
        for (const auto& range : snap->audioRanges(hostNs, frames, 48000)) {
            AudioBuffer b;
            b.ptsNs = range.time;
            b.samples = tone(firstSample + range.location, range.length);
            writer->appendAudioSampleBuffer(b);
        }
    }

    void writePause(const std::string& json) { writeFile(stopFile.string() + ".pause.json", json); }

    Result<CapturedTracks> finishAndWritePlaylists(std::int64_t endRecordingNs, RecordOptions options = {}) {
        writer->stopCapture(endRecordingNs);
        auto tracks = TRY(writer->finish(endRecordingNs));
        RecordingArtifactWriter artifacts{plan, 48000, 2};
        options.framesPerSecond = 30;
        TRY(artifacts.writePlaylists(writer->initSegmentKey().value_or(kVideoInitSegmentKey),
                                     writer->audioInitSegmentKey(), tracks, writer->encodedWidth(),
                                     writer->encodedHeight(), options));
        TRY(artifacts.writeManifest(writer->initSegmentKey().value_or(kVideoInitSegmentKey),
                                    writer->audioInitSegmentKey(), tracks, writer->encodedWidth(),
                                    writer->encodedHeight(), options, "Display 1", std::chrono::system_clock::now()));
        return tracks;
    }

    fs::path playlist() const { return plan.playlistURL; }

    // The samples of one kept segment, read from its boxes.
    std::vector<FragmentSample> segmentSamples(const CapturedSegment& s) const {
        return fragmentSamples(readFile(plan.root / s.relativeKey));
    }

    // The samples of the kept segments as "time,duration,K" lines.
    std::vector<std::string> samples(const CapturedTracks& tracks, bool audio = false) const {
        std::vector<std::string> out;
        for (const auto& s : audio ? tracks.audio : tracks.video)
            for (const auto& sample : segmentSamples(s))
                out.push_back(sampleText(sample, audio ? 48000.0 : 90000.0));
        return out;
    }

    // The video as one file: init segment and media segments back to back.
    fs::path joined(const CapturedTracks& tracks) const {
        std::string bytes = readFile(plan.videoSegmentsDirectory / "init.mp4");
        for (const auto& s : tracks.video) bytes += readFile(plan.root / s.relativeKey);
        fs::path out = dir.path / "joined-video.mp4";
        writeFile(out, bytes);
        return out;
    }
};

fs::path helperProgram(const std::string& name) {
    return fs::read_symlink("/proc/self/exe").parent_path() / ("capture_" + name);
}

// Starts the pause-lock holder and returns once it holds the lock.
pid_t startPauseWriter(const fs::path& stopFile, int holdMs, const std::string& json, int* readFd) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string program = helperProgram("pause_writer").string();
    std::string stop = stopFile.string();
    std::string hold = std::to_string(holdMs);
    std::vector<char*> argv = {program.data(), stop.data(), hold.data(), const_cast<char*>(json.c_str()), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return -1;
    }
    char buf[16] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);  // "locked\n"
    *readFd = fds[0];
    return n > 0 ? pid : -1;
}

// ---------------------------------------------------------------------------------------------
// The whole road: 10 s of screen (with idle stretches) and a tone, one pause written by a
// second process under the pause lock, then playlists and manifest.

TEST(SegmentedMP4WriterTake, PausedRecordingDecodesWithPauseRemoved) {
    Take take(/*audio=*/true);
    const std::int64_t frameNs = kSecond / 30;
    const std::int64_t pauseStart = kBase + 4 * kSecond, pauseEnd = kBase + 6 * kSecond;
    const std::string pauseJSON = fmt::format(
        R"({{"version":1,"intervals":[{{"startHostTimeNs":{},"endHostTimeNs":{}}}]}})", pauseStart, pauseEnd);

    auto idle = [](std::int64_t t) {
        double s = static_cast<double>(t) / kSecond;
        return (s >= 2 && s < 3) || (s >= 8 && s < 9.5);
    };
    std::int64_t audioSamples = 0;
    int step = 0;
    int holderFd = -1;
    pid_t holder = -1;
    for (std::int64_t t = 0; t < 12 * kSecond; t += frameNs) {
        if (holder < 0 && t >= 3900 * kMs) {
            holder = startPauseWriter(take.stopFile, 300, pauseJSON, &holderFd);
            ASSERT_GT(holder, 0);
        }
        if (idle(t)) {
            take.writer->appendStaticVideoFrame(kBase + t);
        } else {
            take.frame(kBase + t, ++step);
        }
        // Audio up to the frame's time, in 1024-sample buffers.
        while (audioSamples * kSecond / 48000 + (1024 * kSecond / 48000) <= t + frameNs) {
            take.audio(kBase + audioSamples * kSecond / 48000, audioSamples, 1024);
            audioSamples += 1024;
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ::close(holderFd);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(take.timeline->failure().has_value()) << take.timeline->failure()->message;
    ASSERT_TRUE(take.writer->throwIfFailed().has_value());
    EXPECT_EQ(take.writer->firstSampleHostTimeNs(), kBase);

    RecordOptions options;
    options.captureSystemAudio = true;
    options.segmentSeconds = 2;
    auto tracks = take.finishAndWritePlaylists(kBase + 10 * kSecond, options);
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message;
    EXPECT_THAT(tracks->warnings, IsEmpty());
    ASSERT_EQ(tracks->video.size(), 5u);
    ASSERT_EQ(tracks->audio.size(), 5u);

    // Decodes without a single complaint, through the master playlist and the video one.
    for (const auto& p : {take.playlist(), take.plan.videoSegmentsDirectory / "playlist.m3u8"}) {
        auto decoded = run("ffmpeg -nostdin -v error -i " + quoted(p) + " -f null -");
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.output, "") << p;
    }

    // The pause is gone: 10 s, not 12.
    double videoDuration = probeDouble("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                       quoted(take.plan.videoSegmentsDirectory / "playlist.m3u8"));
    EXPECT_NEAR(videoDuration, 10.0, 0.05);
    double audioDuration = probeDouble("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                       quoted(take.plan.audioSegmentsDirectory / "playlist.m3u8"));
    EXPECT_NEAR(audioDuration, 10.0, 0.05);

    // Every segment starts with a key frame, at its earliest presentation time, and keeps to
    // the box layout the take's read-back side accepts.
    const std::string videoInit = readFile(take.plan.videoSegmentsDirectory / "init.mp4");
    const std::string audioInit = readFile(take.plan.audioSegmentsDirectory / "init.mp4");
    for (const auto& s : tracks->video) {
        const std::string bytes = readFile(take.plan.root / s.relativeKey);
        expectReadableFragment(bytes, trackIdOf(videoInit), s.relativeKey);
        fs::path joined = take.dir.path / "joined.mp4";
        writeFile(joined, videoInit + bytes);
        auto packets = probePackets(joined);
        ASSERT_FALSE(packets.empty());
        EXPECT_THAT(packets.front(), HasSubstr(",K")) << s.relativeKey;
        EXPECT_NEAR(std::atof(packets.front().c_str()), s.earliestPresentationTime.value(), 1e-3);
        auto own = fragmentSamples(bytes);
        ASSERT_FALSE(own.empty());
        EXPECT_TRUE(own.front().sync);
        EXPECT_NEAR(own.front().time / 90000.0, s.earliestPresentationTime.value(), 1e-6);
        // Cut at the first frame at or after each 2 s mark; a still screen repeats its frame
        // at least every 0.5 s, so that frame is never far behind.
        EXPECT_GE(s.earliestPresentationTime.value(), 2.0 * s.index - 1e-6);
        EXPECT_LT(s.earliestPresentationTime.value(), 2.0 * s.index + 0.55);
    }
    for (const auto& s : tracks->audio)
        expectReadableFragment(readFile(take.plan.root / s.relativeKey), trackIdOf(audioInit), s.relativeKey);

    // The master playlist's CODECS names the stream's own profile and level.
    auto probe = [&](const std::string& entry) {
        return run("ffprobe -v error -select_streams v:0 -show_entries stream=" + entry + " -of csv=p=0 " +
                   quoted(take.joined(*tracks))).output;
    };
    EXPECT_EQ(probe("profile"), "High\n");
    EXPECT_EQ(probe("has_b_frames"), "0\n");
    const std::string codec = fmt::format("avc1.6400{:02x}", std::atoi(probe("level").c_str()));
    const std::string master = readFile(take.playlist());
    EXPECT_THAT(master, HasSubstr("CODECS=\"" + codec + ",mp4a.40.2\""));
    EXPECT_THAT(master, HasSubstr("RESOLUTION=320x240,FRAME-RATE=30,"));

    auto manifest = nlohmann::json::parse(readFile(take.plan.manifestURL));
    EXPECT_NEAR(manifest["totalDuration"].get<double>(), 10.0, 0.05);
    EXPECT_EQ(manifest["video"]["hasAudio"], true);
    EXPECT_EQ(manifest["audio"]["source"], "system");
    EXPECT_EQ(manifest["audio"]["segmentCount"], 5);
    EXPECT_EQ(manifest["notes"][0], "System audio was captured from PulseAudio's monitor of the output and encoded as AAC.");
    EXPECT_THAT(readFile(take.plan.manifestURL), HasSubstr(R"("segments\/video\/init.mp4")"));
}

// ---------------------------------------------------------------------------------------------
// Timing rules, observed in the packets of the written video.

TEST(SegmentedMP4WriterTiming, FramesInsideAPauseAreDroppedAndTheSessionStartsAfterIt) {
    Take take;
    take.writePause(fmt::format(R"({{"version":1,"intervals":[{{"startHostTimeNs":{},"endHostTimeNs":{}}},)"
                                R"({{"startHostTimeNs":{},"endHostTimeNs":{}}}]}})",
                                kBase, kBase + kSecond, kBase + 2 * kSecond, kBase + 3 * kSecond));
    // Inside the first pause: no session yet.
    for (int i = 0; i < 10; ++i) take.frame(kBase + i * 100 * kMs, i);
    EXPECT_FALSE(take.writer->firstSamplePTS().has_value());
    // 1 s .. 2 s, then a pause, then 3 s .. 4 s: two seconds of video without a gap.
    for (int i = 10; i < 40; ++i) take.frame(kBase + i * 100 * kMs, i);
    EXPECT_EQ(take.writer->firstSamplePTS(), kBase + kSecond);
    auto tracks = take.finishAndWritePlaylists(kBase + 2 * kSecond);  // recording time of host 4 s
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message;

    auto packets = take.samples(*tracks);
    ASSERT_EQ(packets.size(), 20u);
    EXPECT_THAT(packets.front(), StartsWith("0.000000,"));
    // The frame after the pause continues at 1.0 s of output time.
    EXPECT_THAT(packets[10], StartsWith("1.000000,0.100000"));
    EXPECT_THAT(packets.back(), StartsWith("1.900000,0.100000"));
}

TEST(SegmentedMP4WriterTiming, HeldFrameTakesTheTimeUpToTheNextFrameAndStaleFramesAreDropped) {
    Take take;
    take.frame(kBase, 0);
    take.frame(kBase + 40 * kMs, 1);
    take.frame(kBase + 40 * kMs, 2);  // same time: dropped
    take.frame(kBase + 20 * kMs, 3);  // earlier: dropped
    take.frame(kBase + 100 * kMs, 4);
    take.frame(kBase + 90 * kMs, 5);  // earlier than the held frame: dropped
    // The stop time ends the last frame; a frame after it is ignored.
    take.writer->stopCapture(kBase + 150 * kMs);
    take.writer->stopCapture(kBase + 500 * kMs);
    take.frame(kBase + 160 * kMs, 6);
    auto tracks = take.finishAndWritePlaylists(kBase + 150 * kMs);
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message;
    auto packets = take.samples(*tracks);
    EXPECT_THAT(packets, ElementsAre(StartsWith("0.000000,0.040000,K"), StartsWith("0.040000,0.060000,"),
                                     StartsWith("0.100000,0.050000,")));
}

TEST(SegmentedMP4WriterTiming, HeldFrameAtOrAfterTheStopIsDiscardedWithoutWarning) {
    Take take;
    take.frame(kBase, 0);
    take.frame(kBase + 100 * kMs, 1);
    take.frame(kBase + 200 * kMs, 2);
    auto tracks = take.finishAndWritePlaylists(kBase + 200 * kMs);
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message;
    EXPECT_THAT(tracks->warnings, IsEmpty());
    EXPECT_EQ(take.samples(*tracks).size(), 2u);
}

struct IdleCase {
    double segmentSeconds;
    std::vector<std::string> pts;
};

class SegmentedMP4WriterIdle : public ::testing::TestWithParam<IdleCase> {};

TEST_P(SegmentedMP4WriterIdle, StillScreenRepeatsTheHeldFrame) {
    Take take(false, GetParam().segmentSeconds);
    take.frame(kBase, 0);
    for (std::int64_t t = 33 * kMs; t < 1200 * kMs; t += 33 * kMs) take.writer->appendStaticVideoFrame(kBase + t);
    auto tracks = take.finishAndWritePlaylists(kBase + 1200 * kMs);
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message;
    std::vector<std::string> pts;
    for (const auto& p : take.samples(*tracks)) pts.push_back(p.substr(0, p.find(',')));
    EXPECT_EQ(pts, GetParam().pts);
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, SegmentedMP4WriterIdle,
    ::testing::Values(IdleCase{2.0, {"0.000000", "0.528000", "1.056000"}},
                      // Short segments: the repeat lands on each boundary, not a tick later.
                      IdleCase{0.3, {"0.000000", "0.300000", "0.600000", "0.900000"}}));

// The encoder thread writes a segment as soon as it has the picture that ends it.
bool writtenSoon(const fs::path& segment) {
    return test::wait_until([&] { return fs::exists(segment); }, std::chrono::seconds(5));
}

// A segment is on disk at its end, whatever the screen does: on a still screen the idle tick
// after the boundary closes it, the held picture ending there and repeated as the next
// segment's key frame; a frame that arrives after the boundary closes it as it arrives.
TEST(SegmentedMP4WriterTiming, ASegmentIsWrittenAtItsEndOnAStillScreen) {
    Take take(false, 1.0);
    const fs::path first = take.plan.root / mediaSegmentKey("video", 0);
    take.frame(kBase, 0);
    for (std::int64_t t = 33 * kMs; t < 1040 * kMs; t += 33 * kMs) {
        take.writer->appendStaticVideoFrame(kBase + t);
        if (t < kSecond)
            EXPECT_FALSE(fs::exists(first)) << t / kMs << " ms";
        else
            EXPECT_TRUE(writtenSoon(first)) << t / kMs << " ms";
    }
    // A change right after the repeat takes its place instead of making a frame of 10 ms.
    take.frame(kBase + 1010 * kMs, 1);
    auto tracks = take.finishAndWritePlaylists(kBase + 1500 * kMs);
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message;
    ASSERT_EQ(tracks->video.size(), 2u);
    EXPECT_DOUBLE_EQ(tracks->video[0].duration, 1.0);
    EXPECT_THAT(take.samples(*tracks), ElementsAre(StartsWith("0.000000,0.528000,K"), StartsWith("0.528000,0.472000,"),
                                                   StartsWith("1.000000,0.500000,K")));
}

TEST(SegmentedMP4WriterTiming, AFrameAfterTheBoundaryClosesTheSegmentAsItArrives) {
    Take take(false, 1.0);
    const fs::path first = take.plan.root / mediaSegmentKey("video", 0);
    take.frame(kBase, 0);
    take.frame(kBase + 900 * kMs, 1);
    EXPECT_FALSE(fs::exists(first));
    take.frame(kBase + 1400 * kMs, 2);
    EXPECT_TRUE(writtenSoon(first));
    auto tracks = take.finishAndWritePlaylists(kBase + 1600 * kMs);
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message;
    ASSERT_EQ(tracks->video.size(), 2u);
    EXPECT_DOUBLE_EQ(tracks->video[0].duration, 1.4);
    EXPECT_THAT(take.samples(*tracks), ElementsAre(StartsWith("0.000000,0.900000,K"), StartsWith("0.900000,0.500000,"),
                                                   StartsWith("1.400000,0.200000,K")));
    auto r = run("ffmpeg -nostdin -v error -i " + quoted(take.playlist()) + " -f null -");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
}

// A real frame arriving between a repeat's content time and its stamp shows at the stamp.
TEST(SegmentedMP4WriterTiming, FrameBetweenRepeatContentAndStampReplacesTheRepeat) {
    Take take;
    auto solid = [](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        auto p = PixelBuffer::make(320, 240);
        for (std::size_t i = 0; i < p->bytes.size(); i += 4) p->bytes[i] = b, p->bytes[i + 1] = g, p->bytes[i + 2] = r;
        return p;
    };
    take.writer->appendVideoSampleBuffer({kBase, solid(250, 0, 0)});
    take.writer->appendStaticVideoFrame(kBase + 600 * kMs);  // the red frame, repeated at 0.6 s
    // The host time of this frame is earlier than the repeat's stamp: it replaces the repeat.
    take.writer->appendVideoSampleBuffer({kBase + 300 * kMs, solid(0, 0, 250)});
    take.writer->appendVideoSampleBuffer({kBase + 1000 * kMs, solid(0, 250, 0)});
    auto tracks = take.finishAndWritePlaylists(kBase + 1200 * kMs);
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message;

    auto packets = take.samples(*tracks);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_THAT(packets[1], StartsWith("0.600000,0.400000"));
    // The second picture is blue.
    fs::path pixel = take.dir.path / "pixel.rgb";
    auto r = run("ffmpeg -nostdin -v error -i " + quoted(take.playlist()) +
                 " -vf 'select=eq(n\\,1),crop=2:2:160:120' -frames:v 1 -f rawvideo -pix_fmt rgb24 " + quoted(pixel));
    ASSERT_EQ(r.status, 0) << r.output;
    std::string rgb = readFile(pixel);
    ASSERT_GE(rgb.size(), 3u);
    EXPECT_LT(static_cast<unsigned char>(rgb[0]), 40);
    EXPECT_GT(static_cast<unsigned char>(rgb[2]), 200);
}

// ---------------------------------------------------------------------------------------------
// An encoder that falls behind: the frames that find it so are left out, counted and noted in the
// manifest, and the picture before them stays on screen until the next kept one, without a gap.

struct BacklogCase {
    std::string name;
    double backlogSeconds;
    std::chrono::milliseconds waitedBeforeThirdFrame;  // on the writer's clock
    int frames;                                       // 100 ms apart
    int dropped;
};

void PrintTo(const BacklogCase& c, std::ostream* os) { *os << c.name; }

class SegmentedMP4WriterBacklog : public ::testing::TestWithParam<BacklogCase> {};

TEST_P(SegmentedMP4WriterBacklog, FramesThatFindTheEncoderBehindAreLeftOutCountedAndNoted) {
    const BacklogCase& c = GetParam();
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool gateOpen = false;
    Take take(false, 2.0, 320, 240, [&](SegmentedMP4Writer::Config& config) {
        config.encoderBacklogSeconds = c.backlogSeconds;
        config.beforeEncoding = [&] {
            std::unique_lock lock(gateMutex);
            gateChanged.wait_for(lock, std::chrono::seconds(10), [&] { return gateOpen; });
        };
    });
    for (int i = 0; i < c.frames; ++i) {
        if (i == 2) take.clock.advance(c.waitedBeforeThirdFrame);
        take.frame(kBase + i * 100 * kMs, i);
    }
    EXPECT_EQ(take.writer->droppedVideoFrames(), c.dropped);
    {
        std::lock_guard lock(gateMutex);
        gateOpen = true;
    }
    gateChanged.notify_all();

    const std::int64_t stop = kBase + c.frames * 100 * kMs;
    auto tracks = take.finishAndWritePlaylists(stop);
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message;
    EXPECT_THAT(tracks->warnings, IsEmpty());
    auto manifest = nlohmann::json::parse(readFile(take.plan.manifestURL));
    if (c.dropped > 0) {
        const std::string note = fmt::format(
            "{} of {} screen frames were left out because the encoder fell behind.", c.dropped, c.frames);
        EXPECT_THAT(tracks->notes, ElementsAre(note));
        EXPECT_EQ(manifest["notes"].back(), note);
        EXPECT_THAT(take.printed, ElementsAre(fmt::format(
                                      "warning: dropped or rejected {} sample buffers while writing", c.dropped)));
    } else {
        EXPECT_THAT(tracks->notes, IsEmpty());
        EXPECT_EQ(manifest["notes"].size(), 2u);
        EXPECT_THAT(take.printed, IsEmpty());
    }

    // The kept frames cover the whole take: each one lasts until the next kept one.
    auto packets = take.samples(*tracks);
    ASSERT_EQ(static_cast<int>(packets.size()), c.frames - c.dropped);
    double covered = 0;
    for (const auto& p : packets) {
        EXPECT_NEAR(std::atof(p.c_str()), covered, 1e-6) << p;
        covered += std::atof(p.substr(p.find(',') + 1).c_str());
    }
    EXPECT_NEAR(covered, c.frames * 0.1, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SegmentedMP4WriterBacklog,
    ::testing::Values(
        // The first queued picture has waited 300 ms by the third frame: that one and the next are
        // left out.
        BacklogCase{"WaitedTooLong", 0.25, std::chrono::milliseconds(300), 4, 2},
        // 0.1 s at 30 fps: at most 12 pictures wait, however little time has passed.
        BacklogCase{"TooManyWaiting", 0.1, std::chrono::milliseconds(0), 16, 3},
        BacklogCase{"KeepingUp", 0.25, std::chrono::milliseconds(100), 6, 0}),
    [](const auto& info) { return info.param.name; });

// Frames the capture did not take in time: counted from the first frame on (what it missed
// before that was due before the take), noted in the manifest, and neither a warning nor a gap.
TEST(SegmentedMP4WriterMissedFrames, FramesTheCaptureMissedAreNotedWithoutAWarning) {
    Take take;
    const int missedBefore[] = {7, 0, 2, 0, 1, 0};
    std::int64_t t = kBase;
    for (int i = 0; i < 6; ++i) {
        t += (missedBefore[i] + 1) * (kSecond / 30);
        ScreenFrame frame{t, syntheticScreen(320, 240, i)};
        frame.missedBefore = missedBefore[i];
        take.writer->appendVideoSampleBuffer(frame);
    }
    EXPECT_EQ(take.writer->missedVideoFrames(), 3);
    auto tracks = take.finishAndWritePlaylists(t + kSecond / 30);
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message;
    const std::string note = "3 screen frames were not captured because the capture ran late.";
    EXPECT_THAT(tracks->notes, ElementsAre(note));
    EXPECT_EQ(nlohmann::json::parse(readFile(take.plan.manifestURL))["notes"].back(), note);
    EXPECT_THAT(tracks->warnings, IsEmpty());
    EXPECT_THAT(take.printed, IsEmpty());
    EXPECT_EQ(take.samples(*tracks).size(), 6u);
}

// Frames left out around a segment boundary and at the end of a take, fed as fast as the
// writer takes them: the take still lasts as long as its frames, by its segment boxes, by the
// playlist and through the frame extractor, and every segment ends where the next one starts.

struct LeftOutCase {
    std::string name;
    int first, last;  // frames left out, 1/30 s apart; 2 s segments are 60 frames
};

void PrintTo(const LeftOutCase& c, std::ostream* os) { *os << c.name; }

class SegmentedMP4WriterLeftOut : public ::testing::TestWithParam<LeftOutCase> {};

TEST_P(SegmentedMP4WriterLeftOut, TheTakeKeepsItsDurationAndSegmentsMeet) {
    const LeftOutCase& c = GetParam();
    constexpr int kFrames = 12 * 30;
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool gateOpen = true;
    auto setGate = [&](bool open) {
        {
            std::lock_guard lock(gateMutex);
            gateOpen = open;
        }
        gateChanged.notify_all();
    };
    Take take(false, 2.0, 320, 240, [&](SegmentedMP4Writer::Config& config) {
        config.encoderBacklogSeconds = 0.25;
        config.beforeEncoding = [&] {
            std::unique_lock lock(gateMutex);
            gateChanged.wait_for(lock, std::chrono::seconds(10), [&] { return gateOpen; });
        };
    });
    const auto at = [](int i) { return kBase + i * kSecond / 30; };
    for (int i = 0; i < kFrames; ++i) {
        if (i == c.first - 1) setGate(false);
        take.frame(at(i), i);
        // The encoder is stuck on the picture this frame queued: the frames after it find it behind.
        if (i == c.first - 1) take.clock.advance(std::chrono::milliseconds(300));
        if (i == c.last) setGate(true);
        // One at a time: only the frames that find the encoder stuck are left out.
        if (i < c.first - 1 || i >= c.last) take.writer->waitUntilWritten();
    }
    setGate(true);
    const std::int64_t stop = kBase + 12 * kSecond;
    auto tracks = take.finishAndWritePlaylists(stop);
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message;
    EXPECT_EQ(take.writer->droppedVideoFrames(), c.last - c.first + 1);

    auto packets = take.samples(*tracks);
    ASSERT_EQ(static_cast<int>(packets.size()), kFrames - (c.last - c.first + 1));
    // Each sample starts where the one before it ends (the text has microseconds).
    double covered = 0;
    for (const auto& p : packets) {
        const double time = std::atof(p.c_str());
        EXPECT_NEAR(time, covered, 2e-6) << p;
        covered = time + std::atof(p.substr(p.find(',') + 1).c_str());
    }
    EXPECT_NEAR(covered, 12.0, 2e-6);
    double end = 0;
    for (const auto& s : tracks->video) {
        EXPECT_NEAR(s.earliestPresentationTime.value(), end, 1e-6) << s.relativeKey;
        end = s.earliestPresentationTime.value() + s.duration;
    }
    EXPECT_NEAR(end, 12.0, 1e-6);

    for (const auto& media : {take.playlist(), take.joined(*tracks)}) {
        const double probed = probeDouble("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted(media));
        EXPECT_NEAR(probed, 12.0, 0.05) << media;
    }
    const fs::path frames = take.dir.path / "frames";
    fs::create_directory(frames);
    fs::permissions(frames, fs::perms::owner_all, fs::perm_options::replace);
    auto extracted = FFmpegVideoFrameExtractor().extract({take.plan.root, frames});
    ASSERT_TRUE(extracted.has_value()) << extracted.error().message;
    EXPECT_NEAR(extracted->durationSeconds, 12.0, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SegmentedMP4WriterLeftOut,
    ::testing::Values(LeftOutCase{"BeforeTheBoundary", 55, 59}, LeftOutCase{"AcrossTheBoundary", 57, 63},
                      LeftOutCase{"JustAfterTheBoundary", 60, 64}, LeftOutCase{"AWholeSegment", 118, 182},
                      LeftOutCase{"AtTheEnd", 350, 359}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Audio

TEST(SegmentedMP4WriterAudio, BufferStraddlingTheStopKeepsSamplesUpToIt) {
    Take take(/*audio=*/true);
    take.frame(kBase, 0);
    take.frame(kBase + 500 * kMs, 1);
    // Before the session start: dropped whole.
    AudioBuffer early;
    early.ptsNs = kBase - 10 * kMs;
    early.samples = tone(0, 480);
    take.writer->appendAudioSampleBuffer(early);
    for (int i = 0; i < 20; ++i) {
        AudioBuffer b;
        b.ptsNs = kBase + i * 1024 * kSecond / 48000;
        b.samples = tone(i * 1024, 1024);
        take.writer->appendAudioSampleBuffer(b);
    }
    // 20 * 1024 = 20480 samples queued so far (0.4267 s). The stop falls inside the next one.
    const std::int64_t stop = kBase + 430 * kMs + 10'000;  // 20640.48 samples
    take.writer->stopCapture(stop);
    AudioBuffer straddling;
    straddling.ptsNs = kBase + 20 * 1024 * kSecond / 48000;  // sample 20480 (rounded down)
    straddling.samples = tone(20480, 1024);
    take.writer->appendAudioSampleBuffer(straddling);
    AudioBuffer after;
    after.ptsNs = stop;
    after.samples = tone(30000, 1024);
    take.writer->appendAudioSampleBuffer(after);
    auto tracks = take.finishAndWritePlaylists(stop);
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message;
    ASSERT_FALSE(tracks->audio.empty());

    // ceil(20640.48) - 20480 = 161 samples of the straddling buffer: 20641 in all.
    std::int64_t samples = 0;
    for (const auto& p : take.samples(*tracks, true)) {
        double d = std::atof(p.substr(p.find(',') + 1).c_str());
        samples += std::llround(d * 48000);
    }
    EXPECT_EQ(samples, 20641);
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST(SegmentedMP4WriterFailure, UnwritableSegmentFolderKeepsTheFirstErrorAndTheContiguousPrefix) {
    Take take(false, 1.0);
    const fs::path video = take.plan.videoSegmentsDirectory;
    const fs::path moved = take.dir.path / "moved";
    int step = 0;
    // Segments reach the disk a little after their frames: feed frame by frame, each one
    // written, until the wanted state shows.
    std::int64_t t = 0;
    auto feedUntil = [&](auto done) {
        for (int i = 0; i < 200 && !done(); ++i, t += 100 * kMs) {
            take.frame(kBase + t, ++step);
            take.writer->waitUntilWritten();
        }
        return done();
    };
    ASSERT_TRUE(feedUntil([&] { return take.writer->recoverableTracks({}).value_or(CapturedTracks{}).video.size() == 2; }));
    // The folder turns into a file: writing segment 2 fails.
    fs::rename(video, moved);
    writeFile(video, "not a folder");
    ASSERT_TRUE(feedUntil([&] { return !take.writer->throwIfFailed().has_value(); }));
    EXPECT_THAT(take.writer->throwIfFailed().error().message,
                StartsWith("Could not write segments/video/segment_002.m4s: "));
    // Writable again: later segments are written, but the gap ends what is kept.
    fs::remove(video);
    fs::rename(moved, video);
    ASSERT_TRUE(feedUntil([&] { return fs::exists(video / "segment_004.m4s"); }));
    take.writer->stopCapture(kBase + t);
    auto tracks = take.writer->finish(kBase + t);
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message;
    ASSERT_EQ(tracks->video.size(), 2u);
    EXPECT_EQ(tracks->video[1].relativeKey, "segments/video/segment_001.m4s");
    EXPECT_THAT(tracks->warnings,
                ElementsAre(StartsWith("Could not write segments/video/segment_002.m4s: "),
                            "Only segments before the first missing segment were preserved."));
    // The kept error is the first one, not a later one.
    EXPECT_THAT(take.writer->throwIfFailed().error().message, HasSubstr("segment_002"));
}

TEST(SegmentedMP4WriterFailure, FinishingWithoutFramesSavesNothing) {
    Take take(/*audio=*/true);
    auto tracks = take.writer->finish(kSecond);
    ASSERT_FALSE(tracks.has_value());
    EXPECT_EQ(tracks.error().message, "No usable video segments were saved.");
    EXPECT_EQ(take.writer->lifecycle(), SegmentedMP4Writer::Lifecycle::initialized);
    EXPECT_FALSE(fs::exists(take.plan.videoSegmentsDirectory / "init.mp4"));
}

TEST(SegmentedMP4WriterFailure, CancelStopsTheWriterButNotAFinishedOne) {
    {
        Take take;
        take.frame(kBase, 0);
        take.writer->cancel();
        EXPECT_EQ(take.writer->lifecycle(), SegmentedMP4Writer::Lifecycle::cancelled);
        EXPECT_EQ(take.writer->throwIfFailed().error().message, "The media encoder was cancelled.");
        take.frame(kBase + 100 * kMs, 1);  // ignored
    }
    {
        Take take;
        take.frame(kBase, 0);
        ASSERT_TRUE(take.writer->finish(kBase + kSecond).has_value());
        take.writer->cancel();
        EXPECT_EQ(take.writer->lifecycle(), SegmentedMP4Writer::Lifecycle::completed);
        EXPECT_TRUE(take.writer->throwIfFailed().has_value());
    }
}

TEST(SegmentedMP4WriterFailure, FailedTimelineStopsTakingFrames) {
    Take take;
    take.frame(kBase, 0);
    take.writePause(R"({"version":2,"intervals":[]})");
    take.frame(kBase + 100 * kMs, 1);
    take.frame(kBase + 200 * kMs, 2);
    EXPECT_EQ(take.timeline->failure()->message, "Unknown recording pause state version.");
    auto tracks = take.finishAndWritePlaylists(kBase + 300 * kMs);
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message;
    EXPECT_THAT(take.samples(*tracks), ElementsAre(StartsWith("0.000000,0.300000,K")));
}

TEST(SegmentedMP4WriterFailure, UnusableFrameIsCountedAndKeptAsTheError) {
    Take take;
    take.frame(kBase, 0);
    auto broken = PixelBuffer::make(320, 240);
    broken->bytes.resize(100);  // fewer bytes than the picture needs
    take.writer->appendVideoSampleBuffer({kBase + 100 * kMs, broken});
    take.frame(kBase + 200 * kMs, 2);
    EXPECT_EQ(take.writer->throwIfFailed().error().message, "The video encoder rejected a captured frame.");
    auto tracks = take.writer->finish(kBase + 300 * kMs);
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message;
    EXPECT_THAT(tracks->warnings, ElementsAre("The video encoder rejected a captured frame."));
    EXPECT_THAT(take.printed, ElementsAre("warning: dropped or rejected 1 sample buffers while writing"));
    EXPECT_EQ(take.samples(*tracks).size(), 2u);
}

// An odd picture size loses a pixel on each odd side rather than failing the encoder.
// Segments' encoders differ in their thread count (half in the first segment, one after a still
// segment, all on a busy screen) but share the take's one init segment: each must start with a
// key frame and decode with the parameter sets written there.
TEST(SegmentedMP4WriterTake, EncodersOfEveryThreadCountContinueTheOneStream) {
    Take take(false, 2.0, 320, 240, [](SegmentedMP4Writer::Config& c) { c.encoderThreads = 4; });
    const std::int64_t frameNs = kSecond / 30;
    int step = 0;
    // Moving for 4 s, still for 2 s, moving again for 4 s.
    for (std::int64_t t = 0; t < 10 * kSecond; t += frameNs) {
        if (t >= 4 * kSecond && t < 6 * kSecond) {
            take.writer->appendStaticVideoFrame(kBase + t);
        } else {
            take.frame(kBase + t, ++step);
        }
    }
    auto tracks = take.finishAndWritePlaylists(kBase + 10 * kSecond);
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message;
    EXPECT_THAT(tracks->warnings, IsEmpty());
    ASSERT_EQ(tracks->video.size(), 5u);
    for (const auto& s : tracks->video) {
        auto own = take.segmentSamples(s);
        ASSERT_FALSE(own.empty()) << s.relativeKey;
        EXPECT_TRUE(own.front().sync) << s.relativeKey;
    }
    auto r = run("ffmpeg -nostdin -v error -i " + quoted(take.joined(*tracks)) + " -f null -");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
}

// A capture clock runs a little fast or slow against the segment boundaries. A segment that took
// one frame more than the key-frame interval got a second key frame at its end, just before the
// next segment's own: a whole picture coded twice for nothing.
// Nor does a segment outlast its length by a frame that starts just before its end.
struct ClockCase {
    const char* name;
    std::int64_t frameNs;
    int missed = -1;  // a frame the capture did not deliver
};

class SegmentedMP4WriterClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(SegmentedMP4WriterClock, EverySegmentHasOneKeyFrameAtItsStart) {
    Take take;
    int step = 0;
    for (std::int64_t t = 0; t < 10 * kSecond; t += GetParam().frameNs)
        if (step++ != GetParam().missed) take.frame(kBase + t, step);
    auto tracks = take.finishAndWritePlaylists(kBase + 10 * kSecond);
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message;
    EXPECT_THAT(tracks->warnings, IsEmpty());
    ASSERT_GE(tracks->video.size(), 5u);
    for (const auto& s : tracks->video) {
        auto own = take.segmentSamples(s);
        ASSERT_FALSE(own.empty()) << s.relativeKey;
        EXPECT_LE(own.size(), 60u) << s.relativeKey;
        std::vector<std::size_t> keys;
        for (std::size_t i = 0; i < own.size(); ++i)
            if (own[i].sync) keys.push_back(i);
        EXPECT_THAT(keys, ElementsAre(0u)) << s.relativeKey;
        EXPECT_LE(s.duration, 2.0 + 1.0 / 60) << s.relativeKey;
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, SegmentedMP4WriterClock,
                         ::testing::Values(ClockCase{"Fast", 33'322'000}, ClockCase{"Exact", kSecond / 30},
                                           ClockCase{"Slow", 33'345'000}, ClockCase{"FastMissingOne", 33'322'000, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the picture changes as a whole (another window, a page jump) the encoder codes a key
// frame of its own. A segment starts there, so the next one ends a segment's length later and no
// key frame is forced at the old boundary a moment after it; but not when the encoder hands that
// frame over late (busy processors), which would keep the segment before it off the disk.
struct SceneChangeCase {
    const char* name;
    int threads;
    bool lateEncoder;
    std::vector<double> starts;  // of the segments, seconds
    std::size_t keyFramesInSecond;  // of the second segment
};

class SegmentedMP4WriterSceneChange : public ::testing::TestWithParam<SceneChangeCase> {};

TEST_P(SegmentedMP4WriterSceneChange, ASegmentStartsAtTheEncodersOwnKeyFrame) {
    const auto& c = GetParam();
    const std::int64_t frameNs = kSecond / 30;
    const int change = 105;  // the frame at 3.5 s
    Take* self = nullptr;
    int encoded = 0;
    Take take(false, 2.0, 320, 240, [&](SegmentedMP4Writer::Config& config) {
        config.encoderThreads = c.threads;
        config.beforeEncoding = [&] {
            if (encoded++ == change && c.lateEncoder) self->clock.advance(std::chrono::milliseconds(300));
        };
    });
    self = &take;
    auto noise = PixelBuffer::make(320, 240);
    std::uint32_t seed = 1;
    for (auto& byte : noise->bytes) byte = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 24);
    for (int i = 0; i < 240; ++i)
        take.writer->appendVideoSampleBuffer(ScreenFrame{kBase + i * frameNs, i < change ? syntheticScreen(320, 240, i) : noise});
    auto tracks = take.finishAndWritePlaylists(kBase + 8 * kSecond);
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message;
    EXPECT_THAT(tracks->warnings, IsEmpty());
    ASSERT_EQ(tracks->video.size(), c.starts.size());
    for (std::size_t k = 0; k < c.starts.size(); ++k) {
        const auto& s = tracks->video[k];
        EXPECT_NEAR(s.earliestPresentationTime.value_or(-1), c.starts[k], 1.0 / 60) << s.relativeKey;
        auto own = take.segmentSamples(s);
        ASSERT_FALSE(own.empty()) << s.relativeKey;
        EXPECT_TRUE(own.front().sync) << s.relativeKey;
        const auto keys = static_cast<std::size_t>(std::count_if(own.begin(), own.end(), [](const auto& x) { return x.sync; }));
        EXPECT_EQ(keys, k == 1 ? c.keyFramesInSecond : 1u) << s.relativeKey;
    }
    auto r = run("ffmpeg -nostdin -v error -i " + quoted(take.joined(*tracks)) + " -f null -");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
}

INSTANTIATE_TEST_SUITE_P(
    EncoderThreads, SegmentedMP4WriterSceneChange,
    ::testing::Values(SceneChangeCase{"OneThread", 1, false, {0, 2, 3.5, 5.5, 7.5}, 1},
                      SceneChangeCase{"FourThreads", 4, false, {0, 2, 3.5, 5.5, 7.5}, 1},
                      SceneChangeCase{"FourThreadsHandingItOverLate", 4, true, {0, 2, 4, 6}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Noise is the costliest picture there is: at constant quality it takes several bits per pixel.
// The writer keeps the take's peak rate within its ceiling all the same, the shortest segment (a
// scene change's, a quarter of one) and its neighbours included, and the master playlist
// announces what the segments hold.
TEST(SegmentedMP4WriterTake, NoiseStaysWithinTheBitRateCeiling) {
    constexpr int kWidth = 160, kHeight = 120;
    const double ceiling = SegmentedMP4Writer::kCeilingBitsPerPixel * kWidth * kHeight * 30;
    Take take(true, 2.0, kWidth, kHeight);
    std::uint32_t state = 1;
    auto noise = [&] {
        auto p = PixelBuffer::make(kWidth, kHeight);
        for (auto& byte : p->bytes) byte = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
        return p;
    };
    const std::int64_t frameNs = kSecond / 30;
    for (std::int64_t t = 0; t < 5 * kSecond; t += frameNs) {
        // A still stretch, then noise from 1.5 s on: the scene change cuts a short segment.
        take.writer->appendVideoSampleBuffer(
            ScreenFrame{kBase + t, t < 3 * kSecond / 2 ? syntheticScreen(kWidth, kHeight, 0) : noise()});
    }
    take.audio(kBase, 0, 5 * 48000);
    auto tracks = take.finishAndWritePlaylists(kBase + 5 * kSecond);
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message;
    double shortest = 1e9;
    for (const auto& seg : tracks->video) shortest = std::min(shortest, seg.duration);
    EXPECT_LT(shortest, 1.0) << "no short segment to check";
    const double peak = RecordingArtifactWriter::peakBitRate(tracks->video);
    EXPECT_LE(peak, ceiling);
    EXPECT_GT(peak, ceiling / 3) << "the noise did not reach the ceiling";
    for (const auto& seg : tracks->video) EXPECT_LE(seg.bytes * 8 / seg.duration, 2 * ceiling) << seg.relativeKey;
    const std::string master = readFile(take.playlist());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(master, m, std::regex("BANDWIDTH=([0-9]+),")));
    EXPECT_GE(std::stod(m[1]), peak);
    auto r = run("ffmpeg -nostdin -v error -i " + quoted(take.playlist()) + " -f null -");
    EXPECT_EQ(r.output, "");
}

TEST(SegmentedMP4WriterTake, OddPictureSizeIsEncodedEven) {
    Take take(false, 2.0, 321, 241);
    EXPECT_EQ(take.writer->encodedWidth(), 320);
    EXPECT_EQ(take.writer->encodedHeight(), 240);
    take.writer->appendVideoSampleBuffer({kBase, syntheticScreen(321, 241, 0)});
    take.writer->appendVideoSampleBuffer({kBase + 100 * kMs, syntheticScreen(321, 241, 1)});
    auto tracks = take.finishAndWritePlaylists(kBase + 200 * kMs);
    ASSERT_TRUE(tracks.has_value()) << tracks.error().message;
    auto r = run("ffmpeg -nostdin -v error -i " + quoted(take.playlist()) + " -f null -");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace quillo::capture
