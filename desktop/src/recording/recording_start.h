// Turning one recording request into a running, supervised capture program: the request's
// checks, the recording id, stop file and take folder, the one recording slot, the take's upload
// job, the process with its credential frame, its two readers and its actor. Every failure
// after the reservation undoes what came before it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/desktop_credentials.h"
#include "quillo/common/clock.h"
#include "quillo/common/json.h"
#include "quillo/common/paths.h"
#include "quillo/common/process.h"
#include "quillo/common/result.h"
#include "recording/recording_actor.h"
#include "recording/recording_pause.h"
#include "recording/recording_process_store.h"
#include "recording/recording_storage.h"
#include "shell/application.h"
#include "windows/floating_geometry.h"

namespace quillo::desktop::recording_process {

inline constexpr std::string_view kTempCleanupThreadName = "quillo-recording-temp-cleanup";
inline constexpr std::string_view kUploadNeedsKey = "Recording upload requires an access key.";
inline constexpr std::string_view kCameraWindowMissing =
    "Could not resolve the camera preview window. Try starting the recording again.";
inline constexpr std::string_view kShortcutContextUnavailable = "Recording shortcut context is unavailable.";

struct RecordingRequest {
    std::optional<std::string> client_request_id;
    std::optional<std::string> access_key;
    std::optional<std::string> api_base_url;
    std::optional<bool> system_audio;
    std::optional<std::string> microphone;
    std::optional<bool> camera;
    std::optional<std::string> camera_device_id;
    std::optional<bool> zoom_mode;
};

struct StartRecordingResult {
    std::optional<std::string> client_request_id;
    std::string recording_id;
    std::uint32_t pid = 0;
    RecordingLifecycleStatus status = RecordingLifecycleStatus::starting;
    std::string recording_page_url;
};
nlohmann::ordered_json to_json(const StartRecordingResult& result);

// What the start depends on beyond the request; the defaults are the running program's.
struct RecordingStartSettings {
    // The program the helper is looked up beside; unset: this process's executable.
    std::optional<std::filesystem::path> executable;
    // A program started in the helper's place with the helper's path as its first argument (the
    // tests' stand-in parent, which the capture program's caller check accepts).
    std::optional<std::filesystem::path> launcher;
    paths::EnvLookup env = paths::process_env();
    recording_storage::StorageSettings storage;
    recording_pause::PauseOptions pause;
    std::function<Result<std::optional<std::string>>(std::optional<std::string_view>)> resolve_key =
        [](std::optional<std::string_view> k) { return desktop_credentials::resolve(k); };
    std::function<Result<desktop_credentials::HelperCredentialLease>(process::Child&, std::optional<std::string_view>)>
        authorize = [](process::Child& c, std::optional<std::string_view> k) {
            return desktop_credentials::authorize_helper(c, k);
        };
    std::chrono::milliseconds terminate_grace{100};
    std::chrono::milliseconds actor_poll{50};
    RecordingTimeLimits limits;
    // Whether a process id still is the capture program (the tests' stand-in parent is not).
    std::function<bool(std::uint32_t)> is_capture_program = pid_is_capture_sidecar;
    bool run_temp_cleanup = true;
    // The cloud delete a canceled upload's clean-up calls.
    recording_maintenance::RemoteRecordingDelete delete_remote = recording_maintenance::default_remote_recording_delete();
};

// Also the shared state the start commands read (a default one when none is registered).
std::shared_ptr<RecordingStartSettings> start_settings(const shell::Application& app);

Result<StartRecordingResult> start_recording_process(shell::Application& app,
                                                     const std::shared_ptr<RecordingProcessStore>& store,
                                                     const window_management::RecordingCaptureTarget& target,
                                                     const RecordingRequest& request,
                                                     const RecordingStartSettings& settings = {});

// Stores the reservation; answers its early control.
Result<EarlyControl> reserve_recording_start(RecordingProcessStore& store, PendingRecordingStart pending);
// Replaces the reservation by the active recording; answers the early control.
Result<EarlyControl> install_active_recording(RecordingProcessStore& store, ActiveRecording active);
void clear_recording_start_reservation(shell::Application& app, RecordingProcessStore& store);

// SIGTERM, grace for it to end, SIGKILL, then reaped; errors ignored.
void terminate_child_after_startup_failure(process::Child& child,
                                           std::chrono::milliseconds grace = std::chrono::milliseconds(100));

// The day-old stop files of the control folder, and the storage sweep sparing take.
void run_stale_runtime_cleanup(const std::filesystem::path& take, const RecordingStartSettings& settings);

// At exit: the stop files of the running and of the starting recording, without waiting for the
// capture program.
void cleanup_active_recording_for_app_exit(shell::Application& app);

// The access key, base URL and system-audio choice for work that runs without a page.
struct RecordingShortcutContext {
    std::optional<std::string> access_key;
    std::optional<std::string> api_base_url;
    std::optional<bool> system_audio;
};
struct RecordingShortcutContextRequest {
    std::optional<std::string> access_key;
    std::optional<std::string> api_base_url;
    std::optional<bool> system_audio;
};
class RecordingShortcutContextStore {
public:
    RecordingShortcutContextStore() : state_(std::string(kShortcutContextUnavailable)) {}
    Guarded<RecordingShortcutContext>& state() { return state_; }

private:
    Guarded<RecordingShortcutContext> state_;
};
Status set_recording_shortcut_context(RecordingShortcutContextStore& store,
                                      const RecordingShortcutContextRequest& request,
                                      const RecordingStartSettings& settings = {});

}  // namespace quillo::desktop::recording_process

template <>
struct quillo::json::Decode<quillo::desktop::recording_process::RecordingRequest> {
    static quillo::Result<quillo::desktop::recording_process::RecordingRequest> read(const quillo::json::Value& v);
};
template <>
struct quillo::json::Decode<quillo::desktop::recording_process::RecordingShortcutContextRequest> {
    static quillo::Result<quillo::desktop::recording_process::RecordingShortcutContextRequest> read(
        const quillo::json::Value& v);
};
