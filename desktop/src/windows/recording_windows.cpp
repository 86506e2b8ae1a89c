/*
 * Places, shows and hides the overlay and the capture bounds frame. The overlay is placed from the
 * bar while the bar is still on screen, and only then is the bar hidden, so that order matters.
 * The bounds frame depends on the bar too and is taken away again when the bar is gone. A
 * recording start notes which windows were visible before it hides them, and a failed start hands
 * that note back to show them again. Visibility events follow the window calls, so listeners hear
 * of a change after it was attempted.
 */
#include "windows/recording_windows.h"

#include <cmath>

#include "windows/camera_preview.h"
#include "windows/macos_window.h"
#include "windows/recorder_bar.h"
#include "windows/reopen_gates.h"
#include "windows/window_management.h"

namespace quillo::desktop::window_management {

namespace {

const std::string kRecorder = "recorder";
const std::string kOverlay = "recording-overlay";
const std::string kBounds = "capture-bounds";

// A failure is only logged, so showing and placing the frame go on without the configuration.
void configure_bounds(shell::Application& app) {
    if (auto s = macos_window::configure_transparent_window(app, kBounds, kClickThroughLevel, true); !s) {
        native_diagnostic::write_line("failed to configure Quillo capture bounds window: {}", s.error().message);
    }
}

// Size goes first, then position; when the position fails, the new size stays in place. Both are
// in points, not pixels.
Status set_overlay_frame(shell::Application& app, shell::Size size, shell::Point at) {
    if (auto s = set_window_size(app, kOverlay, size); !s) {
        return fail("Could not size Quillo recording overlay window: {}", s.error().message);
    }
    if (auto s = set_window_position(app, kOverlay, at); !s) {
        return fail("Could not position Quillo recording overlay window: {}", s.error().message);
    }
    return {};
}

}  // namespace

void configure_recording_overlay_window(shell::Application& app) {
    if (auto s = macos_window::configure_transparent_window(app, kOverlay, kHudLevel, false); !s) {
        native_diagnostic::write_line("failed to configure Quillo recording overlay window: {}", s.error().message);
    }
}

// Three cases: beside a visible bar on a horizontal edge, left alone when the overlay is already
// on screen, or placed at the stored edge of the target's monitor. A bar on a vertical edge does
// not serve as the anchor. Each successful path ends by configuring the window again.
Status position_recording_overlay_window(shell::Application& app, const RecordingCaptureTarget& target) {
    const BarPosition edge = recorder_bar_position(app);
    if (window_is_visible(app, kRecorder) && !is_vertical(edge)) {
        // At the bar, in the bar's pixels: centred on it and on its bottom edge.
        auto bar = window_state(app, kRecorder);
        if (!bar) return fail("Could not read Quillo recorder position: {}", bar.error().message);
        const double s = window_scale(app, kRecorder);
        // Points to pixels, rounded to the nearest. At scale 1.5 a bar at x 101 gives 151.5, which
        // becomes 152.
        auto px = [s](int v) { return static_cast<std::int32_t>(std::lround(v * s)); };
        const PixelRect at = overlay_at_bar({px(bar->position.x), px(bar->position.y), px(bar->size.width),
                                             px(bar->size.height)},
                                            s);
        // Back to points for the window calls: 152 pixels at scale 1.5 is 101.33, which becomes
        // 101.
        auto points = [s](std::int32_t v) { return static_cast<int>(std::lround(v / s)); };
        TRY(set_overlay_frame(app, {points(at.width), points(at.height)}, {points(at.x), points(at.y)}));
        configure_recording_overlay_window(app);
        return {};
    }
    // An overlay already on screen keeps its place, so a repeated call does not make it jump to
    // the edge position.
    if (window_is_visible(app, kOverlay)) {
        configure_recording_overlay_window(app);
        return {};
    }
    const shell::Monitor monitor = TRY(recording_overlay_monitor(app, kOverlay, target));
    const RectF work = logical_work_area(monitor);
    const SizeF size = overlay_size(edge);
    TRY(set_overlay_frame(app, to_shell_size(size), to_shell_point(edge_position(edge, work, size))));
    configure_recording_overlay_window(app);
    return {};
}

// Both passes run before the bar is hidden, because the placement reads the bar's frame. An error
// in either pass returns with the bar still on screen.
Status show_recording_overlay_window_for_target(shell::Application& app, const RecordingCaptureTarget& target) {
    if (!window_exists(app, kOverlay)) return fail("Could not find Quillo recording overlay window.");
    clear_backgrounds(app, kOverlay);
    for (int pass = 0; pass < 2; ++pass) {
        configure_recording_overlay_window(app);
        TRY(position_recording_overlay_window(app, target));
    }
    // The event and the hiding of the bounds frame depend on the bar's hide having succeeded; if
    // it fails, the overlay is still brought up.
    if (window_exists(app, kRecorder) && hide_window(app, kRecorder)) {
        app.emit(kRecorderVisibleEvent, false);
        (void)hide_capture_bounds_window_inner(app);
    }
    // Ordering a hidden window front shows it.
    TRY(macos_window::order_front_regardless(app, kOverlay));
    app.emit(kOverlayVisibleEvent, true);
    return {};
}

// A missing overlay is an error here, whereas a missing bounds frame counts as already hidden.
Status hide_recording_overlay_window_inner(shell::Application& app) {
    if (!window_exists(app, kOverlay)) return fail("Could not find Quillo recording overlay window.");
    if (auto s = hide_window(app, kOverlay); !s) {
        return fail("Could not hide Quillo recording overlay window: {}", s.error().message);
    }
    app.emit(kOverlayVisibleEvent, false);
    return {};
}

Status position_capture_bounds_window(shell::Application& app, const RecordingCaptureTarget& target) {
    const shell::Monitor monitor = TRY(recording_overlay_monitor(app, kBounds, target));
    TRY(set_window_to_monitor_frame(app, kBounds, monitor, "capture bounds"));
    configure_bounds(app);
    return {};
}

Status show_capture_bounds_window_for_target(shell::Application& app, const RecordingCaptureTarget& target) {
    // A whole display needs no frame, and the frame only shows together with the bar. Without a
    // compositing manager the frame's dimmed screen would be a black one: it is left out then (the
    // picker showed the target, the bar stays).
    if (target.kind == RecordingCaptureTarget::Kind::display || !recording_chrome_window_is_visible(app, kRecorder) ||
        !app.backend().compositing()) {
        (void)hide_capture_bounds_window_inner(app);
        return {};
    }
    // Hiding the frame schedules its destruction, so the window may have to be created anew for
    // this show.
    TRY(get_or_create_reclaimable_window(app, kBounds));
    clear_backgrounds(app, kBounds);
    configure_bounds(app);
    TRY(position_capture_bounds_window(app, target));
    if (!window_is_visible(app, kBounds)) {
        if (auto s = show_window(app, kBounds); !s) {
            return fail("Could not show Quillo capture bounds window: {}", s.error().message);
        }
    }
    // Configuration and placement are applied a second time, now that the window is shown.
    configure_bounds(app);
    TRY(position_capture_bounds_window(app, target));
    TRY(macos_window::order_front_regardless(app, kBounds));
    // X11 keeps every keep-above window in one layer: the bar and the camera bubble go in front
    // again, so that the frame (a lower level) never covers them.
    for (const std::string& label : {kRecorder, std::string("recorder-camera")}) {
        if (window_is_visible(app, label)) (void)macos_window::order_front_without_key(app, label);
    }
    // The bar's visibility is asked again after all the steps above. If it has gone in the
    // meantime, the frame is hidden and no visible event is sent for it.
    if (recording_chrome_window_is_visible(app, kRecorder)) {
        app.emit(kBoundsVisibleEvent, true);
        return {};
    }
    return hide_capture_bounds_window_inner(app);
}

// A failed hide returns before the event, the destruction and the editor restore.
Status hide_capture_bounds_window_inner(shell::Application& app) {
    if (!window_exists(app, kBounds)) return {};
    if (auto s = hide_window(app, kBounds); !s) return fail("Could not hide Quillo capture bounds window: {}", s.error().message);
    app.emit(kBoundsVisibleEvent, false);
    schedule_reclaimable_window_destruction(app, kBounds);
    // The restore refuses to run while this frame is visible, so it is scheduled only after the
    // hide.
    schedule_swept_image_editor_restore(app);
    return {};
}

bool recording_chrome_window_is_visible(shell::Application& app, const std::string& label) {
    return window_is_visible(app, label);
}

RecordingChromeVisibility hide_recording_capture_chrome_for_recording_start(shell::Application& app) {
    // Read before anything is hidden, since the caller needs the earlier state to undo the start.
    RecordingChromeVisibility v{recording_chrome_window_is_visible(app, kRecorder),
                                recording_chrome_window_is_visible(app, kOverlay),
                                recording_chrome_window_is_visible(app, kBounds),
                                recording_chrome_window_is_visible(app, "recorder-camera")};
    // Every existing window here gets its hidden event, even if it was not visible or its hide
    // failed. The bounds frame is hidden directly, so this path does not schedule the editor
    // restore.
    for (auto [label, event] : {std::pair{&kRecorder, kRecorderVisibleEvent}, {&kOverlay, kOverlayVisibleEvent},
                                {&kBounds, kBoundsVisibleEvent}}) {
        if (!window_exists(app, *label)) continue;
        (void)hide_window(app, *label);
        app.emit(event, false);
        schedule_reclaimable_window_destruction(app, *label);
    }
    (void)apply_camera_preview_hide(app);
    return v;
}

void restore_recording_capture_chrome_after_failed_recording_start(shell::Application& app,
                                                                   const RecordingCaptureTarget& target,
                                                                   RecordingChromeVisibility v) {
    // The bar comes first, because the bounds frame is refused without a visible bar. The overlay
    // comes last, because showing it hides the bar and the frame. Results are dropped, so one
    // failure does not keep the rest from being tried.
    if (v.recorder) (void)show_recorder_window_for_target(app, target);
    if (v.capture_bounds) (void)show_capture_bounds_window_for_target(app, target);
    if (v.camera_preview) (void)show_camera_preview_window(app);
    if (v.recording_overlay) (void)show_recording_overlay_window_for_target(app, target);
}

}  // namespace quillo::desktop::window_management
