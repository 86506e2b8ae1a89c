// Sharing from the zoom editor in WebKitGTK: a signed-in user's take, recorded by the real capture
// program and opened in the editor with a saved cut, is published with "Share" pressed where the
// page drew it. The loopback web API receives the create call, the thumbnail, every part of the
// MP4 and the completion, with the key only on its own calls; the MP4 it stored plays for the
// kept time. The ready panel shows, "Copy link" makes the recording public and puts its share
// link on the X clipboard, and "Open recording" hands its page to the browser.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillo/build_settings.h"
#include "quillo/common/url.h"
#include "support/program_runner.h"
#include "support/record_click.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "support/wait.h"
#include "zoom_take_fixture.h"

namespace quillo::desktop::zoom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using testing::kRoot;
constexpr std::string_view kCloudId = "rec_published_edit_1";
constexpr int kParts = 3;
constexpr const char* kAccessKeyHeader = "x-quillo-access-key";

// The editor's part of a controls report: null until its page has the editor on it.
json editor_of(const json& report) {
    return report.contains("editor") && report["editor"].is_object() ? report["editor"] : json();
}

// The editor's open notices in a controls report.
json notices_of(const json& report) {
    const json editor = editor_of(report);
    return editor.is_object() ? editor.value("toasts", json::array()) : json::array();
}

// The ready panel's text, or null while it is not shown.
json ready_panel(const json& report) {
    const json editor = editor_of(report);
    return editor.is_object() ? editor.value("readyPanel", json()) : json();
}

bool has_notice(const json& report, std::string_view title) {
    for (const auto& n : notices_of(report))
        if (n.is_string() && n.get<std::string>().starts_with(title)) return true;
    return false;
}

// Every distinct notice text the editor reported after `from` bytes of the program's output.
std::vector<std::string> notices_since(const std::string& err, size_t from) {
    constexpr std::string_view kNeedle = "Quillo shell: page ready window=zoom-editor label=controls:";
    std::vector<std::string> out;
    for (size_t at = err.find(kNeedle, from); at != std::string::npos; at = err.find(kNeedle, at + 1)) {
        const size_t begin = at + kNeedle.size();
        const json report = json::parse(err.substr(begin, err.find('\n', begin) - begin), nullptr, false);
        if (!report.is_object()) continue;
        for (const auto& n : notices_of(report))
            if (n.is_string() && (out.empty() || out.back() != n.get<std::string>())) out.push_back(n);
    }
    return out;
}

// The program's diagnostics without the pages' reports.
std::string diagnostics(const std::string& err) {
    std::string out;
    for (size_t at = 0; at < err.size();) {
        size_t nl = err.find('\n', at);
        if (nl == std::string::npos) nl = err.size();
        const std::string_view line(err.data() + at, nl - at);
        if (line.find("Quillo shell: page ready") == std::string_view::npos) (out += line) += '\n';
        at = nl + 1;
    }
    return out.size() > 20000 ? out.substr(out.size() - 20000) : out;
}

// Pixels of the box [x, y, width, height] that stand out from the page's background (text,
// filled controls).
int ink(const test::WindowImage& shot, std::array<int, 4> box) {
    const auto background = shot.at(4, 70);
    int n = 0;
    for (int y = std::max(0, box[1]); y < std::min(shot.height, box[1] + box[3]); ++y)
        for (int x = std::max(0, box[0]); x < std::min(shot.width, box[0] + box[2]); ++x) n += shot.looks_like(x, y, background, 40) ? 0 : 1;
    return n;
}

// How many pixels of the box differ between two shots of the window.
int changed(const test::WindowImage& a, const test::WindowImage& b, std::array<int, 4> box) {
    int n = 0;
    for (int y = std::max(0, box[1]); y < std::min({a.height, b.height, box[1] + box[3]}); ++y)
        for (int x = std::max(0, box[0]); x < std::min({a.width, b.width, box[0] + box[2]}); ++x) n += a.looks_like(x, y, b.at(x, y), 40) ? 0 : 1;
    return n;
}

