// A recorded take read back with ffmpeg for tests that look at what it shows: its video size,
// and one area of its frames over a stretch of time as images.
#pragma once

#include <filesystem>
#include <vector>

#include "quillo/common/result.h"
#include "support/window_image.h"

namespace quillo::test {

struct VideoSize {
    int width = 0;
    int height = 0;
};

// The first video stream's size (a take's "segments/playlist.m3u8", or any video file).
Result<VideoSize> video_size(const std::filesystem::path& video);

struct FrameArea {
    int x = 0, y = 0, width = 0, height = 0;  // video pixels
};

// The area of every frame from `from` seconds on for `seconds`, in order (the images' place is the
// area's). The whole video is decoded: meant for short takes.
Result<std::vector<WindowImage>> area_frames(const std::filesystem::path& video, FrameArea area, double from,
                                             double seconds);

}  // namespace quillo::test
