// The recorder bar ("recorder"): shown and placed for the recording target against the chosen
// screen edge, grown while its source menu is open, corrected shortly after a show unless the
// user moved it by hand, and hidden with the windows that belong to it.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "quillo/common/guarded.h"
#include "quillo/common/result.h"
#include "shell/application.h"
#include "windows/floating_geometry.h"

namespace quillo::desktop::window_management {

inline constexpr std::string_view kRecorderVisibleEvent = "quillo-recorder-window-visible";

struct RecorderWindowPlacementState {
    std::atomic<bool> manually_positioned{false};
};

struct RecorderBarPositionState {
    Guarded<BarPosition> position{"Recorder bar position is unavailable.", BarPosition::bottom};
};

// The stored edge; bottom when it cannot be read.
BarPosition recorder_bar_position(shell::Application& app);
bool recorder_manually_positioned(shell::Application& app);
void mark_recorder_window_manually_positioned(shell::Application& app);

// The monitor for a window and a recording target (display index, largest overlap, the window's
// current monitor, the primary one).
Result<shell::Monitor> recording_overlay_monitor(shell::Application& app, const std::string& label,
                                                 const RecordingCaptureTarget& target);

Status position_recorder_window(shell::Application& app, const RecordingCaptureTarget& target, bool source_menu_open);
Status show_recorder_window_for_target(shell::Application& app, const RecordingCaptureTarget& target);
Status hide_recorder_controls(shell::Application& app);
bool is_recorder_source_menu_window_size(shell::Application& app);
Status set_recorder_source_menu_open(shell::Application& app, bool open);
// label is the calling window's; only the bar and the overlay are fitted.
Status fit_recorder_bar_window(shell::Application& app, const std::string& label, double width, double height);
Status set_recorder_bar_position(shell::Application& app, BarPosition edge);

// The corrections after a show, about 80, 320 and 920 ms later (the delays add up).
inline constexpr std::chrono::milliseconds kCorrectionDelays[] = {std::chrono::milliseconds{80},
                                                                   std::chrono::milliseconds{240},
                                                                   std::chrono::milliseconds{600}};
void schedule_floating_window_position_corrections(shell::Application& app);
// One pass of them.
void correct_recorder_window_position(shell::Application& app);

}  // namespace quillo::desktop::window_management
