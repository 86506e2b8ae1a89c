// The one record of recording state shared by the start, the controls, the status queries and
// the recording's actor: the start reservation, the active recording and the recently ended
// ones, and the status words and events the pages see.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/clock.h"
#include "quillo/common/guarded.h"
#include "quillo/common/result.h"
#include "shell/application.h"
#include "windows/capture_services.h"

namespace quillo::desktop::recording_process {

inline constexpr std::string_view kStatusEvent = "recording-status";
inline constexpr std::string_view kLogEvent = "recording-log";
inline constexpr std::string_view kStoreUnavailable = "Recording process state is unavailable.";
inline constexpr std::string_view kAlreadyRunning = "A recording is already running.";
inline constexpr std::string_view kReservationChanged = "Recording start reservation changed while spawning.";

enum class RecordingLifecycleStatus {
    starting, recording, paused, finishing, stopped, uploading, uploadpending, processing, finalized, failed, canceled
};
std::string_view status_word(RecordingLifecycleStatus status);
int status_rank(RecordingLifecycleStatus status);

enum class RecordingLogStream { out, err };
std::string_view stream_word(RecordingLogStream stream);

// The newest lines of one stream (at most 200), shared by its reader and the status readers.
class CappedLogLines {
public:
    static constexpr std::size_t kCap = 200;
    void push(std::string line);
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
};
std::shared_ptr<CappedLogLines> new_shared_capped_log_lines();

struct RecordingStatusSnapshot {
    std::optional<std::string> client_request_id;
    std::string recording_id;
    std::optional<std::uint32_t> pid;
    RecordingLifecycleStatus status = RecordingLifecycleStatus::starting;
    std::string recording_page_url;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> error;
    std::vector<std::string> stdout_tail;
    std::vector<std::string> stderr_tail;
    std::uint64_t started_at_unix_ms = 0;
    std::optional<std::uint64_t> finished_at_unix_ms;
    bool stop_requested = false;
    std::uint64_t capture_elapsed_ms = 0;
    std::optional<std::uint64_t> capture_started_at_unix_ms;
    bool camera = false;
    std::optional<std::string> camera_device_id;
    bool zoom_mode = false;
};
nlohmann::ordered_json to_json(const RecordingStatusSnapshot& snapshot);

// A status report applies when it ranks above the current one; failed replaces anything but
// canceled; canceled is final; the same status again is no change. Moving into or out of
// "recording" books the capture time at now_ms. True when the snapshot changed.
bool apply_lifecycle_status(RecordingStatusSnapshot& snapshot, RecordingLifecycleStatus status, std::uint64_t now_ms);
// Ends the running capture stretch: its time is added to captureElapsedMs.
void close_capture_interval(RecordingStatusSnapshot& snapshot, std::uint64_t now_ms);

// Wall-clock Unix milliseconds, or the snapshot's start when the clock is before the epoch.
std::uint64_t snapshot_now_ms(const RecordingStatusSnapshot& snapshot, const Clock& clock);

// One "recording-status" report: a lifecycle status (failed with its error), or the page URL
// when status is none.
struct RecordingStatus {
    std::optional<RecordingLifecycleStatus> status;
    std::string recording_id;
    std::optional<std::string> error;
    std::string url;
    bool operator==(const RecordingStatus&) const = default;
};
RecordingStatus recording_status_for_lifecycle(std::string_view recording_id, RecordingLifecycleStatus status);
RecordingStatus recording_status_for_snapshot(const RecordingStatusSnapshot& snapshot);
RecordingStatus page_url_status(std::string_view recording_id, std::string_view url);
// The event payload: kind, recording_id, then the variant's field.
nlohmann::ordered_json to_json(const RecordingStatus& status);

// The "recording-status" payload: kind, recording_id, then the variant's field.
nlohmann::ordered_json status_event(RecordingLifecycleStatus status, std::string_view recording_id,
                                    const std::optional<std::string>& error = std::nullopt);
nlohmann::ordered_json page_url_event(std::string_view recording_id, std::string_view url);
nlohmann::ordered_json log_event(RecordingLogStream stream, std::string_view line);

enum class ProcessControl { stop, cancel };
enum class EarlyControl { none, stop, cancel };

// A small many-to-one channel; a closed channel drops what is sent to it.
template <class T>
class Channel {
public:
    bool send(T value) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        items_.push_back(std::move(value));
        ready_.notify_one();
        return true;
    }
    std::optional<T> try_receive() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        return v;
    }
    template <class Rep, class Period>
    std::optional<T> receive_for(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, limit, [&] { return !items_.empty() || closed_; });
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        return v;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

