// Work on takes that no recording runs any more: the clean-up of canceled takes
// (locally and, for uploads, on the server), the local recovery of interrupted takes through the
// capture program's "recover", the resume of unfinished uploads through its "upload", and the
// three launch threads that run those passes for as long as the program runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/desktop_credentials.h"
#include "quillo/common/clock.h"
#include "quillo/common/process.h"
#include "quillo/common/result.h"
#include "quillo/common/threads.h"
#include "recording/recording_pipe_reader.h"
#include "recording/recording_process_store.h"
#include "recording/recording_storage.h"
#include "recording/recording_upload_job.h"
#include "shell/application.h"

namespace quillo::desktop::recording_process {
// recording_start.h (which includes this header through the actor's).
class RecordingShortcutContextStore;
}  // namespace quillo::desktop::recording_process

namespace quillo::desktop::recording_maintenance {

inline constexpr std::string_view kNotCanceled = "Recording has not been canceled.";
inline constexpr std::string_view kNeedsAccount = "Canceled recording cleanup requires its original account.";
inline constexpr std::string_view kOtherAccount = "Canceled recording belongs to a different account or server.";
// What the remote deletion answers until the account subsystem's cloud delete is wired in.
inline constexpr std::string_view kRemoteDeleteMissing = "Remote recording deletion is not available yet.";
inline constexpr std::string_view kNoErrorDetails = "No error details were printed.";
inline constexpr std::string_view kAccessKeyVariable = "QUILLO_DESKTOP_ACCESS_KEY";
inline constexpr std::string_view kInterruptedMarker = ".capture-interrupted";

inline constexpr std::string_view kCancelCleanupThread = "quillo-recording-cancel-cleanup";
inline constexpr std::string_view kLocalRecoveryThread = "quillo-recording-local-recovery";
inline constexpr std::string_view kUploadResumeThread = "quillo-recording-upload-resume";

// The credential maintenance works with: the stored access key (there is no context without one)
// and the stored base URL, else the product web origin.
using RecordingUploadResumeContext = recording_upload_job::UploadCredential;

// The cloud delete of one recording (access_control::delete_remote_recording of the account
// subsystem): base URL, access key or credential reference (none: sent without one), recording
// id; nothing or its error sentence. Injected, so the clean-up and the video upload do not depend
// on how or where that call is made.
using RemoteRecordingDelete = std::function<Status(std::string_view api_base_url,
                                                   std::optional<std::string_view> access_key,
                                                   std::string_view recording_id)>;
// The deletion the program uses by default: the web API's recording delete.
RemoteRecordingDelete default_remote_recording_delete();

// Whether a take's upload job belongs to the context: the same base URL (as text) and the
// fingerprint of the context's key, compared without regard to the case of its hex digits. A job
// without either value never matches.
bool job_matches_context(const recording_upload_job::RecordingUploadJob& job,
                         const RecordingUploadResumeContext& context);

// Removes a canceled take (the caller holds its ownership lock). A local take goes at once; an
// uploading one only with the account it was started with, once its remote copy is gone (a failed
// remote deletion is the answer, and the take stays for the next pass).
Status cleanup_canceled_recording(const std::filesystem::path& take, const recording_upload_job::RecordingUploadJob& job,
                                  const std::optional<RecordingUploadResumeContext>& context,
                                  const recording_storage::StorageSettings& storage = {},
                                  const RemoteRecordingDelete& delete_remote = default_remote_recording_delete());

// Whether a take needs the capture program's recovery: not canceled, and its manifest missing,
// incomplete or marked interrupted, while recoverable media (an init segment and one numbered
// video segment, none of them links) are there.
bool recording_needs_local_recovery(const std::filesystem::path& take, recording_upload_job::UploadState state);
// The manifest's text describes a complete take whose files are all present in take.
bool local_recording_manifest_is_complete(const std::filesystem::path& take, std::string_view manifest_text);

// What a maintenance child printed (the last 8,192 bytes of each stream, UTF-8 repaired) and how
// it ended.
struct CapturedOutput {
    std::string out;
    std::string err;
    process::ExitStatus status;
};
inline constexpr std::size_t kCapturedTail = 8192;
// Polls the child until it exits or limit has passed ("Recording helper timed out after {}
// seconds."); on any error the child is killed and reaped.
Result<CapturedOutput> wait_for_recording_maintenance_child(process::Child& child, std::chrono::seconds limit,
                                                            std::chrono::milliseconds poll = std::chrono::milliseconds(50));

// What the passes depend on; the defaults are the running program's.
struct MaintenanceSettings {
    // The program the capture program is looked up beside; unset: this process's executable.
    std::optional<std::filesystem::path> executable;
    // A program started in the capture program's place with its path as first argument (the
    // tests' stand-in parent, which the capture program's caller check accepts).
    std::optional<std::filesystem::path> launcher;
    recording_storage::StorageSettings storage;
    RemoteRecordingDelete delete_remote = default_remote_recording_delete();
    std::function<Result<desktop_credentials::HelperCredentialLease>(process::Child&, std::optional<std::string_view>)>
        authorize = [](process::Child& c, std::optional<std::string_view> k) {
            return desktop_credentials::authorize_helper(c, k);
        };
    const Clock* clock = &system_clock();
    std::chrono::seconds recovery_limit{60};
    std::chrono::seconds upload_limit{1'800};
    std::chrono::milliseconds child_poll{50};
    // The launch schedule: each thread's first pass, then one pass every gap after the last ended.
    std::chrono::milliseconds cancel_cleanup_first{0};
    std::chrono::milliseconds local_recovery_first{30'000};
    std::chrono::milliseconds upload_resume_first{30'000};
    std::chrono::milliseconds pass_gap{60'000};
};
// The application's settings (a test registers its own), else the defaults.
std::shared_ptr<MaintenanceSettings> maintenance_settings(const shell::Application& app);

// What the passes use of the application, taken from it once: the recording store, the shortcut
// context store (either may be missing) and the status event sink. The launch threads keep these
// rather than the application itself.
struct MaintenanceTargets {
    std::shared_ptr<recording_process::RecordingProcessStore> store;
    std::shared_ptr<recording_process::RecordingShortcutContextStore> context;
    recording_process::EventSink events;
};
MaintenanceTargets maintenance_targets(shell::Application& app);

// The stored key and base URL (none without a key, without the store, or with its lock poisoned).
std::optional<RecordingUploadResumeContext> recording_upload_resume_context(shell::Application& app);
std::optional<RecordingUploadResumeContext> recording_upload_resume_context(const MaintenanceTargets& targets);

// One pass of each thread.
void cleanup_canceled_recordings(shell::Application& app, const MaintenanceSettings& settings);
void recover_interrupted_recordings(shell::Application& app, const MaintenanceSettings& settings);
void resume_interrupted_recording_uploads(shell::Application& app, const MaintenanceSettings& settings);
void cleanup_canceled_recordings(const MaintenanceTargets& targets, const MaintenanceSettings& settings);
void recover_interrupted_recordings(const MaintenanceTargets& targets, const MaintenanceSettings& settings);
void resume_interrupted_recording_uploads(const MaintenanceTargets& targets, const MaintenanceSettings& settings);

// Runs "quillo-capture upload" on a complete take and reads its outcome: finalized, uploadPending
// or failed (with its error), always for recording_id.
recording_process::RecordingStatus run_recording_upload_resume(const std::filesystem::path& helper,
                                                               const std::filesystem::path& take,
                                                               std::string_view recording_id,
                                                               const RecordingUploadResumeContext& context,
                                                               std::optional<std::string_view> secret,
                                                               const MaintenanceSettings& settings);

// Applies an upload outcome to the remembered status of a recording that ended uploadpending or
// failed in this run of the program; the status event to send, or none when nothing changed.
std::optional<recording_process::RecordingStatus> apply_resumed_recording_status(
    recording_process::RecordingProcessStore& store, const recording_process::RecordingStatus& result,
    const Clock& clock = system_clock());

// The three launch threads with their schedule; each ends (at its next wait) when stop is asked
// for, which only tests do. A thread that cannot be started is missing from the list.
std::vector<NamedThread> start_recording_maintenance_threads(shell::Application& app,
                                                             std::shared_ptr<MaintenanceSettings> settings);

}  // namespace quillo::desktop::recording_maintenance

namespace quillo::desktop::recording_process {
// The launch job (set-up sequence): the three maintenance threads, detached, for ever.
void spawn_startup_recording_upload_resume(shell::Application& app);
}  // namespace quillo::desktop::recording_process
