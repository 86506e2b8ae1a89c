// Encode speed of the segmented MP4 writer against the ffmpeg command line at the same settings
// on the same frames: 60 s of 1920x1080 screen-like frames at 30 fps, both pinned to one core.
//
// Counters: x_realtime (recorded seconds per wall second; the frame generator shares the core),
// cpu_s_per_min (CPU seconds per recorded minute: the writer's without the frame generation,
// ffmpeg's own for the command), x_realtime_per_cpu (recorded seconds per CPU second, the speed
// on a core of its own), mbit_per_s (size of the output).
#include <sched.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "take/OutputPlan.h"
#include "take/SegmentedMP4Writer.h"
#include "types/MediaSamples.h"

namespace {

namespace fs = std::filesystem;
using quillo::capture::OutputPlan;
using quillo::capture::PixelBuffer;
using quillo::capture::ScreenFrame;
using quillo::capture::SegmentedMP4Writer;

// The ffmpeg command further down spells the size and frame rate out as 1920x1080 and 30, so a
// change to these constants has to be made there too, or the two sides no longer encode the same
// input.
constexpr int kWidth = 1920, kHeight = 1080, kFps = 30, kSeconds = 60;
constexpr double kSegmentSeconds = 4.0;

// Adds user and system time. RUSAGE_SELF covers every thread of this process; RUSAGE_CHILDREN
// covers only children that have ended and been waited for. Both totals only grow, so callers take
// the difference of two readings.
double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// Threads and child processes started afterwards inherit the affinity, so this must run before the
// writer is created or ffmpeg is launched. Choosing from the cores already allowed respects a
// restricted process, and a second call finds just the one core and keeps it.
void pinToOneCore() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    int last = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &allowed)) last = i;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    sched_setaffinity(0, sizeof one, &one);
}

// A desktop with a text-like window that stays put, and a 240x160 window dragged across it:
// mostly still, like most screen recordings.
class ScreenSource {
public:
    // The still picture is drawn once into base_ and copied to frame_, so that next() only has to
    // touch the moving window.
    ScreenSource() : base_(*PixelBuffer::make(kWidth, kHeight)), frame_(PixelBuffer::make(kWidth, kHeight)) {
        std::uint32_t seed = 12345;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                std::uint8_t* px = base_.bytes.data() + static_cast<std::size_t>(y) * base_.stride + x * 4;
                bool window = x > 200 && x < 1500 && y > 120 && y < 950;
                std::uint8_t v = 40;
                if (window) {
                    // Rows of "glyphs": short dark runs on white.
                    seed = seed * 1103515245 + 12345;
                    bool ink = (y % 24) < 14 && ((seed >> 16) & 7) == 0;
                    v = ink ? 30 : 245;
                }
                // Bytes are in blue, green, red, alpha order, matching the bgra format given to
                // ffmpeg.
                px[0] = window ? v : 150, px[1] = window ? v : 90, px[2] = window ? v : 40, px[3] = 255;
            }
        frame_->bytes = base_.bytes;
    }

    // Hands out the same buffer on each call, so a picture lasts only until the next one is asked
    // for.
    const std::shared_ptr<PixelBuffer>& next(int index) {
        restore(lastX_, lastY_);
        // The window stays inside the frame: x is at most 1679, so its right edge ends by 1919,
        // and y stays between 100 and 500. Index 186 gives x = 1674, and index 187 wraps to 3.
        lastX_ = (index * 9) % (kWidth - 240);
        lastY_ = 300 + static_cast<int>(200 * std::sin(index / 40.0));
        for (int y = lastY_; y < lastY_ + 160; ++y)
            for (int x = lastX_; x < lastX_ + 240; ++x) {
                std::uint8_t* px = frame_->bytes.data() + static_cast<std::size_t>(y) * frame_->stride + x * 4;
                bool title = y < lastY_ + 20;
                px[0] = title ? 200 : 230, px[1] = title ? 120 : 230, px[2] = title ? 60 : 230;
            }
        return frame_;
    }

private:
    // Copies the still picture back over the old window. One offset serves both buffers because
    // they have the same size and stride.
    void restore(int x0, int y0) {
        for (int y = y0; y < y0 + 160; ++y) {
            std::size_t at = static_cast<std::size_t>(y) * base_.stride + static_cast<std::size_t>(x0) * 4;
            std::copy_n(base_.bytes.data() + at, 240 * 4, frame_->bytes.data() + at);
        }
    }
    PixelBuffer base_;
    std::shared_ptr<PixelBuffer> frame_;
    int lastX_ = 0, lastY_ = 300;
};

