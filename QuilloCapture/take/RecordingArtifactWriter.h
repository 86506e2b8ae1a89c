// HTTP Live Streaming playlists and the manifest of a take, from the segments it kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "protocol/CLI.h"
#include "quillo/common/clock.h"
#include "quillo/common/result.h"
#include "take/CapturedSegment.h"
#include "take/Manifest.h"
#include "take/OutputPlan.h"

namespace quillo::capture {

// The manifest's note on what wrote the segments.
inline constexpr const char* kSegmentsNote =
    "Segments are written as fragmented MP4 by FFmpeg's MP4 muxer, with H.264 video from x264 and AAC audio from "
    "FFmpeg's encoder.";

struct RecordingArtifactWriter {
    OutputPlan plan;
    std::int64_t audioSampleRate = 48000;
    std::int64_t audioChannelCount = 2;

    // With audio segments and an audio key: the two media playlists and the master playlist;
    // otherwise the video media playlist at the plan's playlist path.
    Status writePlaylists(const std::string& videoInitSegmentKey,
                          const std::optional<std::string>& audioInitSegmentKey, const CapturedTracks& tracks,
                          std::int64_t width, std::int64_t height, const RecordOptions& options) const;

    // The manifest record filled from the tracks (written by writeManifest).
    MediaManifest manifest(const std::string& videoInitSegmentKey,
                           const std::optional<std::string>& audioInitSegmentKey, const CapturedTracks& tracks,
                           std::int64_t width, std::int64_t height, const RecordOptions& options,
                           const std::string& sourceDescription, WallTime createdAt) const;
    Status writeManifest(const std::string& videoInitSegmentKey,
                         const std::optional<std::string>& audioInitSegmentKey, const CapturedTracks& tracks,
                         std::int64_t width, std::int64_t height, const RecordOptions& options,
                         const std::string& sourceDescription, WallTime createdAt) const;

    // colocated: the playlist lies in the segments' own folder (addresses are file names);
    // otherwise it lies in "segments" (addresses lose "segments/").
    static Status writeMediaPlaylist(const std::filesystem::path& url, const std::string& initSegmentKey,
                                     const std::vector<CapturedSegment>& segments, bool colocatedWithSegments);
    static std::string mediaPlaylistText(const std::string& initSegmentKey,
                                         const std::vector<CapturedSegment>& segments, bool colocatedWithSegments);

    // BANDWIDTH and AVERAGE-BANDWIDTH are the take's own: the peak and the average segment bit
    // rates of the video and the audio rendition added up.
    Status writeMasterPlaylist(std::int64_t width, std::int64_t height, std::int64_t framesPerSecond,
                               const std::string& videoInitSegmentKey, const CapturedTracks& tracks) const;

    // Bits per second of a media playlist's segments. The peak is the highest rate of any run of
    // consecutive segments that lasts 0.5 to 1.5 target durations (so a short segment that holds
    // a key frame counts with its neighbours), or of the whole list when none does; the average
    // is over the whole list. 0 for a list without duration.
    static double peakBitRate(const std::vector<CapturedSegment>& segments);
    static double averageBitRate(const std::vector<CapturedSegment>& segments);
    // The playlist's target duration: the longest segment rounded up to a second, at least 1.
    static long long targetDuration(const std::vector<CapturedSegment>& segments);

    // "avc1." + profile, compatibility and level from the avcC record of the init segment.
    Result<std::string> videoCodec(const std::string& initializationSegmentKey) const;

    // The end of the track's timeline (not the sum of durations).
    static double timelineDuration(const std::vector<CapturedSegment>& segments);
};

}  // namespace quillo::capture
