// The on-disk store of video search: the SQLite index of recordings and their extracted frames
// (VideoSearch/search.sqlite3), and the frame cache with its generation and job folders. Every
// write is guarded by the recording's fingerprint and, for frame data, its generation, so a
// result computed for an older state of a take is never stored against a newer one.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillo/common/fd.h"
#include "quillo/common/result.h"
#include "search/screenshot_search_store.h"
#include "search/sqlite_statement.h"
#include "search/video_source.h"

namespace quillo::desktop::video_search_store {

namespace fs = std::filesystem;
using screenshot_search_store::kModelName;
using screenshot_search_store::VectorOutcome;

inline constexpr std::string_view kDbErrorPrefix = "Could not access the local video index: ";
inline constexpr std::string_view kDirectoryInvalid = "The video index directory is invalid.";
inline constexpr std::string_view kFileInvalid = "The video index file is invalid.";
inline constexpr std::string_view kChangedBeforeSave = "The recording changed before its frames were saved.";
inline constexpr std::string_view kExtractionFailed = "Video frame extraction failed.";
inline constexpr std::string_view kLockInvalid = "The video extraction lock is invalid.";
inline constexpr std::string_view kRemoveCachedFailed = "Could not remove cached video frames: ";
inline constexpr std::size_t kMaxFrameText = 65'536;
inline constexpr std::size_t kMaxTitleChars = 1'024;
inline constexpr std::size_t kPageSize = 32;
inline constexpr std::int64_t kDeferSeconds = 30;

std::string db_error(sqlite3* db);

// A live recordings row.
struct RecordingRow {
    std::string id;
    std::string title;
    double duration = 0;
    std::string fingerprint;
    std::optional<std::string> generation;
    bool operator==(const RecordingRow&) const = default;
};

struct FrameRow {
    std::uint32_t ordinal = 0;
    double timestamp = 0;
    std::string file_name;
    std::string text;
    std::optional<std::vector<std::uint8_t>> vector;
    bool needs_text = false;
    bool needs_vector = false;
    // A vector of the current model is stored (read even when the vector itself is not).
    bool has_vector = false;
};

struct ExtractedFrame {
    std::string file_name;
    double timestamp = 0;
};

// The order of VideoSearchCounts.
struct IndexCounts {
    std::uint32_t recordings = 0, indexed_frames = 0, total_frames = 0, failed_frames = 0, pending_frames = 0,
                  pending_recordings = 0;
    bool operator==(const IndexCounts&) const = default;
};

// One connection, used by one thread at a time.
class VideoLibrary {
public:
    static Result<VideoLibrary> open(const fs::path& root);
    static Result<std::optional<VideoLibrary>> open_existing(const fs::path& root);

    Status retain(const video_search::source::Source& source);
    Status remove(std::string_view id, bool tombstone);
    Result<std::optional<RecordingRow>> recording(std::string_view id);
    Result<std::vector<RecordingRow>> recordings(std::string_view after);
    Result<bool> current(const RecordingRow& row);
    Result<bool> deleted(std::string_view id);

    Result<std::optional<RecordingRow>> next_extraction();
    Result<bool> has_deferred();
    Status defer(const RecordingRow& row);
    Status extraction_failed(const RecordingRow& row);
    Status store_frames(const RecordingRow& row, std::string_view generation, const std::vector<ExtractedFrame>& frames,
                        double duration);
    Status reset_extraction(const RecordingRow& row);

    Result<std::optional<std::pair<RecordingRow, std::uint32_t>>> next_frame(bool vectors);
    Result<std::vector<FrameRow>> frames(std::string_view id, std::int64_t after, bool vectors);
    Status store_text(const RecordingRow& row, std::uint32_t ordinal, const Result<std::string>& text);
    Status store_vector(const RecordingRow& row, std::uint32_t ordinal, const VectorOutcome& vector);

    Status retry();
    // Without vectors a frame counts as indexed once its text is there (as status_counts).
    Result<IndexCounts> counts(bool vectors = true);
    // Changes whenever another connection committed since this one last asked.
    Result<std::int64_t> data_version();

    fs::path frame_root(std::string_view id) const;
    const fs::path& root() const { return root_; }
    sqlite3* connection() const { return db_.get(); }

private:
    VideoLibrary(fs::path root, sqlite3* db) : root_(std::move(root)), db_(db) {}
    Status in_transaction(const std::function<Status()>& work);
    fs::path root_;
    std::unique_ptr<sqlite3, search_sql::DbClose> db_;
    // The page statements of frames(), without and with vectors, kept for the connection's
    // life (a search pages through every frame); destroyed before the connection.
    std::unique_ptr<search_sql::Statement> frame_pages_[2];
};

// ---- the frame cache and job folders ----

// SHA-256 of the id's bytes as 64 lower-case hex digits.
std::string id_directory(std::string_view id);
// Exists (made with its parents when missing), is a real folder, mode 0700.
Status private_directory(const fs::path& path);
// "The video index directory is invalid." unless lstat says directory.
Status real_directory(const fs::path& path);
// The recording's frame cache folder, except job folders still in use.
Status remove_cached_files(const fs::path& root, std::string_view id);
// One job folder and its lock file, unless an extraction holds the lock.
Status cleanup_job(const fs::path& frame_cache, std::string_view generation);
Status cleanup_abandoned_jobs(const fs::path& root);
// flock(LOCK_EX | LOCK_NB): true when taken, false when busy.
Result<bool> try_job_lock(int fd);
// The 32 hex digits of ".job-<generation>" or ".job-<generation>.lock".
std::optional<std::string> job_generation(std::string_view name);
Status remove_entry(const fs::path& path);
// Anything at path (a link counts); errors other than a missing entry are returned.
Result<bool> entry_exists(const fs::path& path);
Status remove_empty_directory(const fs::path& path);

}  // namespace quillo::desktop::video_search_store
