#include "recording/recording_maintenance.h"

namespace quillo::desktop::recording_maintenance {

namespace uj = recording_upload_job;

Status cleanup_canceled_recording(const std::filesystem::path& take, const uj::RecordingUploadJob& job,
                                  const std::optional<uj::UploadCredential>& context,
                                  const recording_storage::StorageSettings& storage) {
    if (job.state != uj::UploadState::canceled && !uj::is_canceled(take)) return fail("{}", kNotCanceled);
    if (job.mode == uj::UploadMode::local) {
        recording_storage::remove_local_take(job.recording_id, storage);
        return {};
    }
    if (!context) return fail("{}", kNeedsAccount);
    if (job.api_base_url != context->api_base_url ||
        job.credential_sha256 != uj::credential_fingerprint(context->access_key))
        return fail("{}", kOtherAccount);
    // The web API's deletion call is not wired yet: the take stays for a later pass.
    return fail("{}", kRemoteDeleteMissing);
}

}  // namespace quillo::desktop::recording_maintenance
