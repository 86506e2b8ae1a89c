// The zoom editor the way a user reaches it, in the real program with the end-to-end pages under a
// test display: a take recorded by the real capture program is a finished recording of the signed-in
// user's library, and its card's "Open in editor" opens it. The automatic zoom of its clicks is
// deleted with the Delete key, a zoom block is drawn with the pointer on the zoom lane, and a cut is
// added at the playhead and shortened by dragging its end: autosave writes them to edit.json, a last
// change made just before the window closes is saved too, and the editor opened again from the card
// shows them. "Save MP4…" goes through the file chooser to a typed path; the file is H.264 and
// shorter by the cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillo/build_settings.h"
#include "quillo/common/url.h"
#include "support/desktop_session.h"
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

constexpr const char* kEditorTitle = "Quillo Editor";
constexpr const char* kScreen = "#3a66c4";

// The editor part of the editor window's latest report: an empty object before the page has one.
json editor_of(const std::optional<json>& report) {
    if (report && report->contains("editor") && (*report)["editor"].contains("lanes")) return (*report)["editor"];
    return json::object();
}

bool ready_on_take(const json& e) {
    return e.contains("lanes") && e.value("state", "") == "ready" && e.value("takeId", "") == testing::kTakeId &&
           e["durationMs"].is_number() && e["lanes"]["ruler"].is_array();
}

// The x of a time on a lane box [x, y, width, height] of an unzoomed timeline, and its middle.
int x_at(const json& lane, double ms, double duration) {
    return lane[0].get<int>() + static_cast<int>(std::lround(ms / duration * lane[2].get<double>()));
}
int mid_y(const json& lane) { return lane[1].get<int>() + lane[3].get<int>() / 2; }

// Source milliseconds of the transport's current time ("0:01.3 / 0:03.0"); -1 when unreadable.
double transport_ms(const json& e) {
    int m = 0, s = 0, tenth = 0;
    if (!e["time"].is_string() || std::sscanf(e["time"].get<std::string>().c_str(), "%d:%d.%d", &m, &s, &tenth) != 3) return -1;
    return (m * 60 + s) * 1000.0 + tenth * 100.0;
}

// Whether the row through (x, y) shows something other than the page's background near x (the
// text of a control drawn there).
bool inked_row(const test::WindowImage& shot, int x, int y) {
    const auto background = shot.at(4, shot.height - 4);
    for (int dx = -60; dx <= 60; ++dx)
        if (x + dx >= 0 && x + dx < shot.width && y < shot.height && !shot.looks_like(x + dx, y, background, 40)) return true;
    return false;
}

// Whether a span's box [x, y, width, height] holds its light label text (a span being drawn or
// dragged shows none), inside its edges.
bool labelled(const test::WindowImage& shot, const json& box) {
    int light = 0;
    for (int y = box[1].get<int>() + 6; y < box[1].get<int>() + box[3].get<int>() - 6 && y < shot.height; ++y)
        for (int x = box[0].get<int>() + 6; x < box[0].get<int>() + box[2].get<int>() - 6 && x < shot.width; ++x) {
            const auto p = shot.at(x, y);
            light += p.r + p.g + p.b > 3 * 170;
        }
    return light > 20;
}

// Whether the take's picture shows: enough pixels of its screen colour.
bool shows_take(const test::WindowImage& shot) {
    int n = 0;
    for (int y = 0; y < shot.height; y += 4)
        for (int x = 0; x < shot.width; x += 4) n += shot.looks_like(x, y, test::rgb(kScreen), 16);
    return n > 500;
}

// A press's outcome with what went wrong.
::testing::AssertionResult pressed(const Status& done) {
    if (done) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << done.error().message;
}

bool has_toast(const json& e, std::string_view starting) {
    for (const auto& t : e["toasts"])
        if (t.is_string() && t.get<std::string>().starts_with(starting)) return true;
    return false;
}

