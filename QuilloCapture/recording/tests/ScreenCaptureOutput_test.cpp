// The capture output between the streams and the writers: which frames reach the writer, the
// first failure, and the end time fixed when the stop begins.
#include <gtest/gtest.h>

#include <cstdio>

#include "quillo/common/files.h"
#include "recording/ScreenCaptureOutput.h"
#include "tests/support/media_fixtures.h"

namespace quillo::capture {
namespace {

namespace fs = std::filesystem;
using mediatest::kMs;
using mediatest::kSecond;

// Host times in these tests count from this point, in nanoseconds. The fixture's clock starts at
// the same value, so advancing it by 3 s puts the stop at kBase + 3 s.
constexpr std::int64_t kBase = 200 * kSecond;

// Builds the output over a real timeline, writer and thumbnail writer in a temporary directory.
// The directory is declared first because the stop file's path is made from it, and so it is also
// destroyed last. The print function captures this, so a Fixture has to stay where it was
// constructed.
struct Fixture {
    mediatest::TempDir dir;
    fs::path stopFile = dir.path / "stop.signal";
    ManualClock clock{MonoTime(std::chrono::nanoseconds(kBase)), WallTime()};
    std::shared_ptr<RecordingTimeline> timeline;
    std::shared_ptr<SegmentedMP4Writer> writer;
    std::shared_ptr<ThumbnailWriter> thumbnail;
    std::vector<std::string> printed;
    std::unique_ptr<ScreenCaptureOutput> output;

    // The argument is the raw JSON array of pause intervals. It is written beside the stop file
    // before the timeline is created for that path; the default is a readable state with no
    // pauses.
    explicit Fixture(const std::string& pauses = "[]") {
        EXPECT_TRUE(files::write_atomic(stopFile.string() + ".pause.json",
                                        R"({"version":1,"intervals":)" + pauses + "}"));
        timeline = std::shared_ptr<RecordingTimeline>(std::move(*RecordingTimeline::create(stopFile)));
        auto plan = OutputPlan::prepare(dir.path / "take", true);
        EXPECT_TRUE(plan);
        SegmentedMP4Writer::Config config;
        config.plan = *plan;
        config.width = 64;
        config.height = 48;
        config.framesPerSecond = 30;
        config.segmentSeconds = 1;
        config.timeline = timeline;
        config.x264Preset = "ultrafast";
        config.printLine = [this](const std::string& line) { printed.push_back(line); };
        writer = std::shared_ptr<SegmentedMP4Writer>(std::move(*SegmentedMP4Writer::create(config)));
        thumbnail = std::make_shared<ThumbnailWriter>(plan->thumbnailURL, config.printLine);
        // The output shares the manual clock, which lets a test choose the moment of the stop. It
        // also gets the same print function as the writer and the thumbnail, so their lines all
        // land in printed.
        output = std::make_unique<ScreenCaptureOutput>(writer, thumbnail, nullptr, nullptr, timeline, nullptr, clock,
                                                       config.printLine);
    }

