/*
 * Shows and hides the camera preview bubble, which shares its state with the other reclaimable
 * windows. The show and the hide talk through the camera_preview_requested flag: a show sets it, a
 * hide clears it, and the show reads it again after creating the window and once more after making
 * it visible. If the flag is gone and no recording uses the camera, the show ends by running the
 * hide itself.
 */
#include "windows/camera_preview.h"

#include <mutex>

#include "windows/capture_services.h"
#include "windows/macos_window.h"
#include "windows/window_management.h"

namespace quillo::desktop::window_management {

Status apply_camera_preview_hide(shell::Application& app) {
    auto state = app.state<ReclaimableWindowLifecycleState>();
    if (!state) return {};
    // Never waits: when another hide has the lock, or the poisoned flag is set, this call reports
    // success and leaves the preview alone.
    std::unique_lock lock(state->camera_hide_lock, std::try_to_lock);
    if (!lock.owns_lock() || state->camera_hide_poisoned.load()) return {};
    // The preview stays while the recording uses the camera.
    if (recording_capture_owns_camera(app)) return {};
    // Cleared before the window is looked up, so a show that is still creating it finds the flag
    // down at its next check.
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

namespace {

const std::string kCamera = "recorder-camera";

// Prefers the recorder's monitor, then the preview's own, then the primary one; a failed lookup
// just moves on to the next choice.
Status place_camera_preview(shell::Application& app) {
    std::optional<shell::Monitor> monitor;
    if (window_exists(app, "recorder")) {
        if (auto m = current_monitor(app, "recorder"); m && *m) monitor = **m;
    }
    if (!monitor) {
        if (auto m = current_monitor(app, kCamera); m && *m) monitor = **m;
    }
    if (!monitor) {
        if (auto m = primary_monitor(app); m && *m) monitor = **m;
    }
    if (!monitor) return fail("No monitor found for Quillo camera preview window.");
    if (auto s = set_window_size(app, kCamera, {160, 160}); !s) {
        return fail("Could not size Quillo camera preview window: {}", s.error().message);
    }
    // Read back after the resize, so the corner position is worked out from the size the window
    // really has.
    auto st = window_state(app, kCamera);
    if (!st) return fail("Could not read Quillo camera preview size: {}", st.error().message);
    // The shell answers in points already.
    const SizeF size{static_cast<double>(st->size.width), static_cast<double>(st->size.height)};
    if (auto s = set_window_position(app, kCamera, to_shell_point(camera_preview_position(*monitor, size))); !s) {
        return fail("Could not position Quillo camera preview window: {}", s.error().message);
    }
    configure_transparent_hud_window(app, kCamera);
    return {};
}

}  // namespace

Status show_camera_preview_window(shell::Application& app) {
    auto state = app.state<ReclaimableWindowLifecycleState>();
    if (!state) return fail("Reclaimable window creation lock was poisoned.");
    state->camera_preview_requested.store(true);
    TRY(get_or_create_reclaimable_window(app, kCamera));
    if (!state->camera_preview_requested.load() && !recording_capture_owns_camera(app)) return apply_camera_preview_hide(app);
    // Read before the show, because afterwards the answer would be lost: a preview that was
    // already up keeps its place, and a hidden one is placed anew.
    const bool was_visible = window_is_visible(app, kCamera);
    TRY(ensure_window_visible(app, kCamera, "Quillo camera preview window",
                              [was_visible](shell::Application& a, const std::string&) -> Status {
                                  return was_visible ? Status{} : place_camera_preview(a);
                              }));
    app.emit(kCameraPreviewVisibleEvent, true);
    configure_transparent_hud_window(app, kCamera);
    // A hide that came in during the show wins.
    if (state->camera_preview_requested.load() || recording_capture_owns_camera(app)) return {};
    return apply_camera_preview_hide(app);
}

}  // namespace quillo::desktop::window_management
