#include "commands/recording_commands.h"

#include "recording/recording_controls.h"
#include "recording/recording_process.h"
#include "recording/recording_start.h"
#include "shell/runtime.h"
#include "windows/capture_services.h"

namespace quillo::desktop::command_table {

namespace rp = recording_process;

namespace {

Result<std::shared_ptr<rp::RecordingProcessStore>> process_store(const Call& call) {
    auto store = call.state<rp::RecordingProcessStore>();
    if (!store) return fail("{}", rp::kStoreUnavailable);
    return store;
}

Result<nlohmann::json> start(const Call& call, rp::RecordingRequest request) {
    auto store = TRY(process_store(call));
    // The target as chosen now; a later choice does not move this start.
    auto target = TRY(window_management::selected_capture_target(call.app));
    auto settings = rp::start_settings(call.app);
    shell::Application* app = &call.app;
    // The start waits for windows and the process start, never for the recording itself.
    auto outer = shell::run_blocking<Result<rp::StartRecordingResult>>(
        call.app.runtime(), call.command,
        [app, store, target, request, settings] {
            return Result<Result<rp::StartRecordingResult>>(
                std::in_place, rp::start_recording_process(*app, store, target, request, *settings));
        },
        std::chrono::seconds(60), [](std::string_view cause) { return fmt::format("Recording task failed: {}", cause); });
    if (!outer) return fail("{}", outer.error().message);
    auto result = TRY(std::move(*outer));
    return nlohmann::json::parse(rp::to_json(result).dump());
}

}  // namespace

Status register_recording_commands(Table& table) {
    TRY(table.on<rp::RecordingRequest>("start_recording", start));
    TRY(table.on<rp::RecordingRequest>("run_recording", start));
    TRY(table.on<std::optional<std::string>>(
        "get_recording_status", [](const Call& call, std::optional<std::string> id) -> Result<nlohmann::json> {
            auto store = TRY(process_store(call));
            auto snapshot = TRY(rp::get_recording_status(*store, id));
            if (!snapshot) return nlohmann::json(nullptr);
            return nlohmann::json::parse(rp::to_json(*snapshot).dump());
        }));
    using Control = Status (*)(rp::RecordingProcessStore&, const std::optional<std::string>&, const rp::EventSink&,
                               const rp::ControlOptions&);
    for (auto [name, control] : {std::pair<const char*, Control>{"stop_recording", &rp::stop_recording},
                                 {"cancel_recording", &rp::cancel_recording},
                                 {"pause_recording", &rp::pause_recording},
                                 {"resume_recording", &rp::resume_recording}}) {
        TRY(table.on<std::optional<std::string>>(name, [control](const Call& call, std::optional<std::string> id) -> Status {
            auto store = TRY(process_store(call));
            auto settings = rp::start_settings(call.app);
            return control(*store, id, rp::app_event_sink(call.app), {settings->pause, settings->is_capture_program});
        }));
    }
    TRY(table.on<>("get_desktop_context", [](const Call&) {
        return nlohmann::json::parse(rp::to_json(rp::get_desktop_context()).dump());
    }));
    TRY(table.on<rp::RecordingShortcutContextRequest>(
        "set_recording_shortcut_context", [](const Call& call, rp::RecordingShortcutContextRequest request) -> Status {
            auto store = call.state<rp::RecordingShortcutContextStore>();
            if (!store) return fail("{}", rp::kShortcutContextUnavailable);
            return rp::set_recording_shortcut_context(*store, request, *rp::start_settings(call.app));
        }));
    return {};
}

}  // namespace quillo::desktop::command_table
