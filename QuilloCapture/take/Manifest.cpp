#include "take/Manifest.h"

#include <ctime>

#include <fmt/format.h>

#include "quillo/common/json.h"
#include "take/recording-file.h"

namespace quillo::capture {

namespace {

nlohmann::json segmentJSON(const MediaManifest::Segment& s) {
    nlohmann::json j = {{"index", s.index}, {"key", s.key}, {"duration", s.duration}, {"bytes", s.bytes}};
    if (s.earliestPresentationTime) j["earliestPresentationTime"] = *s.earliestPresentationTime;
    return j;
}

nlohmann::json segmentsJSON(const std::vector<MediaManifest::Segment>& list) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& s : list) a.push_back(segmentJSON(s));
    return a;
}

}  // namespace

nlohmann::json manifestJSON(const MediaManifest& m) {
    nlohmann::json video = {
        {"source", m.video.source},       {"codec", m.video.codec},
        {"container", m.video.container}, {"width", m.video.width},
        {"height", m.video.height},       {"framesPerSecond", m.video.framesPerSecond},
        {"hasAudio", m.video.hasAudio},
    };
    nlohmann::json j = {
        {"manifestVersion", m.manifestVersion},
        {"createdAt", m.createdAt},
        {"state", m.state},
        {"initSegmentKey", m.initSegmentKey},
        {"playlistKey", m.playlistKey},
        {"preferredSegmentDuration", m.preferredSegmentDuration},
        {"totalDuration", m.totalDuration},
        {"totalBytes", m.totalBytes},
        {"video", video},
        {"segments", segmentsJSON(m.segments)},
        {"notes", m.notes},
    };
    if (m.audio) {
        j["audio"] = {
            {"source", m.audio->source},
            {"codec", m.audio->codec},
            {"sampleRate", m.audio->sampleRate},
            {"channelCount", m.audio->channelCount},
            {"initSegmentKey", m.audio->initSegmentKey},
            {"playlistKey", m.audio->playlistKey},
            {"segmentCount", m.audio->segmentCount},
        };
    }
    if (m.audioSegments) j["audioSegments"] = segmentsJSON(*m.audioSegments);
    return j;
}

Result<std::string> encodeManifest(const MediaManifest& manifest) {
    return json::write_sorted_pretty(manifestJSON(manifest));
}

Status writeManifestFile(const MediaManifest& manifest, const std::filesystem::path& to) {
    auto text = TRY(encodeManifest(manifest));
    return writeRecordingData(text, to);
}

std::string internetDateTimeMillis(WallTime time) {
    using namespace std::chrono;
    auto ms = time_point_cast<milliseconds>(time);
    // Round toward the past so the milliseconds never borrow a second.
    if (ms > time) ms -= milliseconds(1);
    auto secs = time_point_cast<seconds>(ms);
    if (secs > ms) secs -= seconds(1);
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((ms - secs).count()));
}

}  // namespace quillo::capture
