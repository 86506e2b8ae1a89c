// One frame extraction of a take: a private job folder in the recording's frame cache, the
// capture program's "extract-video-frames" run on it with bounded time and output, and its
// answer accepted only after every frame file it names was checked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/fd.h"
#include "quillo/common/result.h"
#include "search/video_search_store.h"
#include "search/video_source.h"

namespace quillo::desktop::video_search {

namespace fs = std::filesystem;

inline constexpr std::string_view kExtractionLockBusy = "The video extraction lock is busy.";

// ".job-<generation>" in a frame cache folder, locked for its whole life. Dropping it removes
// the folder (unless it was moved away), the lock file and an emptied frame cache folder.
class JobDirectory {
public:
    static Result<JobDirectory> create(const fs::path& frame_cache);
    JobDirectory(JobDirectory&& other) noexcept;
    JobDirectory& operator=(JobDirectory&&) = delete;
    JobDirectory(const JobDirectory&) = delete;
    ~JobDirectory();

    const fs::path& path() const { return path_; }
    const std::string& generation() const { return generation_; }
    const fs::path& lock_path() const { return lock_path_; }
    int lock_fd() const { return lock_.get(); }

private:
    JobDirectory(fs::path path, std::string generation, fs::path lock_path, UniqueFd lock)
        : path_(std::move(path)), generation_(std::move(generation)), lock_path_(std::move(lock_path)), lock_(std::move(lock)) {}
    fs::path path_;
    std::string generation_;
    fs::path lock_path_;
    UniqueFd lock_;
};

namespace extract {

inline constexpr std::string_view kStartFailed = "Could not start video frame extraction: {}";
inline constexpr std::string_view kOutputUnavailable = "Video extraction output is unavailable.";
inline constexpr std::string_view kErrorsUnavailable = "Video extraction errors are unavailable.";
inline constexpr std::string_view kTooMuchOutput = "Video frame extraction returned too much output.";
inline constexpr std::string_view kTimedOut = "Video frame extraction timed out.";
inline constexpr std::string_view kOutputReaderStopped = "The video output reader stopped.";
inline constexpr std::string_view kErrorReaderStopped = "The video error reader stopped.";
inline constexpr std::string_view kFailed = "Video frame extraction failed. Retry indexing.";
inline constexpr std::string_view kInvalidData = "Video frame extraction returned invalid data.";
inline constexpr std::string_view kInvalidCount = "Video frame extraction returned an invalid duration or frame count.";
inline constexpr std::string_view kInvalidFrame = "Video frame extraction returned an invalid frame.";
inline constexpr std::string_view kFrameTooLarge = "A video search frame is too large.";
inline constexpr std::string_view kFrameNotJpeg = "A video search frame is not a JPEG image.";
inline constexpr std::string_view kFrameDimensions = "A video search frame has invalid dimensions.";

inline constexpr std::size_t kStdoutLimit = 262'144;
inline constexpr std::size_t kStderrLimit = 65'536;
inline constexpr std::size_t kMaxFrames = 720;
inline constexpr std::uint64_t kMaxFrameBytes = 8'388'608;
inline constexpr int kMaxFrameSide = 1'280;

struct Extraction {
    double duration_seconds = 0;
    std::vector<video_search_store::ExtractedFrame> frames;
};

struct Options {
    // The capture program; unset: quillo-screenshot beside the running program.
    std::optional<fs::path> program;
    // Started in place of the program with the program's path as first argument (tests).
    std::optional<fs::path> launcher;
    std::chrono::milliseconds time_limit{300'000};
    std::chrono::milliseconds poll{100};
};

// check: the job's guard (stopped, state unavailable, recording removed), asked before the
// start, every poll and after the exit.
Result<Extraction> extract(const source::Source& take, const JobDirectory& job, const std::atomic<bool>& stop,
                           const std::function<Status()>& check,
                           const Options& options = {});
Status validate(const Extraction& extraction, const fs::path& job_folder, const std::atomic<bool>& stop);
// Reads fd to its end, keeping at most limit bytes; sets overflow when anything was dropped.
Result<std::string> drain(UniqueFd fd, std::size_t limit, std::atomic<bool>& overflow);
// The capture program's answer: one object, only white space after it.
Result<Extraction> parse(std::string_view out);

}  // namespace extract
}  // namespace quillo::desktop::video_search
