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

    Status writeMasterPlaylist(std::int64_t width, std::int64_t height, std::int64_t framesPerSecond,
                               const std::string& videoInitSegmentKey) const;

    // "avc1." + profile, compatibility and level from the avcC record of the init segment.
    Result<std::string> videoCodec(const std::string& initializationSegmentKey) const;

    // The end of the track's timeline (not the sum of durations).
    static double timelineDuration(const std::vector<CapturedSegment>& segments);
};

}  // namespace quillo::capture
