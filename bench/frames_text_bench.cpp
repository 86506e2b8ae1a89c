// Text recognition of a full-HD screenshot and frame extraction from a 60 s 1080p take, each
// beside a peer run in the same process:
//   recognize-text        vs the bare Tesseract call on the already decoded image
//                            (Init, SetImage, GetUTF8Text: no file read, no line walk),
//                         and vs the recogniser without its scaling of small text;
//   extract-video-frames  vs the ffmpeg command taking one frame per 5 s into JPEG files.
// Report the ratios (ours / peer) of the two pairs.
#include <cairo.h>
#include <leptonica/allheaders.h>
#include <pango/pangocairo.h>
#include <sys/stat.h>
#include <tesseract/baseapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "frames/video-frame-extractor.h"
#include "still/TextRecognizer.h"

namespace fs = std::filesystem;
using namespace quillo::capture;

namespace {

// Owns one temporary directory for the life of the object. mkdtemp replaces the XXXXXX in place,
// which is why the pattern is a writable string; if it fails, path stays empty.
struct WorkDir {
    fs::path path;
    WorkDir() {
        std::string pattern = (fs::temp_directory_path() / "quillo-frames-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    // An empty path means no directory was made, so nothing is removed. The error_code overload
    // reports a failed removal without throwing, which matters inside a destructor.
    ~WorkDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// The directory is made on the first call and shared by the screenshot, the take and all output
// folders. Being a function static, it is removed at normal process exit, after the benchmarks
// have run.
const fs::path& workDir() {
    static WorkDir dir;
    return dir.path;
}

// Blocks until the command ends, so a timed call covers the child's whole run. The text goes
// through a shell, hence the single quotes callers put around paths.
int shell(const std::string& command) { return std::system(command.c_str()); }

// A 1920x1080 screen of a text window: a title bar, a side list and paragraphs.
const fs::path& screenshot() {
    // The initialiser runs once, so every text benchmark reads the same PNG. Callers fetch the
    // path before their loops, which keeps the drawing out of the timings.
    static fs::path path = [] {
        fs::path p = workDir() / "screen.png";
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1920, 1080);
        cairo_t* cr = cairo_create(s);
        cairo_set_source_rgb(cr, 0.95, 0.95, 0.96);
        cairo_paint(cr);
        cairo_set_source_rgb(cr, 0.2, 0.22, 0.26);
        cairo_rectangle(cr, 0, 0, 1920, 40);
        cairo_fill(cr);
        PangoLayout* layout = pango_cairo_create_layout(cr);
        PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans");
        // An absolute size is in device units, here 15 pixels, so the text height doesn't depend
        // on the font resolution setting.
        pango_font_description_set_absolute_size(font, 15 * PANGO_SCALE);
        pango_layout_set_font_description(layout, font);
        auto line = [&](double x, double y, const std::string& text, double grey) {
            cairo_set_source_rgb(cr, grey, grey, grey);
            pango_layout_set_text(layout, text.c_str(), -1);
            cairo_move_to(cr, x, y);
            pango_cairo_show_layout(cr, layout);
        };
        line(20, 10, "Quarterly report - Notes", 1.0);
        // Thirty rows 32 pixels apart put the last one at y = 70 + 29 * 32 = 998, still inside the
        // 1080-pixel page.
        for (int i = 0; i < 30; ++i) line(20, 70 + i * 32, fmt::format("Folder {} of the shared drive", i + 1), 0.15);
        const char* words[] = {"The", "capture", "program", "reads", "every", "line", "of", "text", "in",
                               "this", "window", "and", "returns", "it", "as", "plain", "words"};
        for (int row = 0; row < 40; ++row) {
            std::string text;
            // Steps of 3 modulo 17 never repeat within 14 words, so each row has distinct words.
            // Row 0 starts with indices 0, 3, 6 ("The reads of"), row 1 with 7, 10, 13 ("text
            // window it"); the pattern recurs after 17 rows.
            for (int w = 0; w < 14; ++w) text += std::string(words[(row * 7 + w * 3) % 17]) + " ";
            line(420, 70 + row * 24, text, 0.1);
        }
        pango_font_description_free(font);
        g_object_unref(layout);
        cairo_destroy(cr);
        // The surface outlives the drawing context, which held its own reference, and must be
        // written before its last reference is dropped below.
        cairo_surface_write_to_png(s, p.c_str());
        cairo_surface_destroy(s);
        return p;
    }();
    return path;
}

// Shared body of the two recogniser runs, which differ only in config. Building the recogniser and
// the image happens before the loop; a failed recognition ends the run with its message instead of
// a figure.
void recognizeFullHD(benchmark::State& state, const TesseractTextRecognizerConfig& config) {
    TesseractTextRecognizer recognizer(config);
    const fs::path& image = screenshot();
    std::size_t chars = 0;
    for (auto _ : state) {
        auto r = recognizer.recognize({image});
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            return;
        }
        chars = r->text.size();
    }
    // Bytes of UTF-8 from the last pass, a quick check that the compared runs read a similar
    // amount of text.
    state.counters["chars"] = double(chars);
}

void BM_RecognizeText_FullHD(benchmark::State& state) { recognizeFullHD(state, {}); }
BENCHMARK(BM_RecognizeText_FullHD)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The recogniser as it read before small text was scaled up: the full-HD page must not take longer now.
void BM_Peer_RecognizeTextUnscaled_FullHD(benchmark::State& state) {
    TesseractTextRecognizerConfig config;
    config.smallTextHeight = 0;
    recognizeFullHD(state, config);
}
BENCHMARK(BM_Peer_RecognizeTextUnscaled_FullHD)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Peer_BareTesseract_FullHD(benchmark::State& state) {
    // Decoded once outside the loop, so file reading and PNG decoding are not part of this peer's
    // time.
    Pix* pix = pixRead(screenshot().c_str());
    std::size_t chars = 0;
    for (auto _ : state) {
        tesseract::TessBaseAPI api;
        // Init sits inside the loop, so loading the language data is paid on every iteration.
        api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY);
        api.SetPageSegMode(tesseract::PSM_AUTO);
        api.SetImage(pix);
        char* text = api.GetUTF8Text();
        chars = text ? std::char_traits<char>::length(text) : 0;
        // GetUTF8Text hands over an array allocated with new[], which the caller must free this
        // way.
        delete[] text;
        api.End();
    }
    pixDestroy(&pix);
    state.counters["chars"] = double(chars);
}
BENCHMARK(BM_Peer_BareTesseract_FullHD)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A 60 s 1920x1080 30 fps take (HLS, fragmented MP4 segments of 2 s) with its manifest.
const fs::path& take() {
    // Encoded once and reused by both extraction benchmarks. HLS cuts segments at key frames, so
    // -g 60 at 30 fps asks for one at least every 2 s, matching the segment length.
    static fs::path folder = [] {
        fs::path t = workDir() / "take";
        fs::create_directories(t);
        shell(fmt::format(
            "cd '{}' && ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 60 "
            "-c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -f hls -hls_segment_type fmp4 -hls_time 2 "
            "-hls_playlist_type vod -hls_fmp4_init_filename init.mp4 -hls_segment_filename 'segment-%03d.m4s' "
            "video.m3u8",
            t.string()));
        MediaManifest m;
        m.createdAt = "2026-12-16T18:30:00.123Z";
        m.initSegmentKey = "init.mp4";
        m.playlistKey = "video.m3u8";
        m.preferredSegmentDuration = 2;
        m.totalDuration = 60;
        m.video.source = "display";
        m.video.width = 1920;
        m.video.height = 1080;
        m.video.framesPerSecond = 30;
        // Numbering starts at 000 and the walk stops at the first missing file. A full 60 s take
        // cut every 2 s gives 30 segments, which agrees with totalDuration.
        for (int i = 0; fs::exists(t / fmt::format("segment-{:03d}.m4s", i)); ++i) {
            MediaManifest::Segment s;
            s.index = i;
            s.key = fmt::format("segment-{:03d}.m4s", i);
            s.duration = 2;
            s.bytes = static_cast<std::int64_t>(fs::file_size(t / s.key));
            m.segments.push_back(s);
        }
        (void)writeManifestFile(m, t / "manifest.json");
        return t;
    }();
    return folder;
}

// Clears leftovers of an earlier run with the same number, so the folder starts empty. Replacing
// the permissions gives the owner alone access, whatever the umask.
fs::path freshOutput(int n) {
    fs::path out = workDir() / fmt::format("out-{}", n);
    fs::remove_all(out);
    fs::create_directory(out);
    fs::permissions(out, fs::perms::owner_all, fs::perm_options::replace);
    return out;
}

void BM_ExtractFrames_60s1080p(benchmark::State& state) {
    const fs::path& t = take();
    int run = 0;
    std::size_t frames = 0;
    for (auto _ : state) {
        // Preparing the output folder is kept off the clock.
        state.PauseTiming();
        const fs::path out = freshOutput(run++);
        state.ResumeTiming();
        // The extractor is constructed anew each time, so its setup counts towards the measured
        // time.
        auto r = FFmpegVideoFrameExtractor().extract({t, out});
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            return;
        }
        // Summed over all iterations because the rate counter divides the total by the total
        // elapsed time.
        frames += r->frames.size();
    }
    state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExtractFrames_60s1080p)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Peer_FFmpegCommand_60s1080p(benchmark::State& state) {
    const fs::path& t = take();
    // Starts at 100 so that these folders stay apart from out-0 to out-4 of the extractor
    // benchmark.
    int run = 100;
    std::size_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path out = freshOutput(run++);
        state.ResumeTiming();
        // The playlist name is relative, hence the cd, while the output path is absolute. Height
        // -2 keeps the aspect ratio and an even number: 1080 * 1280 / 1920 = 720.
        shell(fmt::format("cd '{}' && ffmpeg -nostdin -loglevel error -allowed_extensions ALL -i video.m3u8 "
                          "-vf 'fps=1/5:round=up,scale=1280:-2' -q:v 4 '{}/frame-%04d.jpg'",
                          t.string(), out.string()));
        // The command returns only a status, so frames are counted as files in the folder, which
        // was empty before the run.
        for (const auto& e : fs::directory_iterator(out)) {
            (void)e;
            ++frames;
        }
    }
    state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
// Wall time is needed here because the work happens in a child process, whose CPU time would not
// show in this one's.
BENCHMARK(BM_Peer_FFmpegCommand_60s1080p)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
