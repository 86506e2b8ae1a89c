/*
 * Judges a take by decoding its manifest and holding what it says against the files on disk. The
 * tests run from the manifest's own fields to the tracks, then the fragments of each track, and
 * last the playlists, whose expected entries are derived from the same manifest. The first
 * mismatch settles the answer as false, and an exception counts as a mismatch too. Both tracks
 * share one segment check, which reports a Status; the take check uses only whether it succeeded.
 */
#include "recovery/RecordingRecoveryTakeCheck.h"

#include <cmath>
#include <string>

#include "quillo/common/utf8.h"
#include "take/MediaManifestReading.h"
#include "take/RecordingRecoveryFileAccess.h"

namespace quillo::capture::RecordingRecovery {

namespace fs = std::filesystem;

namespace {

// With audio, m.playlistKey is the master playlist, so the video's own media playlist is known by
// this fixed key.
constexpr std::string_view kVideoMediaPlaylist = "segments/video/playlist.m3u8";

std::string lastComponent(const std::string& key) {
    auto slash = key.rfind('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

// Compared in ticks, so that a difference of exactly one tick is not lost to rounding.
bool withinOneTick(double seconds, std::int64_t ticks, std::int32_t timescale) {
    // The extra 1e-9 absorbs the error of the multiplication. At 600 ticks per second, 0.1 s is 60
    // ticks, so 59 to 61 pass and 62 does not.
    return std::isfinite(seconds) && std::fabs(seconds * timescale - static_cast<double>(ticks)) <= 1.0 + 1e-9;
}

// The entries a playlist must name, by which playlist it is.
std::vector<std::string> expectedEntries(const std::string& key, const MediaManifest& m) {
    std::vector<std::string> out;
    auto names = [&](const std::vector<MediaManifest::Segment>& list, const std::string& prefix) {
        for (const auto& s : list) out.push_back(prefix + lastComponent(s.key));
    };
    // The master playlist names only the two media playlists, never the fragments, so this test
    // must come before the fall-through below.
    if (key == m.playlistKey && m.video.hasAudio) return {"video/playlist.m3u8", "audio/playlist.m3u8"};
    if (m.audio && key == m.audio->playlistKey) {
        out.push_back("init.mp4");
        if (m.audioSegments) names(*m.audioSegments, "");
        return out;
    }
    if (key == kVideoMediaPlaylist) {
        out.push_back("init.mp4");
        names(m.segments, "");
        return out;
    }
    // Without audio the one playlist lies a folder above the fragments, hence the "video/" prefix.
    out.push_back("video/init.mp4");
    names(m.segments, "video/");
    return out;
}

bool playlistMatches(const fs::path& root, const std::string& key, const MediaManifest& m) {
    auto text = readData(root, key, kManifestReadLimit);
    return text && playlistTextMatches(*text, key, m);
}

bool check(const fs::path& root) {
    auto text = readData(root, "manifest.json", kManifestReadLimit);
    if (!text) return false;
    auto decoded = decodeMediaManifest(*text);
    if (!decoded) return false;
    const MediaManifest& m = *decoded;

    if (m.manifestVersion != 1 || m.state != "complete" || m.segments.empty()) return false;
    if (!std::isfinite(m.totalDuration) || !(m.totalDuration > 0)) return false;
    if (m.video.codec != "h264" || m.video.container != "fmp4") return false;
    if (m.video.framesPerSecond < 1 || m.video.framesPerSecond > 120) return false;

    const bool audioSegments = m.audioSegments && !m.audioSegments->empty();
    // The flag, the audio description and a non-empty audio list must agree: all three present or
    // all three absent. An empty list counts as absent.
    if (m.video.hasAudio != m.audio.has_value() || m.video.hasAudio != audioSegments) return false;

    auto video = readTrack(root, "video", MediaType::video);
    if (!video || video->initKey != m.initSegmentKey || video->width != m.video.width ||
        video->height != m.video.height)
        return false;
    if (!validateManifestSegments(m.segments, *video, root)) return false;

    std::vector<std::string> playlists{m.playlistKey};
    if (m.audio) {
        auto audio = readTrack(root, "audio", MediaType::audio);
        if (!audio || m.audio->initSegmentKey != audio->initKey || m.audio->codec != "aac" ||
            m.audio->sampleRate != audio->sampleRate || m.audio->channelCount != audio->channels)
            return false;
        if (!m.audioSegments || static_cast<std::int64_t>(m.audioSegments->size()) != m.audio->segmentCount) return false;
        if (!validateManifestSegments(*m.audioSegments, *audio, root)) return false;
        playlists.push_back(std::string(kVideoMediaPlaylist));
        playlists.push_back(m.audio->playlistKey);
    }
    for (const auto& key : playlists)
        if (!playlistMatches(root, key, m)) return false;
    return true;
}

}  // namespace

bool playlistTextMatches(std::string_view text, const std::string& key, const MediaManifest& m) {
    if (!utf8::is_valid(text)) return false;
    if (!text.starts_with("#EXTM3U")) return false;
    // A master playlist carries no end tag, so its stream line is accepted instead. A media
    // playlist with neither was cut off or never finished.
    if (text.find("#EXT-X-ENDLIST") == std::string_view::npos && text.find("#EXT-X-STREAM-INF") == std::string_view::npos)
        return false;
    for (const auto& entry : expectedEntries(key, m))
        if (text.find(entry) == std::string_view::npos) return false;
    return true;
}

bool hasValidManifest(const fs::path& root) {
    try {
        return check(root);
    } catch (...) {
        return false;
    }
}

Status validateManifestSegments(const std::vector<MediaManifest::Segment>& segments, const Track& track,
                                const fs::path& root) {
    auto invalid = [] { return fail(std::string(kInvalidFragment)); };
    if (segments.empty()) return invalid();
    const std::string prefix = "segments/" + track.kind + "/segment_";
    // Empty for the first fragment, which may therefore start at any decode time.
    std::optional<std::int64_t> previousDecodeEnd;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& s = segments[i];
        if (s.index != static_cast<std::int64_t>(i)) return invalid();
        if (!s.key.starts_with(prefix) || !s.key.ends_with(".m4s")) return invalid();
        std::string_view digits(s.key);
        // The 4 is the length of ".m4s". The prefix ends in '_' and the suffix starts with '.', so
        // they cannot overlap and the length cannot fall below zero.
        digits = digits.substr(prefix.size(), digits.size() - prefix.size() - 4);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return invalid();
        // Leading zeros are allowed; compare without converting a long run of digits.
        auto significant = digits.find_first_not_of('0');
        // "007" becomes "7" and matches position 7; "000" has no significant digit and becomes
        // "0".
        std::string_view value = significant == std::string_view::npos ? std::string_view("0") : digits.substr(significant);
        if (value != std::to_string(i)) return invalid();

        auto bytes = TRY(readData(root, s.key, kFragmentReadLimit));
        auto timing = TRY(fragmentTiming(bytes, track));
        // A fragment may start exactly where the last one ended, or later; only an overlap is
        // refused.
        if (previousDecodeEnd && timing.decodeStart < *previousDecodeEnd) return invalid();
        previousDecodeEnd = timing.decodeEnd;
        if (s.bytes != static_cast<std::int64_t>(bytes.size())) return invalid();
        // The duration runs from the earliest presentation time to the end, not over the decode
        // range, which can differ when samples have composition offsets.
        if (!withinOneTick(s.duration, timing.end - timing.first, track.timescale)) return invalid();
        if (s.earliestPresentationTime && !withinOneTick(*s.earliestPresentationTime, timing.first, track.timescale))
            return invalid();
    }
    return {};
}

}  // namespace quillo::capture::RecordingRecovery