fs::path scratch(const std::string& name) {
    fs::path p = fs::temp_directory_path() / ("quillo-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// CPU time of drawing all 1,800 frames with no encoder. The source is built before the clock is
// read, as in the writer's case, so the first drawing counts in neither.
double generationCpu() {
    ScreenSource source;
    double cpu0 = cpuSeconds(RUSAGE_SELF);
    // Reading a byte of each frame into a sum that is kept stops the compiler from dropping the
    // loop.
    std::uint64_t sum = 0;
    for (int i = 0; i < kFps * kSeconds; ++i) sum += source.next(i)->bytes[static_cast<std::size_t>(i)];
    benchmark::DoNotOptimize(sum);
    return cpuSeconds(RUSAGE_SELF) - cpu0;
}

void BM_SegmentedWriter(benchmark::State& state) {
    pinToOneCore();
    const double generation = generationCpu();
    for (auto _ : state) {
        fs::path dir = scratch("writer");
        SegmentedMP4Writer::Config c;
        c.plan = OutputPlan::prepare(dir / "take", true).value();
        c.width = kWidth;
        c.height = kHeight;
        c.framesPerSecond = kFps;
        c.segmentSeconds = kSegmentSeconds;
        // Matches -threads 1 in the ffmpeg command.
        c.encoderThreads = 1;
        // Frames come far faster than a screen gives them: the writer takes every one.
        c.encoderBacklogSeconds = 3600;
        auto writer = SegmentedMP4Writer::create(std::move(c)).value();
        ScreenSource source;
        const auto wall0 = std::chrono::steady_clock::now();
        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        // Timestamps are in nanoseconds. Multiplying before dividing keeps rounding from adding
        // up: frame 1 is at +33,333,333 and frame 30 at exactly +1 s.
        const std::int64_t base = 1'000'000'000;
        for (int i = 0; i < kFps * kSeconds; ++i)
            writer->appendVideoSampleBuffer(ScreenFrame{base + i * 1'000'000'000LL / kFps, source.next(i)});
        // The end is one frame interval after the last frame, making a full 60 s. Both clocks are
        // read after this call, so its work is counted.
        auto tracks = writer->finish(base + kSeconds * 1'000'000'000LL);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        const double cpu = cpuSeconds(RUSAGE_SELF) - cpu0 - generation;
        if (!tracks) state.SkipWithError(tracks.error().message.c_str());
        std::uintmax_t bytes = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) bytes += e.file_size();
        state.counters["x_realtime"] = kSeconds / wall;
        state.counters["cpu_s_per_min"] = cpu * 60.0 / kSeconds;
        state.counters["x_realtime_per_cpu"] = kSeconds / cpu;
        state.counters["mbit_per_s"] = static_cast<double>(bytes) * 8 / kSeconds / 1e6;
        fs::remove_all(dir);
    }
}

void BM_FfmpegCommand(benchmark::State& state) {
    pinToOneCore();
    for (auto _ : state) {
        fs::path dir = scratch("ffmpeg");
        // 4 s at 30 fps gives 120 frames. Rounding up keeps this limit from placing a key frame
        // ahead of the forced ones: 2.5 s segments would give 90, beyond the 75 frames between
        // them.
        const int keyInterval = static_cast<int>(std::ceil(kSegmentSeconds)) * kFps;
        // Preset, quality and x264 parameters come from a default Config, which the writer's case
        // leaves unchanged too, so both follow the same defaults.
        std::string command = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgra -s 1920x1080 -r 30 -i - "
                              "-c:v libx264 -preset " + SegmentedMP4Writer::Config{}.x264Preset +
                              " -profile:v high -threads 1 -crf " + std::to_string(SegmentedMP4Writer::Config{}.x264Crf) +
                              " -x264-params " + SegmentedMP4Writer::Config{}.x264Params + " -g " + std::to_string(keyInterval) +
                              " -force_key_frames 'expr:gte(t,n_forced*" + std::to_string(kSegmentSeconds) +
                              ")' -pix_fmt yuv420p -movflags frag_keyframe+empty_moov+default_base_moof -f mp4 '" +
                              (dir / "out.mp4").string() + "'";
        ScreenSource source;
        const auto wall0 = std::chrono::steady_clock::now();
        const double children0 = cpuSeconds(RUSAGE_CHILDREN);
        FILE* pipe = ::popen(command.c_str(), "w");
        if (!pipe) {
            state.SkipWithError("ffmpeg did not start");
            return;
        }
        for (int i = 0; i < kFps * kSeconds; ++i) {
            const auto& f = source.next(i);
            // Raw video has no row padding or frame marks: ffmpeg takes every 1920 * 1080 * 4 =
            // 8,294,400 bytes as one frame, so the buffer must be exactly that long.
            std::fwrite(f->bytes.data(), 1, f->bytes.size(), pipe);
        }
        // Closing the pipe ends ffmpeg's input, and pclose waits for it to exit. The children's
        // CPU time includes it only after that, so the reading must follow.
        int status = ::pclose(pipe);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        // Nothing is subtracted for drawing, which runs in this process and not in the child.
        const double cpu = cpuSeconds(RUSAGE_CHILDREN) - children0;
        if (status != 0) state.SkipWithError("ffmpeg failed");
        state.counters["x_realtime"] = kSeconds / wall;
        state.counters["cpu_s_per_min"] = cpu * 60.0 / kSeconds;
        state.counters["x_realtime_per_cpu"] = kSeconds / cpu;
        state.counters["mbit_per_s"] = static_cast<double>(fs::file_size(dir / "out.mp4")) * 8 / kSeconds / 1e6;
        fs::remove_all(dir);
    }
}

// One iteration already encodes the whole minute. Counters are assigned, not summed, so with more
// iterations only the last would show.
BENCHMARK(BM_SegmentedWriter)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FfmpegCommand)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
