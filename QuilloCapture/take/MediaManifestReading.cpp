#include "take/MediaManifestReading.h"

#include "quillo/common/json.h"

namespace quillo::capture {

namespace {

using json::Value;

Result<MediaManifest::Segment> readSegment(const Value& v) {
    auto o = TRY(v.object("struct Segment"));
    MediaManifest::Segment s;
    s.index = TRY(o.required<std::int64_t>("index"));
    s.key = TRY(o.required<std::string>("key"));
    s.duration = TRY(o.required<double>("duration"));
    s.bytes = TRY(o.required<std::int64_t>("bytes"));
    s.earliestPresentationTime = TRY(o.optional<double>("earliestPresentationTime"));
    return s;
}

Result<MediaManifest::Video> readVideo(const Value& v) {
    auto o = TRY(v.object("struct Video"));
    MediaManifest::Video r;
    r.source = TRY(o.required<std::string>("source"));
    r.codec = TRY(o.required<std::string>("codec"));
    r.container = TRY(o.required<std::string>("container"));
    r.width = TRY(o.required<std::int64_t>("width"));
    r.height = TRY(o.required<std::int64_t>("height"));
    r.framesPerSecond = TRY(o.required<std::int64_t>("framesPerSecond"));
    r.hasAudio = TRY(o.required<bool>("hasAudio"));
    return r;
}

Result<MediaManifest::Audio> readAudio(const Value& v) {
    auto o = TRY(v.object("struct Audio"));
    MediaManifest::Audio r;
    r.source = TRY(o.required<std::string>("source"));
    r.codec = TRY(o.required<std::string>("codec"));
    r.sampleRate = TRY(o.required<std::int64_t>("sampleRate"));
    r.channelCount = TRY(o.required<std::int64_t>("channelCount"));
    r.initSegmentKey = TRY(o.required<std::string>("initSegmentKey"));
    r.playlistKey = TRY(o.required<std::string>("playlistKey"));
    r.segmentCount = TRY(o.required<std::int64_t>("segmentCount"));
    return r;
}

Result<std::vector<MediaManifest::Segment>> readSegments(const Value& v) { return v.items(readSegment); }

}  // namespace

Result<MediaManifest> decodeMediaManifest(std::string_view text) {
    auto doc = TRY(json::parse(text));
    auto o = TRY(doc.object("struct MediaManifest"));
    MediaManifest m;
    m.manifestVersion = TRY(o.required<std::int64_t>("manifestVersion"));
    m.createdAt = TRY(o.required<std::string>("createdAt"));
    m.state = TRY(o.required<std::string>("state"));
    m.initSegmentKey = TRY(o.required<std::string>("initSegmentKey"));
    m.playlistKey = TRY(o.required<std::string>("playlistKey"));
    m.preferredSegmentDuration = TRY(o.required<double>("preferredSegmentDuration"));
    m.totalDuration = TRY(o.required<double>("totalDuration"));
    m.totalBytes = TRY(o.required<std::int64_t>("totalBytes"));
    m.video = TRY(o.required("video", readVideo));
    m.audio = TRY(o.optional("audio", readAudio));
    m.segments = TRY(o.required("segments", readSegments));
    m.audioSegments = TRY(o.optional("audioSegments", readSegments));
    m.notes = TRY(o.required<std::vector<std::string>>("notes"));
    return m;
}

}  // namespace quillo::capture
