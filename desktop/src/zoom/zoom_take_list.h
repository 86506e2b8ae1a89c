// The local takes as the zoom editor and the automation server list them. Reads no file contents:
// per take it examines the folder, scans segments/video and segments/audio and checks the manifest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/result.h"

namespace quillo::desktop::zoom {

struct ZoomRecordingSegment {
    std::string relative_path;
    std::string path;
    std::uint64_t size = 0;
};

struct ZoomRecording {
    std::string id;
    std::string path;
    std::uint64_t modified_ms = 0;
    std::uint32_t video_segment_count = 0;
    bool has_video_init = false;
    bool has_manifest = false;
    std::vector<ZoomRecordingSegment> video_segments;
    std::vector<ZoomRecordingSegment> audio_segments;
};

struct ZoomMcpRecordingSummary {
    std::string id;
    std::string path;
    std::uint64_t created_at_ms = 0;
    std::uint64_t size_bytes = 0;
    std::uint32_t video_segment_count = 0;
    bool has_real_events = false;
};

// The init file first, then segment_N.m4s by number.
std::vector<ZoomRecordingSegment> collect_stream_segments(const std::filesystem::path& take, std::string_view stream);
// Newest first; fails only when there is no data folder.
Result<std::vector<ZoomRecording>> zoom_list_recordings();
Result<std::vector<ZoomMcpRecordingSummary>> list_local_recordings_for_mcp();

nlohmann::ordered_json to_json(const ZoomRecording& r);
nlohmann::ordered_json to_json(const ZoomMcpRecordingSummary& s);

}  // namespace quillo::desktop::zoom
