// The zoom editor's renderer in WebKitGTK: a 20 s take recorded by the real capture program, with
// system audio, of a screen whose left half is the root colour and right half a white window, is
// rendered by the editor window with a cut and a zoom block into the left half. The MP4 is read
// back with ffprobe and ffmpeg: H.264 and AAC, the frame count and duration of the kept time,
// a clean decode, and the zoom showing at the times the engine gives. The GIF has its size and
// delays; a cancelled render and an all-cut edit leave no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>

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

}  // namespace
}  // namespace quillo::desktop::zoom
