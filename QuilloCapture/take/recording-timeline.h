// Pause intervals written by the desktop program, and the mapping of host time to recording
// time with every completed pause removed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/clock.h"
#include "quillo/common/fd.h"
#include "quillo/common/result.h"

namespace quillo::capture {

struct RecordingPauseInterval {
    std::int64_t startHostTimeNs = 0;
    std::optional<std::int64_t> endHostTimeNs;  // absent while the pause is open

    bool operator==(const RecordingPauseInterval&) const = default;
};

struct RecordingTimelineSnapshot {
    std::vector<RecordingPauseInterval> intervals;
    std::int64_t observedHostTime = 0;  // host clock read while the snapshot was taken, ns

    struct AudioRange {
        std::int64_t location = 0;  // first sample of the range in the buffer
        std::int64_t length = 0;
        std::int64_t time = 0;  // recording time of the range's first sample, ns
        int completedPauses = 0;

        bool operator==(const AudioRange&) const = default;
    };

    // Host time to recording time. A time inside a pause maps to nothing with dropPaused, else
    // to the instant the pause began. An instant at a pause start is inside it, one at its end
    // after it.
    std::optional<std::int64_t> recordingTime(std::optional<std::int64_t> hostTimeNs,
                                              bool dropPaused) const;

    // The pieces of a buffer of sampleCount samples starting at hostTimeNs that lie outside
    // pauses; samples straddling a pause boundary stay on the side outside the pause.
    std::vector<AudioRange> audioRanges(std::optional<std::int64_t> hostTimeNs,
                                        std::int64_t sampleCount, std::int64_t sampleRate) const;
};

class RecordingTimeline {
public:
    struct Document {
        int version = 0;
        std::vector<RecordingPauseInterval> intervals;
    };

    struct Options {
        // Longest wait for the shared lock while the desktop program rewrites the state file.
        std::chrono::milliseconds lockTimeLimit{2000};
        std::chrono::milliseconds lockPollStep{2};
        const Clock* clock = nullptr;  // host clock; the system clock when null
    };

    // Without a stop file every snapshot has no intervals. With one, its folder is created and
    // the lock file "{stop file}.pause.lock" opened; the state file is "{stop file}.pause.json".
    static Result<std::unique_ptr<RecordingTimeline>> create(
        const std::optional<std::filesystem::path>& stopFile, Options options);
    static Result<std::unique_ptr<RecordingTimeline>> create(
        const std::optional<std::filesystem::path>& stopFile) {
        return create(stopFile, Options{});
    }

    RecordingTimeline(const RecordingTimeline&) = delete;
    RecordingTimeline& operator=(const RecordingTimeline&) = delete;

    // No snapshot once the timeline has failed; the first failure sticks.
    std::optional<RecordingTimelineSnapshot> snapshot();
    std::optional<Error> failure() const;

    // Decodes and checks a state file's text (version and interval rules).
    static Result<std::vector<RecordingPauseInterval>> parseState(std::string_view text);

private:
    struct Identity {
        std::uint64_t inode = 0;
        std::int64_t mtimeSec = 0;
        std::int64_t mtimeNsec = 0;
        std::int64_t size = 0;
        bool operator==(const Identity&) const = default;
    };

    RecordingTimeline(Options options) : options_(options) {}
    Status refresh();  // with both locks held
    Status lockShared();
    std::int64_t hostNow() const;

    Options options_;
    std::optional<std::filesystem::path> statePath_;
    UniqueFd descriptor_;
    mutable std::mutex lock_;
    std::optional<Identity> cachedIdentity_;
    std::vector<RecordingPauseInterval> intervals_;
    std::optional<Error> failure_;
};

}  // namespace quillo::capture
