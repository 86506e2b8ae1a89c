/*
 * Reads the pause intervals kept in a state file beside the stop file and maps host time to
 * recording time. A snapshot takes the mutex, then a shared file lock, rereads the state file only
 * if its identity changed, and copies the intervals together with the current host time. The
 * mapping functions work on that copy alone, without locks. They rely on the order that the parser
 * enforces: sorted intervals that do not overlap, with an open one only at the end.
 */
#include "take/recording-timeline.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "quillo/common/files.h"
#include "quillo/common/json.h"
#include "types/CaptureErrors.h"

namespace quillo::capture {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// The state file is a few intervals; anything near this size is not one.
constexpr std::size_t kMaxStateBytes = 4 * 1024 * 1024;

// (a * r) / 1e9 rounded toward +inf or -inf.
std::int64_t toTicks(std::int64_t ns, std::int64_t rate, bool up) {
    // 64 bits are too few for the product: at 48000 samples a second it would overflow after about
    // 53 hours of nanoseconds.
    __int128 n = static_cast<__int128>(ns) * rate;
    __int128 q = n / kNsPerSecond;
    __int128 rem = n % kNsPerSecond;
    // Division truncates toward zero, so just one sign needs correcting in each direction: 1.5
    // goes up to 2 or down to 1, and -1.5 goes up to -1 or down to -2.
    if (rem != 0) {
        if (up && n > 0) ++q;
        if (!up && n < 0) --q;
    }
    return static_cast<std::int64_t>(q);
}

}  // namespace

// Adds up the completed pauses before the time and subtracts them. With pauses from 10 to 15 and
// from 30 on, 20 maps to 15, and 35 maps to nothing or, without dropPaused, to 30 - 5 = 25.
std::optional<std::int64_t> RecordingTimelineSnapshot::recordingTime(std::optional<std::int64_t> hostTimeNs,
                                                                     bool dropPaused) const {
    if (!hostTimeNs) return std::nullopt;
    std::int64_t t = *hostTimeNs;
    std::int64_t removed = 0;
    for (const auto& interval : intervals) {
        if (t < interval.startHostTimeNs) break;
        if (interval.endHostTimeNs && t >= *interval.endHostTimeNs) {
            removed += *interval.endHostTimeNs - interval.startHostTimeNs;
            continue;
        }
        if (dropPaused) return std::nullopt;
        t = interval.startHostTimeNs;
        break;
    }
    return t - removed;
}

// Turns each pause into sample positions within the buffer and emits what lies between them. For
// 480 samples at 48000 Hz from time 0 and a pause from 2 ms to 5 ms, the positions are 96 and 240.
// The ranges are then samples 0 to 95 at time 0, and 240 to 479 at 5 - 3 = 2 ms with one completed
// pause.
std::vector<RecordingTimelineSnapshot::AudioRange> RecordingTimelineSnapshot::audioRanges(
    std::optional<std::int64_t> hostTimeNs, std::int64_t sampleCount, std::int64_t sampleRate) const {
    std::vector<AudioRange> ranges;
    if (sampleRate <= 0 || sampleCount <= 0 || !hostTimeNs) return ranges;
    const std::int64_t h0 = *hostTimeNs;
    const std::int64_t n = sampleCount;
    auto take = [&](std::int64_t from, std::int64_t to, int completed) {
        std::int64_t at = h0 + static_cast<std::int64_t>(static_cast<__int128>(from) * kNsPerSecond / sampleRate);
        // The first sample after a pause may start up to one sample before the pause ends
        // (the end is rounded down so that it is kept). Dropping the whole range for that
        // would lose the audio that follows; it continues at the instant the pause removed.
        auto time = recordingTime(at, true);
        if (!time) time = recordingTime(at, false);
        if (!time) return;
        ranges.push_back(AudioRange{from, to - from, *time, completed});
    };
    std::int64_t cursor = 0;
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        const auto& interval = intervals[i];
        std::int64_t v = toTicks(interval.startHostTimeNs - h0, sampleRate, true);
        // A negative position means that the pause began before the buffer, so no audio precedes
        // it here. The minimum cuts off a pause that begins beyond the buffer's end.
        if (v >= 0 && cursor < v) take(cursor, std::min(v, n), static_cast<int>(i));
        // An open pause has no end yet, so the samples after its start are all left out.
        if (!interval.endHostTimeNs) return ranges;
        std::int64_t b = toTicks(*interval.endHostTimeNs - h0, sampleRate, false);
        if (b >= 0) cursor = std::max(cursor, std::min(b, n));
        if (cursor >= n) return ranges;
    }
    take(cursor, n, static_cast<int>(intervals.size()));
    return ranges;
}

