// A take's video read back through FFmpeg from a descriptor (a file, or an anonymous memory
// file): its one video stream, the timing of its samples without decoding them, and decoded
// frames at chosen times. Used by frame extraction and by the thumbnail of a recovered take.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "quillo/common/result.h"

struct AVFrame;

namespace quillo::capture {

namespace frame_extraction {

// One video sample as stored (not decoded), in the stream's time base.
struct Sample {
    std::int64_t pts = 0;
    std::int64_t duration = 0;
};

struct Timeline {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

}  // namespace frame_extraction

class VideoFrameSource {
public:
    VideoFrameSource();
    ~VideoFrameSource();
    VideoFrameSource(const VideoFrameSource&) = delete;
    VideoFrameSource& operator=(const VideoFrameSource&) = delete;

    // The MPEG-4 demuxer over fd (no protocols, no outside references). A set interrupt flag
    // ends the demuxer's reads.
    Status open(int fd, std::int64_t size, const std::atomic<bool>* interrupt = nullptr);
    // Exactly one video stream, within the size limits.
    Status findVideo(int maxVideoSide, std::int64_t maxVideoPixels);
    // Reads every video sample without decoding it: the timeline, the samples for selection
    // and the key samples for seeking.
    Result<frame_extraction::Timeline> readTimeline(std::vector<frame_extraction::Sample>& samples);
    // Seconds per tick of the video stream.
    double timeBase() const;
    Status openDecoder();
    // The first decoded frame presented at or after target; release it with releaseFrame.
    Result<AVFrame*> frameAt(std::int64_t target);
    // Quarter turns of the track's display matrix (0..3, counter-clockwise).
    int quarterTurns() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

void releaseFrame(AVFrame* frame);

struct RGBImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // RGB, tightly packed
};

// Scaled to fit maxSide x maxSide (never enlarged), then turned by quarterTurns.
Result<RGBImage> scaledImage(const AVFrame* frame, int maxSide, int quarterTurns);

}  // namespace quillo::capture
