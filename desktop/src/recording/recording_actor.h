// The recording's supervising actor: it carries stop and cancel requests to the capture
// program through the stop file, turns the readers' status reports into snapshot changes and
// events, and when the program has exited reaps it, shuts the readers down, removes the pause
// and stop files and moves the recording to the ended list.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillo/common/process.h"
#include "recording/recording_maintenance.h"
#include "recording/recording_pause.h"
#include "recording/recording_pipe_reader.h"
#include "recording/recording_process_store.h"
#include "recording/recording_storage.h"
#include "recording/recording_upload_job.h"

namespace quillo::desktop::recording_process {

struct RecordingActorPipes {
    PipeReaderHandle stdout_reader;
    PipeReaderHandle stderr_reader;
    std::shared_ptr<CappedLogLines> stdout_tail;
    std::shared_ptr<CappedLogLines> stderr_tail;
};

inline constexpr std::string_view kStartTimeout = "capture_start_timeout: Recorder did not report capture start.";
inline constexpr std::string_view kStopTimeout = "stop_timeout: Recorder did not stop after the stop request.";
inline constexpr std::string_view kPostStopTimeout = "post_stop_timeout: Recorder process did not exit after stop.";
inline constexpr std::string_view kNoErrorDetails = "No error details were printed.";

// How long a capture program gets at each stage before the actor ends it.
struct RecordingTimeLimits {
    // From the start until the first status past starting.
    std::chrono::milliseconds start{20'000};
    // From the stop request while the program still records or finishes.
    std::chrono::milliseconds stop{60'000};
    // From the stop request in any later status (an upload may take long).
    std::chrono::milliseconds post_stop{1'800'000};
    // From SIGTERM to SIGKILL.
    std::chrono::milliseconds hard_kill{2'000};
};

struct RecordingActorContext {
    EventSink events;
    std::string recording_id;
    std::filesystem::path stop_file;
    std::filesystem::path take_dir;
    std::shared_ptr<RecordingProcessStore> store;
    // The upload's base URL and access key; none for a local take.
    std::optional<recording_upload_job::UploadCredential> credential;
    recording_pause::PauseOptions pause;
    recording_storage::StorageSettings storage;
    std::chrono::milliseconds poll{50};
    RecordingTimeLimits limits;
    // Called once the recording has ended (the video search refresh).
    std::function<void()> on_ended;
    // The cloud delete of a canceled upload's recording.
    recording_maintenance::RemoteRecordingDelete delete_remote = recording_maintenance::default_remote_recording_delete();
};

// The last line (split at "\n", a "\r" before it dropped) with anything but white space in it,
// untrimmed; "No error details were printed." when there is none.
std::string last_non_empty_line(std::string_view text);

// SIGTERM to the capture program's process group (the program and what it started), or to the
// process alone when it leads none; the system's error text on failure.
Status soft_terminate_pid(std::uint32_t pid);
Status hard_kill_pid(std::uint32_t pid);
// The process's executable is named "quillo-capture".
bool pid_is_capture_sidecar(std::uint32_t pid);

// Runs until the capture program has exited and the recording is moved to the ended list.
void run_recording_actor(process::Child child, std::shared_ptr<Channel<ProcessControl>> control,
                         std::shared_ptr<Channel<PipeLifecycleEvent>> lifecycle, RecordingActorPipes pipes,
                         RecordingActorContext context);

}  // namespace quillo::desktop::recording_process
