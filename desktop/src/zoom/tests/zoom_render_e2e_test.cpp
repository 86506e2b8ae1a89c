// The zoom editor's renderer in WebKitGTK: a 20 s take recorded by the real capture program, with
// system audio, of a screen whose left half is the root colour and right half a white window, is
// rendered by the editor window with a cut and a zoom block into the left half. The MP4 is read
// back with ffprobe and ffmpeg: H.264 and AAC, the frame count and duration of the kept time,
// a clean decode, and the zoom showing at the times the engine gives. The GIF has its size and
// delays; a cancelled render and an all-cut edit leave no file. A take of four coloured quarters
// under a moving bar is rendered to MP4, GIF and thumbnail, and each is decoded beside the source
// at the same times: upright, in its colours, at its time, zoomed where the block says.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/desktop_session.h"
#include "support/program_runner.h"
#include "support/pulse_server.h"
#include "support/temp_home.h"
#include "support/text_window.h"
#include "support/virtual_display.h"
#include "zoom_take_fixture.h"

namespace quillo::desktop::zoom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using testing::kRoot;
constexpr int kRootRgb[] = {0x3a, 0x66, 0xc4};

std::string run_ok(const std::string& program, std::vector<std::string> args, std::string* err = nullptr) {
    auto r = test::run_program(program, {.args = std::move(args), .time_limit = 120s});
    if (!r) return "run failed: " + r.error().message;
    if (err) *err = r->err;
    return r->exit_code() == 0 ? r->out : "exit " + std::to_string(r->exit_code()) + ": " + r->err;
}

