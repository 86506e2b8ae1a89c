// Video search over the takes in Recordings: the index kept in step with the takes on disk,
// frames extracted through the capture program while the take's owner lock is held, their text
// recognised and their image vectors made one step at a time, and the search of the main
// window with its ranking (up to 3 moments per take) and browsing of the takes on disk.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillo/common/guarded.h"
#include "quillo/common/result.h"
#include "search/video_extract.h"
#include "search/video_search.h"
#include "search/video_search_store.h"
#include "search/video_source.h"
#include "search/video_vector_index.h"

namespace quillo::desktop::video_search {

namespace fs = std::filesystem;
using video_search_store::FrameRow;
using video_search_store::RecordingRow;
using video_search_store::VideoLibrary;

inline constexpr std::string_view kStopped = source::kStopped;
inline constexpr std::string_view kSearchOff = "Enable offline search in Settings to search videos.";
inline constexpr std::string_view kStateUnavailable = "The video search state is unavailable.";
inline constexpr std::string_view kRemoved = "The recording was removed.";
inline constexpr std::string_view kFrameMissing = "The video search frame is missing.";
inline constexpr std::string_view kFramesNotReady = "The video frames are not ready.";
inline constexpr std::string_view kFramePathInvalid = "The cached video frame path is invalid.";
inline constexpr std::string_view kQueryTooLong = "Search text must be at most 2,048 bytes.";
inline constexpr std::string_view kLimitTooLarge = "The video search limit must be at most 100.";
inline constexpr std::string_view kImageSearchUnavailable = "Image search is unavailable. Text matches are shown.";
inline constexpr std::string_view kImageSearchFailed = "Image search failed. Text matches are shown. Retry the search.";
inline constexpr std::string_view kSearchJoinFailed = "The local video search stopped.";
inline constexpr std::size_t kMaxQueryBytes = 2'048;
inline constexpr std::uint32_t kMaxLimit = 100;
inline constexpr std::size_t kMaxMatches = 3;
inline constexpr int kMaxDeferralsPerStep = 16;
// The vectors searches keep in memory between them, over all recordings (65,536 frames).
inline constexpr std::size_t kVectorBudget = std::size_t(256) << 20;

struct VideoSearchMatch {
    double timestamp_seconds = 0;
    std::string thumbnail_path;
    bool operator==(const VideoSearchMatch&) const = default;
};

struct LocalVideoSearchItem {
    std::string recording_id;
    std::string title;
    std::string created_at;
    double duration_seconds = 0;
    std::optional<std::string> thumbnail_path;
    std::vector<VideoSearchMatch> matches;
};

struct LocalVideoSearchResult {
    bool enabled = false;
    std::vector<LocalVideoSearchItem> videos;
    std::uint32_t total = 0;
    std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const LocalVideoSearchResult& result);

struct VideoIndexOptions {
    // The data folder; paths::app_support_dir() when unset.
    std::function<Result<fs::path>()> data_folder;
    extract::Options extraction;
    // Meaning searches over many frames ask a nearest-neighbour index for candidates.
    bool vector_index = true;
    VectorIndexOptions vector_index_options;
};

struct RecordingState {
    bool deleted = false;
    std::optional<RecordingRow> row;
};

class VideoIndex final : public VideoSearch {
public:
    explicit VideoIndex(VideoIndexOptions options = {});

    void attach(Attachment attachment) override;
    Status discover(const std::atomic<bool>& stop) override;
    Result<bool> index_next(const std::atomic<bool>& stop, bool vectors) override;
    Status retry(const std::atomic<bool>& stop) override;
    Status remove_recording(std::string_view recording_id) override;
    Result<VideoSearchCounts> counts(bool vectors) override;
    Result<bool> has_deferred() override;
    Result<nlohmann::ordered_json> search(const std::string& query, std::uint32_t limit, std::uint32_t offset) override;

    Result<LocalVideoSearchResult> search_videos(const std::string& query, std::uint32_t limit, std::uint32_t offset);
    Result<fs::path> root();
    // The cached image of one frame, checked on the way.
    Result<fs::path> frame_path(const RecordingRow& recording, const FrameRow& frame);
    // The take read again and the index reconciled with it; none when it is gone or changed.
    Result<std::optional<source::Source>> current_source(const RecordingRow& recording, const std::atomic<bool>& stop);
    Result<RecordingState> recording_state(std::string_view id);

