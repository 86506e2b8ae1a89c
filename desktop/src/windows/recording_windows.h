// The recording overlay ("recording-overlay", which takes the bar's place while a recording
// runs) and the capture bounds ("capture-bounds", a click-through frame over the target's
// monitor), and taking all recording windows off the screen when a recording starts.
#pragma once

#include <string>

#include "quillo/common/result.h"
#include "shell/application.h"
#include "windows/floating_geometry.h"

namespace quillo::desktop::window_management {

inline constexpr std::string_view kOverlayVisibleEvent = "quillo-recording-overlay-window-visible";
inline constexpr std::string_view kBoundsVisibleEvent = "quillo-capture-bounds-window-visible";
inline constexpr int kClickThroughLevel = 23;

Status show_recording_overlay_window_for_target(shell::Application& app, const RecordingCaptureTarget& target);
Status position_recording_overlay_window(shell::Application& app, const RecordingCaptureTarget& target);
void configure_recording_overlay_window(shell::Application& app);
Status hide_recording_overlay_window_inner(shell::Application& app);

Status show_capture_bounds_window_for_target(shell::Application& app, const RecordingCaptureTarget& target);
Status position_capture_bounds_window(shell::Application& app, const RecordingCaptureTarget& target);
Status hide_capture_bounds_window_inner(shell::Application& app);

bool recording_chrome_window_is_visible(shell::Application& app, const std::string& label);

struct RecordingChromeVisibility {
    bool recorder = false;
    bool recording_overlay = false;
    bool capture_bounds = false;
    bool camera_preview = false;
    bool operator==(const RecordingChromeVisibility&) const = default;
};
RecordingChromeVisibility hide_recording_capture_chrome_for_recording_start(shell::Application& app);
void restore_recording_capture_chrome_after_failed_recording_start(shell::Application& app,
                                                                   const RecordingCaptureTarget& target,
                                                                   RecordingChromeVisibility visibility);

}  // namespace quillo::desktop::window_management