std::string probe(const fs::path& file, const std::string& stream, const std::string& entries) {
    auto r = test::run_program("/usr/bin/ffprobe", {.args = {"-v", "error", "-select_streams", stream, "-show_entries", entries,
                                                             "-of", "default=noprint_wrappers=1:nokey=1", file.string()},
                                                    .time_limit = 60s});
    if (!r || r->exit_code() != 0) return "ffprobe failed";
    std::string out = r->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

class ZoomEditorFlow : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path app = test::pages_e2e_desktop();
        if (!fs::exists(app)) GTEST_SKIP() << app << " is not built";
        auto display = test::VirtualDisplay::start({.width = 1280, .height = 1000, .window_manager = true, .tray_host = true});
        ASSERT_TRUE(display) << display.error().message;
        display_ = std::move(*display);
        auto take = testing::record_take_with_clicks(*display_, home_.home() / "recorder", kScreen);
        if (!take && take.error().message.find("not built") != std::string::npos) GTEST_SKIP() << take.error().message;
        ASSERT_TRUE(take) << take.error().message;
        take_ = *take;

        const auto origin = std::string(build_settings::product_web_origin);
        const fs::path recorded = take_;
        auto world = test::RecordClickWorld::start(
            *display_,
            {.pages_program = app,
             .product_host = url::parse(origin)->hostname(),
             .product_origin = origin,
             .root = home_.home(),
             // The take is opened from its card here, not by the pages' own start-up.
             .local_storage = {{"quillo.e2e.open-newest-take", "off"}},
             .before_start = [recorded](test::RecordClickWorld& w) -> Status {
                 // The finished take is on this computer and in the account's library.
                 std::error_code ec;
                 fs::create_directories(w.recordings(), ec);
                 fs::copy(recorded, w.recordings() / testing::kTakeId, fs::copy_options::recursive, ec);
                 if (ec) return fail("could not place the take: {}", ec.message());
                 const json listed = {{"nextCursor", nullptr},
                                      {"organization", {{"id", "org_1"}, {"name", "E2E"}, {"slug", "e2e"}}},
                                      {"recordings",
                                       {{{"recordingId", testing::kTakeId},
                                         {"title", "Product demo"},
                                         {"state", "finalized"},
                                         {"isPublic", false},
                                         {"createdAt", "2026-03-01T10:20:30.000Z"},
                                         {"updatedAt", "2026-03-01T10:21:00.000Z"},
                                         {"thumbnailUrl", nullptr},
                                         {"finalizationProof", {{"durationSeconds", 3}}}}}}};
                 w.api().script("GET", "/api/recordings", {{200, listed.dump()}});
                 return {};
             }});
        ASSERT_TRUE(world) << world.error().message;
        world_ = std::move(*world);
    }

    void TearDown() override {
        // What the program said, its pages' reports left out, for a failure's reader.
        if (HasFailure() && world_) {
            std::string said;
            const std::string& err = session().err();
            for (size_t at = 0; at < err.size();) {
                size_t nl = err.find('\n', at);
                if (nl == std::string::npos) nl = err.size();
                const std::string_view line(err.data() + at, nl - at);
                if (line.find("label=controls:") == std::string_view::npos && line.find("label=zoom:") == std::string_view::npos)
                    said.append(line.substr(0, 400)).append("\n");
                at = nl + 1;
            }
            ADD_FAILURE() << "program output:\n" << (said.size() > 12000 ? said.substr(said.size() - 12000) : said);
        }
        world_.reset();
        if (display_) (void)display_->set_root_colour("#000000");
    }

    test::DesktopSession& session() { return world_->desktop(); }
    fs::path take_dir() const { return world_->recordings() / testing::kTakeId; }

    bool editor_window_exists() { return session().window(kEditorTitle, 0ms).has_value(); }

    // Opens a menu with its trigger and chooses item once the menu has settled where it shows (a
    // menu is placed a frame after it mounts, and a click where it was first reported lands outside
    // it and closes it), again while done() does not hold; shot names a screenshot of the open menu.
    ::testing::AssertionResult choose(std::string_view label, std::string_view title, std::string_view trigger,
                                      std::string_view item, const std::function<bool()>& done, std::string_view shot = {}) {
        auto& w = *world_;
        auto at = [&] { return test::RecordClickWorld::button(w.controls(label).value_or(json()), item); };
        std::string why;
        for (int attempt = 0; attempt < 3 && !done(); ++attempt) {
            if (auto opened = w.press(label, title, trigger, [&] { return at().has_value(); }, 60s); !opened) {
                why = opened.error().message;
                continue;
            }
            std::optional<test::PagePoint> seen;
            const bool settled = test::wait_until(
                [&] {
                    auto now = at();
                    const bool same = now && seen && now->x == seen->x && now->y == seen->y;
                    seen = now;
                    return same;
                },
                10s, 400ms);
            if (!settled) continue;
            if (!shot.empty())
                this->shoot(title, shot, [&](const test::WindowImage& image) { return inked_row(image, seen->x, seen->y); });
            auto chosen = w.press(label, title, item, done, 10s);
            if (chosen) return ::testing::AssertionSuccess();
            why = chosen.error().message;
        }
        if (done()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "choosing " << item << " from " << trigger << " did not take: " << why;
    }

    // The card's "More actions", then its "Open in editor", until the editor window is there.
    void open_from_card() {
        ASSERT_TRUE(choose("main", "Quillo", "More actions", "Open in editor", [&] { return editor_window_exists(); },
                           "zoom-editor-flow-card-menu"));
    }

    // Waits until the editor reports want; its last report (null when none came).
    json wait_editor(const std::function<bool(const json&)>& want, std::chrono::milliseconds limit, std::string_view what) {
        auto r = world_->wait_controls(
            "zoom-editor",
            [&](const json& report) {
                const json e = editor_of(report);
                return e.contains("lanes") && want(e);
            },
            limit);
        EXPECT_TRUE(r) << what << ": " << (r ? "" : r.error().message);
        return r ? editor_of(*r) : json();
    }

    // Presses the primary button at from, moves to to in steps and lets go there, in the editor.
    void drag(std::pair<int, int> from, std::pair<int, int> to) {
        auto window = session().window(kEditorTitle);
        ASSERT_TRUE(window) << window.error().message;
        // Pressed once the editor shows there: a press before reaches the window under it.
        ASSERT_TRUE(test::wait_until([&] { return display_->shows_at(*window, from.first, from.second).value_or(false); }, 10s, 50ms))
            << "the editor does not show at the drag's start";
        const std::string id = std::to_string(*window);
        std::vector<std::string> args = {"mousemove", "--window", id, std::to_string(from.first), std::to_string(from.second),
                                         "sleep", "0.2", "mousedown", "1", "sleep", "0.2"};
        for (int step = 1; step <= 4; ++step) {
            const int x = from.first + (to.first - from.first) * step / 4, y = from.second + (to.second - from.second) * step / 4;
            for (auto a : {std::string("mousemove"), std::string("--window"), id, std::to_string(x), std::to_string(y),
                           std::string("sleep"), std::string("0.1")})
                args.push_back(a);
        }
        for (auto a : {"sleep", "0.2", "mouseup", "1"}) args.push_back(a);
        auto done = display_->run_client("xdotool", args);
        ASSERT_TRUE(done && done->status.success()) << (done ? done->err : done.error().message);
    }

    // The window as the screen shows it once its picture holds still, shows more than one colour
    // and satisfies drawn (WebKitGTK paints a moment after the page changed); saved either way.
    void shoot(std::string_view title, std::string_view name, const std::function<bool(const test::WindowImage&)>& drawn = {}) {
        auto window = session().window(title);
        ASSERT_TRUE(window) << window.error().message;
        test::WindowImage last;
        const bool settled = test::wait_until(
            [&] {
                auto shot = session().screenshot(*window);
                if (!shot) return false;
                const bool same = shot->rgba == last.rgba;
                last = std::move(*shot);
                bool varied = false;
                for (size_t i = 4; i + 3 < last.rgba.size() && !varied; i += 4)
                    varied = !std::equal(last.rgba.begin() + i, last.rgba.begin() + i + 3, last.rgba.begin());
                return same && varied && (!drawn || drawn(last));
            },
            30s, 250ms);
        // A picture that never settled (a starved display on a loaded machine) is kept under its
        // own name; it says nothing about the program, which the reports follow.
        const std::string saved = settled ? std::string(name) : std::string(name) + "-unsettled";
        EXPECT_TRUE(last.save_png(test::e2e_screenshot_path(saved)));
        if (!settled) std::cerr << title << " was never drawn as awaited for " << name << "\n";
    }
    void shoot(std::string_view name, const std::function<bool(const test::WindowImage&)>& drawn = {}) {
        shoot(kEditorTitle, name, drawn);
    }

    test::TempHome home_;
    std::unique_ptr<test::VirtualDisplay> display_;
    fs::path take_;
    std::unique_ptr<test::RecordClickWorld> world_;
};

