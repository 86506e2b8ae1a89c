/*
 * Runs ffprobe and ffmpeg on a video and turns their standard output into values. The size comes
 * from one line of text; the frames come as one run of raw RGBA bytes, which is cut into equal
 * pieces, one image each. A failed run returns an error with the tool's own message.
 */
#include "support/take_frames.h"

#include <cstdio>

#include <fmt/format.h>

#include "support/program_runner.h"

namespace quillo::test {

using namespace std::chrono_literals;

Result<VideoSize> video_size(const std::filesystem::path& video) {
    auto r = TRY(run_program("/usr/bin/ffprobe", {.args = {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                           "stream=width,height", "-of", "csv=p=0", video.string()},
                                                  .time_limit = 60s}));
    VideoSize size;
    // Both numbers must parse: "1280,720" gives 2, while empty output from a file without a video
    // stream does not.
    if (r.exit_code() != 0 || std::sscanf(r.out.c_str(), "%d,%d", &size.width, &size.height) != 2)
        return fail("ffprobe read no video size from {}: {}", video.string(), r.err);
    return size;
}

Result<std::vector<WindowImage>> area_frames(const std::filesystem::path& video, FrameArea area, double from,
                                             double seconds) {
    // A zero side would also make the frame size below 0, and the cutting loop would never
    // advance.
    if (area.width <= 0 || area.height <= 0) return fail("an empty area");
    // Every decoded frame of the stretch once (no frame-rate conversion), cropped before it leaves
    // ffmpeg. The stretch is chosen after decoding: ffmpeg 5.1 seeks wrongly in fragmented-MP4
    // playlists (its own included), handing the decoder broken units.
    const std::string frames = fmt::format("select='between(t,{:.3f},{:.3f})',crop={}:{}:{}:{}", from, from + seconds,
                                           area.width, area.height, area.x, area.y);
    // The select range includes both ends: from 1 for 2 seconds keeps frames with 1.000 <= t <=
    // 3.000.
    auto r = TRY(run_program("/usr/bin/ffmpeg", {.args = {"-v", "error", "-i", video.string(), "-vf", frames, "-fps_mode",
                                                          "passthrough", "-f", "rawvideo", "-pix_fmt", "rgba", "-"},
                                                 .time_limit = 120s}));
    if (r.exit_code() != 0) return fail("ffmpeg could not decode {}: {}", video.string(), r.err);
    // Four bytes a pixel: a 100 x 50 area takes 20000 bytes a frame.
    const size_t frame = static_cast<size_t>(area.width) * area.height * 4;
    std::vector<WindowImage> out;
    // An incomplete frame at the end is dropped, and a stretch without frames gives an empty list,
    // not an error.
    for (size_t at = 0; at + frame <= r.out.size(); at += frame) {
        WindowImage image;
        image.width = area.width;
        image.height = area.height;
        image.x = area.x;
        image.y = area.y;
        image.rgba.assign(r.out.begin() + static_cast<std::ptrdiff_t>(at),
                          r.out.begin() + static_cast<std::ptrdiff_t>(at + frame));
        out.push_back(std::move(image));
    }
    return out;
}

}  // namespace quillo::test