// One ffprobe entry per line for the selected stream.
std::vector<std::string> probe(const fs::path& file, const std::string& stream, const std::string& entries,
                               bool count = false) {
    std::vector<std::string> args = {"-v", "error", "-select_streams", stream, "-show_entries", entries, "-of",
                                     "default=noprint_wrappers=1:nokey=1"};
    if (count) args.insert(args.begin(), "-count_frames");
    args.push_back(file.string());
    std::vector<std::string> lines;
    std::string out = run_ok("/usr/bin/ffprobe", args);
    for (std::size_t at = 0; at < out.size();) {
        std::size_t nl = out.find('\n', at);
        if (nl == std::string::npos) nl = out.size();
        if (nl > at) lines.push_back(out.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

// The RGB of the frame shown at `seconds`, at pixel (x, y).
std::array<int, 3> pixel_at(const fs::path& mp4, double seconds, int width, int x, int y) {
    std::string out = run_ok("/usr/bin/ffmpeg", {"-v", "error", "-ss", fmt::format("{:.3f}", seconds), "-i", mp4.string(),
                                                 "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
    if (out.size() < at + 3) return {-1, -1, -1};
    return {(unsigned char)out[at], (unsigned char)out[at + 1], (unsigned char)out[at + 2]};
}

bool near(const std::array<int, 3>& got, const int* want, int tolerance) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(got[i] - want[i]) > tolerance) return false;
    return true;
}

TEST(ZoomRenderEndToEnd, ATwentySecondTakeRendersToMp4AndGifWithItsCutAndZoom) {
    const fs::path app = test::pages_e2e_desktop();
    if (!fs::exists(app)) GTEST_SKIP() << app << " is not built";
    auto display = test::VirtualDisplay::start({.width = 1280, .height = 1000, .window_manager = true, .tray_host = true});
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    auto pulse = test::PulseServer::start(home.home() / "pulse");
    ASSERT_TRUE(pulse) << pulse.error().message;
    ASSERT_TRUE((*pulse)->pactl({"load-module", "module-null-sink", "sink_name=desk"}));
    ASSERT_TRUE((*pulse)->pactl({"set-default-sink", "desk"}));

    // The right half of the recorded region is a white window.
    test::TextWindow white((*display)->name(), {}, {.x = 560, .y = 300, .width = 160, .height = 240});
    ASSERT_NE(white.id(), 0u);
    auto take = testing::record_region_take(**display, home.home() / "recorder", kRoot, 20,
                                            {"--framerate", "30", "--system-audio"});
    if (!take && take.error().message.find("not built") != std::string::npos) GTEST_SKIP() << take.error().message;
    ASSERT_TRUE(take) << take.error().message;

    const fs::path user = home.home() / "user";
    const fs::path data = user / ".local/share/Quillo";
    const fs::path stored = data / "Recordings" / testing::kTakeId;
    fs::create_directories(stored.parent_path());
    fs::copy(*take, stored, fs::copy_options::recursive);
    // Cut 4..6 s of source time; zoom 2x into the left half from 9 to 15 s (output 7 to 13 s).
    const json plan = {
        {"scenarios", {"mp4", "gif", "cancel", "allcut"}},
        {"fps", 30},
        {"motionBlur", false},
        {"cuts", {{{"id", "c1"}, {"startMs", 4000}, {"endMs", 6000}}}},
        {"blocks",
         {{{"id", "b1"}, {"source", "manual"}, {"startMs", 9000}, {"endMs", 15000}, {"scale", 2}, {"cx", 0.25},
           {"cy", 0.5}}}},
        {"probeOutputSec", {3.0, 11.0, 16.5}},
        {"cancelAtFraction", 0.3},
    };
    testing::write_file(stored / "e2e-render.json", plan.dump());

    auto session = test::DesktopSession::start(**display, {.program = app, .home = user});
    ASSERT_TRUE(session) << session.error().message;
    auto text = (*session)->page_report("zoom-editor", "render:", 600s);
    ASSERT_TRUE(text) << text.error().message;
    const json report = json::parse(*text, nullptr, false);
    ASSERT_TRUE(report.is_object() && !report.contains("failure")) << *text;
    ASSERT_EQ(report["take"]["hasAudio"], true) << report.dump();
    const double duration = report["take"]["durationSec"].get<double>();
    ASSERT_GT(duration, 18.0) << report.dump();
    const double kept = duration - 2.0;

    // The MP4: H.264 and AAC, every frame of the kept time, decodable to the end.
    const json& mp4 = report["mp4"];
    ASSERT_EQ(mp4["ok"], true) << mp4.dump();
    EXPECT_EQ(mp4["audioCodec"], "aac");
    const fs::path video = mp4["path"].get<std::string>();
    ASSERT_TRUE(fs::exists(video)) << video;
    EXPECT_EQ(video.parent_path(), fs::canonical(data / "Exports"));
    EXPECT_EQ(fs::file_size(video), mp4["bytes"].get<std::uint64_t>());
    const int frames = static_cast<int>(std::lround(kept * 30));
    EXPECT_EQ(mp4["framesEncoded"], frames);
    EXPECT_EQ(probe(video, "v:0", "stream=codec_name"), std::vector<std::string>{"h264"});
    EXPECT_EQ(probe(video, "a:0", "stream=codec_name"), std::vector<std::string>{"aac"});
    auto counted = probe(video, "v:0", "stream=nb_read_frames", true);
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_EQ(std::atoi(counted[0].c_str()), frames);
    auto format_duration = probe(video, "v:0", "format=duration");
    ASSERT_EQ(format_duration.size(), 1u);
    auto streams = [](const fs::path& f) {
        return run_ok("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,start_time,duration",
                                           "-of", "compact", f.string()});
    };
    EXPECT_NEAR(std::atof(format_duration[0].c_str()), kept, 0.2)
        << "export: " << streams(video) << "take video: " << streams(stored / "segments/video/playlist.m3u8")
        << "take audio: " << streams(stored / "segments/audio/playlist.m3u8");
    std::string decode_errors;
    EXPECT_EQ(run_ok("/usr/bin/ffmpeg", {"-v", "error", "-i", video.string(), "-f", "null", "-"}, &decode_errors), "");
    EXPECT_EQ(decode_errors, "");

    // The zoom: 75% across the framed video shows the white half at zoom 1 and the root colour
    // when the camera holds 2x on the left half.
    const auto size = probe(video, "v:0", "stream=width,height");
    ASSERT_EQ(size.size(), 2u);
    const int width = std::atoi(size[0].c_str()), height = std::atoi(size[1].c_str());
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    const int px = static_cast<int>(25.6 + 0.75 * 268.8), py = height / 2;
    const int white_rgb[] = {255, 255, 255};
    ASSERT_EQ(report["camera"].size(), 3u) << report.dump();
    for (const auto& c : report["camera"]) {
        const double t = c["outputSec"].get<double>();
        const double scale = c["scale"].get<double>();
        const bool zoomed = std::abs(scale - 2.0) < 0.05;
        ASSERT_TRUE(zoomed || std::abs(scale - 1.0) < 0.05) << "the camera is moving at a probe time: " << c.dump();
        const auto got = pixel_at(video, t + 0.5 / 30, width, px, py);
        EXPECT_TRUE(near(got, zoomed ? kRootRgb : white_rgb, 30))
            << "at " << t << " s (scale " << scale << "): " << got[0] << "," << got[1] << "," << got[2];
    }
    EXPECT_NEAR(report["camera"][1]["scale"].get<double>(), 2.0, 0.05) << "inside the block";

    // The GIF: the take's size (under 960 px), 15 frames a second as 70, 60, 70 ms delays.
    const json& gif = report["gif"];
    ASSERT_EQ(gif["ok"], true) << gif.dump();
    const fs::path animation = gif["path"].get<std::string>();
    EXPECT_EQ(probe(animation, "v:0", "stream=width,height"), (std::vector<std::string>{"320", "240"}));
    EXPECT_EQ(gif["framesEncoded"], static_cast<int>(std::lround(kept * 15)));
    const auto delays = probe(animation, "v:0", "packet=duration");
    ASSERT_GE(delays.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 6),
              (std::vector<std::string>{"7", "6", "7", "7", "6", "7"}));

    // A cancel mid-encode and an all-cut edit: their messages, and no third file in Exports.
    EXPECT_EQ(report["cancel"]["ok"], false);
    EXPECT_EQ(report["cancel"]["error"], "Export cancelled.");
    EXPECT_EQ(report["cancel"]["opened"], 1);
    EXPECT_GT(report["cancel"]["framesEncoded"].get<int>(), 0);
    EXPECT_LT(report["cancel"]["framesEncoded"].get<int>(), frames);
    EXPECT_EQ(report["allcut"]["error"], "Every part of this recording is cut — nothing left to export.");
    EXPECT_EQ(report["allcut"]["opened"], 0);
    std::vector<fs::path> exports;
    for (const auto& e : fs::directory_iterator(data / "Exports")) exports.push_back(e.path().filename());
    std::sort(exports.begin(), exports.end());
    std::vector<fs::path> kept_files = {animation.filename(), video.filename()};
    std::sort(kept_files.begin(), kept_files.end());
    EXPECT_EQ(exports, kept_files)
        << "a cancelled or refused render left a file";

    EXPECT_TRUE((*session)->stop());
    (void)(*display)->set_root_colour("#000000");
}

// A take whose four quarters differ (red, green / blue, yellow) under a white bar down from the
// top edge that crosses it from left to right in its duration, so orientation, colour and time
// all show in a frame, and in a zoomed-in part of one too.
constexpr int kQuarterTake = 8;

void make_quarter_take(const fs::path& take) {
    const fs::path video = take / "segments/video";
    fs::create_directories(video);
    const std::string bar = fmt::format("between(X,W*T/{0},W*T/{0}+W/8)*lt(Y,H*0.35)", kQuarterTake);
    auto channel = [&](int tl, int tr, int bl, int br) {
        return fmt::format("if({},250,if(lt(Y,H/2),if(lt(X,W/2),{},{}),if(lt(X,W/2),{},{})))", bar, tl, tr, bl, br);
    };
    const std::string source = fmt::format("color=c=black:s=320x240:r=30:d={},format=rgb24,geq=r='{}':g='{}':b='{}'",
                                           kQuarterTake, channel(220, 40, 40, 230), channel(40, 200, 60, 210),
                                           channel(40, 60, 220, 40));
    ASSERT_EQ(run_ok("/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", source, "-c:v", "libx264", "-preset",
                                         "veryfast", "-pix_fmt", "yuv420p", "-g", "30", "-f", "hls", "-hls_time", "1",
                                         "-hls_playlist_type", "vod", "-hls_segment_type", "fmp4",
                                         "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename",
                                         (video / "segment_%03d.m4s").string(), (video / "playlist.m3u8").string()}),
              "");
    json segments = json::array();
    for (int i = 0; fs::exists(video / fmt::format("segment_{:03d}.m4s", i)); ++i)
        segments.push_back({{"index", i}, {"key", fmt::format("segments/video/segment_{:03d}.m4s", i)}});
    testing::write_file(take / "manifest.json", json{{"manifestVersion", 1},
                                                     {"state", "complete"},
                                                     {"video", {{"hasAudio", false}}},
                                                     {"segments", segments},
                                                     {"audioSegments", json::array()}}
                                                    .dump());
}

