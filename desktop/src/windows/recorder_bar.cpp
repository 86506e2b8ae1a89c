/*
 * Places, shows, hides and resizes the recorder bar, and fits the bar and the recording overlay to
 * their content. Most placements follow one path: the capture target picks a monitor, its work
 * area and the stored edge give size and position, and the window is sized before it is moved. Two
 * pieces of application state steer this: the chosen edge, and a flag saying the user has moved
 * the bar. Showing the bar clears the flag and schedules later corrections, which leave the bar
 * alone once the flag is set again.
 */
#include "windows/recorder_bar.h"

#include <functional>

#include "windows/camera_preview.h"
#include "windows/capture_services.h"
#include "windows/macos_window.h"
#include "windows/recording_windows.h"
#include "windows/window_management.h"

namespace quillo::desktop::window_management {

namespace {

const std::string kRecorder = "recorder";
const std::string kOverlay = "recording-overlay";

void configure_hud(shell::Application& app, const std::string& label) { configure_transparent_hud_window(app, label); }

// Size then position in points, with the texts of the caller.
Status apply_frame(shell::Application& app, const std::string& label, SizeF size, PointF at, std::string_view size_text,
                   std::string_view position_text) {
    // The steps are not undone on failure: a failed resize leaves the position untouched, while a
    // failed move leaves the window at its new size.
    if (auto s = set_window_size(app, label, to_shell_size(size)); !s) {
        return fail("{}: {}", size_text, s.error().message);
    }
    if (auto s = set_window_position(app, label, to_shell_point(at)); !s) {
        return fail("{}: {}", position_text, s.error().message);
    }
    return {};
}

// The window's outer frame in pixels.
Result<PixelRect> outer_pixels(shell::Application& app, const std::string& label, double scale) {
    auto st = TRY(window_state(app, label));
    // The shell's points are scaled and rounded to the nearest pixel, halves away from zero: at
    // scale 1.5, an x of 101 gives 151.5 and becomes 152.
    return PixelRect{static_cast<std::int32_t>(std::lround(st.position.x * scale)),
                     static_cast<std::int32_t>(std::lround(st.position.y * scale)),
                     static_cast<std::int32_t>(std::lround(st.size.width * scale)),
                     static_cast<std::int32_t>(std::lround(st.size.height * scale))};
}

}  // namespace

// Both a missing state and a failed snapshot fall back to the bottom edge, so callers need no
// error path.
BarPosition recorder_bar_position(shell::Application& app) {
    auto state = app.state<RecorderBarPositionState>();
    if (!state) return BarPosition::bottom;
    auto r = state->position.snapshot();
    return r ? *r : BarPosition::bottom;
}

// Without the state the bar counts as not moved, so automatic placement stays on. Relaxed order is
// enough because the flag guards no other data.
bool recorder_manually_positioned(shell::Application& app) {
    auto state = app.state<RecorderWindowPlacementState>();
    return state && state->manually_positioned.load(std::memory_order_relaxed);
}

void mark_recorder_window_manually_positioned(shell::Application& app) {
    if (auto state = app.state<RecorderWindowPlacementState>()) state->manually_positioned.store(true, std::memory_order_relaxed);
}

// The target's own monitor comes first, then the one the labelled window is on, then the primary.
// A failed lookup of the current monitor just moves on to the primary, but a failed listing ends
// the call. The monitor is returned by value because the list is local.
Result<shell::Monitor> recording_overlay_monitor(shell::Application& app, const std::string& label,
                                                 const RecordingCaptureTarget& target) {
    auto list = monitors(app);
    if (!list) return fail("Could not list monitors for Quillo recording overlay: {}", list.error().message);
    if (auto i = monitor_index_for_target(*list, target)) return (*list)[*i];
    if (auto m = current_monitor(app, label); m && *m) return **m;
    if (auto m = primary_monitor(app); m && *m) return **m;
    return fail("No monitor found for Quillo recording overlay window.");
}

namespace {

// Sizes the recorder window for its edge of the target's monitor and puts it there.
Status place_recorder_window(shell::Application& app, const RecordingCaptureTarget& target,
                             const std::function<SizeF(BarPosition, const RectF& work)>& size_for) {
    // The size is worked out before the position because edge_position needs it, and size_for
    // receives the edge and work area because the size can depend on both.
    const BarPosition edge = recorder_bar_position(app);
    const shell::Monitor monitor = TRY(recording_overlay_monitor(app, kRecorder, target));
    const RectF work = logical_work_area(monitor);
    const SizeF size = size_for(edge, work);
    TRY(apply_frame(app, kRecorder, size, edge_position(edge, work, size), "Could not size Quillo recorder window",
                    "Could not position Quillo recorder window"));
    configure_hud(app, kRecorder);
    return {};
}

// A vertical bar keeps the size its page fitted it to: a reset to the first size moves the bar off
// its edge until the page fits it again.
Status keep_fitted_recorder_window_at_edge(shell::Application& app, const RecordingCaptureTarget& target) {
    // The size is read before anything moves and handed back unchanged, so the shared placement
    // path alters only the position.
    const auto st = TRY(window_state(app, kRecorder));
    const SizeF fitted{static_cast<double>(st.size.width), static_cast<double>(st.size.height)};
    return place_recorder_window(app, target, [&](BarPosition, const RectF&) { return fitted; });
}

}  // namespace

// This replaces whatever size the window had, including one the page fitted;
// keep_fitted_recorder_window_at_edge is the variant that preserves it.
Status position_recorder_window(shell::Application& app, const RecordingCaptureTarget& target, bool source_menu_open) {
    return place_recorder_window(
        app, target, [&](BarPosition edge, const RectF& work) { return recorder_bar_size(edge, work, source_menu_open); });
}

Status show_recorder_window_for_target(shell::Application& app, const RecordingCaptureTarget& target) {
    if (recording_capture_is_active(app)) return fail("A recording is already running.");
    if (!window_exists(app, kRecorder)) return fail("Could not find Quillo recorder window.");
    // Cleared before the corrections are scheduled, since correct_recorder_window_position returns
    // at once while the flag is set. A new show thus forgets where the user last dragged the bar.
    if (auto state = app.state<RecorderWindowPlacementState>()) state->manually_positioned.store(false, std::memory_order_relaxed);
    // The callback keeps its own copy of the target and places the bar with the source menu
    // closed.
    TRY(ensure_window_visible(app, kRecorder, "Quillo recorder window",
                              [target](shell::Application& a, const std::string&) {
                                  return position_recorder_window(a, target, false);
                              }));
    configure_hud(app, kRecorder);
    TRY(macos_window::order_front_regardless(app, kRecorder));
    // Emitted only after the window has been placed and raised; an earlier failure returns without
    // announcing the bar as visible.
    app.emit(kRecorderVisibleEvent, true);
    schedule_floating_window_position_corrections(app);
    return {};
}

Status hide_recorder_controls(shell::Application& app) {
    // During a recording this reports success and hides nothing.
    if (recording_capture_is_active(app)) return {};
    if (!window_exists(app, kRecorder)) return fail("Could not find Quillo recorder window.");
    // If the bar cannot be hidden, the call ends before the event, and the other windows stay as
    // they are. After that, failures to hide the overlay or the bounds window are ignored, and the
    // camera preview decides the result.
    if (auto s = hide_window(app, kRecorder); !s) return fail("Could not hide Quillo recorder window: {}", s.error().message);
    app.emit(kRecorderVisibleEvent, false);
    (void)hide_recording_overlay_window_inner(app);
    (void)hide_capture_bounds_window_inner(app);
    return apply_camera_preview_hide(app);
}

// The menu state is inferred from the window's height, not stored. A window whose state cannot be
// read counts as closed.
bool is_recorder_source_menu_window_size(shell::Application& app) {
    auto st = window_state(app, kRecorder);
    if (!st) return false;
    // The shell answers in points.
    return st->size.height > kBarMenuOpenAbove;
}

void correct_recorder_window_position(shell::Application& app) {
    if (!window_is_visible(app, kRecorder) || recorder_manually_positioned(app)) return;
    // Read before the bar is placed again, because placing sets the height this is judged by. A
    // horizontal bar then keeps its menu open or closed; a vertical one keeps its whole size and
    // ignores this value.
    const bool open = is_recorder_source_menu_window_size(app);
    auto target = selected_capture_target(app);
    Status s = !target                                    ? Status(fail(target.error()))
               : is_vertical(recorder_bar_position(app)) ? keep_fitted_recorder_window_at_edge(app, *target)
                                                         : position_recorder_window(app, *target, open);
    // Corrections run from timers with no caller to answer to, so a failure is only logged.
    if (!s) native_diagnostic::write_line("failed to correct Quillo recorder window position: {}", s.error().message);
}

void schedule_floating_window_position_corrections(shell::Application& app) {
    // On the window timers and the main thread rather than a thread of their own: nothing then
    // runs once the application is gone.
    auto timers = app.state<ReclaimableWindowLifecycleState>();
    if (!timers) return;
    // A weak pointer keeps pending timers from holding the state alive. If the state is gone when
    // the posted step runs, the correction is skipped.
    std::weak_ptr<ReclaimableWindowLifecycleState> weak = timers;
    shell::Application* a = &app;
    Duration at{};
    for (auto delay : kCorrectionDelays) {
        // Delays add up, so each entry is the gap after the previous correction: entries of 50 and
        // 200 ms would fire at 50 and 250 ms.
        at += delay;
        timers->after(at, [a, weak] {
            a->backend().post([a, weak] {
                if (weak.lock()) correct_recorder_window_position(*a);
            });
        });
    }
}

Status set_recorder_source_menu_open(shell::Application& app, bool open) {
    if (!window_exists(app, kRecorder)) return fail("Could not find Quillo recorder window.");
    // A hidden or vertical bar is left unchanged and the call still succeeds.
    if (!window_is_visible(app, kRecorder) || is_vertical(recorder_bar_position(app))) return {};
    if (recorder_manually_positioned(app)) {
        // The old frame must be read before the resize, because the bottom edge to preserve is
        // computed from it.
        auto before = window_state(app, kRecorder);
        if (!before) return fail("Could not read Quillo recorder position: {}", before.error().message);
        const SizeF size{760, open ? 320.0 : kBarWindowHeight};
        if (auto s = set_window_size(app, kRecorder, to_shell_size(size)); !s) {
            return fail("Could not size Quillo recorder window: {}", s.error().message);
        }
        configure_hud(app, kRecorder);
        auto after = window_state(app, kRecorder);
        if (!after) return fail("Could not read resized Quillo recorder size: {}", after.error().message);
        // The shell reports the size it was asked for at once; the new height is the asked one.
        const std::int32_t new_height = to_shell_size(size).height;
        // The bar grows upward from where the user put it. With a top of 700 and a height of 100
        // the bottom is at 800, so a height of 320 needs a top of 480.
        const shell::Point to = keep_bottom_edge(before->position, before->size.height, new_height);
        if (auto s = set_window_position(app, kRecorder, to); !s) {
            return fail("Could not preserve Quillo recorder bottom edge: {}", s.error().message);
        }
        configure_hud(app, kRecorder);
        return {};
    }
    // A bar the user has not moved goes through full placement on the target's monitor.
    const RecordingCaptureTarget target = TRY(selected_capture_target(app));
    return position_recorder_window(app, target, open);
}

Status fit_recorder_bar_window(shell::Application& app, const std::string& label, double width, double height) {
    // Only the bar and the overlay fit themselves to their content.
    if (label != kRecorder && label != kOverlay) {
        return fail("Only the recorder bar and the recording overlay can be fitted, not window {}.", label);
    }
    // Zero or negative sizes from the page are raised to one point: 0 by 48 becomes 1 by 48.
    const SizeF requested{std::max(width, 1.0), std::max(height, 1.0)};
    const BarPosition edge = recorder_bar_position(app);
    const bool overlay = label == kOverlay;
    // A horizontal or hidden bar ignores the request and reports success. The overlay is fitted on
    // any edge, visible or not.
    if (!overlay && (!is_vertical(edge) || !window_is_visible(app, label))) return {};
    shell::Monitor monitor;
    // Without a selected target the window's current monitor is used, then the primary. Once a
    // target exists, failing to find its monitor ends the call instead of trying these fallbacks.
    if (auto target = selected_capture_target(app)) {
        monitor = TRY(recording_overlay_monitor(app, label, *target));
    } else if (auto m = current_monitor(app, label); m && *m) {
        monitor = **m;
    } else if (auto p = primary_monitor(app); p && *p) {
        monitor = **p;
    } else {
        return fail("No monitor found to fit recorder bar window.");
    }
    PointF at;
    // After the user has moved the bar, a horizontal overlay is fitted around its present frame
    // instead of returning to the edge. The same scale serves the pixel conversion and the fit, so
    // the two agree. Vertical overlays still go to their edge.
    if (overlay && !is_vertical(edge) && recorder_manually_positioned(app)) {
        const double scale = window_scale(app, label);
        const PixelRect outer = TRY(outer_pixels(app, label, scale));
        at = overlay_fit_in_place(outer, scale, requested, edge);
    } else {
        at = edge_position(edge, logical_work_area(monitor), requested);
    }
    TRY(apply_frame(app, label, requested, at, "Could not size recorder bar window", "Could not position recorder bar window"));
    if (overlay) configure_recording_overlay_window(app);
    else configure_hud(app, label);
    return {};
}

Status set_recorder_bar_position(shell::Application& app, BarPosition edge) {
    // Stored before the visibility check, so a choice made while both windows are hidden applies
    // at the next show. The placement calls below read the edge from this state, and it stays
    // changed even if they fail.
    if (auto state = app.state<RecorderBarPositionState>()) (void)state->position.with([edge](BarPosition& p) { p = edge; });
    const bool bar = window_is_visible(app, kRecorder);
    const bool overlay = window_is_visible(app, kOverlay);
    if (!bar && !overlay) return {};
    const RecordingCaptureTarget target = TRY(selected_capture_target(app));
    // The moved flag is not consulted, so a dragged bar also goes to the new edge, with its menu
    // closed. An error here returns before the overlay is placed.
    if (bar) TRY(position_recorder_window(app, target, false));
    if (overlay) TRY(position_recording_overlay_window(app, target));
    return {};
}

}  // namespace quillo::desktop::window_management