// Waits until the window shows a control drawn at `at` (and what `also` looks for), and saves
// that screenshot as `name`; the last shot, and whether it showed them.
std::pair<std::optional<test::WindowImage>, bool> shows_button(test::DesktopSession& desktop, unsigned long window,
                                                               test::PagePoint at, std::string_view name,
                                                               const std::function<bool(const test::WindowImage&)>& also = {}) {
    std::optional<test::WindowImage> last;
    const bool shown = test::wait_until(
        [&] {
            auto shot = desktop.screenshot(window);
            if (!shot) return false;
            last = std::move(*shot);
            return ink(*last, {at.x - 30, at.y - 8, 60, 16}) > 30 && (!also || also(*last));
        },
        15s, 100ms);
    if (last) (void)last->save_png(test::e2e_screenshot_path(name));
    return {std::move(last), shown};
}

TEST(ZoomShareEndToEnd, ShareUploadsTheEditedTakeAndCopyLinkPutsItsPublicLinkOnTheClipboard) {
    const fs::path app = test::pages_e2e_desktop();
    if (!fs::exists(app)) GTEST_SKIP() << app << " is not built";
    auto display = test::VirtualDisplay::start({.width = 1280, .height = 1000, .window_manager = true, .tray_host = true});
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    auto take = testing::record_region_take(**display, home.home() / "recorder", kRoot, 4, {"--framerate", "30"});
    if (!take && take.error().message.find("not built") != std::string::npos) GTEST_SKIP() << take.error().message;
    ASSERT_TRUE(take) << take.error().message;
    const fs::path playlist = fs::exists(*take / "segments/video/playlist.m3u8") ? *take / "segments/video/playlist.m3u8"
                                                                                 : *take / "segments/playlist.m3u8";
    const double recorded = testing::probe_video_number(playlist, "format=duration");
    ASSERT_GT(recorded, 3.0);

    // The take with a saved edit: one second cut out of its middle.
    const std::string origin(build_settings::product_web_origin);
    test::RecordClickOptions options{.pages_program = app,
                                     .product_host = url::parse(origin)->hostname(),
                                     .product_origin = origin,
                                     .root = home.home()};
    options.before_start = [&](test::RecordClickWorld& w) -> Status {
        const fs::path stored = w.home() / ".local/share/Quillo/Recordings" / testing::kTakeId;
        fs::create_directories(stored.parent_path());
        fs::copy(*take, stored, fs::copy_options::recursive);
        testing::write_file(stored / "edit.json",
                            json{{"version", 1},
                                 {"zoomBlocks", json::array()},
                                 {"cuts", {{{"id", "cut-1"}, {"startMs", 1000}, {"endMs", 2000}}}},
                                 {"effectSettings", json::object()}}
                                .dump());
        return {};
    };
    auto world = test::RecordClickWorld::start(**display, std::move(options));
    ASSERT_TRUE(world) << world.error().message;
    test::FakeWebApi& api = (*world)->api();
    api.serve_rendered_publish(std::string(kCloudId), kParts);
    test::DesktopSession& desktop = (*world)->desktop();

    // The main page opens the take in the editor, which loads the saved cut.
    auto loaded = (*world)->wait_controls(
        "zoom-editor",
        [](const json& r) {
            auto share = test::RecordClickWorld::button(r, "Share");
            const json editor = editor_of(r);
            return editor.is_object() && editor.value("state", "") == "ready" && share && share->enabled;
        },
        120s);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ((*loaded)["editor"]["cuts"].size(), 1u) << loaded->dump();

    const size_t before_share = desktop.err().size();
    // The page took the click once its render notice shows (the button is off while it runs).
    auto started = [&] {
        auto r = (*world)->controls("zoom-editor");
        auto share = r ? test::RecordClickWorld::button(*r, "Share") : std::nullopt;
        return (share && !share->enabled) || (r && (has_notice(*r, "Rendering") || has_notice(*r, "Encoding")));
    };
    auto pressed = (*world)->press("zoom-editor", "Quillo Editor", "Share", started, 60s);
    ASSERT_TRUE(pressed) << pressed.error().message;

    // The ready panel and its notice, once the upload has completed.
    auto ready = (*world)->wait_controls(
        "zoom-editor",
        [](const json& r) {
            const bool panel = ready_panel(r).is_string();
            return (panel && has_notice(r, "Recording ready")) || has_notice(r, "The render finished") || has_notice(r, "Export");
        },
        180s);
    ASSERT_TRUE(ready) << ready.error().message;
    ASSERT_TRUE(ready_panel(*ready).is_string()) << ready->dump() << "\nnotices: " << json(notices_since(desktop.err(), before_share)).dump();
    EXPECT_EQ(ready_panel(*ready), "Published to QuilloCopy linkOpen recording");
    // The progress went through the upload of each part to its end.
    const auto seen = notices_since(desktop.err(), before_share);
    // (The last part's report and "Finalizing…" come in one task: the page never draws the first.)
    EXPECT_NE(std::find_if(seen.begin(), seen.end(),
                           [](const std::string& n) { return n.starts_with("Encoding ") && n.find("frames… (100%)") != n.npos; }),
              seen.end())
        << json(seen).dump();
    for (const char* step : {"Uploading video… (33%)", "Uploading video… (67%)", "Finalizing…",
                             "Recording ready"})
        EXPECT_NE(std::find_if(seen.begin(), seen.end(), [&](const std::string& n) { return n.starts_with(step); }), seen.end())
            << step << " was never shown: " << json(seen).dump();
    auto editor = desktop.window("Quillo Editor");
    ASSERT_TRUE(editor) << editor.error().message;
    // The screen shows what the page reported a moment later.
    const auto copy_at = test::RecordClickWorld::button(*ready, "Copy link");
    ASSERT_TRUE(copy_at) << ready->dump();
    auto [ready_shot, ready_shown] = shows_button(desktop, *editor, *copy_at, "zoom-share-ready");
    ASSERT_TRUE(ready_shot);
    EXPECT_TRUE(ready_shown) << "the window never showed the ready panel's Copy link at " << copy_at->x << "," << copy_at->y;

    // What the web API received: the create call, the plan for the rendered files, the thumbnail
    // and every part in order, the completion with the kept time; the key on its own calls only.
    const auto published = api.rendered_publish();
    const auto create = api.requests("POST", "/api/recordings");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].body, "{}");
    EXPECT_EQ(create[0].header(kAccessKeyHeader), (*world)->key());
    const std::string at = fmt::format("/api/recordings/{}", kCloudId);
    const auto plan = api.requests("POST", at + "/rendered-upload-urls");
    ASSERT_EQ(plan.size(), 1u);
    const json plan_body = json::parse(plan[0].body);
    EXPECT_EQ(plan_body["uploadContract"], 2);
    const std::uint64_t mp4_bytes = plan_body["finalMp4Bytes"];
    const std::string video = test::FakeWebApi::joined_parts(published);
    ASSERT_EQ(published.parts.size(), static_cast<size_t>(kParts));
    EXPECT_EQ(video.size(), mp4_bytes);
    for (const auto& [number, span] : published.planned)
        EXPECT_EQ(published.parts.at(number).size(), span.second) << "part " << number;
    EXPECT_EQ(published.thumbnail.size(), plan_body["thumbnailBytes"].get<std::uint64_t>());
    EXPECT_TRUE(published.thumbnail.starts_with("\xff\xd8\xff")) << "the thumbnail is not a JPEG";
    for (const auto& r : api.server().requests()) {
        if (!r.path.starts_with("/media/")) continue;
        EXPECT_EQ(r.method, "PUT") << r.path;
        EXPECT_FALSE(r.has_header(kAccessKeyHeader)) << "the access key went to storage: " << r.path;
    }
    const auto complete = api.requests("POST", at + "/rendered-complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_TRUE(published.completed);
    const json done = json::parse(complete[0].body);
    EXPECT_EQ(done["finalMp4Bytes"], mp4_bytes);
    EXPECT_EQ(done["videoCodec"], "h264");
    EXPECT_EQ(done["audioCodec"], nullptr) << "the take has no sound";
    EXPECT_NEAR(done["durationSeconds"].get<double>(), recorded - 1.0, 0.2);
    EXPECT_EQ(complete[0].header(kAccessKeyHeader), (*world)->key());

    // The stored MP4 is the one in the export folder, and plays for the kept time.
    const fs::path uploaded = home.home() / "uploaded.mp4";
    std::ofstream(uploaded, std::ios::binary) << video;
    EXPECT_EQ(testing::probe_video(uploaded, "stream=codec_name"), "h264");
    EXPECT_NEAR(testing::probe_video_number(uploaded, "format=duration"), recorded - 1.0, 0.2) << "recorded " << recorded;
    bool in_exports = false;
    for (const auto& e : fs::directory_iterator((*world)->home() / ".local/share/Quillo/Exports"))
        in_exports |= e.path().extension() == ".mp4" && testing::read_file(e.path()) == video;
    EXPECT_TRUE(in_exports) << "the uploaded MP4 is not the rendered file";

    // "Copy link": the recording made public, its share link on the clipboard.
    auto copied = [&] {
        auto r = (*world)->controls("zoom-editor");
        return r && (has_notice(*r, "Link copied") || has_notice(*r, "Recording published") || has_notice(*r, "Recording was"));
    };
    auto copy_pressed = (*world)->press("zoom-editor", "Quillo Editor", "Copy link", copied, 60s);
    ASSERT_TRUE(copy_pressed) << copy_pressed.error().message;
    auto after_copy = (*world)->controls("zoom-editor");
    ASSERT_TRUE(after_copy);
    EXPECT_TRUE(has_notice(*after_copy, "Link copied")) << after_copy->dump();
    const auto visibility = api.requests("PATCH", at);
    ASSERT_GE(visibility.size(), 1u);
    EXPECT_EQ(visibility[0].body, R"({"isPublic":true})");
    EXPECT_EQ(visibility[0].header(kAccessKeyHeader), (*world)->key());
    EXPECT_EQ(published.is_public, std::nullopt);
    EXPECT_EQ(api.rendered_publish().is_public, true);
    const std::string link = fmt::format("{}/share/{}", origin, kCloudId);
    std::string clipboard;
    EXPECT_TRUE(test::wait_until(
        [&] {
            auto r = (*display)->run_client("xclip", {"-o", "-selection", "clipboard"});
            clipboard = r && r->status.success() ? r->out : "";
            return clipboard == link;
        },
        10s, 100ms))
        << "the clipboard holds \"" << clipboard << "\"";
    // The new notice at the top of the page, over the framed take.
    const std::array<int, 4> notices = {ready_shot->width / 2 - 170, 70, 340, 140};
    EXPECT_TRUE(shows_button(desktop, *editor, *copy_at, "zoom-share-link-copied", [&](const test::WindowImage& shot) {
                    return changed(*ready_shot, shot, notices) > 100;
                }).second)
        << "the window never showed the Link copied notice";

    // "Open recording": the recording's page in the user's browser.
    const fs::path opened = home.home() / "opened.txt";
    const std::string page = fmt::format("{}/recordings/{}\n", origin, kCloudId);
    ASSERT_TRUE((*world)->press("zoom-editor", "Quillo Editor", "Open recording",
                                [&] { return testing::read_file(opened).find(page) != std::string::npos; }, 30s))
        << "opened: " << testing::read_file(opened) << "\nprogram said:\n" << diagnostics(desktop.err());
    // Neither the key nor the signed URLs' signatures show in the program's diagnostics.
    for (const std::string& secret : {(*world)->key(), std::string("signature=sig")})
        EXPECT_EQ(desktop.err().find(secret), std::string::npos) << secret;
    fs::remove(uploaded);
    (void)(*display)->set_root_colour("#000000");
}

}  // namespace
}  // namespace quillo::desktop::zoom