Result<std::unique_ptr<RecordingTimeline>> RecordingTimeline::create(
    const std::optional<std::filesystem::path>& stopFile, Options options) {
    std::unique_ptr<RecordingTimeline> timeline(new RecordingTimeline(options));
    if (!stopFile) return timeline;

    std::filesystem::path folder = stopFile->parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return std::unexpected(systemError(kErrnoDomain, ec.value(), fmt::format("{}: {}", folder.string(), ec.message())));
    }
    // The lock is taken on a file of its own, which can be created here while the state file may
    // not exist yet. Without a stop file the descriptor stays empty, and snapshot() takes that as
    // "no pauses".
    const std::string lockPath = stopFile->string() + ".pause.lock";
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail("Could not open the recording pause lock.");
    timeline->descriptor_.reset(fd);
    timeline->statePath_ = stopFile->string() + ".pause.json";
    return timeline;
}

std::int64_t RecordingTimeline::hostNow() const {
    const Clock& clock = options_.clock ? *options_.clock : system_clock();
    return mono_ns(clock.now());
}

std::optional<Error> RecordingTimeline::failure() const {
    std::lock_guard lock(lock_);
    return failure_;
}

Status RecordingTimeline::lockShared() {
    // The desktop program holds the exclusive lock only while it rewrites the file; wait for it
    // a bounded time instead of forever.
    auto deadline = std::chrono::steady_clock::now() + options_.lockTimeLimit;
    for (;;) {
        // A blocking flock has no time limit, so the call does not wait and the loop does the
        // polling. Just a lock held elsewhere is waited for; other errors, apart from an
        // interrupted call, fail at once.
        if (::flock(descriptor_.get(), LOCK_SH | LOCK_NB) == 0) return {};
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)
            return fail("Could not read the recording pause lock.");
        std::this_thread::sleep_for(options_.lockPollStep);
    }
}

std::optional<RecordingTimelineSnapshot> RecordingTimeline::snapshot() {
    std::lock_guard lock(lock_);
    if (failure_) return std::nullopt;
    if (!descriptor_) return RecordingTimelineSnapshot{{}, hostNow()};

    if (auto locked = lockShared(); !locked) {
        // Stored for good: later calls return before they touch the lock or the file.
        failure_ = locked.error();
        return std::nullopt;
    }
    auto refreshed = refresh();
    if (!refreshed) {
        ::flock(descriptor_.get(), LOCK_UN);
        failure_ = refreshed.error();
        return std::nullopt;
    }
    // The clock is read while the shared lock is still held, so a writer with the exclusive lock
    // cannot change the file between the refresh and this time.
    RecordingTimelineSnapshot snap{intervals_, hostNow()};
    ::flock(descriptor_.get(), LOCK_UN);
    return snap;
}

Status RecordingTimeline::refresh() {
    if (!statePath_) return {};
    struct stat st;
    if (::lstat(statePath_->c_str(), &st) != 0) {
        // No file is normal until one has been read; after that its disappearance is a failure.
        if (errno == ENOENT && !cachedIdentity_) return {};
        return fail("Could not read recording pause state.");
    }
    Identity identity{static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_size)};
    if (cachedIdentity_ && *cachedIdentity_ == identity) return {};
    // lstat does not follow links, so a symbolic link is refused here as well.
    if (!S_ISREG(st.st_mode)) return fail("Recording pause state is not a regular file.");

    auto text = TRY(files::read_file(*statePath_, kMaxStateBytes));
    intervals_ = TRY(parseState(text));
    // Set only after a successful parse, so that the identity always belongs to the cached
    // intervals.
    cachedIdentity_ = identity;
    return {};
}

Result<std::vector<RecordingPauseInterval>> RecordingTimeline::parseState(std::string_view text) {
    auto value = TRY(json::parse(text));
    auto doc = TRY(value.object("struct Document"));
    const int version = TRY(doc.required<int>("version"));
    auto intervals = TRY(doc.required("intervals", [](const json::Value& list) {
        return list.items([](const json::Value& item) -> Result<RecordingPauseInterval> {
            auto rec = TRY(item.object("struct RecordingPauseInterval"));
            RecordingPauseInterval interval;
            interval.startHostTimeNs = TRY(rec.required<std::int64_t>("startHostTimeNs"));
            interval.endHostTimeNs = TRY(rec.optional<std::int64_t>("endHostTimeNs"));
            return interval;
        });
    }));
    if (version != 1) return fail("Unknown recording pause state version.");

    // Starting at 0 refuses negative times. Each start may equal the previous end, and an interval
    // of zero length passes.
    std::int64_t boundary = 0;
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        const auto& interval = intervals[i];
        if (interval.startHostTimeNs < boundary) return fail("Recording pause intervals are invalid.");
        if (interval.endHostTimeNs) {
            if (*interval.endHostTimeNs < interval.startHostTimeNs) return fail("Recording pause intervals are invalid.");
            boundary = *interval.endHostTimeNs;
        } else {
            // Nothing can follow a pause that has not ended, so only the last interval may lack an
            // end.
            if (i + 1 != intervals.size()) return fail("Recording pause intervals are invalid.");
            boundary = interval.startHostTimeNs;
        }
    }
    return intervals;
}

}  // namespace quillo::capture
