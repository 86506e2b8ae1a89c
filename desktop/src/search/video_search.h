// Video search as screenshot indexing and the status see it: discovery of takes, one indexing
// step at a time, retry, removal, counts, deferrals and the search of the main window. The
// screenshot search attaches its session, query vectors, embeddings and text recognition.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/result.h"

namespace quillo::desktop::screenshot {
class TextRecognizer;
}
namespace quillo::desktop::screenshot_embeddings {
class EmbeddingService;
}

namespace quillo::desktop::video_search {

struct VideoSearchCounts {
    std::uint32_t recordings = 0;
    std::uint32_t indexed_frames = 0;
    std::uint32_t total_frames = 0;
    std::uint32_t failed_frames = 0;
    std::uint32_t pending_frames = 0;
    std::uint32_t pending_recordings = 0;
    bool operator==(const VideoSearchCounts&) const = default;
};
// {"recordings", "indexedFrames", "totalFrames", "failedFrames", "pendingFrames",
// "pendingRecordings"} in this order.
nlohmann::ordered_json to_json(const VideoSearchCounts& counts);

using Session = std::shared_ptr<std::atomic<bool>>;

// What video search uses of the screenshot search it belongs to.
struct Attachment {
    // The current indexing session while offline search is on.
    std::function<Result<std::optional<Session>>()> session;
    // The query's vector through the shared query cache.
    std::function<Result<std::vector<float>>(const std::string& query, const std::atomic<bool>& stop)> query_vector;
    std::shared_ptr<screenshot_embeddings::EmbeddingService> embeddings;
    std::shared_ptr<screenshot::TextRecognizer> text;
};

class VideoSearch {
public:
    virtual ~VideoSearch() = default;
    virtual void attach(Attachment) {}
    virtual Status discover(const std::atomic<bool>& stop) = 0;
    // True when a step was taken, false when nothing is due.
    virtual Result<bool> index_next(const std::atomic<bool>& stop, bool vectors) = 0;
    virtual Status retry(const std::atomic<bool>& stop) = 0;
    virtual Status remove_recording(std::string_view recording_id) = 0;
    // vectors: whether frames wait for vectors too (not in a build without the model).
    virtual Result<VideoSearchCounts> counts(bool vectors) = 0;
    virtual Result<bool> has_deferred() = 0;
    // The LocalVideoSearchResult of one page.
    virtual Result<nlohmann::ordered_json> search(const std::string& query, std::uint32_t limit,
                                                  std::uint32_t offset) = 0;
};

// No takes are indexed: nothing to discover or index, all counts 0.
class NullVideoSearch final : public VideoSearch {
public:
    Status discover(const std::atomic<bool>&) override { return {}; }
    Result<bool> index_next(const std::atomic<bool>&, bool) override { return false; }
    Status retry(const std::atomic<bool>&) override { return {}; }
    Status remove_recording(std::string_view) override { return {}; }
    Result<VideoSearchCounts> counts(bool) override { return VideoSearchCounts{}; }
    Result<bool> has_deferred() override { return false; }
    Result<nlohmann::ordered_json> search(const std::string&, std::uint32_t, std::uint32_t) override {
        return nlohmann::ordered_json{{"enabled", false}, {"videos", nlohmann::ordered_json::array()}, {"total", 0},
                                      {"error", nullptr}};
    }
};

}  // namespace quillo::desktop::video_search
