// Local screenshot search: the on/off switch and the indexing session, the requests for work,
// the one indexer thread and its cycles (import, text recognition, image vectors, model setup),
// the hooks by which captures enter and leave the library, the status, and the search itself
// with its scoring rule and query-vector cache.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/clock.h"
#include "quillo/common/guarded.h"
#include "quillo/common/result.h"
#include "recording/recording_storage.h"
#include "search/capture_program.h"
#include "search/embedding_client.h"
#include "search/screenshot_scan_cache.h"
#include "search/screenshot_search_store.h"
#include "search/video_search.h"

namespace quillo::desktop::screenshot_search {

namespace fs = std::filesystem;
using screenshot_embeddings::EmbeddingModelStatus;

inline constexpr std::string_view kStopped = "Screenshot indexing was stopped.";
inline constexpr std::string_view kControlUnavailable = "Screenshot indexing state is unavailable.";
inline constexpr std::string_view kLibraryUnavailable = "The local screenshot library is unavailable.";
inline constexpr std::string_view kImportFailed = "Some saved screenshots could not be imported. Retry indexing.";
inline constexpr std::string_view kOneFailed = "1 screenshot could not be indexed. Retry indexing.";
inline constexpr std::string_view kFramesFailed = "Some video frames could not be indexed. Retry indexing.";
inline constexpr std::string_view kQueryTooLong = "Search text must be shorter than 2,048 bytes.";
inline constexpr std::string_view kSearchOff = "Enable offline search in Settings to search screenshots.";
inline constexpr std::string_view kSearchStopped = "Screenshot search was stopped. Try the search again.";
inline constexpr std::string_view kImageSearchFailed = "Image search failed. Text matches are shown. Retry the search.";
inline constexpr std::string_view kQueryCacheUnavailable = "Image search is unavailable.";
inline constexpr std::size_t kMaxQueryBytes = 2'047;
inline constexpr std::uint32_t kMaxPageSize = 100;

// The stop flag of one indexing session; sessions are compared by identity.
using Session = std::shared_ptr<std::atomic<bool>>;

struct RequestedWork {
    bool pending = false;
    bool import = false;
    bool setup = false;
    bool retry = false;
    static RequestedWork all() { return {true, true, true, true}; }
    bool any() const { return pending || import || setup || retry; }
};

struct IndexControl {
    bool enabled = false;
    Session session;
    RequestedWork requested;
    std::optional<std::string> last_error;
    bool running = false;
    bool discovering = false;
};

// The two settings local search reads, from a fresh read of settings.json.
struct SearchSettings {
    bool offline_search_enabled = false;
    std::optional<std::string> offline_folder;
};

// A new capture as the artifact store hands it over.
struct RetainedCapture {
    std::string artifact_id;
    std::string file_name;
    std::string created_at;
    fs::path temp_path;
};

// What the screenshot road and the artifact store call when captures come and go.
class CaptureIntake {
public:
    virtual ~CaptureIntake() = default;
    // Before a capture is stored; an error refuses it. Nothing happens while search is off.
    virtual Status retain_capture(const RetainedCapture& capture) = 0;
    // The clean-up of old temporary screenshots retained a file itself.
    virtual Status finish_retain(const Session& session, const Status& retained) = 0;
    virtual Status remove_capture(std::string_view id) = 0;
    // The clean-up of old temporary screenshots: keeps the file in the library (when search is on
    // and the library does not hold the id yet) before the file may go; an error keeps the file.
    virtual Status keep_old_capture(std::string_view id, std::string_view file_name, const fs::path& path) = 0;
    // The current session while search is on.
    virtual Result<std::optional<Session>> session() = 0;
};

struct ScreenshotSearchStatus {
    bool enabled = false;
    screenshot_search_store::StatusCounts counts;
    bool indexing = false;
    bool discovering = false;
    std::optional<std::string> error;
    EmbeddingModelStatus model;
    video_search::VideoSearchCounts videos;
};
nlohmann::ordered_json to_json(const ScreenshotSearchStatus& status);

struct LocalScreenshotSearchResult {
    bool enabled = false;
    std::vector<screenshot_search_store::DesktopScreenshot> screenshots;
    std::uint32_t total = 0;
    std::uint32_t indexed = 0;
    std::uint32_t pending = 0;
    std::optional<std::string> error;
    EmbeddingModelStatus model;
};
nlohmann::ordered_json to_json(const LocalScreenshotSearchResult& result);

struct Dependencies {
    // The data folder (app_support_dir).
    std::function<Result<fs::path>()> data_folder;
    std::function<Result<SearchSettings>()> read_settings;
    std::function<Result<std::string>(std::string_view)> expand_tilde;
    // A file time as "2026-01-01T00:00:00.000Z".
    std::function<Result<std::string>(WallTime)> timestamp_at;
    // Cancels the screenshot's upload job; success when none had started.
    std::function<Status(std::string_view id)> cancel_upload;
    std::shared_ptr<screenshot_embeddings::EmbeddingService> embeddings;
    std::shared_ptr<screenshot::TextRecognizer> text;
    std::shared_ptr<video_search::VideoSearch> videos;
    std::shared_ptr<screenshot::ImageClipboard> image_clipboard;
    std::shared_ptr<screenshot::TextClipboard> text_clipboard;
    // Takes a capture out of the in-memory artifact store: its temporary PNG when there was one.
    std::function<Result<std::optional<fs::path>>(std::string_view id)> remove_artifact;
    // Hands the captures the library refused when they were made to it again (the artifact
    // store's retry), before each import.
    std::function<void()> retry_refused_captures;
    // The wait of the indexer thread before it looks for deferred takes.
    std::chrono::milliseconds deferral_check{30'000};
};

// The application's dependencies: the real data folder, settings through read_settings (the
// settings module's reader, wired by start-up), the process-wide embedding client, the capture
// program and video search over the takes in Recordings.
Dependencies default_dependencies(std::function<Result<SearchSettings>()> read_settings);

// "2026-01-01T00:00:00.000Z" in UTC, or "System clock is before Unix epoch: {}".
Result<std::string> timestamp_at(WallTime t);

// The first valid screenshot id in a file name.
std::optional<std::string> id_in_filename(std::string_view name);

// The pieces of a lower-cased text between runs of Unicode white space (the query's words; the
// tokens of an item text, so a word found in an item lies inside one of its tokens).
std::vector<std::string_view> words_of(std::string_view text);

// Every row's score: 2 + cos/4 for the phrase, 1 + cos/4 for all words, cos/4 (at least 1/16)
// by image meaning alone; none when nothing matches. Both texts lower-cased.
std::optional<float> search_score(std::string_view item_text, std::optional<std::span<const std::uint8_t>> item_vector,
                                  std::string_view query, const std::vector<float>* query_vector);
// The same rule with the query's words and vector norm worked out once, for many items. The
// query and its vector must outlive the prepared query.
// A frame or screenshot without a text match counts only from this cosine on.
inline constexpr float kSimilarityThreshold = 0.25f;

struct PreparedQuery {
    std::string_view text;
    std::vector<std::string_view> words;
    const std::vector<float>* vector = nullptr;
    std::optional<float> vector_norm;
};
PreparedQuery prepare_query(std::string_view query, const std::vector<float>* query_vector);
// score_prepared for an item whose cosine was worked out by the caller from the vector's sums
// in index order (dot with the query, and the vector's own squares): the same score.
std::optional<float> score_with_sums(std::string_view item_text, std::optional<std::pair<float, float>> dot_and_squares,
                                     const PreparedQuery& query);

std::optional<float> score_prepared(std::string_view item_text, std::optional<std::span<const std::uint8_t>> item_vector,
                                    const PreparedQuery& query);

class ScreenshotSearch final : public CaptureIntake {
public:
    explicit ScreenshotSearch(Dependencies deps);
    ~ScreenshotSearch() override;
    ScreenshotSearch(const ScreenshotSearch&) = delete;
    ScreenshotSearch& operator=(const ScreenshotSearch&) = delete;

