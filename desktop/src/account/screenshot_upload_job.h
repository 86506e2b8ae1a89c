// Screenshot upload jobs on disk, one private folder per screenshot under the data folder's
// "Screenshots/Uploads": the image copy, the job record, two flock locks and the cancel and finish
// markers. Nothing is kept in memory; every access goes through the folder's descriptor, follows no
// link and accepts only private regular files of the current user.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillo/common/fd.h"
#include "quillo/common/result.h"

namespace quillo::desktop::screenshot_upload_job {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMinImageBytes = 24;
inline constexpr std::uint64_t kMaxImageBytes = 52'428'800;
inline constexpr std::size_t kMaxRecordBytes = 4096;

inline constexpr std::string_view kImage = "image.png";
inline constexpr std::string_view kRecord = "upload-job.json";
inline constexpr std::string_view kImageTemp = ".image.tmp";
inline constexpr std::string_view kRecordTemp = ".upload-job.tmp";
inline constexpr std::string_view kMutationLock = ".upload-mutation.lock";
inline constexpr std::string_view kOwnerLock = ".upload-owner.lock";
inline constexpr std::string_view kCanceled = ".upload-canceled";
inline constexpr std::string_view kFinished = ".upload-finished";

inline constexpr std::string_view kInvalidId = "Screenshot upload ID is invalid.";
inline constexpr std::string_view kInvalidDirectory = "Screenshot upload directory is invalid.";
inline constexpr std::string_view kOutsideRoot = "Screenshot upload directory is outside the upload root.";
inline constexpr std::string_view kNotPrivate = "Screenshot upload file must be a private owned regular file.";
inline constexpr std::string_view kSourceNotRegular = "Screenshot source must be a regular file.";
inline constexpr std::string_view kImageSize = "Screenshot upload image must be a PNG of at most 50 MiB.";
inline constexpr std::string_view kSizeMismatch = "Screenshot upload image size does not match.";
inline constexpr std::string_view kNotPng = "Screenshot upload image is not a PNG.";
inline constexpr std::string_view kHashMismatch = "Screenshot upload image hash does not match.";
inline constexpr std::string_view kBadVersion = "Screenshot upload job has an invalid version or ID.";
inline constexpr std::string_view kBadOrigin = "Screenshot upload job origin is invalid.";
inline constexpr std::string_view kBadHash = "Screenshot upload job hash is invalid.";
inline constexpr std::string_view kTooLarge = "Screenshot upload job is too large.";
inline constexpr std::string_view kIdentityChange = "Screenshot upload job identity cannot change.";
inline constexpr std::string_view kInactive = "Screenshot upload job is canceled or finished.";
inline constexpr std::string_view kStillActive = "Screenshot upload job is still active.";

struct ScreenshotUploadJob {
    std::uint32_t version = 1;
    std::string screenshot_id;
    std::uint64_t byte_size = 0;
    std::string image_sha256;
    std::string api_base_url;
    std::string credential_sha256;
    std::uint32_t attempts = 0;
    std::uint64_t next_attempt_unix_ms = 0;
    bool operator==(const ScreenshotUploadJob&) const = default;
};

// The compact record, keys in their fixed order.
std::string serialize(const ScreenshotUploadJob& job);
// All eight keys, no others, none twice; only white space around the object.
Result<ScreenshotUploadJob> parse(std::string_view text);

// The run that owns a job: the folder, its descriptor and the held owner lock.
class JobGuard {
public:
    JobGuard(fs::path path, UniqueFd owner_lock, UniqueFd dir)
        : path_(std::move(path)), owner_lock_(std::move(owner_lock)), dir_(std::move(dir)) {}
    const fs::path& path() const { return path_; }
    int dir() const { return dir_.get(); }

private:
    fs::path path_;
    UniqueFd owner_lock_;
    UniqueFd dir_;
};

// ---- names and paths ----
Result<fs::path> root();
Status validate_id(std::string_view id);
Status validate_directory_path(const fs::path& path);
Result<fs::path> ensure_job_directory(std::string_view id);
// Milliseconds since the Unix epoch; 0 before it, the largest value when it does not fit.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);
std::uint64_t now_unix_ms();

// ---- files relative to a folder descriptor ----
Result<UniqueFd> open_directory(const fs::path& path);
Result<UniqueFd> open_directory_at(int dir, std::string_view name);
Result<UniqueFd> open_owned(int dir, std::string_view name, int flags);
Result<bool> entry_exists(int dir, std::string_view name);
Status remove_owned(int dir, std::string_view name);
Status rename_owned(int dir, std::string_view from, std::string_view to);
Status sync_directory(int dir);
Status sync_file(int fd);
Result<UniqueFd> open_source(const fs::path& path);

// ---- locks and markers ----
// The held lock's descriptor; none when busy (only with no_wait).
Result<std::optional<UniqueFd>> lock(int dir, std::string_view name, bool no_wait);
Status persist_marker(int dir, std::string_view name);
bool is_canceled(int dir);
Status ensure_active(int dir);
bool was_canceled(std::string_view id);

// ---- images ----
// The first 24 bytes, once size and PNG head are right.
Result<std::string> validate_image_metadata(int fd, std::uint64_t expected_size);
// SHA-256 of the whole file, read once; every byte also goes to copy_to when given.
Result<std::string> hash_image(int source, std::uint64_t expected_size, std::optional<int> copy_to);
Status validate_image(const JobGuard& guard, const ScreenshotUploadJob& job);

// ---- records ----
Status validate_job(const fs::path& path, const ScreenshotUploadJob& job);
bool same_identity(const ScreenshotUploadJob& a, const ScreenshotUploadJob& b);
Result<ScreenshotUploadJob> read(const JobGuard& guard);
Status persist(const JobGuard& guard, const ScreenshotUploadJob& job);
Status write(const JobGuard& guard, const ScreenshotUploadJob& job);

// ---- ending a job ----
Status cleanup(const JobGuard& guard);
Status finish(const JobGuard& guard);
Status cleanup_canceled(const JobGuard& guard);
// Withdraws the upload of a screenshot (also one that never had one).
Status cancel(std::string_view id);

}  // namespace quillo::desktop::screenshot_upload_job