TEST_F(ZoomEditorFlow, ATakeOpenedFromItsCardKeepsItsDrawnZoomAndCutAcrossReopeningAndSavesAsAShorterMp4) {
    auto& w = *world_;
    open_from_card();
    json e = wait_editor(ready_on_take, 120s, "the editor never showed the take");
    ASSERT_TRUE(ready_on_take(e)) << w.controls("zoom-editor").value_or(json()).dump();
    ASSERT_EQ(e["mode"], "zoom") << "a take with clicks opens on its zoom blocks";
    const double duration = e["durationMs"].get<double>();
    ASSERT_GT(duration, 2000);
    const json first_page = e["page"];
    shoot("zoom-editor-flow-opened", shows_take);

    // The automatic blocks of the take's clicks go, each selected on the lane and removed with the
    // Delete key; then a block is drawn on the empty lane.
    ASSERT_GE(e["blocks"].size(), 1u) << "the two clicks make an automatic zoom";
    while (!e["blocks"].empty()) {
        const json b = e["blocks"][0];
        const json box = b["box"];
        auto selected = [&] {
            const json r = editor_of(w.controls("zoom-editor"));
            return !r["blocks"].empty() && r["blocks"][0]["id"] == b["id"] && r["blocks"][0]["selected"].get<bool>();
        };
        ASSERT_TRUE(test::wait_until(
            [&] {
                (void)w.click(kEditorTitle, {box[0].get<int>() + box[2].get<int>() / 2, mid_y(box), true});
                return test::wait_until(selected, 3s, 50ms);
            },
            20s, 0ms))
            << "a click on the block did not select it: " << editor_of(w.controls("zoom-editor")).dump();
        auto key = display_->run_client("xdotool", {"key", "--clearmodifiers", "Delete"});
        ASSERT_TRUE(key && key->status.success());
        e = wait_editor(
            [&](const json& r) {
                for (const auto& left : r["blocks"])
                    if (left["id"] == b["id"]) return false;
                return true;
            },
            10s, "the Delete key left the selected block");
    }
    const double draw_from = duration * 0.25, draw_to = duration * 0.6;
    const json zoom_lane = e["lanes"]["zoom"];
    drag({x_at(zoom_lane, draw_from, duration), mid_y(zoom_lane)}, {x_at(zoom_lane, draw_to, duration), mid_y(zoom_lane)});
    auto drawn = [&](const json& r) -> json {
        return r["blocks"].size() == 1 && !r["blocks"][0]["dragging"].get<bool>() ? r["blocks"][0] : json();
    };
    e = wait_editor([&](const json& r) { return !drawn(r).is_null(); }, 20s, "the drawn block never showed");
    const json block = drawn(e);
    ASSERT_TRUE(block.is_object());
    const double ms_per_px = duration / zoom_lane[2].get<double>();
    EXPECT_NEAR(block["startMs"].get<double>(), draw_from, 3 * ms_per_px) << block.dump();
    EXPECT_NEAR(block["endMs"].get<double>(), draw_to, 3 * ms_per_px) << block.dump();
    EXPECT_TRUE(block["selected"].get<bool>()) << "a drawn block becomes selected";
    shoot("zoom-editor-flow-block-drawn", [&](const test::WindowImage& shot) { return labelled(shot, block["box"]); });

    // Trim: the ruler scrubs to a fifth, "Add cut" cuts from there, and its end dragged back
    // shortens it.
    ASSERT_TRUE(pressed(w.press("zoom-editor", kEditorTitle, "Trim", [&] {
        return editor_of(w.controls("zoom-editor")).value("mode", "") == "trim";
    })));
    e = wait_editor([](const json& r) { return r["lanes"]["cut"].is_array(); }, 10s, "no cut lane");
    const json ruler = e["lanes"]["ruler"], cut_lane = e["lanes"]["cut"];
    const double playhead = duration * 0.2;
    auto window = session().window(kEditorTitle);
    ASSERT_TRUE(window) << window.error().message;
    auto scrubbed = [&](const json& r) { return std::abs(transport_ms(r) - playhead) <= 3 * ms_per_px + 100; };
    ASSERT_TRUE(test::wait_until(
        [&] {
            (void)w.click(kEditorTitle, {x_at(ruler, playhead, duration), mid_y(ruler), true});
            return test::wait_until([&] { return scrubbed(editor_of(w.controls("zoom-editor"))); }, 3s, 50ms);
        },
        20s, 0ms))
        << "the ruler did not scrub: " << editor_of(w.controls("zoom-editor")).dump();
    const double scrubbed_ms = transport_ms(editor_of(w.controls("zoom-editor")));
    ASSERT_TRUE(pressed(w.press("zoom-editor", kEditorTitle, "Add cut", [&] {
        return editor_of(w.controls("zoom-editor"))["cuts"].size() == 1;
    })));
    e = editor_of(w.controls("zoom-editor"));
    json cut = e["cuts"][0];
    EXPECT_NEAR(cut["startMs"].get<double>(), scrubbed_ms, 60) << cut.dump();
    EXPECT_NEAR(cut["endMs"].get<double>(), std::min(duration, cut["startMs"].get<double>() + 2000), 1) << cut.dump();
    const double cut_to = cut["startMs"].get<double>() + 800;
    const json box = cut["box"];
    drag({box[0].get<int>() + box[2].get<int>() - 3, mid_y(cut_lane)}, {x_at(cut_lane, cut_to, duration), mid_y(cut_lane)});
    // The one cut once a drag has committed its edge near want.
    auto cut_settled = [&](const char* edge, double want) {
        const json r = wait_editor(
            [&](const json& r) {
                return r["cuts"].size() == 1 && !r["cuts"][0]["dragging"].get<bool>() &&
                       std::abs(r["cuts"][0][edge].get<double>() - want) <= 4 * ms_per_px;
            },
            20s, std::string("the cut's ") + edge + " never followed the drag");
        return r.is_object() ? r["cuts"][0] : json();
    };
    cut = cut_settled("endMs", cut_to);
    ASSERT_TRUE(cut.is_object());
    shoot("zoom-editor-flow-cut", [&](const test::WindowImage& shot) { return labelled(shot, cut["box"]); });

    // Autosave: edit.json holds the drawn block, made by hand, and the cut.
    const fs::path document = take_dir() / "edit.json";
    json saved;
    auto holds_edits = [&] {
        saved = json::parse(testing::read_file(document), nullptr, false);
        if (!saved.is_object() || !saved["cuts"].is_array() || saved["cuts"].size() != 1) return false;
        return saved["zoomBlocks"].size() == 1 && saved["zoomBlocks"][0]["id"] == block["id"] &&
               std::abs(saved["cuts"][0]["endMs"].get<double>() - cut["endMs"].get<double>()) <= 1;
    };
    ASSERT_TRUE(test::wait_until(holds_edits, 20s, 100ms)) << "edit.json: " << testing::read_file(document);
    const json& kept = saved["zoomBlocks"][0];
    EXPECT_EQ(kept["source"], "manual");
    EXPECT_NEAR(kept["startMs"].get<double>(), block["startMs"].get<double>(), 1);
    EXPECT_NEAR(kept["endMs"].get<double>(), block["endMs"].get<double>(), 1);
    EXPECT_NEAR(saved["cuts"][0]["startMs"].get<double>(), cut["startMs"].get<double>(), 1);

    // The cut's start dragged on, and the window closed at once, before autosave's delay is up:
    // the close saves it first.
    const double moved_start = cut["startMs"].get<double>() + 200;
    const json cut_box = cut["box"];
    const int grab = cut_box[0].get<int>() + 2;
    drag({grab, mid_y(cut_lane)}, {grab + static_cast<int>(std::lround(200 / ms_per_px)), mid_y(cut_lane)});
    cut = cut_settled("startMs", moved_start);
    ASSERT_TRUE(cut.is_object());
    const double cut_ms = cut["endMs"].get<double>() - cut["startMs"].get<double>();
    ASSERT_TRUE(display_->request_close(*window));
    ASSERT_TRUE(test::wait_until([&] { return !editor_window_exists(); }, 20s, 100ms)) << "the editor window stayed";
    saved = json::parse(testing::read_file(document), nullptr, false);
    ASSERT_TRUE(saved.is_object() && saved["cuts"].size() == 1) << testing::read_file(document);
    EXPECT_NEAR(saved["cuts"][0]["startMs"].get<double>(), cut["startMs"].get<double>(), 1) << "the last edit was lost with the window";
    open_from_card();
    auto fresh = [&](const json& r) { return ready_on_take(r) && r["page"] != first_page; };
    e = wait_editor(fresh, 120s, "the editor did not open the take again");
    ASSERT_EQ(e["blocks"].size(), 1u) << "the deleted automatic blocks stay deleted: " << e["blocks"].dump();
    EXPECT_EQ(e["blocks"][0]["id"], block["id"]);
    EXPECT_EQ(e["blocks"][0]["startMs"], block["startMs"]);
    EXPECT_EQ(e["blocks"][0]["endMs"], block["endMs"]);
    shoot("zoom-editor-flow-reopened", shows_take);
    ASSERT_TRUE(pressed(w.press("zoom-editor", kEditorTitle, "Trim", [&] {
        return editor_of(w.controls("zoom-editor")).value("mode", "") == "trim";
    })));
    e = wait_editor([](const json& r) { return r["cuts"].size() == 1; }, 10s, "the reopened editor lacks the cut");
    ASSERT_EQ(e["cuts"].size(), 1u);
    EXPECT_EQ(e["cuts"][0]["id"], cut["id"]);
    EXPECT_EQ(e["cuts"][0]["startMs"], cut["startMs"]);
    EXPECT_EQ(e["cuts"][0]["endMs"], cut["endMs"]);
    shoot("zoom-editor-flow-reopened-trim");

    // "Save MP4…": the file chooser takes a typed path.
    const fs::path videos = world_->home() / "Videos";
    fs::create_directories(videos);
    const fs::path target = videos / "edited demo.mp4";
    ASSERT_TRUE(choose("zoom-editor", kEditorTitle, "More export options", "Save MP4…",
                       [&] { return session().window("Save video", 0ms).has_value(); }, "zoom-editor-flow-export-menu"));
    auto chooser = session().window("Save video", 20s);
    ASSERT_TRUE(chooser) << chooser.error().message;
    shoot("Save video", "zoom-editor-flow-save-dialog");
    for (const std::vector<std::string>& keys :
         std::vector<std::vector<std::string>>{{"windowactivate", "--sync", std::to_string(*chooser)},
                                               {"key", "--clearmodifiers", "ctrl+a"},
                                               {"type", "--delay", "15", target.string()},
                                               {"key", "Return"}}) {
        auto r = display_->run_client("xdotool", keys);
        ASSERT_TRUE(r && r->status.success()) << keys[0] << ": " << (r ? r->err : r.error().message);
        std::this_thread::sleep_for(300ms);
    }
    e = wait_editor([&](const json& r) { return has_toast(r, "Video saved") && r.value("render", "") == "idle"; }, 300s,
                    "the save never finished");
    shoot("zoom-editor-flow-saved");
    ASSERT_TRUE(fs::exists(target)) << "toasts: " << e["toasts"].dump() << "\noutput:\n" << session().err();
    EXPECT_TRUE(has_toast(e, "Video saved" + target.filename().string())) << e["toasts"].dump();
    EXPECT_EQ(probe(target, "v:0", "stream=codec_name"), "h264");
    const double seconds = std::atof(probe(target, "v:0", "format=duration").c_str());
    EXPECT_NEAR(seconds, (duration - cut_ms) / 1000.0, 0.2) << "take " << duration << " ms, cut " << cut_ms << " ms";
}

}  // namespace
}  // namespace quillo::desktop::zoom
