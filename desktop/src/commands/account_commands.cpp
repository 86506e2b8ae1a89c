/*
 * Binds command names to handlers for the cloud library, the access check, desktop credentials,
 * the updater's proxy and browser sign-in. A handler moves its decoded arguments into a closure,
 * on_blocking_pool runs it and waits, and the answer goes back through the command table. Cloud
 * library records become JSON in answer_json. Failures mostly travel as a plain message, but
 * set_recording_visibility and start_vantrel_sign_in reject with a JSON value, so their handlers
 * look at the result before returning it.
 */
#include "commands/account_commands.h"

#include <exception>

#include "account/access_control.h"
#include "account/access_control_changes.h"
#include "account/access_control_lists.h"
#include "account/access_control_screenshots.h"
#include "account/desktop_credentials.h"
#include "account/system_proxy.h"
#include "account/vantrel_auth.h"
#include "recording/recording_storage.h"
#include "screenshots/screenshot_artifacts.h"
#include "screenshots/screenshot_library_files.h"
#include "screenshots/screenshot_settings.h"
#include "shell/runtime.h"

namespace quillo::desktop::command_table {

namespace {

// Runs work on the blocking pool and waits for its answer (the work bounds its own waits). A task
// that fails abnormally answers failed(description of the failure).
template <class F, class G>
auto on_blocking_pool(const Call& call, std::string_view what, F work, G failed) -> decltype(work()) {
    using T = typename decltype(work())::value_type;
    // run_blocking takes the bare value type, so T is unwrapped from the Result that work returns.
    // failed can be captured by reference because this call waits for the answer, and failed lives
    // until it returns.
    return shell::run_blocking<T>(call.app.runtime(), what, std::move(work), std::nullopt,
                                  [&](std::string_view why) { return failed(std::string(why)); });
}

// A page record as the answer's JSON value.
template <class T>
nlohmann::json page_json(const T& record) {
    // Going through text yields a plain nlohmann::json whichever JSON type to_json returns. That
    // type sorts object keys, so the key order of the dumped text is not kept.
    return nlohmann::json::parse(access_control::to_json(record).dump());
}

// Converts only a success and forwards an error unchanged. Closures that end in this call
// therefore return Result<nlohmann::json>, whose value_type on_blocking_pool reads.
template <class T>
Result<nlohmann::json> answer_json(Result<T> record) {
    if (!record) return std::unexpected(record.error());
    return page_json(*record);
}

// The returned function outlives this call, so it keeps its own string copy of what rather than
// the view. With "Recording list" and a reason of "x" it gives "Recording list task failed: x".
std::function<std::string(const std::string&)> task_failed(std::string_view what) {
    return [what = std::string(what)](const std::string& why) { return fmt::format("{} task failed: {}", what, why); };
}

// The cloud library: the two lists and the changes to one recording or screenshot.
Status register_cloud_library_commands(Table& table) {
    namespace ac = access_control;
    // The request is moved into the closure, so the task owns its input. An error from the process
    // call keeps its own message; task_failed words only an abnormal end of the task.
    TRY(table.on<ac::RecordingListRequest>("list_recordings", [](const Call& call, ac::RecordingListRequest request) {
        return on_blocking_pool(
            call, "list_recordings",
            [request = std::move(request)] { return answer_json(ac::list_recordings_process(request)); },
            task_failed("Recording list"));
    }));
    TRY(table.on<ac::RecordingRenameRequest>("rename_recording", [](const Call& call, ac::RecordingRenameRequest request) {
        return on_blocking_pool(
            call, "rename_recording",
            [request = std::move(request)] { return answer_json(ac::rename_recording_process(request)); },
            task_failed("Recording rename"));
    }));
    // Rejects with {"kind": "failed", "message": ...} rather than a bare sentence.
    TRY(table.on<ac::RecordingVisibilityRequest>(
        "set_recording_visibility", [](const Call& call, ac::RecordingVisibilityRequest request) -> Answer {
            auto result = on_blocking_pool(
                call, "set_recording_visibility",
                [request = std::move(request)] { return answer_json(ac::set_recording_visibility_process(request)); },
                task_failed("Recording visibility"));
            // Errors from the process call and from a failed task both pass through here, so the
            // page reads one shape for either, with the original sentence under "message".
            if (!result) return std::unexpected(nlohmann::json{{"kind", "failed"}, {"message", result.error().message}});
            return std::move(*result);
        }));
    TRY(table.on<ac::RecordingDeleteRequest>("delete_recording", [](const Call& call, ac::RecordingDeleteRequest request) {
        return on_blocking_pool(
            call, "delete_recording",
            [request = std::move(request)] {
                // Removal of the local take is handed over as a callback, so the delete process
                // decides when it runs and with which id.
                return answer_json(ac::delete_recording_process(
                    request, [](std::string_view id) { recording_storage::remove_local_take(id); }));
            },
            task_failed("Recording delete"));
    }));
    TRY(table.on<ac::ScreenshotListRequest>("list_screenshots", [](const Call& call, ac::ScreenshotListRequest request) {
        // Both stores are looked up before the task starts and captured by value, so the closure
        // holds its own handles. Either may be null, which the callback below handles.
        auto artifacts = call.state<screenshot_artifacts::ScreenshotArtifactStore>();
        auto settings = call.state<screenshot_settings::ScreenshotSettingsStore>();
        return on_blocking_pool(
            call, "list_screenshots",
            [request = std::move(request), artifacts, settings] {
                return answer_json(ac::list_screenshots_process(
                    request, [&](std::vector<ac::DesktopScreenshot>& page) -> Status {
                        // A missing artifact store is an error, but it surfaces only if the list
                        // process calls this callback.
                        if (!artifacts) return fail(std::string(screenshot_artifacts::kUnavailable));
                        // Without settings the offline folder is simply not looked at.
                        screenshot_settings::ScreenshotSettingsStore none;
                        // Both branches are lvalues of one type, so the conditional picks a store
                        // without copying it; none has to stay alive until the call returns.
                        return screenshot_files::enrich_screenshots(page, *artifacts, settings ? *settings : none);
                    }));
            },
            task_failed("Screenshot list"));
    }));
    // A failure here stays a plain error, unlike set_recording_visibility, so a caller has to read
    // the two rejections differently.
    TRY(table.on<ac::ScreenshotVisibilityRequest>(
        "set_screenshot_visibility", [](const Call& call, ac::ScreenshotVisibilityRequest request) {
            return on_blocking_pool(
                call, "set_screenshot_visibility",
                [request = std::move(request)] { return answer_json(ac::set_screenshot_visibility_process(request)); },
                task_failed("Screenshot visibility"));
        }));
    TRY(table.on<ac::ScreenshotDeleteRequest>("delete_screenshot", [](const Call& call, ac::ScreenshotDeleteRequest request) {
        return on_blocking_pool(
            call, "delete_screenshot",
            [request = std::move(request)] { return answer_json(ac::delete_screenshot_process(request)); },
            task_failed("Screenshot delete"));
    }));
    return {};
}

}  // namespace

// TRY returns at the first registration that fails; commands registered before it are not removed
// here.
Status register_account_commands(Table& table) {
    TRY(register_cloud_library_commands(table));
    using access_control::AccessCheckRequest;
    TRY(table.on<AccessCheckRequest>("check_access", [](const Call& call, AccessCheckRequest request) {
        return on_blocking_pool(
            call, "check_access",
            [request = std::move(request)]() -> Result<nlohmann::json> {
                // TRY returns an error and the next line returns JSON, so the lambda has to spell
                // out its return type; deduction would see two different types.
                auto result = TRY(access_control::check_access(request));
                return nlohmann::json::parse(access_control::to_json(result).dump());
            },
            [](const std::string& why) { return fmt::format("Access check task failed: {}", why); });
    }));
    // The failure handler ignores the reason it is given, so an abnormal end answers this fixed
    // sentence and no detail from the task. clear_desktop_credential does the same.
    TRY(table.on<std::string>("migrate_desktop_credential", [](const Call& call, std::string key) {
        return on_blocking_pool(
            call, "migrate_desktop_credential",
            [key = std::move(key)] { return desktop_credentials::migrate_desktop_credential(key); },
            [](const std::string&) { return std::string("Desktop credential migration task failed."); });
    }));
    TRY(table.on<std::string>("clear_desktop_credential", [](const Call& call, std::string reference) {
        return on_blocking_pool(
            call, "clear_desktop_credential",
            [reference = std::move(reference)] { return desktop_credentials::clear_desktop_credential(reference); },
            [](const std::string&) { return std::string("Desktop sign-out task failed."); });
    }));
    TRY(table.on<>("updater_proxy", [](const Call& call) -> Result<std::optional<std::string>> {
        const nlohmann::json& settings = call.app.context().config.plugin_settings;
        std::optional<std::string> first;
        // settings is const, and operator[] on a const object requires the key to exist, so
        // contains has to be tested before each lookup.
        if (settings.is_object() && settings.contains("updater") && settings["updater"].is_object()) {
            // An absent "endpoints" yields null, which fails the array test and leaves first
            // empty. With ["a", "b"] only "a" is used.
            const nlohmann::json endpoints = settings["updater"].value("endpoints", nlohmann::json());
            if (endpoints.is_array() && !endpoints.empty() && endpoints[0].is_string())
                first = endpoints[0].get<std::string>();
        }
        // Answered directly, before any task is started.
        if (!first) return fail("The updater has no endpoint configured.");
        return on_blocking_pool(
            call, "updater_proxy",
            [endpoint = *first]() -> Result<std::optional<std::string>> {
                return system_proxy::updater_proxy(endpoint);
            },
            [](const std::string& why) { return fmt::format("Could not read the system proxy: {}", why); });
    }));
    // The attempt waits for the browser (at most the browser wait) on the blocking pool.
    using vantrel_auth::VantrelSignInRequest;
    TRY(table.on<VantrelSignInRequest>("start_vantrel_sign_in", [](const Call& call, VantrelSignInRequest request) -> Answer {
        // Two results are nested: the outer one says whether the task ran, the inner SignInOutcome
        // whether the sign-in succeeded.
        auto ran = on_blocking_pool(
            call, "start_vantrel_sign_in",
            [request = std::move(request)]() -> Result<vantrel_auth::SignInOutcome> {
                return vantrel_auth::start_vantrel_sign_in(request);
            },
            task_failed("Vantrel sign-in"));
        // Folds a task failure into the inner outcome, so ran holds a value from here on and can
        // be dereferenced. The message is read from ran.error() before the assignment replaces it.
        if (!ran) ran = vantrel_auth::SignInOutcome(std::unexpect, vantrel_auth::VantrelSignInError::failed(ran.error().message));
        const vantrel_auth::SignInOutcome& outcome = *ran;
        // The typed sign-in error is rejected as JSON, so the page receives its fields and not
        // just a sentence.
        if (!outcome) return std::unexpected(nlohmann::json::parse(vantrel_auth::to_json(outcome.error()).dump()));
        return nlohmann::json::parse(vantrel_auth::to_json(*outcome).dump());
    }));
    return {};
}

}  // namespace quillo::desktop::command_table