    // Session and switch.
    Result<std::optional<Session>> session() override;
    Status request_work(const Session& session, RequestedWork work);
    void set_enabled(bool enabled);
    // Start-up: pending, import and setup on a short-lived thread.
    void start_indexing();
    void refresh_local_videos();

    // Hooks.
    Status retain_capture(const RetainedCapture& capture) override;
    Status finish_retain(const Session& session, const Status& retained) override;
    Status remove_capture(std::string_view id) override;
    Status keep_old_capture(std::string_view id, std::string_view file_name, const fs::path& path) override;
    Result<fs::path> capture_path(std::string_view id);

    Result<ScreenshotSearchStatus> search_status();
    Result<LocalScreenshotSearchResult> search(const std::string& query, std::uint32_t page_size, std::uint32_t offset);
    Result<std::vector<float>> query_vector(const std::string& query, const std::atomic<bool>& stop);
    Result<LocalScreenshotSearchResult> unavailable_search();

    // Runs pending wake-ups until none is left, on the calling thread (tests without the thread).
    void run_requested_work();
    // Blocks until the indexer is idle with nothing requested, at most limit; true when idle.
    bool wait_idle(std::chrono::milliseconds limit);

    Dependencies& dependencies() { return deps_; }
    Guarded<IndexControl>& control() { return control_; }
    Guarded<std::monostate>& library_lock() { return library_lock_; }
    Guarded<std::optional<std::pair<std::string, std::vector<float>>>>& query_cache() { return query_cache_; }

private:
    Status index_pending(const std::atomic<bool>& stop, bool single_pass);
    bool import_folder(const fs::path& folder, const std::atomic<bool>& stop, bool& stopped);
    // A saved file into the library under its id, dated by its modification time, unless the
    // library holds the id already; under the library lock, with the stop checks.
    Status retain_saved_file(std::string_view id, std::string_view name, const fs::path& source,
                             const std::atomic<bool>& stop);
    Result<fs::path> library_folder();
    // The connection searches scan with, kept while the database file stays the same one (its
    // pages stay mapped between searches); used under the library lock only.
    Result<screenshot_search_store::ScreenshotLibrary*> search_reader(const fs::path& folder);
    void wake();
    void ensure_thread();
    void thread_body();

