// The automation server with the real editor page in WebKitGTK: an agent's calls over HTTP open a
// recorded take in the editor window, read and change its edits, and get a composited frame back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "automation/zoom_mcp.h"
#include "quillo/build_settings.h"
#include "quillo/common/base64.h"
#include "support/desktop_session.h"
#include "support/program_runner.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "support/wait.h"
#include "zoom/tests/zoom_take_fixture.h"

namespace quillo::desktop::zoom_mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// An agent holding the connection file's port and token.
struct Agent {
    int port = 0;
    std::string token;
    // Each call takes the next number as its JSON-RPC id, so no two requests of one agent share an
    // id.
    int next_id = 1;

    // The JSON-RPC answer to one tools/call.
    json call(const std::string& tool, const json& args) {
        httplib::Client client("127.0.0.1", port);
        // The HTTP answer is held back until the page has done the work, so a call may take up to
        // a minute before it counts as a transport failure.
        client.set_read_timeout(60s);
        const json body = {{"jsonrpc", "2.0"}, {"id", next_id++}, {"method", "tools/call"},
                           {"params", {{"name", tool}, {"arguments", args}}}};
        auto r = client.Post("/mcp",
                             {{"Authorization", "Bearer " + token}, {"Accept", "application/json, text/event-stream"}},
                             body.dump(), "application/json");
        // A failed transport and a status other than 200 come back as objects without "result".
        // text() and the asserts then treat them as failures and print the cause.
        if (!r) return {{"transport", httplib::to_string(r.error())}};
        if (r->status != 200) return {{"status", r->status}, {"body", r->body}};
        // Exceptions are off: a body that is not JSON becomes a discarded value, for which
        // contains() is false, and so it too ends as a failure in text().
        return json::parse(r->body, nullptr, false);
    }

    // The page's result of a text tool, or null with the reason in why.
    json text(const std::string& tool, const json& args, std::string& why) {
        const json answer = call(tool, args);
        // Only the first content item is looked at. A JSON-RPC error has no "result", so item
        // stays null and why receives the whole answer. A successful call leaves why as it was, so
        // it may still hold an older reason.
        const json* item = answer.contains("result") ? &answer["result"]["content"][0] : nullptr;
        if (!item || (*item)["type"] != "text") {
            why = answer.dump();
            return nullptr;
        }
        // The text is itself a JSON document, hence the second parse. Text that is not JSON gives
        // a discarded value, which is neither null nor an object, so callers must test is_object()
        // and not just for null.
        return json::parse((*item)["text"].get<std::string>(), nullptr, false);
    }
};

// Width and height from a PNG's header, or zeros when the bytes are not one.
std::pair<int, int> png_size(const std::string& bytes) {
    // The header needs 24 bytes: 8 of signature, 4 of chunk length, 4 of chunk type, then width at
    // 16 and height at 20.
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
    // PNG numbers are big-endian: 960 is stored as 00 00 03 C0, which gives 3 * 256 + 192. The
    // casts to unsigned char matter, because a byte such as C0 may be negative as a plain char and
    // would spoil the OR.
    auto be = [&](std::size_t at) {
        return int((unsigned char)bytes[at] << 24 | (unsigned char)bytes[at + 1] << 16 |
                   (unsigned char)bytes[at + 2] << 8 | (unsigned char)bytes[at + 3]);
    };
    return {be(16), be(20)};
}

