#include "take/recording-timeline.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/media_fixtures.h"

namespace quillo::capture {
namespace {

using namespace mediatest;
using Range = RecordingTimelineSnapshot::AudioRange;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::int64_t S = kSecond;

RecordingTimelineSnapshot pausesAt10To15And20Open() {
    return RecordingTimelineSnapshot{{{10 * S, 15 * S}, {20 * S, std::nullopt}}, 0};
}

struct MappingCase {
    std::int64_t host;
    std::optional<std::int64_t> dropped;
    std::optional<std::int64_t> clamped;
};

TEST(RecordingTimelineMapping, HostTimeToRecordingTime) {
    const auto snap = pausesAt10To15And20Open();
    const std::vector<MappingCase> cases = {
        {5 * S, 5 * S, 5 * S},
        {10 * S, std::nullopt, 10 * S},  // a pause start is inside the pause
        {12 * S, std::nullopt, 10 * S},
        {15 * S, 10 * S, 10 * S},  // a pause end is after it
        {18 * S, 13 * S, 13 * S},
        {20 * S, std::nullopt, 15 * S},  // the open pause swallows everything after it
        {90 * S, std::nullopt, 15 * S},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(snap.recordingTime(c.host, true), c.dropped);
        EXPECT_EQ(snap.recordingTime(c.host, false), c.clamped);
    }
    EXPECT_EQ(snap.recordingTime(std::nullopt, false), std::nullopt);
    // No pauses: every time maps to itself; an empty pause removes nothing.
    EXPECT_EQ(RecordingTimelineSnapshot{}.recordingTime(42, true), 42);
    RecordingTimelineSnapshot empty{{{10 * S, 10 * S}}, 0};
    EXPECT_EQ(empty.recordingTime(11 * S, true), 11 * S);
}

TEST(RecordingTimelineMapping, AudioRangesSkipPausedSamples) {
    const std::int64_t h0 = 100 * S;
    RecordingTimelineSnapshot snap{{{h0 + 10 * kMs, h0 + 15 * kMs}}, 0};
    auto ranges = snap.audioRanges(h0, 1024, 48000);
    EXPECT_THAT(ranges, ElementsAre(Range{0, 480, h0, 0}, Range{720, 304, h0 + 10 * kMs, 1}));
    // Continuous in recording time: the second range starts where the first ends.
    EXPECT_EQ(ranges[1].time, ranges[0].time + ranges[0].length * S / 48000);

    // Wholly inside a pause, or after an open pause's start: nothing.
    RecordingTimelineSnapshot around{{{h0 - S, h0 + S}}, 0};
    EXPECT_THAT(around.audioRanges(h0, 1024, 48000), IsEmpty());
    RecordingTimelineSnapshot open{{{h0 - S, std::nullopt}}, 0};
    EXPECT_THAT(open.audioRanges(h0, 1024, 48000), IsEmpty());
    // An open pause inside the buffer keeps what lies before it.
    RecordingTimelineSnapshot openInside{{{h0 + 10 * kMs, std::nullopt}}, 0};
    EXPECT_THAT(openInside.audioRanges(h0, 1024, 48000), ElementsAre(Range{0, 480, h0, 0}));
    // Samples straddling a boundary stay outside the pause: start rounded up, end down.
    RecordingTimelineSnapshot straddle{{{h0 + 10 * kMs + 1, h0 + 15 * kMs - 1}}, 0};
    auto cut = straddle.audioRanges(h0, 1024, 48000);
    // The sample straddling the pause end is kept, and with it the rest of the buffer, which
    // continues in recording time where the pause was cut out.
    EXPECT_THAT(cut, ElementsAre(Range{0, 481, h0, 0}, Range{719, 305, h0 + 10 * kMs + 1, 1}));
    // The same when the buffer starts inside a pause that ends within it.
    RecordingTimelineSnapshot endsInside{{{h0 - S, h0 + 5 * kMs + 7}}, 0};
    EXPECT_THAT(endsInside.audioRanges(h0, 1024, 48000), ElementsAre(Range{240, 784, h0 - S, 1}));
    // Bad input gives no ranges.
    EXPECT_THAT(snap.audioRanges(h0, 0, 48000), IsEmpty());
    EXPECT_THAT(snap.audioRanges(h0, 1024, 0), IsEmpty());
    EXPECT_THAT(snap.audioRanges(std::nullopt, 1024, 48000), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// The state file

struct TimelineFiles {
    TempDir dir;
    fs::path stop = dir.path / "control" / "stop-1-2.signal";
    fs::path state = stop.string() + ".pause.json";
    std::unique_ptr<RecordingTimeline> timeline = RecordingTimeline::create(stop).value();

    void write(const std::string& json) { writeFile(state, json); }
    std::vector<RecordingPauseInterval> intervals() {
        auto snap = timeline->snapshot();
        return snap ? snap->intervals : std::vector<RecordingPauseInterval>{};
    }
};

TEST(RecordingTimelineFile, ReadsIntervalsAndKeepsThemUntilTheFileChanges) {
    TimelineFiles f;
    EXPECT_TRUE(fs::exists(f.stop.string() + ".pause.lock"));
    EXPECT_EQ(fs::status(f.stop.string() + ".pause.lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // No state file yet: no pause so far.
    ASSERT_TRUE(f.timeline->snapshot().has_value());
    EXPECT_THAT(f.intervals(), IsEmpty());

    f.write(R"({"version":1,"intervals":[{"startHostTimeNs":5,"endHostTimeNs":9},{"startHostTimeNs":12,"endHostTimeNs":null}],"extra":true})");
    EXPECT_THAT(f.intervals(), ElementsAre(RecordingPauseInterval{5, 9}, RecordingPauseInterval{12, std::nullopt}));

    // Same identity (size and times restored): the cached intervals stay, even though the
    // content now is invalid.
    struct stat before;
    ASSERT_EQ(::stat(f.state.c_str(), &before), 0);
    f.write(R"({"version":1,"intervals":[{"startHostTimeNs":5,"endHostTimeNs":9},{"startHostTimeNs":02,"endHostTimeNs":null}],"extra":true})");
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.state.c_str(), times, 0), 0);
    EXPECT_EQ(f.intervals().size(), 2u);
    // A new modification time makes it read again.
    f.write(R"({"version":1,"intervals":[{"startHostTimeNs":5,"endHostTimeNs":9},{"startHostTimeNs":12,"endHostTimeNs":20}]})");
    EXPECT_THAT(f.intervals(), ElementsAre(RecordingPauseInterval{5, 9}, RecordingPauseInterval{12, 20}));
}

TEST(RecordingTimelineFile, BadStateFailsTheTimelineForGood) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"version":2,"intervals":[]})", "Unknown recording pause state version."},
        {R"({"version":1,"intervals":[{"startHostTimeNs":-1,"endHostTimeNs":4}]})", "Recording pause intervals are invalid."},
        {R"({"version":1,"intervals":[{"startHostTimeNs":1,"endHostTimeNs":9},{"startHostTimeNs":5,"endHostTimeNs":12}]})",
         "Recording pause intervals are invalid."},
        {R"({"version":1,"intervals":[{"startHostTimeNs":9,"endHostTimeNs":4}]})", "Recording pause intervals are invalid."},
        {R"({"version":1,"intervals":[{"startHostTimeNs":1},{"startHostTimeNs":5,"endHostTimeNs":6}]})",
         "Recording pause intervals are invalid."},
        {R"({"version":1,"intervals":[{"startHostTimeNs":1},{"startHostTimeNs":5}]})", "Recording pause intervals are invalid."},
    };
    for (const auto& [json, message] : cases) {
        SCOPED_TRACE(json);
        TimelineFiles f;
        f.write(json);
        EXPECT_FALSE(f.timeline->snapshot().has_value());
        ASSERT_TRUE(f.timeline->failure().has_value());
        EXPECT_EQ(f.timeline->failure()->message, message);
        // Sticky: a good file afterwards changes nothing.
        f.write(R"({"version":1,"intervals":[]})");
        EXPECT_FALSE(f.timeline->snapshot().has_value());
    }
    // Malformed JSON and a missing key fail with the decoder's own text.
    for (const std::string json : {R"({"version":1,)", R"({"version":1})", R"({"version":1,"intervals":[{"endHostTimeNs":3}]})"}) {
        SCOPED_TRACE(json);
        TimelineFiles f;
        f.write(json);
        EXPECT_FALSE(f.timeline->snapshot().has_value());
        EXPECT_TRUE(f.timeline->failure().has_value());
    }
}

