/*
 * Registers the page commands that show, hide, size and place the floating windows, and forwards
 * each call to the window code with the calling app. Commands that depend on what is being
 * recorded go through one helper, which reads the stored capture target first and passes it on.
 * Nothing is kept here between calls. Registration runs in sequence and stops at the first entry
 * that fails, so the caller must check the returned status.
 */
#include "commands/window_management_commands.h"

#include "windows/camera_preview.h"
#include "windows/menu_bar.h"
#include "windows/capture_services.h"
#include "windows/recorder_bar.h"
#include "windows/recording_windows.h"
#include "windows/screenshot_actions.h"

namespace quillo::desktop::command_table {

namespace wm = window_management;

namespace {

// Reads the stored recording target, then runs op with it.
template <class F>
Status with_target(const Call& call, F op) {
    // A failed read returns its error here and op does not run, so no window is shown without a
    // target.
    const wm::RecordingCaptureTarget target = TRY(wm::selected_capture_target(call.app));
    return op(call.app, target);
}

}  // namespace

Status register_window_management_commands(Table& table) {
    TRY(table.on<>("show_recorder_window",
                   [](const Call& call) { return with_target(call, wm::show_recorder_window_for_target); }));
    TRY(table.on<double, double>("fit_recorder_bar_window", [](const Call& call, double width, double height) {
        return wm::fit_recorder_bar_window(call.app, call.window, width, height);
    }));
    // Takes the raw JSON and decodes it by hand, unlike the numeric and boolean commands around
    // it, which name their types in the registration. A bad value is answered with an error that
    // names the "position" argument and the command, and the bar is left where it is.
    TRY(table.on<json::Value>("set_recorder_bar_position", [](const Call& call, json::Value value) -> Status {
        auto edge = json::Decode<wm::BarPosition>::read(value);
        if (!edge) return fail("{}", invalid_args_text("position", call.command, edge.error().message));
        return wm::set_recorder_bar_position(call.app, *edge);
    }));
    // The lambda returns no status, so the page gets no failure from this command.
    TRY(table.on<>("mark_recorder_window_manually_positioned",
                   [](const Call& call) { wm::mark_recorder_window_manually_positioned(call.app); }));
    TRY(table.on<>("hide_recorder_window", [](const Call& call) { return wm::hide_recorder_controls(call.app); }));
    TRY(table.on<bool>("set_recorder_source_menu_open",
                       [](const Call& call, bool open) { return wm::set_recorder_source_menu_open(call.app, open); }));

    // Uses the same stored target as the recorder bar and the capture bounds; each command reads
    // it afresh, so a changed selection takes effect at the next show.
    TRY(table.on<>("show_recording_overlay_window",
                   [](const Call& call) { return with_target(call, wm::show_recording_overlay_window_for_target); }));
    TRY(table.on<>("hide_recording_overlay_window",
                   [](const Call& call) { return wm::hide_recording_overlay_window_inner(call.app); }));
    TRY(table.on<>("show_camera_preview_window", [](const Call& call) { return wm::show_camera_preview_window(call.app); }));
    TRY(table.on<>("hide_camera_preview_window", [](const Call& call) { return wm::apply_camera_preview_hide(call.app); }));
    TRY(table.on<>("show_capture_bounds_window",
                   [](const Call& call) { return with_target(call, wm::show_capture_bounds_window_for_target); }));
    TRY(table.on<>("hide_capture_bounds_window",
                   [](const Call& call) { return wm::hide_capture_bounds_window_inner(call.app); }));

    // Accepts the call and succeeds without touching the app, so a page that calls it does not get
    // an unknown command error.
    TRY(table.on<>("ensure_screenshot_actions_key", [](const Call&) -> Status { return {}; }));
    TRY(table.on<>("hide_screenshot_actions_window",
                   [](const Call& call) { return wm::hide_screenshot_actions_window(call.app); }));
    TRY(table.on<std::uint32_t>("set_screenshot_stack_layout", [](const Call& call, std::uint32_t cards) {
        return wm::set_screenshot_stack_layout(call.app, cards);
    }));

    TRY(table.on<>("show_main_window", [](const Call& call) { return menu_bar::show_main_window_command(call.app); }));
    TRY(table.on<>("hide_menu_bar_popover_window",
                   [](const Call& call) { return menu_bar::hide_menu_bar_popover_window_command(call.app); }));
    return {};
}

}  // namespace quillo::desktop::command_table
