// The media segments a take kept, as the writer, the playlists, the manifest and recovery see them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillo::capture {

struct CapturedSegment {
    int index = 0;
    // Path relative to the take folder, "segments/video/segment_000.m4s".
    std::string relativeKey;
    double duration = 0;  // seconds
    std::int64_t bytes = 0;
    std::optional<double> earliestPresentationTime;  // seconds of output time

    bool operator==(const CapturedSegment&) const = default;
};

struct CapturedTracks {
    std::vector<CapturedSegment> video;
    std::vector<CapturedSegment> audio;
    std::vector<std::string> warnings;
    // What the take's manifest notes besides the warnings; none of it fails the recording.
    std::vector<std::string> notes;

    bool operator==(const CapturedTracks&) const = default;
};

inline constexpr const char* kVideoInitSegmentKey = "segments/video/init.mp4";
inline constexpr const char* kAudioInitSegmentKey = "segments/audio/init.mp4";

// "segments/" + track + "/segment_" + "%03d" + ".m4s".
std::string mediaSegmentKey(const std::string& track, int index);

}  // namespace quillo::capture
