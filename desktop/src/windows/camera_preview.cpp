#include "windows/camera_preview.h"

#include <mutex>

#include "windows/capture_services.h"
#include "windows/window_management.h"

namespace quillo::desktop::window_management {

Status apply_camera_preview_hide(shell::Application& app) {
    auto state = app.state<ReclaimableWindowLifecycleState>();
    if (!state) return {};
    std::unique_lock lock(state->camera_hide_lock, std::try_to_lock);
    if (!lock.owns_lock() || state->camera_hide_poisoned.load()) return {};
    // The preview stays while the recording uses the camera.
    if (recording_capture_owns_camera(app)) return {};
    state->camera_preview_requested.store(false);
    const std::string label = "recorder-camera";
    if (!window_exists(app, label)) {
        schedule_reclaimable_window_destruction(app, label);
        return {};
    }
    app.emit(kCameraPreviewVisibleEvent, false);
    if (auto s = hide_window(app, label); !s) return fail("Could not hide Quillo camera preview window: {}", s.error().message);
    schedule_reclaimable_window_destruction(app, label);
    return {};
}

}  // namespace quillo::desktop::window_management
