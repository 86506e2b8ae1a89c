/*
 * Registers the commands that read or request capture permissions and list capture devices. Their
 * work goes through on_blocking_worker while the command waits for the result;
 * open_privacy_settings is the exception and calls straight through. Registration stops at the
 * first row that fails and returns its error.
 */
#include "commands/device_commands.h"

#include "shell/runtime.h"
#include "windows/devices.h"
#include "windows/permissions.h"

namespace quillo::desktop::command_table {

namespace {

// Runs work on the blocking pool. A task that did not deliver fails with failure + its cause;
// work's own error reaches the page unchanged.
template <class T>
Result<T> on_blocking_worker(const Call& call, std::string_view failure, std::function<Result<T>()> work) {
    // Two results are nested: the outer one tells whether the task delivered, the inner one is
    // what work returned. std::in_place wraps the inner one as a success even when it holds an
    // error, which keeps the two kinds apart.
    auto outer = shell::run_blocking<Result<T>>(call.app.runtime(), call.command, [work = std::move(work)] {
        return Result<Result<T>>(std::in_place, work());
    });
    // Only an undelivered task gets the prefix: the cause "x" becomes "Permission check task
    // failed: x".
    if (!outer) return fail("{}{}", failure, outer.error().message);
    return std::move(*outer);
}

}  // namespace

Status register_device_commands(Table& table) {
    namespace p = permissions;
    TRY(table.on<>("get_capture_permissions", [](const Call& call) -> Result<nlohmann::json> {
        auto read = TRY(on_blocking_worker<p::CapturePermissions>(call, "Permission check task failed: ", [] {
            return p::read_capture_permissions();
        }));
        return nlohmann::json(p::to_json(read));
    }));
    TRY(table.on<>("request_camera_access", [](const Call& call) -> Status {
        return on_blocking_worker<void>(call, "Camera access request task failed: ",
                                        [] { return p::request_camera_access_process(); });
    }));
    TRY(table.on<>("request_microphone_access", [](const Call& call) -> Status {
        return on_blocking_worker<void>(call, "Microphone access request task failed: ",
                                        [] { return p::request_microphone_access_process(); });
    }));
    TRY(table.on<>("request_screen_recording_access", [](const Call& call) -> Result<bool> {
        return on_blocking_worker<bool>(call, "Screen Recording access request task failed: ", []() -> Result<bool> {
            return p::request_screen_recording_access_process();
        });
    }));
    // The pane is decoded before the lambda runs, so a value that does not decode is answered as
    // an argument error and nothing is opened.
    TRY(table.on<p::PrivacySettingsPane>("open_privacy_settings", [](const Call&, p::PrivacySettingsPane pane) {
        return p::open_privacy_settings(pane);
    }));
    TRY(table.on<>("list_capture_devices", [](const Call& call) -> Result<nlohmann::json> {
        auto listed = TRY(on_blocking_worker<devices::CaptureDevicesResult>(
            call, "Capture device list task failed: ", [] { return devices::list_capture_devices_process(); }));
        return nlohmann::json(devices::to_json(listed));
    }));
    return {};
}

}  // namespace quillo::desktop::command_table