    // Guards.
    Status require_active(const std::atomic<bool>& stop);
    Status check_active(const std::atomic<bool>& stop) const;
    Status check_job(std::string_view id, const std::atomic<bool>& stop);

    Guarded<std::set<std::string, std::less<>>>& state() { return state_; }
    source::SourceCache& sources() { return sources_; }
    // The nearest-neighbour index of the frame vectors, once a meaning search made it.
    std::shared_ptr<VectorIndex> vector_index();

private:
    // What searches keep between them, used under the video search lock only: one read
    // connection while the database file stays the same, and per recording the lower-cased
    // texts of its frames with the frames each of their tokens appears in, while no other
    // connection has committed. A text search then visits only the frames that hold every
    // word of the query, so its cost follows the matches, not the length of the takes.
    struct KeptFrame {
        double timestamp = 0;
        std::string file_name;
        std::string lowered;
        // The stored vector (current model) has 1,024 finite values; its squares summed in
        // index order. The values themselves sit in KeptFrames::lanes.
        bool vector = false;
        float squares = 0;
        std::uint32_t ordinal = 0;
        // A vector of the current model is stored, whether or not it was read.
        bool stored = false;
    };
    struct KeptFrames {
        std::string fingerprint;
        std::optional<std::string> generation;
        std::string title;
        std::string title_lowered;
        std::vector<KeptFrame> frames;
        // Sorted token numbers (of SearchMemory::tokens), and for token_ids[i] the frames
        // postings[starts[i] .. starts[i + 1]) in ascending order.
        std::vector<std::uint32_t> token_ids;
        std::vector<std::uint32_t> starts;
        std::vector<std::uint32_t> postings;
        // Frames whose text is not valid UTF-8: their tokens do not bound the matches, so they
        // are always scored.
        std::vector<std::uint32_t> loose;
        // Vectors are kept once a search with a query vector read them, within kVectorBudget
        // for all recordings; past it they are read page by page again (refused).
        bool vectors = false;
        bool vectors_refused = false;
        // The vectors' values in blocks of 8 frames, value by value (frame f's value i at
        // ((f / 8) * 1024 + i) * 8 + f % 8), so 8 dot products run side by side.
        std::vector<float> lanes;
        std::size_t vector_bytes = 0;
        std::uint32_t stored = 0;
    };
    struct SearchMemory {
        std::optional<VideoLibrary> reader;
        std::pair<dev_t, ino_t> file{0, 0};
        std::int64_t data_version = -1;
        std::map<std::string, KeptFrames, std::less<>> frames;
        // Every token of the kept texts once, numbered in order of first sight.
        std::vector<std::string> tokens;
        std::unordered_map<std::string, std::uint32_t> token_numbers;
        std::size_t vector_bytes = 0;
        // For the last text query, per word the tokens holding it, among the first `scanned`.
        std::string query;
        std::vector<std::vector<std::uint32_t>> word_tokens;
        std::size_t scanned = 0;
    };
    static void index_tokens(KeptFrames& kept, SearchMemory& memory);
    static void match_tokens(SearchMemory& memory, std::string_view query, const std::vector<std::string_view>& words);
    static std::vector<std::uint32_t> text_candidates(const KeptFrames& kept, const SearchMemory& memory,
                                                      const std::vector<std::string_view>& words);
    template <class T, class F>
    Result<T> with_reader(const fs::path& root, F&& work);

    template <class F>
    Status clean_up_jobs(const std::atomic<bool>& stop, F&& then);
    template <class F>
    Status with_active(const std::atomic<bool>& stop, F&& work);
    template <class T, class F>
    Result<T> with_existing(F&& work);
    Result<bool> extract_recording(const RecordingRow& row, const std::atomic<bool>& stop);
    Result<bool> index_frame(const std::atomic<bool>& stop, bool vectors);
    Status walk_recordings(const std::atomic<bool>& stop, const std::function<Status(const RecordingRow&)>& each);
    Result<LocalVideoSearchResult> browse(std::uint32_t limit, std::uint32_t offset);
    Result<LocalVideoSearchResult> unavailable(bool enabled);

    VideoIndexOptions options_;
    Attachment attachment_;
    Guarded<std::set<std::string, std::less<>>> state_{std::string(kStateUnavailable)};
    SearchMemory memory_;
    source::SourceCache sources_;
    // Replaced under the video search lock; last, so its thread stops first.
    std::shared_ptr<VectorIndex> vectors_;
};

}  // namespace quillo::desktop::video_search
