// The take manifest: manifest.json of a take folder, the record both the recorder and
// recovery write and the upload side reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/clock.h"
#include "quillo/common/result.h"

namespace quillo::capture {

struct MediaManifest {
    struct Video {
        std::string source;
        std::string codec = "h264";
        std::string container = "fmp4";
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::int64_t framesPerSecond = 0;
        bool hasAudio = false;
        bool operator==(const Video&) const = default;
    };
    struct Audio {
        std::string source;
        std::string codec = "aac";
        std::int64_t sampleRate = 0;
        std::int64_t channelCount = 0;
        std::string initSegmentKey;
        std::string playlistKey;
        std::int64_t segmentCount = 0;
        bool operator==(const Audio&) const = default;
    };
    struct Segment {
        std::int64_t index = 0;
        std::string key;
        double duration = 0;
        std::int64_t bytes = 0;
        std::optional<double> earliestPresentationTime;
        bool operator==(const Segment&) const = default;
    };

    std::int64_t manifestVersion = 1;
    std::string createdAt;
    std::string state = "complete";
    std::string initSegmentKey;
    std::string playlistKey;
    double preferredSegmentDuration = 0;
    double totalDuration = 0;
    std::int64_t totalBytes = 0;
    Video video;
    std::optional<Audio> audio;
    std::vector<Segment> segments;
    std::optional<std::vector<Segment>> audioSegments;
    std::vector<std::string> notes;

    bool operator==(const MediaManifest&) const = default;
};

// The JSON object with every required field and the optional ones that hold a value.
nlohmann::json manifestJSON(const MediaManifest& manifest);
// Pretty-printed, keys sorted, "/" escaped; a non-finite number is refused.
Result<std::string> encodeManifest(const MediaManifest& manifest);
// Encodes and stores the manifest durably (writeRecordingData).
Status writeManifestFile(const MediaManifest& manifest, const std::filesystem::path& to);

// "2026-12-16T18:30:00.123Z": UTC, milliseconds.
std::string internetDateTimeMillis(WallTime time);

}  // namespace quillo::capture