// A region of a picture (fractions of its width and height).
struct Region {
    double x, y, w, h;
};

// The picture shown at `seconds` (none for a still image), cut to the region and shrunk to 32 x 24
// RGB cells.
constexpr int kCellsX = 32, kCellsY = 24;
std::vector<int> cells(const fs::path& media, std::optional<double> seconds, Region r) {
    std::vector<std::string> args = {"-v", "error", "-i", media.string()};
    if (seconds) args.insert(args.end(), {"-ss", fmt::format("{:.4f}", *seconds)});
    args.insert(args.end(), {"-frames:v", "1", "-vf",
                             fmt::format("crop=w=iw*{:.4f}:h=ih*{:.4f}:x=iw*{:.4f}:y=ih*{:.4f},scale={}:{}:flags=area",
                                         r.w, r.h, r.x, r.y, kCellsX, kCellsY),
                             "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    const std::string out = run_ok("/usr/bin/ffmpeg", args);
    if (out.size() != kCellsX * kCellsY * 3u) return {};
    return std::vector<int>(reinterpret_cast<const unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(out.data()) + out.size());
}

// Mean absolute difference per channel; `flip` turns b upside down first.
double difference(const std::vector<int>& a, const std::vector<int>& b, bool flip = false) {
    if (a.size() != b.size() || a.empty()) return 255;
    double sum = 0;
    for (int y = 0; y < kCellsY; ++y)
        for (int x = 0; x < kCellsX * 3; ++x)
            sum += std::abs(a[y * kCellsX * 3 + x] - b[(flip ? kCellsY - 1 - y : y) * kCellsX * 3 + x]);
    return sum / static_cast<double>(a.size());
}

// The source's part the camera shows (a 10% margin inside the framed video, clear of its rounded
// corners), and where the framed video lies in the output with the default 8% padding.
Region camera_view(double scale, double cx, double cy) {
    const double w = 1.0 / scale;
    return {cx - w / 2 + 0.1 * w, cy - w / 2 + 0.1 * w, 0.8 * w, 0.8 * w};
}
constexpr Region kFramed = {0.08 + 0.1 * 0.84, 0.08 + 0.1 * 0.84, 0.8 * 0.84, 0.8 * 0.84};

TEST(ZoomRenderEndToEnd, EveryExportShowsTheSourceUprightAtTheSameTimesWithItsCutAndZoom) {
    const fs::path app = test::pages_e2e_desktop();
    if (!fs::exists(app)) GTEST_SKIP() << app << " is not built";
    auto display = test::VirtualDisplay::start({.width = 1280, .height = 1000, .window_manager = true, .tray_host = true});
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    const fs::path user = home.home() / "user";
    const fs::path stored = user / ".local/share/Quillo/Recordings" / testing::kTakeId;
    make_quarter_take(stored);
    if (::testing::Test::HasFatalFailure()) return;
    // The source as one file, for ffmpeg to seek in.
    const fs::path source = home.home() / "source.mp4";
    {
        std::string joined = testing::read_file(stored / "segments/video/init.mp4");
        for (int i = 0; fs::exists(stored / fmt::format("segments/video/segment_{:03d}.m4s", i)); ++i)
            joined += testing::read_file(stored / fmt::format("segments/video/segment_{:03d}.m4s", i));
        testing::write_file(source, joined);
    }
    // Cut 1..2 s of source time; zoom 2x into the top-right quarter from 5 to 7 s (output 4 to
    // 6 s). The thumbnail shows the middle of the output, 3.5 s.
    const std::vector<double> probes = {0.6, 2.0, 3.5, 5.2, 6.8};
    const json plan = {
        {"scenarios", {"mp4", "gif", "thumbnail"}},
        {"fps", 30},
        {"motionBlur", false},
        {"cuts", {{{"id", "c1"}, {"startMs", 1000}, {"endMs", 2000}}}},
        {"blocks",
         {{{"id", "b1"}, {"source", "manual"}, {"startMs", 5000}, {"endMs", 7000}, {"scale", 2}, {"cx", 0.75},
           {"cy", 0.25}}}},
        {"probeOutputSec", probes},
    };
    testing::write_file(stored / "e2e-render.json", plan.dump());

    auto session = test::DesktopSession::start(**display, {.program = app, .home = user});
    ASSERT_TRUE(session) << session.error().message;
    auto text = (*session)->page_report("zoom-editor", "render:", 300s);
    ASSERT_TRUE(text) << text.error().message;
    const json report = json::parse(*text, nullptr, false);
    ASSERT_TRUE(report.is_object() && !report.contains("failure")) << *text;
    ASSERT_EQ(report["mp4"]["ok"], true) << report.dump();
    ASSERT_EQ(report["gif"]["ok"], true) << report.dump();
    ASSERT_TRUE(report["thumbnail"].contains("path")) << report.dump();
    const fs::path mp4 = report["mp4"]["path"].get<std::string>();
    const fs::path gif = report["gif"]["path"].get<std::string>();
    const fs::path thumbnail = report["thumbnail"]["path"].get<std::string>();
    ASSERT_EQ(report["camera"].size(), probes.size()) << report.dump();
    const auto source_sec = [](double output) { return output < 1.0 ? output : output + 1.0; };

    // Each output frame beside the source frame of the same time under the camera: close to it,
    // and far closer than to the same picture upside down. The MP4's pictures are drawn as YUV
    // planes, the thumbnail's as RGB: the whole MP4 picture (background, shadow, rounded edges and
    // video) beside the thumbnail shows both conversions agree (as close as an MP4 drawn as RGB).
    struct Check {
        const char* what;
        fs::path file;
        std::optional<double> output_sec;
        std::optional<double> source_sec;
        Region view;
        double tolerance;
        fs::path reference = {};
        Region region = kFramed;
    };
    std::vector<Check> checks;
    for (const auto& c : report["camera"]) {
        const double t = c["outputSec"].get<double>();
        const double scale = c["scale"].get<double>();
        const Region view = camera_view(scale, c["cx"].get<double>(), c["cy"].get<double>());
        checks.push_back({"MP4", mp4, t + 0.5 / 30, c["sourceMs"].get<double>() / 1000 + 0.5 / 30, view, 14});
        // The GIF's frames are 1/15 s long and its camera steps at that rate: compare it at its
        // frames' starts where the camera holds still.
        const bool gif_frame = std::abs(t * 15 - std::round(t * 15)) < 1e-6;
        if (gif_frame && (std::abs(scale - 1) < 0.01 || std::abs(scale - 2) < 0.01))
            checks.push_back({"GIF", gif, t + 0.5 / 15, source_sec(t) + 0.5 / 30, view, 24});
        if (t == 3.5) {
            checks.push_back({"thumbnail", thumbnail, std::nullopt, source_sec(t), view, 14});
            checks.push_back({"MP4 beside the thumbnail", mp4, t + 0.5 / 30, std::nullopt, {0, 0, 1, 1}, 6, thumbnail, {0, 0, 1, 1}});
        }
    }
    EXPECT_NEAR(report["camera"][3]["scale"].get<double>(), 2.0, 0.01) << "the probe inside the block is zoomed in";
    EXPECT_EQ(std::count_if(checks.begin(), checks.end(), [](const Check& c) { return c.what == std::string("GIF"); }), 3)
        << "the GIF is compared before, after the cut and inside the zoom";
    for (const Check& c : checks) {
        const auto got = cells(c.file, c.output_sec, c.region);
        const auto want = cells(c.reference.empty() ? source : c.reference, c.source_sec, c.view);
        ASSERT_FALSE(got.empty() || want.empty()) << c.what << ": a frame could not be decoded";
        const double upright = difference(got, want), flipped = difference(got, want, true);
        EXPECT_LT(upright, c.tolerance) << c.what << " at " << c.output_sec.value_or(-1) << " s (source "
                                        << c.source_sec.value_or(-1) << " s) differs from the source by " << upright
                                        << ", upside down by " << flipped;
        EXPECT_LT(upright * 3, flipped) << c.what << " at " << c.output_sec.value_or(-1) << " s";
    }
    EXPECT_TRUE((*session)->stop());
}

}  // namespace
}  // namespace quillo::desktop::zoom
