/*
 * Connects the screenshot commands to the settings, shortcut, sign-in, capture and drag file code.
 * Most lambdas only forward decoded arguments, turning records into JSON through artifact_answer
 * or settings_answer. Saving settings, choosing a folder and sweeping old drag files go through
 * on_blocking_pool, where the command waits up to a limit. Stores are looked up on the application
 * at each call, so a missing one gives an error answer. Registration stops at the first failure,
 * leaving the rows after it without an operation.
 */
#include "commands/screenshots_commands.h"

#include <chrono>
#include <memory>

#include "quillo/common/clock.h"
#include "screenshots/screenshot_auth.h"
#include "screenshots/screenshot_artifacts.h"
#include "screenshots/screenshot_drag.h"
#include "screenshots/screenshot_editor.h"
#include "screenshots/screenshot_files.h"
#include "screenshots/screenshot_picker_finish.h"
#include "screenshots/screenshot_road.h"
#include "screenshots/screenshot_settings.h"
#include "screenshots/screenshot_shortcuts.h"
#include "screenshots/scrolling_capture.h"
#include "shell/runtime.h"

namespace quillo::desktop::command_table {

namespace {

using namespace std::chrono_literals;
namespace settings = screenshot_settings;
namespace shortcuts = screenshot_shortcuts;

// A blocking body that never finishes within this is reported as a failed task.
constexpr auto kSettingsTaskLimit = 60s;
// The folder chooser waits for the user (and gives up itself after half an hour).
constexpr auto kFolderTaskLimit = 31min;

// Runs body on the blocking pool and waits for it. A body that throws, is dropped by a stopping
// pool or overruns limit gives task_failed with the reason.
template <class T>
Result<T> on_blocking_pool(shell::Application& app, std::string_view what, std::chrono::milliseconds limit,
                           std::function<Result<T>()> body, std::function<std::string(std::string_view)> task_failed) {
    // There is a single result layer here: an error from the body and a failed task both come back
    // as the error of one Result<T>, and task_failed supplies the text for the second kind.
    return shell::run_blocking<T>(app.runtime(), what, std::move(body), limit, task_failed);
}

// Gives null when no store is registered; every caller has to test for that before dereferencing,
// and answers with kUnavailable.
std::shared_ptr<settings::ScreenshotSettingsStore> settings_store(const Call& call) {
    auto store = call.state<settings::ScreenshotSettingsStore>();
    return store ? store : nullptr;
}

// An error passes through with its message unchanged; only a successful artifact is turned into
// JSON. The commands that answer with an artifact from the capture code share this, so their
// answers keep one shape.
Result<nlohmann::json> artifact_answer(const Result<screenshot::ScreenshotArtifact>& a) {
    if (!a) return std::unexpected(a.error());
    return nlohmann::json(screenshot_artifacts::to_json(*a));
}

Result<nlohmann::json> settings_answer(const Result<settings::ScreenshotSettings>& s) {
    if (!s) return std::unexpected(s.error());
    return nlohmann::json(settings::to_json(*s));
}

// The capture road and the commands on its artifacts.
Status register_capture_commands(Table& table) {
    // The lambda's return type is deduced from artifact_answer. The registration check looks at
    // that type, so changing a helper to return a bare value would make the registration of a
    // result row fail.
    TRY(table.on<screenshot::ScreenshotCaptureRequest>(
        "capture_screenshot", [](const Call& call, screenshot::ScreenshotCaptureRequest request) {
            return artifact_answer(screenshot::capture_screenshot(call.app, request));
        }));
    TRY(table.on<screenshot::ScreenshotFullScreenRequest>(
        "capture_screenshot_full_screen", [](const Call& call, screenshot::ScreenshotFullScreenRequest request) {
            return artifact_answer(screenshot::capture_screenshot_full_screen(call.app, request));
        }));
    TRY(table.on<screenshot::ScreenshotCaptureRequest>(
        "finish_screenshot_picker_selection", [](const Call& call, screenshot::ScreenshotCaptureRequest request) {
            return screenshot::finish_screenshot_picker_selection(call.app, request);
        }));
    TRY(table.on<>("get_scrolling_capture_session",
                   [](const Call& call) { return scrolling_capture::get_scrolling_capture_session(call.app); }));
    // The outcome of the request is dropped and the lambda returns nothing, so the page gets null
    // whether or not the request took effect. The answer is no sign that the capture has finished.
    TRY(table.on<std::uint32_t>("finish_scrolling_capture", [](const Call& call, std::uint32_t id) {
        (void)scrolling_capture::request_finish(call.app, id);
    }));
    // Takes no id, unlike finish_scrolling_capture, and passes on what the call returns instead of
    // dropping it.
    TRY(table.on<>("finish_running_scrolling_capture", [](const Call& call) {
        return scrolling_capture::finish_running_scrolling_capture(call.app);
    }));
    // Answers null in the same way as finish_scrolling_capture, whatever came of the request.
    TRY(table.on<std::uint32_t>("cancel_scrolling_capture", [](const Call& call, std::uint32_t id) {
        (void)scrolling_capture::request_cancel(call.app, id);
    }));
    TRY(table.on<double>("fit_scrolling_capture_controls", [](const Call& call, double height) -> Status {
        return scrolling_capture::fit_scrolling_capture_controls(call.app, height);
    }));
    TRY(table.on<std::string>("copy_screenshot_image_to_clipboard", [](const Call& call, std::string id) {
        return artifact_answer(screenshot::copy_screenshot_image_to_clipboard(call.app, id));
    }));
    TRY(table.on<std::string>("copy_screenshot_text_to_clipboard", [](const Call& call, std::string id) {
        return screenshot::copy_screenshot_text_to_clipboard(call.app, id);
    }));
    TRY(table.on<std::string>("copy_text_to_clipboard", [](const Call& call, std::string text) -> Status {
        return screenshot::copy_text_to_clipboard(call.app, text);
    }));
    TRY(table.on<std::string>("delete_screenshot_artifact", [](const Call& call, std::string id) -> Status {
        return screenshot::delete_screenshot_artifact(call.app, id);
    }));
    TRY(table.on<std::string>("reveal_screenshot_file", [](const Call& call, std::string id) -> Status {
        return screenshot::reveal_screenshot_file(call.app, id);
    }));
    // The template arguments follow the order of the row's arguments. An absent or null key or url
    // arrives as an empty optional and is passed on as such; an absent id is an argument error.
    TRY(table.on<std::string, std::optional<std::string>, std::optional<std::string>>(
        "upload_screenshot_artifact",
        [](const Call& call, std::string id, std::optional<std::string> key, std::optional<std::string> url) {
            return artifact_answer(screenshot::upload_screenshot_artifact(call.app, id, key, url));
        }));
    TRY(table.on<>("get_latest_screenshot_artifact", [](const Call& call) -> Result<nlohmann::json> {
        auto store = call.state<screenshot::ScreenshotArtifactStore>();
        if (!store) return fail(std::string(screenshot_artifacts::kUnavailable));
        // There are two separate outcomes: a failing store leaves through TRY as an error, while a
        // store with no latest artifact answers null.
        auto latest = TRY(store->latest());
        if (!latest) return nlohmann::json(nullptr);
        return nlohmann::json(screenshot_artifacts::to_json(*latest));
    }));
    // Both arguments are strings, and the registration check compares only types and optionality.
    // Swapping the path and the id here or in the row would therefore register without complaint
    // and hand each to the wrong parameter.
    TRY(table.on<std::string, std::string>(
        "open_screenshot_editor", [](const Call& call, std::string file_path, std::string id) -> Status {
            return screenshot::open_screenshot_editor(call.app, std::move(file_path), std::move(id));
        }));
    // The image arrives as a string argument, not as a byte list, so it is decoded from the JSON
    // arguments and never taken from the request body.
    TRY(table.on<std::string, bool>("export_screenshot_edit", [](const Call& call, std::string png, bool save_copy) {
        return screenshot::export_screenshot_edit(call.app, std::move(png), save_copy);
    }));
    TRY(table.on<std::string>("prepare_screenshot_drag_file", [](const Call& call, std::string id) {
        return screenshot::prepare_screenshot_drag_file(call.app, std::move(id));
    }));
    TRY(table.on<screenshot::ScreenshotOriginalRequest>(
        "prepare_uploaded_screenshot_drag_file", [](const Call& call, screenshot::ScreenshotOriginalRequest request) {
            return screenshot::prepare_uploaded_screenshot_drag_file(call.app, std::move(request));
        }));
    TRY(table.on<screenshot::ScreenshotOriginalRequest>(
        "copy_uploaded_screenshot_text_to_clipboard", [](const Call& call, screenshot::ScreenshotOriginalRequest request) {
            return screenshot::copy_uploaded_screenshot_text_to_clipboard(call.app, std::move(request));
        }));
    TRY(table.on<screenshot::ScreenshotOriginalRequest>(
        "copy_uploaded_screenshot_image_to_clipboard",
        [](const Call& call, screenshot::ScreenshotOriginalRequest request) -> Status {
            return screenshot::copy_uploaded_screenshot_image_to_clipboard(call.app, std::move(request));
        }));
    TRY(table.on<>("show_screenshot_capture_history",
                   [](const Call& call) { return screenshot::show_screenshot_capture_history(call.app); }));
    // Wakes the uploads and answers null at once; how the uploads fare is not part of this answer.
    // The services come from road_services() and not from the call's application state.
    TRY(table.on<>("resume_screenshot_uploads", [](const Call&) { screenshot::road_services()->uploads->wake(); }));
    return {};
}

}  // namespace

Status register_screenshots_commands(Table& table) {
    // The read runs directly in the command, without the blocking pool that the update below uses.
    TRY(table.on<>("get_screenshot_settings", [](const Call& call) -> Result<nlohmann::json> {
        auto store = settings_store(call);
        if (!store) return fail(std::string(settings::kUnavailable));
        return settings_answer(settings::read_screenshot_settings(*store));
    }));
    TRY(table.on<settings::ScreenshotSettingsPatch>(
        "update_screenshot_settings", [](const Call& call, settings::ScreenshotSettingsPatch patch) -> Result<nlohmann::json> {
            auto store = settings_store(call);
            if (!store) return fail(std::string(settings::kUnavailable));
            shell::Application& app = call.app;
            // Any failure of the task itself gives the one fixed sentence and its cause is left
            // out; an error returned by the update keeps its own text. The closure holds its own
            // copies of the store pointer and the patch, so both last as long as the closure does,
            // even if the wait ends at the 60 second limit.
            return settings_answer(on_blocking_pool<settings::ScreenshotSettings>(
                app, "update_screenshot_settings", kSettingsTaskLimit,
                [&app, store, patch] { return settings::update_screenshot_settings(app, *store, patch); },
                [](std::string_view) { return std::string("Screenshot settings could not be saved."); }));
        }));
    TRY(table.on<>("choose_screenshot_folder", [](const Call& call) -> Result<std::optional<std::string>> {
        auto store = settings_store(call);
        if (!store) return fail(std::string(settings::kUnavailable));
        shell::Application& app = call.app;
        // An empty optional reaches the page as null, and a string as the string itself. Here the
        // cause is kept: "x" gives "Screenshot folder selection task failed: x".
        return on_blocking_pool<std::optional<std::string>>(
            app, "choose_screenshot_folder", kFolderTaskLimit,
            [&app, store] { return settings::choose_screenshot_folder(app, *store); },
            [](std::string_view why) { return fmt::format("Screenshot folder selection task failed: {}", why); });
    }));

    // In spite of its name this command has an effect: it calls register_screenshot_shortcuts and
    // answers with the status that returns. A page that only wants to look should use the next
    // command.
    TRY(table.on<>("get_screenshot_shortcut_status", [](const Call& call) {
        return nlohmann::json(shortcuts::to_json(shortcuts::register_screenshot_shortcuts(call.app)));
    }));
    TRY(table.on<>("get_current_screenshot_shortcut_status", [](const Call& call) {
        return nlohmann::json(shortcuts::to_json(shortcuts::get_current_screenshot_shortcut_status(call.app)));
    }));
    // The argument is taken as raw JSON, so its shape is not checked during decoding and is left
    // to the shortcut code. Absent and null both arrive as an empty optional.
    TRY(table.on<std::optional<json::Value>>(
        "capture_screenshot_full_screen_from_shortcut",
        [](const Call& call, std::optional<json::Value> actions) -> Result<nlohmann::json> {
            return shortcuts::capture_full_screen_from_shortcut(call.app, actions);
        }));

    TRY(table.on<screenshot::ScreenshotAuthContextRequest>(
        "set_screenshot_auth_context", [](const Call& call, screenshot::ScreenshotAuthContextRequest request) -> Status {
            // The store is checked before the request is used, so without one the context is
            // refused and not silently lost.
            auto store = call.state<screenshot::ScreenshotAuthStore>();
            if (!store) return fail(std::string(screenshot::kAuthUnavailable));
            return screenshot::set_screenshot_auth_context(*store, request);
        }));

    // A failure among the capture rows is returned from here, and the cleanup row below is then
    // not registered either.
    TRY(register_capture_commands(table));

    TRY(table.on<>("cleanup_old_screenshot_drag_files", [](const Call& call) -> Status {
        // The body has no value to give, so std::monostate stands in for one; the lines after the
        // call turn the result back into a plain Status.
        auto done = on_blocking_pool<std::monostate>(
            call.app, "cleanup_old_screenshot_drag_files", kSettingsTaskLimit,
            []() -> Result<std::monostate> {
                // If the cache folder cannot be determined, the task ends with that error before
                // any file is touched.
                const auto dir = TRY(screenshot::screenshot_drag_cache_dir());
                // The cutoff is worked out when the task runs, from the wall clock at that moment,
                // not when the command was called.
                screenshot::cleanup_old_files_under(dir, screenshot::sweep_cutoff(system_clock().wall_now()));
                return std::monostate{};
            },
            [](std::string_view why) { return fmt::format("Screenshot drag cleanup task failed: {}", why); });
        // The error is moved over by hand because Result<std::monostate> and Status are different
        // types; success becomes an empty Status.
        if (!done) return std::unexpected(done.error());
        return {};
    }));
    return {};
}

}  // namespace quillo::desktop::command_table
