// Pause, resume, stop and cancel of the running recording, as the pages ask for them. A stop or
// cancel is decided under the store lock, then carried out without it: the stop file, the event,
// the control to the recording's actor (or, when the actor is gone, signals to the process).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quillo/common/result.h"
#include "recording/recording_actor.h"
#include "recording/recording_pause.h"
#include "recording/recording_pipe_reader.h"
#include "recording/recording_process_store.h"

namespace quillo::desktop::recording_process {

inline constexpr std::string_view kNotActive = "Recording is not active.";
inline constexpr std::string_view kRequestedNotActive = "Requested recording is not active.";
inline constexpr std::string_view kPauseBeforeCapture = "Recording can only be paused after capture starts.";
inline constexpr std::string_view kNotPaused = "Recording is not paused.";
inline constexpr std::string_view kNoProcessId = "Recording process id is unavailable.";
inline constexpr std::string_view kIdle = "Quillo status: idle no active recording";

struct ControlOptions {
    recording_pause::PauseOptions pause;
    // Guards every signal sent by process id alone.
    std::function<bool(std::uint32_t)> is_capture_program = pid_is_capture_sidecar;
};

Status pause_recording(RecordingProcessStore& store, const std::optional<std::string>& id, const EventSink& events,
                       const ControlOptions& options = {});
Status resume_recording(RecordingProcessStore& store, const std::optional<std::string>& id, const EventSink& events,
                        const ControlOptions& options = {});
Status stop_recording(RecordingProcessStore& store, const std::optional<std::string>& id, const EventSink& events,
                      const ControlOptions& options = {});
Status cancel_recording(RecordingProcessStore& store, const std::optional<std::string>& id, const EventSink& events,
                        const ControlOptions& options = {});

}  // namespace quillo::desktop::recording_process
