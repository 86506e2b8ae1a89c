/*
 * Connects the recording, video upload and video save commands to the code that does the work.
 * Starting, uploading and saving run on the blocking pool while the command waits; status and the
 * pause, resume, stop and cancel controls run directly on the shared process store. State is
 * looked up on the application at each call, so a missing store is an error answer and not a
 * failed registration. Records go back to the pages as plain JSON.
 */
#include "commands/recording_commands.h"

#include "commands/command_table_events.h"
#include "recording/recording_controls.h"
#include "recording/recording_process.h"
#include "recording/recording_start.h"
#include "recording/recording_video_save.h"
#include "recording/video_upload.h"
#include "shell/folder_chooser.h"
#include "shell/runtime.h"
#include "windows/capture_services.h"
#include "windows/save_panel.h"

namespace quillo::desktop::command_table {

namespace rp = recording_process;

namespace {

// Hands back a shared pointer, so the store stays alive for as long as the caller, or a task that
// copied the pointer, still uses it. Callers may dereference a successful result without a null
// check.
Result<std::shared_ptr<rp::RecordingProcessStore>> process_store(const Call& call) {
    auto store = call.state<rp::RecordingProcessStore>();
    if (!store) return fail("{}", rp::kStoreUnavailable);
    return store;
}

Result<nlohmann::json> start(const Call& call, rp::RecordingRequest request) {
    // The store and the target are settled before any task is queued; if either is missing, the
    // command fails without starting anything.
    auto store = TRY(process_store(call));
    // The target as chosen now; a later choice does not move this start.
    auto target = TRY(window_management::selected_capture_target(call.app));
    auto settings = rp::start_settings(call.app);
    // The task captures this plain pointer and not the call, so the application has to outlive the
    // task.
    shell::Application* app = &call.app;
    // The start waits for windows and the process start, never for the recording itself.
    auto outer = shell::run_blocking<Result<rp::StartRecordingResult>>(
        call.app.runtime(), call.command,
        [app, store, target, request, settings] {
            // The inner result carries the start's own error, the outer one a task that failed.
            // Wrapping with std::in_place keeps an error of the start from being reported as
            // "Recording task failed: ...".
            return Result<Result<rp::StartRecordingResult>>(
                std::in_place, rp::start_recording_process(*app, store, target, request, *settings));
        },
        std::chrono::seconds(60), [](std::string_view cause) { return fmt::format("Recording task failed: {}", cause); });
    // The message already has its prefix from the callback above. It is passed as an argument, not
    // as the format, so braces in it are not read as placeholders.
    if (!outer) return fail("{}", outer.error().message);
    auto result = TRY(std::move(*outer));
    // The trip through text rebuilds the record's JSON as the nlohmann::json type that this
    // command returns.
    return nlohmann::json::parse(rp::to_json(result).dump());
}

// The local video upload on the blocking pool, with the file chooser and the progress
// event; a registered VideoUploadSettings state (tests) is the template of its settings.
Result<nlohmann::json> upload_video(const Call& call, video_upload::VideoUploadRequest request) {
    shell::Application* app = &call.app;
    auto registered = call.state<video_upload::VideoUploadSettings>();
    // This is a copy, so the callbacks set below belong to this upload alone and do not pile up in
    // the registered state from one call to the next.
    video_upload::VideoUploadSettings settings = registered ? *registered : video_upload::VideoUploadSettings{};
    // A chooser that came with the registered settings is kept; the real file dialog is only the
    // default.
    if (!settings.choose_file)
        settings.choose_file = [app] {
            return shell::choose_file(*app, shell::FileChoiceRequest{std::string(video_upload::kPickerPrompt)});
        };
    // The closure copies the earlier callback before the assignment replaces it. Each report
    // therefore goes to the pages first and then to the template's callback, if it has one. A
    // failed send is ignored, so it does not keep the second callback from running.
    settings.progress = [app, also = settings.progress](const video_upload::VideoUploadProgress& p) {
        (void)emit_typed(*app, video_upload::kProgressType, nlohmann::json::parse(video_upload::to_json(p).dump()));
        if (also) also(p);
    };
    // No time limit is passed here, unlike the 60 seconds of a start: the task may have to wait
    // for the user in the file chooser.
    auto result = TRY(shell::run_blocking<video_upload::VideoUploadResult>(
        call.app.runtime(), call.command,
        [request = std::move(request), settings] { return video_upload::upload_video_process(request, settings); },
        std::nullopt, [](std::string_view cause) { return fmt::format("Video upload task failed: {}", cause); }));
    return nlohmann::json::parse(video_upload::to_json(result).dump());
}

// The cloud video save on the blocking pool, with the save panel.
Result<nlohmann::json> save_recording_video(const Call& call, recording_video_save::RecordingVideoSaveRequest request) {
    shell::Application* app = &call.app;
    auto registered = call.state<recording_video_save::VideoSaveSettings>();
    recording_video_save::VideoSaveSettings settings = registered ? *registered : recording_video_save::VideoSaveSettings{};
    // As with the upload, a destination chooser from the registered settings takes precedence over
    // the save panel.
    if (!settings.choose_destination)
        settings.choose_destination = [app](std::string_view prompt, std::string_view name) {
            return save_panel::choose_save_path(*app, prompt, name, std::nullopt);
        };
    auto result = TRY(shell::run_blocking<recording_video_save::RecordingVideoSaveResult>(
        call.app.runtime(), call.command,
        [request = std::move(request), settings] { return recording_video_save::save_recording_video_process(request, settings); },
        std::nullopt, [](std::string_view cause) { return fmt::format("Recording video save task failed: {}", cause); }));
    return nlohmann::json::parse(recording_video_save::to_json(result).dump());
}

}  // namespace

Status register_recording_commands(Table& table) {
    // Both names share one function, so a change to start changes both commands.
    TRY(table.on<rp::RecordingRequest>("start_recording", start));
    TRY(table.on<rp::RecordingRequest>("run_recording", start));
    TRY(table.on<std::optional<std::string>>(
        "get_recording_status", [](const Call& call, std::optional<std::string> id) -> Result<nlohmann::json> {
            auto store = TRY(process_store(call));
            auto snapshot = TRY(rp::get_recording_status(*store, id));
            // Having no snapshot is not a failure: the page gets null, while a real error has
            // already left through TRY.
            if (!snapshot) return nlohmann::json(nullptr);
            return nlohmann::json::parse(rp::to_json(*snapshot).dump());
        }));
    using Control = Status (*)(rp::RecordingProcessStore&, const std::optional<std::string>&, const rp::EventSink&,
                               const rp::ControlOptions&);
    // The four controls have the same signature, so one loop registers them. Each lambda copies
    // its function pointer, because the loop variable is gone by the time a command is called.
    for (auto [name, control] : {std::pair<const char*, Control>{"stop_recording", &rp::stop_recording},
                                 {"cancel_recording", &rp::cancel_recording},
                                 {"pause_recording", &rp::pause_recording},
                                 {"resume_recording", &rp::resume_recording}}) {
        TRY(table.on<std::optional<std::string>>(name, [control](const Call& call, std::optional<std::string> id) -> Status {
            auto store = TRY(process_store(call));
            auto settings = rp::start_settings(call.app);
            // The event sink and the options are built anew for each call, from the settings as
            // they are at that moment.
            return control(*store, id, rp::app_event_sink(call.app), {settings->pause, settings->is_capture_program});
        }));
    }
    // Returns bare JSON and no Result, so the signature check in on sees an operation without an
    // error channel; the row has to agree or registration fails.
    TRY(table.on<>("get_desktop_context", [](const Call&) {
        return nlohmann::json::parse(rp::to_json(rp::get_desktop_context()).dump());
    }));
    TRY(table.on<rp::RecordingShortcutContextRequest>(
        "set_recording_shortcut_context", [](const Call& call, rp::RecordingShortcutContextRequest request) -> Status {
            auto store = call.state<rp::RecordingShortcutContextStore>();
            if (!store) return fail("{}", rp::kShortcutContextUnavailable);
            return rp::set_recording_shortcut_context(*store, request, *rp::start_settings(call.app));
        }));
    TRY(table.on<video_upload::VideoUploadRequest>("upload_video", upload_video));
    TRY(table.on<recording_video_save::RecordingVideoSaveRequest>("save_recording_video", save_recording_video));
    return {};
}

}  // namespace quillo::desktop::command_table
