// The take folder's upload job: the ownership lock ".recording-owner.lock", "upload-job.json"
// (shared with the desktop program, which writes the first record), the cancel marker
// ".upload-canceled" and "capture-request.json". One store owns one take folder for the life
// of one command and keeps nothing in memory but the folder and the held lock: every operation
// reads the job anew and writes a whole new record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "entry/CaptureServices.h"
#include "protocol/CLI.h"
#include "quillo/common/clock.h"
#include "quillo/common/fd.h"
#include "quillo/common/result.h"

namespace quillo::capture {

enum class RecordingUploadJobMode { local, upload };

// upload-job.json, every field.
struct RecordingUploadJobRecord {
    std::int64_t version = 1;
    std::string recordingId;
    RecordingUploadJobMode mode = RecordingUploadJobMode::local;
    std::optional<std::string> apiBaseUrl;
    std::optional<std::string> credentialSha256;
    RecordingUploadJobState state = RecordingUploadJobState::prepared;
    std::uint32_t uploadAttempts = 0;
    std::uint64_t createdAtUnixMs = 0;
    std::optional<std::string> lastError;
    bool operator==(const RecordingUploadJobRecord&) const = default;
};

// capture-request.json: the audio sources the recording asked for, and its frame rate (an added
// key, absent in takes of earlier versions; readers ignore keys they do not know).
struct CaptureRequest {
    bool requestedSystemAudio = false;
    bool requestedMicrophone = false;
    std::optional<std::int64_t> framesPerSecond;
    bool operator==(const CaptureRequest&) const = default;
};

std::string_view jobStateName(RecordingUploadJobState state);
std::string_view jobModeName(RecordingUploadJobMode mode);

// Compact, one line, optional keys left out when empty, "/" written as "\/".
Result<std::string> encodeUploadJob(const RecordingUploadJobRecord& job);
// Keys in any order, unknown keys ignored, null optional keys taken as absent.
Result<RecordingUploadJobRecord> decodeUploadJob(std::string_view text);
Result<std::string> encodeCaptureRequest(const CaptureRequest& request);
Result<CaptureRequest> decodeCaptureRequest(std::string_view text);

inline constexpr std::string_view kUploadJobFileName = "upload-job.json";
inline constexpr std::string_view kOwnershipLockFileName = ".recording-owner.lock";
inline constexpr std::string_view kCancelMarkerFileName = ".upload-canceled";
inline constexpr std::string_view kCaptureRequestFileName = "capture-request.json";
// The highest frame rate a recording can be made at (the record command's limit).
inline constexpr std::int64_t kMaxRequestFrameRate = 120;
// Recovery refuses a larger job file; the store reads under the same cap.
inline constexpr std::size_t kUploadJobReadLimit = 64 * 1024;

// The error kind of a canceled recording or upload (not a CLIError): callers tell it apart by
// this code and print its message unchanged.
inline constexpr std::string_view kRecordingUploadCanceledCode = "recording_upload_canceled";
inline constexpr std::string_view kRecordingUploadCanceledMessage = "The recording upload was canceled.";
bool isCancellation(const Error& error);

inline constexpr std::string_view kRecoveredNote = "Recovered saved media after an interrupted recording.";
inline constexpr std::string_view kJobNotPendingUpload = "Recording job is not pending upload.";

struct RecordingUploadJobStoreSettings {
    // Wall time for "createdAtUnixMs".
    const Clock* clock = &system_clock();
    // The standard recordings folder; takes directly inside it must be named like their id.
    // Unset: the data folder's "Recordings" (when HOME is known).
    std::optional<std::filesystem::path> recordingsFolder;
};

class RecordingUploadJobFileStore final : public RecordingUploadJobStore {
public:
    // Opens the take folder: creates it, refuses links in its path, takes the ownership lock,
    // creates the job when capturing into a folder without one, and checks the job against the
    // options and flags. Any failure after the lock releases it again.
    static Result<std::unique_ptr<RecordingUploadJobFileStore>> open(
        const std::filesystem::path& directory, const std::optional<RecordingUploadOptions>& options,
        bool capturing, bool recovering, bool overwrite, const RecordingUploadJobStoreSettings& settings = {});
    static Result<std::unique_ptr<RecordingUploadJobStore>> open(const JobStoreOpening& opening);

    const std::filesystem::path& directory() const { return directory_; }

    Result<RecordingUploadJobRecord> readJob() const;
    Status writeJob(const RecordingUploadJobRecord& job) const;
    Status checkCancellation() const override { return checkCancellation(directory_); }
    // The cancellation error when the folder holds the cancel marker (any kind of entry).
    static Status checkCancellation(const std::filesystem::path& folder);

    // RecordingUploadJobStore
    Result<RecordingUploadJob> read() override;
    Status saveCaptureRequest(const RecordOptions& options) override;
    Status setState(RecordingUploadJobState state, const std::optional<std::string>& error) override;
    Status beginUpload() override;
    Status finishRecovery() override;

    static Result<std::string> newRecordingId();
    // The URL text without trailing "/" characters; nothing else changes.
    static std::string origin(std::string_view url);
    // SHA-256 of the trimmed key in lower-case hex; "Recording upload requires an access key."
    // when the key is absent or blank.
    static Result<std::string> fingerprint(const std::optional<std::string>& accessKey);
    // Whether the folder holds anything a capture wrote; true whenever it cannot tell.
    static bool hasCapturedMedia(const std::filesystem::path& folder);

private:
    RecordingUploadJobFileStore(std::filesystem::path directory, UniqueFd ownership)
        : directory_(std::move(directory)), ownership_(std::move(ownership)) {}
    Status checkRecordingIdMatchesFolder(std::string_view recordingId,
                                         const RecordingUploadJobStoreSettings& settings) const;
    std::filesystem::path jobPath() const { return directory_ / std::string(kUploadJobFileName); }

    std::filesystem::path directory_;
    UniqueFd ownership_;
};

}  // namespace quillo::capture
