// The automation server with the real editor page in WebKitGTK: an agent's calls over HTTP open a
// recorded take in the editor window, read and change its edits, and get a composited frame back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "automation/zoom_mcp.h"
#include "quillo/common/base64.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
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
    int next_id = 1;

    // The JSON-RPC answer to one tools/call.
    json call(const std::string& tool, const json& args) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60s);
        const json body = {{"jsonrpc", "2.0"}, {"id", next_id++}, {"method", "tools/call"},
                           {"params", {{"name", tool}, {"arguments", args}}}};
        auto r = client.Post("/mcp",
                             {{"Authorization", "Bearer " + token}, {"Accept", "application/json, text/event-stream"}},
                             body.dump(), "application/json");
        if (!r) return {{"transport", httplib::to_string(r.error())}};
        if (r->status != 200) return {{"status", r->status}, {"body", r->body}};
        return json::parse(r->body, nullptr, false);
    }

    // The page's result of a text tool, or null with the reason in why.
    json text(const std::string& tool, const json& args, std::string& why) {
        const json answer = call(tool, args);
        const json* item = answer.contains("result") ? &answer["result"]["content"][0] : nullptr;
        if (!item || (*item)["type"] != "text") {
            why = answer.dump();
            return nullptr;
        }
        return json::parse((*item)["text"].get<std::string>(), nullptr, false);
    }
};

// Width and height from a PNG's header, or zeros when the bytes are not one.
std::pair<int, int> png_size(const std::string& bytes) {
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
    auto be = [&](std::size_t at) {
        return int((unsigned char)bytes[at] << 24 | (unsigned char)bytes[at + 1] << 16 |
                   (unsigned char)bytes[at + 2] << 8 | (unsigned char)bytes[at + 3]);
    };
    return {be(16), be(20)};
}

TEST(ZoomMcpEndToEnd, AnAgentOpensATakeCutsItAndGetsAPreviewFrame) {
    auto display =
        test::VirtualDisplay::start({.width = 1280, .height = 1000, .window_manager = true, .tray_host = true});
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    auto take = zoom::testing::record_take_with_clicks(**display, home.home() / "recorder", "#3a66c4");
    if (!take && take.error().message.find("not built") != std::string::npos) GTEST_SKIP() << take.error().message;
    ASSERT_TRUE(take) << take.error().message;

    const fs::path user = home.home() / "user";
    const fs::path data = user / ".local/share/Quillo";
    fs::create_directories(data / "Recordings");
    fs::copy(*take, data / "Recordings" / zoom::testing::kTakeId, fs::copy_options::recursive);

    auto session = test::DesktopSession::start(**display, {.home = user});
    ASSERT_TRUE(session) << session.error().message;

    // The server publishes its address once it listens.
    const fs::path connection = data / std::string(kConnectionFile);
    json file;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        if (fs::exists(connection)) file = json::parse(zoom::testing::read_file(connection), nullptr, false);
        if (file.is_object() && file.contains("port")) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(file.is_object() && file.contains("port")) << (*session)->err();
    Agent agent{file["port"].get<int>(), file["token"].get<std::string>()};

    // The first call opens the window and loads the take; a slow first load is asked again.
    std::string why;
    json opened;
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
    const double duration = state["durationMs"].get<double>();
    EXPECT_GT(duration, 1500.0) << state.dump();
    EXPECT_EQ(state["clicks"]["count"], 2) << state.dump();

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

    EXPECT_TRUE((*session)->stop());
    (void)(*display)->set_root_colour("#000000");
}

}  // namespace
}  // namespace quillo::desktop::zoom_mcp