    Dependencies deps_;
    Guarded<IndexControl> control_;
    Guarded<std::monostate> library_lock_{std::string(kLibraryUnavailable)};
    Guarded<std::optional<std::pair<std::string, std::vector<float>>>> query_cache_{std::string(kQueryCacheUnavailable)};

    std::optional<screenshot_search_store::ScreenshotLibrary> reader_;
    std::pair<dev_t, ino_t> reader_file_{0, 0};
    std::uint64_t reader_generation_ = 0;
    // The rows searches score, kept between them; used under the library lock only.
    ScanCache scan_cache_;

    std::mutex wake_mutex_;
    std::condition_variable wake_cv_;
    bool wake_pending_ = false;
    bool disconnected_ = false;
    bool busy_ = false;
    std::atomic<int> startup_posts_{0};
    std::once_flag thread_once_;
    std::thread thread_;
};

// The process-wide instance; install() sets its dependencies before first use.
void install(Dependencies deps);
ScreenshotSearch& instance();
// set_enabled of the process-wide instance, for the settings writer.
void set_enabled(bool enabled);
void start_indexing();
CaptureIntake& intake();
// What recording storage calls when takes end or are deleted: the process-wide instance's.
recording_storage::VideoSearch& storage_link();

}  // namespace quillo::desktop::screenshot_search