// One take goes through the whole chain, and later steps rest on earlier ones: the cut sets the
// kept time by which the export's length and frame count are judged, the 16:9 setting sets the
// shape of frame and video, and the autosave check looks for all three edits together.
TEST(ZoomMcpEndToEnd, AnAgentOpensATakeCutsItAndGetsAPreviewFrame) {
    auto display =
        test::VirtualDisplay::start({.width = 1280, .height = 1000, .window_manager = true, .tray_host = true});
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    auto take = zoom::testing::record_take_with_clicks(**display, home.home() / "recorder", "#3a66c4");
    // Only an error that says "not built" skips the test; any other recording failure fails it on
    // the next line.
    if (!take && take.error().message.find("not built") != std::string::npos) GTEST_SKIP() << take.error().message;
    ASSERT_TRUE(take) << take.error().message;

    const fs::path user = home.home() / "user";
    const fs::path data = user / ".local/share/Quillo";
    fs::create_directories(data / "Recordings");
    // The copy must be in place before the session starts: the mode checks below are about files
    // the program finds there, not only about those it makes.
    fs::copy(*take, data / "Recordings" / zoom::testing::kTakeId, fs::copy_options::recursive);

    auto session = test::DesktopSession::start(**display, {.home = user});
    ASSERT_TRUE(session) << session.error().message;

    // The server publishes its address once it listens.
    const fs::path connection = data / std::string(kConnectionFile);
    json file;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        // The file may be missing or not yet readable as JSON; either way the loop tries again
        // until "port" appears or the 30 s are over.
        if (fs::exists(connection)) file = json::parse(zoom::testing::read_file(connection), nullptr, false);
        if (file.is_object() && file.contains("port")) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(file.is_object() && file.contains("port")) << (*session)->err();
    Agent agent{file["port"].get<int>(), file["token"].get<std::string>()};

    // The data folder the test made with the default modes, and what the program made itself,
    // are the user's alone once it runs: folders 0700, the take's files 0600.
    auto mode = [](const fs::path& p) {
        // lstat looks at the entry itself and does not follow a link. A failed lstat gives 07777,
        // which equals neither 0600 nor 0700, so a missing file or folder fails the check.
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
    };
    const fs::path take_manifest = data / "Recordings" / zoom::testing::kTakeId / "manifest.json";
    // Only the manifest is polled. The folders are read once after it, so they must have their
    // modes by then.
    EXPECT_TRUE(test::wait_until([&] { return mode(take_manifest) == 0600; }, 10s)) << std::oct << mode(take_manifest);
    for (const fs::path& folder : {data, data / "Recordings", user / ".cache" / std::string(build_settings::app_identifier),
                                   user / ".local/state" / std::string(build_settings::app_identifier) / "logs"})
        EXPECT_EQ(mode(folder), 0700u) << folder;

    // The first call opens the window and loads the take; a slow first load is asked again.
    std::string why;
    json opened;
    // The call is repeated only while the result is null and why holds one of the two slow-load
    // messages. Another reason ends the loop at once, so the assert shows it instead of a later
    // one.
    for (const auto deadline = std::chrono::steady_clock::now() + 90s;
         opened.is_null() && std::chrono::steady_clock::now() < deadline;) {
        opened = agent.text("open_recording", {{"recording_id", zoom::testing::kTakeId}}, why);
        if (opened.is_null() && why.find("did not finish loading") == std::string::npos &&
            why.find("did not become ready") == std::string::npos)
            break;
    }
    ASSERT_TRUE(opened.is_object()) << why << "\n" << (*session)->err();
    EXPECT_EQ(opened["recordingId"], zoom::testing::kTakeId);
    EXPECT_EQ(opened["hasRealEvents"], true);

    const json state = agent.text("get_edit_state", json::object(), why);
    ASSERT_TRUE(state.is_object()) << why;
    // The later numbers build on this duration. It must exceed 1500 ms because the first second is
    // cut and the preview frame is taken at 1500 ms.
    const double duration = state["durationMs"].get<double>();
    EXPECT_GT(duration, 1500.0) << state.dump();
    EXPECT_EQ(state["clicks"]["count"], 2) << state.dump();

    // The two ranges touch at 500, so the page has to join them into the single range 0 to 1000. A
    // take of 3000 ms would then keep 2000 ms.
    const json ranges = json::parse(R"([{"start_ms":0,"end_ms":500},{"start_ms":500,"end_ms":1000}])");
    const json cut = agent.text("set_cut_ranges", {{"ranges", ranges}}, why);
    ASSERT_TRUE(cut.is_object()) << why;
    EXPECT_EQ(cut["cutRanges"], json::parse(R"([{"start_ms":0,"end_ms":1000}])")) << cut.dump();
    EXPECT_DOUBLE_EQ(cut["keptDurationMs"].get<double>(), duration - 1000);

    const json effects = agent.text("set_effects", {{"output_aspect", "16:9"}}, why);
    ASSERT_TRUE(effects.is_object()) << why;
    const json frame = agent.call("render_preview_frame", {{"time_ms", 1500}});
    ASSERT_TRUE(frame.contains("result")) << frame.dump().substr(0, 2000);
    const json& image = frame["result"]["content"][0];
    EXPECT_EQ(image["type"], "image");
    EXPECT_EQ(image["mimeType"], "image/png");
    const auto png = base64::decode(image["data"].get<std::string>());
    ASSERT_TRUE(png);
    EXPECT_EQ(png_size(*png), (std::pair{960, 540}));

    // Zoom blocks from the clicks, then one block of the agent's own, and an MP4 of the kept time.
    const json autos = agent.text("apply_auto_zooms", json::object(), why);
    ASSERT_TRUE(autos.is_object()) << why;
    EXPECT_GE(autos["zoomBlocks"].size(), 1u) << autos.dump();
    // The list replaces the blocks made from the clicks instead of adding to them, which is why
    // exactly one is left afterwards.
    const json blocks = json::parse(R"([{"start_ms":1100,"end_ms":1900,"scale":2,"cx":0.5,"cy":0.5}])");
    const json set = agent.text("set_zoom_blocks", {{"blocks", blocks}}, why);
    ASSERT_TRUE(set.is_object()) << why;
    ASSERT_EQ(set["zoomBlocks"].size(), 1u) << set.dump();
    EXPECT_EQ(set["zoomBlocks"][0]["scale"], 2);
    const json exported = agent.text("export", {{"format", "mp4"}}, why);
    ASSERT_TRUE(exported.is_object()) << why << "\n" << (*session)->err();
    const fs::path video = exported["path"].get<std::string>();
    ASSERT_TRUE(fs::exists(video)) << exported.dump();
    EXPECT_EQ(video.parent_path(), fs::canonical(data / "Exports"));
    EXPECT_EQ(fs::file_size(video), exported["bytes"].get<std::uint64_t>());
    // Kept time in seconds: a take of 3000 ms gives 2.0, and so 120 frames at 60 a second.
    const double kept = (duration - 1000) / 1000;
    EXPECT_NEAR(exported["durationSec"].get<double>(), kept, 0.001);
    // ffprobe reads it as H.264 at the 16:9 output size with 60 frames a second of kept time.
    auto r = test::run_program("/usr/bin/ffprobe",
                               {.args = {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                         "stream=codec_name,width,height,nb_read_frames", "-of", "json", video.string()},
                                .time_limit = 60s});
    ASSERT_TRUE(r && r->exit_code() == 0) << (r ? r->err : r.error().message);
    const json streams = json::parse(r->out, nullptr, false);
    ASSERT_TRUE(streams.is_object() && streams["streams"].size() == 1) << r->out;
    const json& v = streams["streams"][0];
    EXPECT_EQ(v["codec_name"], "h264");
    // 240 * 16 / 9 is 426.67, and 426 is the even width below it.
    EXPECT_EQ(v["width"], 426);
    EXPECT_EQ(v["height"], 240);
    // ffprobe writes nb_read_frames as a string, hence atoi; the product is rounded because the
    // kept time need not be a whole number of frames.
    EXPECT_EQ(std::atoi(v["nb_read_frames"].get<std::string>().c_str()), static_cast<int>(std::lround(kept * 60)));

    // The agent's edits reach the take's edit document through the page's autosave.
    const fs::path document = data / "Recordings" / zoom::testing::kTakeId / "edit.json";
    json saved;
    // The last document read stays in saved, so a timeout can print it. On a non-const object, []
    // turns a missing key into null with size 0, so an incomplete document just makes the
    // condition false and is read again.
    const bool autosaved = test::wait_until(
        [&] {
            saved = fs::exists(document) ? json::parse(zoom::testing::read_file(document), nullptr, false) : json();
            return saved.is_object() && saved["zoomBlocks"].size() == 1 && saved["zoomBlocks"][0]["scale"] == 2 &&
                   saved["cuts"].size() == 1 && saved["effectSettings"]["outputAspect"] == "16:9";
        },
        30s);
    EXPECT_TRUE(autosaved) << saved.dump();
    // The saved document spells its fields startMs and endMs, where the tools take start_ms and
    // end_ms.
    if (autosaved) {
        EXPECT_EQ(saved["cuts"][0]["startMs"], 0);
        EXPECT_EQ(saved["cuts"][0]["endMs"], 1000);
        EXPECT_EQ(saved["zoomBlocks"][0]["startMs"], 1100);
        EXPECT_EQ(saved["zoomBlocks"][0]["endMs"], 1900);
    }

    EXPECT_TRUE((*session)->stop());
    (void)(*display)->set_root_colour("#000000");
}

}  // namespace
}  // namespace quillo::desktop::zoom_mcp
