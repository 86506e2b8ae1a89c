// A take's upload job as the desktop program sees it: "upload-job.json" (the capture program
// rewrites it as the take moves on), the cancel marker and the ownership lock that both programs
// take before they touch a take.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillo/common/clock.h"
#include "quillo/common/file_lock.h"
#include "quillo/common/result.h"

namespace quillo::desktop::recording_upload_job {

inline constexpr std::string_view kJobFileName = "upload-job.json";
inline constexpr std::string_view kCancelMarkerFileName = ".upload-canceled";
inline constexpr std::string_view kOwnershipLockFileName = ".recording-owner.lock";
inline constexpr std::string_view kJobExists = "Recording upload job already exists.";
// A job record is a few hundred bytes; anything far larger is not one.
inline constexpr std::size_t kJobReadLimit = 64 * 1024;

enum class UploadMode { upload, local };
enum class UploadState { prepared, recording, ready, uploading, completed, canceled, failed };

struct RecordingUploadJob {
    std::uint32_t version = 1;
    std::string recording_id;
    UploadMode mode = UploadMode::local;
    std::optional<std::string> api_base_url;
    std::optional<std::string> credential_sha256;
    UploadState state = UploadState::prepared;
    std::uint32_t upload_attempts = 0;
    std::uint64_t created_at_unix_ms = 0;
    std::optional<std::string> last_error;
    bool operator==(const RecordingUploadJob&) const = default;
};

// Where a take's upload goes, and whose it is; none for a local take.
struct UploadCredential {
    std::string api_base_url;
    std::string access_key;
};

// SHA-256 of the key trimmed of white space, 64 lower-case hex digits.
std::string credential_fingerprint(std::string_view access_key);

// Compact, keys in their order, the optional ones written as null.
std::string encode(const RecordingUploadJob& job);

// The take's first record ("prepared"), through a 0600 temporary renamed into place and synced
// with its folder. Refused when anything is at the job's name already.
Status create(const std::filesystem::path& take, std::string_view recording_id,
              const std::optional<UploadCredential>& credential, const Clock& clock = system_clock());

// The empty cancel marker, synced with its folder; writing it again is harmless.
Status cancel(const std::filesystem::path& take);

// The record's text: exactly its nine keys (the three optional ones may be absent or null),
// no key twice, nothing after the object.
Result<RecordingUploadJob> decode(std::string_view text);

// Reads and checks the take folder's job (see the messages in the .cpp).
Result<RecordingUploadJob> read(const std::filesystem::path& take);

// Anything at the marker's name, links followed; false on any error.
bool is_canceled(const std::filesystem::path& take);

// The ownership lock without waiting: a held lock, none while another open file holds it, or an
// error. Closing the lock releases it.
Result<std::optional<FileLock>> try_lock(const std::filesystem::path& take);

}  // namespace quillo::desktop::recording_upload_job