struct PendingRecordingStart {
    RecordingStatusSnapshot snapshot;
    std::string recording_id;
    std::filesystem::path stop_file;
    std::filesystem::path take_dir;
    std::optional<std::string> client_request_id;
    EarlyControl early = EarlyControl::none;
};

struct ActiveRecording {
    RecordingStatusSnapshot snapshot;
    std::shared_ptr<Channel<ProcessControl>> control;
    std::string recording_id;
    std::filesystem::path stop_file;
    std::filesystem::path take_dir;
    std::shared_ptr<CappedLogLines> stdout_tail;
    std::shared_ptr<CappedLogLines> stderr_tail;
};

struct EarlyRequestedControl {
    ProcessControl control = ProcessControl::stop;
    std::chrono::steady_clock::time_point recorded_at;
};

struct RecordingProcessState {
    std::optional<PendingRecordingStart> reservation;
    std::optional<ActiveRecording> active;
    // Newest last; at most kEndedKept, one per recording id.
    std::deque<RecordingStatusSnapshot> ended;
    std::map<std::string, EarlyRequestedControl> early_controls;
};
inline constexpr std::size_t kEndedKept = 8;
inline constexpr std::size_t kEarlyControlsKept = 16;
inline constexpr std::chrono::seconds kEarlyControlLife{60};

// Keeps a copy of an ended recording's snapshot (replacing an older one of the same id).
void remember_terminal_snapshot_locked(RecordingProcessState& state, RecordingStatusSnapshot snapshot);
// The newest ended snapshot that id names (recording id or client request id).
const RecordingStatusSnapshot* find_terminal_snapshot(const RecordingProcessState& state, std::string_view id);
// Stores a stop or cancel for a client request id the start has not seen yet; a cancel wins
// over an earlier stop. Entries 60 s old go first; with 16 left, the oldest goes.
void record_early_control(RecordingProcessState& state, std::string id, ProcessControl control,
                          std::chrono::steady_clock::time_point now);

class RecordingProcessStore final : public window_management::RecordingControl {
public:
    RecordingProcessStore() : state_(std::string(kStoreUnavailable)) {}
    Guarded<RecordingProcessState>& state() { return state_; }
    const Guarded<RecordingProcessState>& state() const { return state_; }
    // Held from a status change until its event has gone out, so that the pages hear the changes
    // in the order they were made. Taken before the state's lock, never while holding it.
    std::mutex& status_order() const { return status_order_; }

    // RecordingControl
    bool recording_capture_is_active() const override;
    bool recording_capture_owns_camera() const override;
    bool active_recording_is_recording_or_paused() const override;

private:
    Guarded<RecordingProcessState> state_;
    mutable std::mutex status_order_;
};

// The active recording's snapshot with its live tails when id is none or names it (recording
// id or client request id), else the reservation's (with a control already asked for applied),
// else the newest ended one that matches (the newest when id is none); none when nothing matches.
Result<std::optional<RecordingStatusSnapshot>> get_recording_status(const RecordingProcessStore& store,
                                                                    const std::optional<std::string>& id);

// The take folders of the active recording and of the reservation.
std::optional<std::vector<std::filesystem::path>> reserved_take_dirs(const RecordingProcessStore& store);

}  // namespace quillo::desktop::recording_process
