// Pause, resume, stop and cancel of the running recording, as the pages ask for them.
#pragma once

#include <optional>
#include <string>

#include "quillo/common/result.h"
#include "recording/recording_pause.h"
#include "recording/recording_pipe_reader.h"
#include "recording/recording_process_store.h"

namespace quillo::desktop::recording_process {

inline constexpr std::string_view kNotActive = "Recording is not active.";
inline constexpr std::string_view kRequestedNotActive = "Requested recording is not active.";
inline constexpr std::string_view kPauseBeforeCapture = "Recording can only be paused after capture starts.";
inline constexpr std::string_view kNotPaused = "Recording is not paused.";
inline constexpr std::string_view kNoProcessId = "Recording process id is unavailable.";

Status pause_recording(RecordingProcessStore& store, const std::optional<std::string>& id, const EventSink& events,
                       const recording_pause::PauseOptions& options = {});
Status resume_recording(RecordingProcessStore& store, const std::optional<std::string>& id, const EventSink& events,
                        const recording_pause::PauseOptions& options = {});
Status stop_recording(RecordingProcessStore& store, const std::optional<std::string>& id, const EventSink& events);
Status cancel_recording(RecordingProcessStore& store, const std::optional<std::string>& id, const EventSink& events);

}  // namespace quillo::desktop::recording_process