TEST(RecordingTimelineFile, SymlinkedOrVanishedStateFails) {
    {
        TimelineFiles f;
        fs::path real = f.dir.path / "real.json";
        writeFile(real, R"({"version":1,"intervals":[]})");
        fs::create_symlink(real, f.state);
        EXPECT_FALSE(f.timeline->snapshot().has_value());
        EXPECT_EQ(f.timeline->failure()->message, "Recording pause state is not a regular file.");
    }
    {
        TimelineFiles f;
        f.write(R"({"version":1,"intervals":[{"startHostTimeNs":1,"endHostTimeNs":2}]})");
        ASSERT_TRUE(f.timeline->snapshot().has_value());
        fs::remove(f.state);
        EXPECT_FALSE(f.timeline->snapshot().has_value());
        EXPECT_EQ(f.timeline->failure()->message, "Could not read recording pause state.");
    }
    {
        TimelineFiles f;
        fs::create_directory(f.state);
        EXPECT_FALSE(f.timeline->snapshot().has_value());
        EXPECT_EQ(f.timeline->failure()->message, "Recording pause state is not a regular file.");
    }
}

TEST(RecordingTimelineFile, LockHeldTooLongFailsAndNoStopFileMeansNoPauses) {
    TempDir dir;
    fs::path stop = dir.path / "stop.signal";
    RecordingTimeline::Options options;
    options.lockTimeLimit = std::chrono::milliseconds(50);
    auto timeline = RecordingTimeline::create(stop, options).value();
    // Another open file description holding the exclusive lock, as the desktop program does.
    UniqueFd other(::open((stop.string() + ".pause.lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(other);
    ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
    EXPECT_FALSE(timeline->snapshot().has_value());
    EXPECT_EQ(timeline->failure()->message, "Could not read the recording pause lock.");

    ManualClock clock;
    RecordingTimeline::Options withClock;
    withClock.clock = &clock;
    auto none = RecordingTimeline::create(std::nullopt, withClock).value();
    auto snap = none->snapshot();
    ASSERT_TRUE(snap.has_value());
    EXPECT_THAT(snap->intervals, IsEmpty());
    EXPECT_EQ(snap->observedHostTime, mono_ns(clock.now()));
}

TEST(RecordingTimelineFile, LockFileThatCannotBeOpenedFailsCreation) {
    TempDir dir;
    fs::path stop = dir.path / "stop.signal";
    fs::create_directory(stop.string() + ".pause.lock");
    auto timeline = RecordingTimeline::create(stop);
    ASSERT_FALSE(timeline.has_value());
    EXPECT_EQ(timeline.error().message, "Could not open the recording pause lock.");
}

}  // namespace
}  // namespace quillo::capture
