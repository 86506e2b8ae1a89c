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
#include "recording/recording_pause.h"
#include "recording/recording_pipe_reader.h"
#include "recording/recording_process_store.h"

namespace quillo::desktop::recording_process {

struct RecordingActorPipes {
    PipeReaderHandle stdout_reader;
    PipeReaderHandle stderr_reader;
    std::shared_ptr<CappedLogLines> stdout_tail;
    std::shared_ptr<CappedLogLines> stderr_tail;
};

struct RecordingActorContext {
    EventSink events;
    std::string recording_id;
    std::filesystem::path stop_file;
    std::filesystem::path take_dir;
    std::shared_ptr<RecordingProcessStore> store;
    recording_pause::PauseOptions pause;
    std::chrono::milliseconds poll{50};
    // After a cancel, how long the program has to end on SIGTERM before SIGKILL.
    std::chrono::milliseconds cancel_grace{5000};
    // Called once the recording has ended (the video search refresh).
    std::function<void()> on_ended;
};

// The last line of text that is not blank, or "No error details were printed.".
std::string last_non_empty_line(const std::vector<std::string>& lines);

// Runs until the capture program has exited and the recording is moved to the ended list.
void run_recording_actor(process::Child child, std::shared_ptr<Channel<ProcessControl>> control,
                         std::shared_ptr<Channel<PipeLifecycleEvent>> lifecycle, RecordingActorPipes pipes,
                         RecordingActorContext context);

}  // namespace quillo::desktop::recording_process
