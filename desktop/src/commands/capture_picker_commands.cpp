/*
 * Connects the page's capture picker commands to the functions in capture_picker that do the work.
 * Each operation is a small lambda that takes the application from the call, fetches the picker
 * state or a store from it where needed, and turns the outcome into plain JSON or passes it on. A
 * failed TRY ends the registration or the operation with its error. Names, argument types and
 * optionality have to agree with the rows of the command table.
 */
#include "commands/capture_picker_commands.h"

#include "windows/capture_picker.h"

namespace quillo::desktop::command_table {

namespace cp = capture_picker;

namespace {

// Answers keep the values; the shell's JSON has no key order of its own.
nlohmann::json plain(const nlohmann::ordered_json& j) { return nlohmann::json::parse(j.dump()); }

// Turns a null state into an error, so an operation that gets past TRY may dereference the pointer
// without a check of its own. The returned shared_ptr keeps the state alive until the operation
// ends.
Result<std::shared_ptr<cp::CapturePickerWindowState>> picker(const Call& call) {
    auto state = cp::picker_state(call.app);
    if (!state) return fail(std::string(cp::kWindowStateUnavailable));
    return state;
}

}  // namespace

Status register_capture_picker_commands(Table& table) {
    TRY(table.on<>("get_capture_picker_session", [](const Call& call) -> Result<nlohmann::json> {
        auto state = TRY(picker(call));
        // The dump inside plain throws on strings that are not valid UTF-8; Table::run catches
        // that and answers with its general failure text.
        return plain(cp::session_json(TRY(state->session())));
    }));
    TRY(table.on<>("hide_capture_picker_window", [](const Call& call) -> Status {
        auto state = TRY(picker(call));
        return cp::hide_capture_picker_window(call.app, *state);
    }));
    TRY(table.on<>("hide_capture_picker_window_quietly", [](const Call& call) -> Status {
        auto state = TRY(picker(call));
        return cp::hide_capture_picker_window_quietly(call.app, *state);
    }));
    TRY(table.on<>("show_capture_picker_window",
                   [](const Call& call) { return cp::show_recording_capture_picker_window(call.app); }));
    TRY(table.on<>("show_capture_picker_window_for_app_control",
                   [](const Call& call) { return cp::show_capture_picker_window_for_app_control(call.app); }));
    TRY(table.on<>("show_screenshot_capture_picker",
                   [](const Call& call) { return cp::show_screenshot_capture_picker(call.app); }));
    TRY(table.on<cp::ScreenshotPickerOptions>(
        "show_screenshot_capture_picker_with_options", [](const Call& call, cp::ScreenshotPickerOptions options) {
            return cp::show_screenshot_picker_with_windows(call.app, options, {});
        }));
    // The row marks actions with a question mark, so the operation has to take a std::optional; a
    // bare ScreenshotActionOverrides would not fit the table.
    TRY(table.on<std::optional<cp::ScreenshotActionOverrides>>(
        "show_screenshot_capture_picker_from_shortcut",
        [](const Call& call, std::optional<cp::ScreenshotActionOverrides> actions) {
            return cp::show_screenshot_capture_picker_from_shortcut(call.app, std::move(actions));
        }));
    TRY(table.on<std::optional<cp::ScreenshotActionOverrides>>(
        "show_scrolling_capture_picker_from_shortcut",
        [](const Call& call, std::optional<cp::ScreenshotActionOverrides> actions) {
            return cp::show_scrolling_capture_picker_from_shortcut(call.app, std::move(actions));
        }));
    TRY(table.on<cp::CapturePoint>("capture_window_at_point", [](const Call& call, cp::CapturePoint point)
                                                                  -> Result<nlohmann::json> {
        auto state = TRY(picker(call));
        auto store = cp::candidate_store(call.app);
        if (!store) return fail(std::string(cp::kCandidatesUnavailable));
        auto found = TRY(cp::capture_window_at_point(call.app, *state, *store, point.x, point.y));
        // An empty result is a success and answers JSON null, as the row's
        // CaptureWindowCandidate|null allows; only a missing state or store, or a failed lookup,
        // is an error.
        if (!found) return nlohmann::json(nullptr);
        return plain(cp::candidate_json(*found));
    }));
    // Types are matched to the row by position, target first and sessionId second, so the lambda
    // is free to call the second one id.
    TRY(table.on<cp::RecordingCaptureTarget, std::uint32_t>(
        "finish_capture_picker_selection", [](const Call& call, cp::RecordingCaptureTarget target, std::uint32_t id) {
            return cp::finish_capture_picker_selection(call.app, target, id);
        }));
    TRY(table.on<>("get_recording_capture_target", [](const Call& call) -> Result<nlohmann::json> {
        auto store = cp::target_store(call.app);
        if (!store) return fail(std::string(cp::kTargetUnavailable));
        return plain(cp::recording_capture_target_json(TRY(cp::selected_capture_target(*store))));
    }));
    return {};
}

}  // namespace quillo::desktop::command_table
