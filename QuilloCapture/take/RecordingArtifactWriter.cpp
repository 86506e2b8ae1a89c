#include "take/RecordingArtifactWriter.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "quillo/common/files.h"
#include "take/mp4-boxes.h"
#include "take/recording-file.h"

namespace quillo::capture {

namespace {

constexpr std::size_t kMaxInitSegmentBytes = 8 * 1024 * 1024;

std::string colocatedAddress(const std::string& key) {
    std::string last;
    std::size_t at = 0;
    while (at <= key.size()) {
        std::size_t slash = key.find('/', at);
        if (slash == std::string::npos) slash = key.size();
        if (slash > at) last = key.substr(at, slash - at);
        at = slash + 1;
    }
    return last;
}

std::string masterAddress(std::string key) {
    const std::string needle = "segments/";
    for (std::size_t at; (at = key.find(needle)) != std::string::npos;) key.erase(at, needle.size());
    return key;
}

}  // namespace

double RecordingArtifactWriter::timelineDuration(const std::vector<CapturedSegment>& segments) {
    double end = 0;
    for (const auto& s : segments) {
        double start = s.earliestPresentationTime.value_or(end);
        end = std::max(end, start + s.duration);
    }
    return end;
}

std::string RecordingArtifactWriter::mediaPlaylistText(const std::string& initSegmentKey,
                                                       const std::vector<CapturedSegment>& segments,
                                                       bool colocated) {
    auto address = [&](const std::string& key) { return colocated ? colocatedAddress(key) : masterAddress(key); };
    std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n";
    text += fmt::format("#EXT-X-TARGETDURATION:{}\n", targetDuration(segments));
    text += "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-INDEPENDENT-SEGMENTS\n";
    text += fmt::format("#EXT-X-MAP:URI=\"{}\"\n", address(initSegmentKey));
    for (const auto& s : segments) {
        text += fmt::format("#EXTINF:{:.6f},\n", s.duration);
        text += address(s.relativeKey) + "\n";
    }
    text += "#EXT-X-ENDLIST\n";
    return text;
}

long long RecordingArtifactWriter::targetDuration(const std::vector<CapturedSegment>& segments) {
    double longest = 0;
    for (const auto& s : segments) longest = std::max(longest, s.duration);
    return segments.empty() ? 1 : std::max(1LL, static_cast<long long>(std::ceil(longest)));
}

double RecordingArtifactWriter::peakBitRate(const std::vector<CapturedSegment>& segments) {
    const double target = static_cast<double>(targetDuration(segments));
    double peak = 0;
    bool windowed = false;
    for (std::size_t first = 0; first < segments.size(); ++first) {
        double seconds = 0, bytes = 0;
        for (std::size_t last = first; last < segments.size(); ++last) {
            seconds += segments[last].duration;
            bytes += static_cast<double>(segments[last].bytes);
            if (seconds > 1.5 * target) break;
            if (seconds >= 0.5 * target) {
                peak = std::max(peak, bytes * 8 / seconds);
                windowed = true;
            }
        }
    }
    return windowed ? peak : averageBitRate(segments);
}

double RecordingArtifactWriter::averageBitRate(const std::vector<CapturedSegment>& segments) {
    double seconds = 0, bytes = 0;
    for (const auto& s : segments) {
        seconds += s.duration;
        bytes += static_cast<double>(s.bytes);
    }
    return seconds > 0 ? bytes * 8 / seconds : 0;
}

Status RecordingArtifactWriter::writeMediaPlaylist(const std::filesystem::path& url, const std::string& initSegmentKey,
                                                   const std::vector<CapturedSegment>& segments, bool colocated) {
    return writeRecordingData(mediaPlaylistText(initSegmentKey, segments, colocated), url);
}

Result<std::string> RecordingArtifactWriter::videoCodec(const std::string& initializationSegmentKey) const {
    auto bytes = TRY(files::read_file(plan.root / initializationSegmentKey, kMaxInitSegmentBytes));
    auto avcC = TRY(mp4::videoDecoderConfiguration(bytes));
    if (avcC.size() < 4 || static_cast<unsigned char>(avcC[0]) != 1)
        return fail("Could not read the encoded H.264 configuration from the initialization segment.");
    return fmt::format("avc1.{:02x}{:02x}{:02x}", static_cast<unsigned char>(avcC[1]),
                       static_cast<unsigned char>(avcC[2]), static_cast<unsigned char>(avcC[3]));
}

Status RecordingArtifactWriter::writeMasterPlaylist(std::int64_t width, std::int64_t height,
                                                    std::int64_t framesPerSecond,
                                                    const std::string& videoInitSegmentKey,
                                                    const CapturedTracks& tracks) const {
    auto codec = TRY(videoCodec(videoInitSegmentKey));
    // Players choose a variant by these figures: what the segments really hold, never below it.
    auto bits = [](double rate) { return std::max<long long>(1, static_cast<long long>(std::ceil(rate))); };
    const long long peak = bits(peakBitRate(tracks.video) + peakBitRate(tracks.audio));
    const long long average = bits(averageBitRate(tracks.video) + averageBitRate(tracks.audio));
    std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n";
    text += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"system-audio\",NAME=\"Audio\",DEFAULT=YES,AUTOSELECT=YES,"
            "URI=\"audio/playlist.m3u8\"\n";
    text += fmt::format(
        "#EXT-X-STREAM-INF:BANDWIDTH={},AVERAGE-BANDWIDTH={},RESOLUTION={}x{},FRAME-RATE={},"
        "CODECS=\"{},mp4a.40.2\",AUDIO=\"system-audio\"\n",
        peak, std::min(average, peak), width, height, framesPerSecond, codec);
    text += "video/playlist.m3u8\n";
    return writeRecordingData(text, plan.playlistURL);
}

Status RecordingArtifactWriter::writePlaylists(const std::string& videoInitSegmentKey,
                                               const std::optional<std::string>& audioInitSegmentKey,
                                               const CapturedTracks& tracks, std::int64_t width, std::int64_t height,
                                               const RecordOptions& options) const {
    if (!tracks.audio.empty() && audioInitSegmentKey) {
        TRY(writeMediaPlaylist(plan.videoSegmentsDirectory / "playlist.m3u8", videoInitSegmentKey, tracks.video, true));
        TRY(writeMediaPlaylist(plan.audioSegmentsDirectory / "playlist.m3u8", *audioInitSegmentKey, tracks.audio, true));
        return writeMasterPlaylist(width, height, options.framesPerSecond, videoInitSegmentKey, tracks);
    }
    return writeMediaPlaylist(plan.playlistURL, videoInitSegmentKey, tracks.video, false);
}

MediaManifest RecordingArtifactWriter::manifest(const std::string& videoInitSegmentKey,
                                                const std::optional<std::string>& audioInitSegmentKey,
                                                const CapturedTracks& tracks, std::int64_t width, std::int64_t height,
                                                const RecordOptions& options, const std::string& sourceDescription,
                                                WallTime createdAt) const {
    auto toSegments = [](const std::vector<CapturedSegment>& list) {
        std::vector<MediaManifest::Segment> out;
        for (const auto& s : list) out.push_back({s.index, s.relativeKey, s.duration, s.bytes, s.earliestPresentationTime});
        return out;
    };
    const bool hasAudio = !tracks.audio.empty();
    const bool microphone = options.microphoneDeviceID.has_value();

    MediaManifest m;
    m.manifestVersion = 1;
    m.createdAt = internetDateTimeMillis(createdAt);
    m.state = "complete";
    m.initSegmentKey = videoInitSegmentKey;
    m.playlistKey = "segments/playlist.m3u8";
    m.preferredSegmentDuration = options.segmentSeconds;
    m.totalDuration = std::max(timelineDuration(tracks.video), timelineDuration(tracks.audio));
    m.totalBytes = 0;
    for (const auto& s : tracks.video) m.totalBytes += s.bytes;
    for (const auto& s : tracks.audio) m.totalBytes += s.bytes;
    m.video = {sourceDescription, "h264", "fmp4", width, height, options.framesPerSecond, hasAudio};
    m.segments = toSegments(tracks.video);

    std::string note = "No audio samples were saved.";
    if (hasAudio) {
        std::string source;
        if (microphone && options.captureSystemAudio) {
            source = "system+microphone";
            note = "System audio from PulseAudio's monitor of the output and the microphone were mixed into one AAC track.";
        } else if (microphone) {
            source = "microphone";
            note = "Microphone audio was captured through PulseAudio and encoded as AAC.";
        } else if (options.captureSystemAudio) {
            source = "system";
            note = "System audio was captured from PulseAudio's monitor of the output and encoded as AAC.";
        } else {
            source = "unknown";
            note = "Audio was recovered from saved segments; the original audio request is unknown.";
        }
        m.audio = MediaManifest::Audio{source,
                                       "aac",
                                       audioSampleRate,
                                       audioChannelCount,
                                       audioInitSegmentKey.value_or(kAudioInitSegmentKey),
                                       "segments/audio/playlist.m3u8",
                                       static_cast<std::int64_t>(tracks.audio.size())};
        m.audioSegments = toSegments(tracks.audio);
    }
    m.notes.push_back(note);
    m.notes.push_back(std::string(kSegmentsNote));
    m.notes.insert(m.notes.end(), tracks.warnings.begin(), tracks.warnings.end());
    m.notes.insert(m.notes.end(), tracks.notes.begin(), tracks.notes.end());
    return m;
}

Status RecordingArtifactWriter::writeManifest(const std::string& videoInitSegmentKey,
                                              const std::optional<std::string>& audioInitSegmentKey,
                                              const CapturedTracks& tracks, std::int64_t width, std::int64_t height,
                                              const RecordOptions& options, const std::string& sourceDescription,
                                              WallTime createdAt) const {
    return writeManifestFile(manifest(videoInitSegmentKey, audioInitSegmentKey, tracks, width, height, options,
                                      sourceDescription, createdAt),
                             plan.manifestURL);
}

}  // namespace quillo::capture
