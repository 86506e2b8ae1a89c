// Work on takes that no recording runs any more: the clean-up of a canceled take.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "quillo/common/result.h"
#include "recording/recording_storage.h"
#include "recording/recording_upload_job.h"

namespace quillo::desktop::recording_maintenance {

inline constexpr std::string_view kNotCanceled = "Recording has not been canceled.";
inline constexpr std::string_view kNeedsAccount = "Canceled recording cleanup requires its original account.";
inline constexpr std::string_view kOtherAccount = "Canceled recording belongs to a different account or server.";
inline constexpr std::string_view kRemoteDeleteMissing = "Remote recording deletion is not available yet.";

// Removes a canceled take (the caller holds its ownership lock). A local take goes at once; an
// uploading one only with the account it was started with, once its remote copy is gone.
Status cleanup_canceled_recording(const std::filesystem::path& take, const recording_upload_job::RecordingUploadJob& job,
                                  const std::optional<recording_upload_job::UploadCredential>& context,
                                  const recording_storage::StorageSettings& storage = {});

}  // namespace quillo::desktop::recording_maintenance
