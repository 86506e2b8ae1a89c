/*
 * Turns the video index counts into JSON for the status; ordered_json keeps insertion order, so
 * the order of the assignments is the output order.
 */
#include "search/video_search.h"

namespace quillo::desktop::video_search {

nlohmann::ordered_json to_json(const VideoSearchCounts& c) {
    nlohmann::ordered_json j;
    j["recordings"] = c.recordings;
    j["indexedFrames"] = c.indexed_frames;
    j["totalFrames"] = c.total_frames;
    j["failedFrames"] = c.failed_frames;
    j["pendingFrames"] = c.pending_frames;
    j["pendingRecordings"] = c.pending_recordings;
    return j;
}

}  // namespace quillo::desktop::video_search
