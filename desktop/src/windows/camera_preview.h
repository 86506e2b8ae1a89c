// The camera preview bubble ("recorder-camera"), a reclaimable window.
#pragma once

#include "quillo/common/result.h"
#include "shell/application.h"

namespace quillo::desktop::window_management {

inline constexpr std::string_view kCameraPreviewVisibleEvent = "quillo-camera-preview-window-visible";

// Shows the preview in the work area's bottom-right corner; a hide that lands meanwhile wins.
Status show_camera_preview_window(shell::Application& app);
// Hides the preview unless a recording uses the camera or another hide holds the camera lock,
// then schedules its reclaim.
Status apply_camera_preview_hide(shell::Application& app);

}  // namespace quillo::desktop::window_management