    // The picture is a flat grey of the configured 64x48 size, four bytes per pixel. Without an
    // image the frame carries only its status and host time, as the idle frame below does.
    static StreamFrame frame(std::optional<FrameStatus> status, std::int64_t at, bool withImage = true) {
        StreamFrame f;
        f.status = status;
        f.hostTimeNs = at;
        if (withImage) {
            auto img = std::make_shared<Image>();
            img->width = 64;
            img->height = 48;
            img->pixels.assign(64 * 48 * 4, 0x80);
            f.image = img;
        }
        return f;
    }
};

// The unusable frames are sent first, so an empty first sample time shows that none of them got
// through. Only then does a usable frame arrive, after the pause.
TEST(ScreenCaptureOutput, OnlyUsableFramesOutsidePausesReachTheWriter) {
    // Paused from 1 s to 2 s after the base.
    Fixture f(fmt::format(R"([{{"startHostTimeNs":{},"endHostTimeNs":{}}}])", kBase + kSecond, kBase + 2 * kSecond));
    f.output->didOutputScreen(0, Fixture::frame(FrameStatus::blank, kBase));
    f.output->didOutputScreen(0, Fixture::frame(FrameStatus::complete, kBase + 1500 * kMs));  // paused
    f.output->didOutputScreen(0, Fixture::frame(FrameStatus::complete, kBase + 1600 * kMs, false));
    EXPECT_EQ(f.writer->firstSamplePTS(), std::nullopt) << "nothing usable yet";
    EXPECT_TRUE(f.thumbnail->wait(std::chrono::milliseconds(0))) << "no thumbnail was started";

    // No status but a picture is usable.
    f.output->didOutputScreen(0, Fixture::frame(std::nullopt, kBase + 2100 * kMs));
    EXPECT_EQ(f.writer->firstSamplePTS(), kBase + 2100 * kMs);
    // The first sample time stays a host time, while the mapped time has the 1 s pause taken out:
    // 2100 ms becomes 1100 ms.
    EXPECT_EQ(f.writer->lastMappedVideoTime(), kBase + 1100 * kMs) << "the pause is removed";
    // An idle frame repeats the held picture once it is old enough, and only that.
    f.output->didOutputScreen(0, Fixture::frame(FrameStatus::idle, kBase + 2700 * kMs, false));
    // The idle frame comes 600 ms after the held picture. Its mapped time is 2700 ms less the 1 s
    // pause, 1700 ms, so the video goes on without a new image.
    EXPECT_EQ(f.writer->lastMappedVideoTime(), kBase + 1700 * kMs);
    EXPECT_TRUE(f.output->throwIfStoppedWithError());
}

// Only gaps inside the running take count. The 4 came before the first frame and the 5 arrive with
// a frame that is dropped for the pause, which leaves 2 + 1 = 3.
TEST(ScreenCaptureOutput, FramesTheStreamMissedWhileRecordingAreCounted) {
    // Paused from 1 s to 2 s after the base.
    Fixture f(fmt::format(R"([{{"startHostTimeNs":{},"endHostTimeNs":{}}}])", kBase + kSecond, kBase + 2 * kSecond));
    auto frame = [](std::int64_t at, std::int64_t missed) {
        StreamFrame s = Fixture::frame(FrameStatus::complete, at);
        s.missedBefore = missed;
        return s;
    };
    f.output->didOutputScreen(0, frame(kBase, 4));             // before the take began
    f.output->didOutputScreen(0, frame(kBase + 500 * kMs, 2));
    f.output->didOutputScreen(0, frame(kBase + 1500 * kMs, 5));  // paused
    f.output->didOutputScreen(0, frame(kBase + 2500 * kMs, 1));
    EXPECT_EQ(f.writer->missedVideoFrames(), 3);
}

TEST(ScreenCaptureOutput, TheFirstFailureStaysAndEveryOneIsPrinted) {
    Fixture f;
    // This makes a suspended frame on stream 1 a failure in itself. The second fixture below
    // leaves the call out, and there a blank frame with the same stream id raises no error.
    f.output->setCameraStreamID(1);
    f.output->didOutputScreen(1, Fixture::frame(FrameStatus::suspended, kBase));
    // A later failure is still printed but does not replace the stored one, so the caller is told
    // the first cause and not what followed from it.
    f.output->didStop(Error("The connection to the X display was lost."));
    auto failed = f.output->throwIfStoppedWithError();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "The camera preview stopped updating. Show the camera preview and retry.");
    EXPECT_EQ(f.printed, (std::vector<std::string>{
                             "capture stopped with error: The camera preview stopped updating. Show the camera preview and retry.",
                             "capture stopped with error: The connection to the X display was lost."}));
    // Without a camera stream, a blank frame of the main stream is only dropped.
    Fixture plain;
    plain.output->didOutputScreen(1, Fixture::frame(FrameStatus::blank, kBase));
    EXPECT_TRUE(plain.output->throwIfStoppedWithError());
}

// The end is the stop's host time with the paused time removed, and it is kept for later calls.
TEST(ScreenCaptureOutput, BeginStoppingFixesOneEndTime) {
    struct Case {
        const char* name;
        std::string pauses;
        std::int64_t now;      // host time of the stop, from the base
        std::int64_t expected;  // recording time of the end
    };
    // With the stop 3 s after the base, the running take ends at 3 s. A closed pause of 1 s brings
    // that to 2 s, and a pause still open since 1 s holds the end at 1 s.
    const Case cases[] = {
        {"running", "[]", 3 * kSecond, kBase + 3 * kSecond},
        {"after a pause", fmt::format(R"([{{"startHostTimeNs":{},"endHostTimeNs":{}}}])", kBase + kSecond, kBase + 2 * kSecond),
         3 * kSecond, kBase + 2 * kSecond},
        {"while paused", fmt::format(R"([{{"startHostTimeNs":{},"endHostTimeNs":null}}])", kBase + kSecond), 3 * kSecond,
         kBase + kSecond},
    };
    for (const auto& c : cases) {
        Fixture f(c.pauses);
        f.output->didOutputScreen(0, Fixture::frame(FrameStatus::complete, kBase + 100 * kMs));
        f.clock.advance(std::chrono::nanoseconds(c.now));
        auto end = f.output->beginStopping();
        ASSERT_TRUE(end) << c.name;
        EXPECT_EQ(*end, c.expected) << c.name;
        // If the second call worked the time out again, the running case would give 8 s instead of
        // 3 s.
        f.clock.advance(std::chrono::seconds(5));
        EXPECT_EQ(*f.output->beginStopping(), c.expected) << c.name << ": the same time again";
        EXPECT_TRUE(f.output->isStopping());
        // Screen frames after it are dropped; a stream stopping now is no failure.
        f.output->didOutputScreen(0, Fixture::frame(FrameStatus::complete, kBase + 200 * kMs));
        f.output->didStop(Error("stopped"));
        EXPECT_TRUE(f.output->throwIfStoppedWithError()) << c.name;
        // The refused frame is stamped 200 ms, well before the end time in each case. It is
        // dropped because the stop has begun, not because it is too late.
        EXPECT_EQ(f.writer->lastMappedVideoTime(), kBase + 100 * kMs) << c.name;
    }

    // No readable pause state and no frame: no end time at all.
    Fixture broken;
    // The file is overwritten after construction because the fixture's constructor writes a
    // readable one first.
    ASSERT_TRUE(files::write_atomic(broken.stopFile.string() + ".pause.json", "{"));
    auto none = broken.output->beginStopping();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "Could not read the capture stop time.");
}

}  // namespace
}  // namespace quillo::capture
