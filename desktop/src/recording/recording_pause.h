// The files through which a running recording is paused and stopped: the stop file, whose
// appearance ends the recording, and beside it the pause state file (its pause intervals, read by
// the capture program's timeline) guarded by the pause lock file. They live in the private
// control folder; nothing here writes through a symbolic link or waits without a limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/clock.h"
#include "quillo/common/file_lock.h"
#include "quillo/common/paths.h"
#include "quillo/common/result.h"

namespace quillo::desktop::recording_pause {

inline constexpr std::string_view kPauseStateSuffix = ".pause.json";
inline constexpr std::string_view kPauseTempSuffix = ".pause.json.tmp";
inline constexpr std::string_view kPauseLockSuffix = ".pause.lock";
inline constexpr std::string_view kStopFileContent = "finish recording\n";
inline constexpr std::string_view kAlreadyStopping = "Recording is already stopping.";
inline constexpr std::string_view kUnknownVersion = "Unknown recording pause state version.";
// A state file is a few hundred bytes; anything far larger is not one.
inline constexpr std::size_t kStateReadLimit = 1024 * 1024;

// The private folder "quillo-desktop/control" of the runtime folder: both levels 0700, ours,
// not links. Only the path; control_dir() creates and checks it.
std::filesystem::path control_dir_path(const paths::EnvLookup& env = paths::process_env());
Result<std::filesystem::path> ensure_control_dir(const paths::EnvLookup& env = paths::process_env());

// The stop file's path with suffix appended to its last component.
std::filesystem::path control_path(const std::filesystem::path& stop_file, std::string_view suffix);

struct PauseInterval {
    std::uint64_t start_host_time_ns = 0;
    std::optional<std::uint64_t> end_host_time_ns;
    bool operator==(const PauseInterval&) const = default;
};
struct PauseState {
    std::uint32_t version = 1;
    std::vector<PauseInterval> intervals;
    bool operator==(const PauseState&) const = default;
};

// version and intervals required, startHostTimeNs required, endHostTimeNs null or absent,
// unknown keys ignored, a key twice refused.
Result<PauseState> decode_pause_state(std::string_view text);
// Compact, keys in their order, an open end written as null.
std::string encode_pause_state(const PauseState& state);

struct PauseOptions {
    // The capture program holds its shared lock only for one read; a lock still busy after this
    // is someone else's doing, and the request fails instead of hanging its caller.
    std::chrono::milliseconds lock_limit{2000};
    std::chrono::milliseconds lock_poll{10};
    // Host time (the capture program's clock) and wall time.
    const Clock* clock = &system_clock();
};

// The exclusive pause lock of one stop file. The stop file's folder must be (or is made) a
// private folder.
class PauseLock {
public:
    static Result<PauseLock> acquire(const std::filesystem::path& stop_file, const PauseOptions& options = {});
    void release() { lock_.release(); }

private:
    explicit PauseLock(FileLock lock) : lock_(std::move(lock)) {}
    FileLock lock_;
};

// Records a pause (true) or a resume (false) under the lock; answers the wall-clock Unix
// milliseconds at which it was handled. Asking for the state already in place writes nothing.
Result<std::uint64_t> set_paused(const std::filesystem::path& stop_file, bool paused, const PauseOptions& options = {});

// Writes "finish recording\n" to the stop file under the lock, never through a link.
Status write_stop_file(const std::filesystem::path& stop_file, const PauseOptions& options = {});

// Removes the pause state, its temporary and the lock file; the stop file stays. Never fails.
void cleanup(const std::filesystem::path& stop_file);

}  // namespace quillo::desktop::recording_pause
