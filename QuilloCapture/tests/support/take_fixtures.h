// Take folders for the upload and recovery tests: fragments made with the ffmpeg command-line
// tool in the take layout, the job file, and a snapshot of a folder to show it was not touched.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "take/RecordingArtifactWriter.h"
#include "tests/support/media_fixtures.h"
#include "upload/recording-upload-job.h"

namespace quillo::capture::taketest {

namespace fs = std::filesystem;
using mediatest::quoted;
using mediatest::readFile;
using mediatest::writeFile;

// segments/video (and segments/audio) of a take: "init.mp4" and "segment_NNN.m4s" files cut
// every `segmentSeconds` by the HLS muxer, H.264 320x240 at 30 frames per second, AAC 48 kHz.
inline void makeFFmpegTake(const fs::path& root, double seconds, bool audio, double segmentSeconds = 1.0) {
    const auto hls = [&](const std::string& track) {
        return " -f hls -hls_time " + std::to_string(segmentSeconds) +
               " -hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 -hls_playlist_type vod -hls_segment_filename " +
               quoted(root / "segments" / track / "segment_%03d.m4s") + " " +
               quoted(root / "segments" / track / "ffmpeg.m3u8");
    };
    fs::create_directories(root / "segments" / "video");
    auto v = mediatest::run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -t " + std::to_string(seconds) +
                            " -c:v libx264 -preset ultrafast -g 30 -pix_fmt yuv420p" + hls("video"));
    ASSERT_EQ(v.status, 0) << v.output;
    fs::remove(root / "segments" / "video" / "ffmpeg.m3u8");
    if (audio) {
        fs::create_directories(root / "segments" / "audio");
        auto a = mediatest::run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t " +
                                std::to_string(seconds) + " -ac 2 -c:a aac" + hls("audio"));
        ASSERT_EQ(a.status, 0) << a.output;
        fs::remove(root / "segments" / "audio" / "ffmpeg.m3u8");
    }
}

inline RecordingUploadJobRecord uploadJob(const std::string& id = "rec_aaaaaaaaaaaaaaaa",
                                          RecordingUploadJobState state = RecordingUploadJobState::recording) {
    RecordingUploadJobRecord job;
    job.recordingId = id;
    job.mode = RecordingUploadJobMode::upload;
    job.apiBaseUrl = "http://127.0.0.1:1";
    job.credentialSha256 = std::string(64, 'a');
    job.state = state;
    job.createdAtUnixMs = 1'767'225'600'123;  // 2026-01-01T00:00:00.123Z
    return job;
}

inline void writeJob(const fs::path& root, const RecordingUploadJobRecord& job) {
    writeFile(root / std::string(kUploadJobFileName), encodeUploadJob(job).value());
}

// A finished take without audio whose media files are placeholders (the upload reads none of
// them): the init segment, `segments` fragments of one second, the playlist, the manifest and
// a thumbnail.
inline void syntheticTake(const fs::path& root, int segments) {
    fs::create_directories(root / "segments" / "video");
    writeFile(root / kVideoInitSegmentKey, "init");
    CapturedTracks tracks;
    for (int i = 0; i < segments; ++i) {
        CapturedSegment s{i, mediaSegmentKey("video", i), 1.0, 5, static_cast<double>(i)};
        writeFile(root / s.relativeKey, "frag" + std::to_string(i % 10));
        tracks.video.push_back(s);
    }
    RecordingArtifactWriter writer{OutputPlan::forRoot(root), 0, 0};
    RecordOptions options;
    ASSERT_TRUE(writer.writePlaylists(kVideoInitSegmentKey, std::nullopt, tracks, 320, 240, options).has_value());
    ASSERT_TRUE(
        writer.writeManifest(kVideoInitSegmentKey, std::nullopt, tracks, 320, 240, options, "display 0", WallTime{}).has_value());
    writeFile(root / "thumbnail.jpg", "jpeg");
}

// The job of a take that uploads to apiBaseURL with the access key.
inline RecordingUploadJobRecord uploadJobFor(const std::string& apiBaseURL, const std::string& accessKey,
                                             const std::string& id = "rec_aaaaaaaaaaaaaaaa",
                                             RecordingUploadJobState state = RecordingUploadJobState::ready) {
    auto job = uploadJob(id, state);
    job.apiBaseUrl = RecordingUploadJobFileStore::origin(apiBaseURL);
    job.credentialSha256 = RecordingUploadJobFileStore::fingerprint(accessKey).value();
    return job;
}

// Every entry below root (links not followed) with its kind, size, time and content.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string what = std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" +
                           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) what += ":" + readFile(it->path());
        if (S_ISLNK(st.st_mode)) what += ":" + fs::read_symlink(it->path()).string();
        out[fs::relative(it->path(), root).string()] = what;
    }
    return out;
}

}  // namespace quillo::capture::taketest
