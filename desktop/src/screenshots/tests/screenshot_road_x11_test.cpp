// The screenshot road end to end under Xvfb with a window manager: the real command table, the
// real capture program (behind the stand-in parent it takes for the desktop program), Tesseract
// reading a fixture window's sentence, the X clipboard served after the program exited, the
// region flow's prewarmed process, and the program's own windows kept out of the pixels.
#include <gtest/gtest.h>

#include <cairo.h>

#include <thread>

#include "screenshots/screenshot_flow.h"
#include "screenshots/screenshot_picker_finish.h"
#include "screenshots/tests/road_test_app.h"
#include "shell/gtk/gtk_backend.h"
#include "support/text_window.h"
#include "support/virtual_display.h"
#include "support/wait.h"
#include "support/window_image.h"
#include "windows/capture_picker.h"
#include "windows/capture_picker_state.h"
#include "windows/capture_services.h"
#include "windows/main_thread.h"
#include "windows/reopen_gates.h"

namespace quillo::desktop::screenshot_test {
namespace {

namespace helper = screenshot_helper;

// The window shows this text, and the extraction checks compare against it exactly, so any change
// in what is recognised, even in case or spacing, fails the test.
constexpr const char* kSentence = "Quarterly revenue report";
// The fixture's rectangle in screen pixels, spanning x 100 to 700 and y 120 to 280. The same
// numbers place the window, form the region requests and give the offset of the fixture inside a
// full-screen picture, so they have to change together.
constexpr int kFx = 100, kFy = 120, kFw = 600, kFh = 160;

// A decoded picture held row by row without padding, so pixel (x, y) sits at y * width + x.
struct Png {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB
    // There is no bounds check: x and y have to lie inside width and height. A stored 0x00FF8040
    // comes back as red 255, green 128, blue 64, with alpha fixed at 255.
    test::Rgba8 at(int x, int y) const {
        auto p = pixels[static_cast<std::size_t>(y) * width + x];
        return {std::uint8_t(p >> 16), std::uint8_t(p >> 8), std::uint8_t(p), 255};
    }
};

// Returns a 0 by 0 picture when the file can't be read, which is why several callers assert the
// width before they compare pixels.
Png decode(const fs::path& path) {
    Png out;
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(s);
        out.width = cairo_image_surface_get_width(s);
        out.height = cairo_image_surface_get_height(s);
        // Cairo may pad its rows, so the stride in bytes is used to step from row to row instead
        // of width * 4. Each pixel is one native-endian 32-bit word, and the mask drops its top
        // byte, which is not colour.
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x)
                out.pixels.push_back(*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) & 0xFFFFFF);
    }
    // Cairo hands back a surface object even on failure, so it is destroyed on both paths.
    cairo_surface_destroy(s);
    return out;
}

// How many pixels of the reference differ from the PNG at (ox, oy).
int differing(const test::WindowImage& reference, const Png& png, int ox, int oy) {
    // The offset places the reference inside the PNG: (0, 0) for a region capture of exactly the
    // fixture, (kFx, kFy) for a whole screen. The PNG has to contain the reference's full size
    // from that offset on.
    int n = 0;
    for (int y = 0; y < reference.height; ++y)
        for (int x = 0; x < reference.width; ++x) {
            auto r = reference.at(x, y);
            // Png::at reports alpha as 255, so the reference's alpha is set to the same value and
            // the comparison rests on colour alone.
            r.a = 255;
            if (!(png.at(ox + x, oy + y) == r)) ++n;
        }
    return n;
}

// Each test starts with a fixture window on the shared display and a reference picture of it,
// taken before the test opens windows of its own. Captures made through the road are then compared
// with that reference pixel by pixel.
class ScreenshotRoadOnX11 : public test::TempHomeTest {
protected:
    // The test program's one display: the GTK toolkit opens its display once per process.
    test::VirtualDisplay* display = nullptr;
    std::unique_ptr<test::TextWindow> fixture;
    test::WindowImage reference;
    fs::path saved = temp_home_.home() / "Saved";

    // The order matters: the capture program is set first, then the display is obtained, then the
    // window is opened on it, and the reference is taken last. GoogleTest still calls TearDown
    // when this skips or fails, so TearDown can't assume that the fixture or display exists.
    void SetUp() override {
        auto program = real_capture_program(temp_home_.home() / "app");
        if (!program) GTEST_SKIP() << "the capture program's tests are not built";
        helper::set_helper_program(*program);
        auto d = test::VirtualDisplay::shared();
        ASSERT_TRUE(d) << d.error().message;
        display = *d;
        fixture = std::make_unique<test::TextWindow>(display->name(), std::vector<std::string>{kSentence},
                                                    test::TextWindowGeometry{kFx, kFy, kFw, kFh});
        ASSERT_NE(fixture->id(), 0u);
        auto shot = test::capture_screen_of_window(display->name(), fixture->id());
        ASSERT_TRUE(shot) << shot.error().message;
        reference = std::move(*shot);
    }
    // Clears the program path that SetUp installed. The setting is reached through a free function
    // and not through this object, so it would otherwise outlast the test.
    void TearDown() override {
        helper::claim_capture_lock();
        helper::set_helper_program({});
    }

    // Call this after the road is built. The requests in these tests name no action besides
    // extractText, so the clipboard image and the saved file they expect rest on these defaults.
    // The folder lies in the temporary home.
    void settings(RoadApp& road) {
        road.set_settings([&](auto& s) {
            s.offline_folder = saved.string();
            s.default_actions = {true, true, false};
        });
    }

    // The road on the GTK backend, with undecorated windows of these labels a little larger than
    // the fixture; the backend outlives the road's application.
    void build_on_gtk(RoadApp& road, std::unique_ptr<shell::GtkBackend>& backend, const test::TempHome& webview,
                      std::initializer_list<const char*> labels) {
        shell::GtkBackendOptions options;
        options.data_dir = webview.data_home() / "webview";
        options.cache_dir = webview.cache_home() / "webview";
        auto made = shell::GtkBackend::create(std::move(options));
        // A fatal assertion returns from this helper but not from the test that called it, so
        // callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop there too.
        ASSERT_TRUE(made) << made.error().message;
        backend = std::move(*made);
        shell::AppContext context;
        for (const char* label : labels) {
            shell::WindowConfig w;
            w.label = label;
            w.title = std::string("Quillo Road ") + label;
            // The windows come to 700 by 260. Placed at (kFx - 50, kFy - 50), which is (50, 70),
            // they reach to (750, 330) and so overlap the fixture by 50 pixels on every side.
            w.width = kFw + 100;
            w.height = kFh + 100;
            w.decorations = false;
            context.config.windows.push_back(w);
        }
        road.build(backend.get(), std::move(context));
        settings(road);
    }

    // How many of the fixture's pixels the screen no longer shows, once any are covered (within
    // 10 s); 0 when none are.
    int fixture_pixels_covered() {
        // The first capture that shows a difference ends the loop, so the count may come from a
        // half-painted window. Callers should test it for being above zero and not for an exact
        // number. A failed capture is tried again until the deadline.
        int covered = 0;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (covered == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
            auto now = test::capture_screen_of_window(display->name(), fixture->id());
            if (!now) continue;
            for (int y = 0; y < now->height; ++y)
                for (int x = 0; x < now->width; ++x) covered += now->at(x, y) == reference.at(x, y) ? 0 : 1;
        }
        return covered;
    }

    // The PNG on the X clipboard, read by another program.
    std::string clipboard_png() {
        // A failed or timed-out read gives an empty string, which then fails the comparison with
        // the file's bytes instead of needing a check of its own.
        auto out = display->run_client("xclip", {"-selection", "clipboard", "-t", "image/png", "-o"}, 10s);
        return out && out->status.success() ? out->out : std::string();
    }
};

TEST_F(ScreenshotRoadOnX11, ARegionAndTheFullScreenBecomeArtifactsWithTheScreensPixels) {
    RoadApp road;
    road.build();
    settings(road);
    // The region is exactly the fixture's rectangle, so the resulting PNG should equal the
    // reference from its first pixel, with no offset.
    const json region{{"kind", "region"}, {"x", kFx}, {"y", kFy}, {"width", kFw}, {"height", kFh}};
    auto r = road.call("capture_screenshot", {{"request", {{"target", region}, {"actions", {{"extractText", true}}}}}});
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ((*r)["captureKind"], "region");
    EXPECT_EQ((*r)["width"], kFw);
    EXPECT_EQ((*r)["height"], kFh);
    const fs::path temp = (*r)["tempPath"].get<std::string>();
    const Png png = decode(temp);
    ASSERT_EQ(png.width, kFw);
    EXPECT_EQ(differing(reference, png, 0, 0), 0);
    EXPECT_EQ(read_bytes((*r)["savedPath"].get<std::string>()), read_bytes(temp));
    // The capture program has exited; its clipboard owner still serves the image.
    EXPECT_EQ(clipboard_png(), read_bytes(temp));
    // The order is part of the check: two artifact events come before the extracted text, and one
    // more follows it.
    EXPECT_EQ(road.event_names(), (std::vector<std::string>{"screenshot-artifact", "screenshot-artifact",
                                                            "screenshot-text-extracted", "screenshot-artifact"}));
    // Stays null if no text event arrived, and the checks on its fields then fail.
    json text;
    for (auto& e : road.events())
        if (e["event"] == "screenshot-text-extracted") text = e["payload"];
    EXPECT_EQ(text["artifactId"], (*r)["artifactId"]);
    EXPECT_EQ(text["text"], kSentence);
    EXPECT_EQ(road.recorded->texts, std::vector<std::string>{kSentence});

    auto full = road.call("capture_screenshot_full_screen", {{"request", {{"displayStrategy", "cursor"}}}});
    ASSERT_TRUE(full) << error_of(full);
    EXPECT_EQ((*full)["captureKind"], "display");
    EXPECT_EQ((*full)["target"], nullptr);
    const Png screen = decode((*full)["tempPath"].get<std::string>());
    ASSERT_EQ(screen.width, display->width());
    ASSERT_EQ(screen.height, display->height());
    // The same reference is now looked for inside the whole screen, so its top left corner is
    // expected at (100, 120).
    EXPECT_EQ(differing(reference, screen, kFx, kFy), 0);
    EXPECT_EQ(clipboard_png(), read_bytes((*full)["tempPath"].get<std::string>()));
}

// The full-screen road as the program wires it: after a capture a program waits, ready, for the
// next one, which takes the press; each program offers its image on the clipboard itself, and
// what it serves is the file's bytes.
TEST_F(ScreenshotRoadOnX11, AFullScreenCaptureTakesTheWaitingProgramAndOffersTheFilesBytes) {
    RoadApp road;
    road.build();
    settings(road);
    // The installed services are copied and one flag is changed on the copy, so the rest of the
    // wiring stays as it was. The copy has to be installed before the first capture, since that
    // capture is expected to leave a program waiting.
    auto services = std::make_shared<screenshot::RoadServices>(*screenshot::road_services());
    services->park_full_screen_program = true;
    screenshot::set_road_services(services);
    const json request{{"request", {{"displayStrategy", "cursor"}}}};

    auto first = road.call("capture_screenshot_full_screen", request);
    ASSERT_TRUE(first) << error_of(first);
    EXPECT_EQ((*first)["actions"]["copiedImage"], true);
    EXPECT_EQ(clipboard_png(), read_bytes((*first)["tempPath"].get<std::string>()));
    // Both waits come before the counter is read, so that the start of the waiting program is
    // already in it and can't be mistaken for one caused by the second capture.
    ASSERT_TRUE(test::wait_until([] { return helper::parked_for_full_screen_for_test(); }, 10s));
    ASSERT_TRUE(test::wait_until([] { return helper::parked_session_running_for_test(); }, 10s));

    const auto started = helper::sessions_started();
    auto second = road.call("capture_screenshot_full_screen", request);
    ASSERT_TRUE(second) << error_of(second);
    EXPECT_EQ((*second)["actions"]["copiedImage"], true);
    const fs::path temp = (*second)["tempPath"].get<std::string>();
    EXPECT_EQ(differing(reference, decode(temp), kFx, kFy), 0);
    EXPECT_EQ(clipboard_png(), read_bytes(temp));
    // The replacement has to be parked before the count is compared. If the counter stood at 2,
    // the second capture uses the waiting program and adds nothing, and the replacement makes it
    // 3. A capture that started its own program as well would make it 4.
    ASSERT_TRUE(test::wait_until([] { return helper::parked_for_full_screen_for_test(); }, 10s));
    EXPECT_EQ(helper::sessions_started(), started + 1) << "the waiting program took the capture; one more waits";
}

TEST_F(ScreenshotRoadOnX11, ARegionFlowFinishesOnItsPrewarmedProgram) {
    RoadApp road;
    road.build();
    settings(road);
    shell::WindowConfig picker_window;
    picker_window.label = "capture-picker";
    picker_window.url = "index.html?window=capture-picker";
    ASSERT_TRUE(road.headless.create_window(picker_window));
    auto flow = road.app->state<screenshot_flow::ScreenshotFlowState>();
    // Read before the flow begins, so that the prewarmed program's own start is the one that gets
    // counted.
    const auto started = helper::sessions_started();
    auto id = flow->try_begin_region(*road.app, {});
    ASSERT_TRUE(id);
    // Waits until the parked program belongs to this very flow. Finishing earlier could not show
    // that the prewarmed program was the one used.
    ASSERT_TRUE(test::wait_until([&] { return helper::parked_flow_for_test() == *id; }, 10s));
    // The one-shot picker of that flow, as the region shortcut shows it.
    capture_picker::CapturePickerSession session;
    session.purpose = capture_picker::CapturePurpose::screenshot;
    session.show_controls = false;
    session.screenshot_region_flow_id = *id;
    // The same flow id goes into the session, into this call and into the request's pickerFlowId,
    // which ties the finish to the flow begun above.
    ASSERT_TRUE(capture_picker::picker_state(*road.app)->set_session(session, *id));
    const json request{{"target", {{"kind", "region"}, {"x", kFx}, {"y", kFy}, {"width", kFw}, {"height", kFh}}},
                       {"hideObstructingWindows", true},
                       {"pickerFlowId", *id}};
    // The request is written out as text and parsed again because the decoder is given the result
    // of quillo::json::parse, not the json value built here.
    auto decoded = screenshot::decode_capture_request(*quillo::json::parse(request.dump()));
    ASSERT_TRUE(decoded) << decoded.error().message;
    // Two layers: the outer optional is empty until the finish has returned, and the Result inside
    // tells success from error. That is why the JSON is reached with a double dereference further
    // down.
    std::optional<Result<nlohmann::json>> finished;
    // The finish runs on its own thread while the test's thread keeps running the headless
    // backend's pending work in the loop below.
    std::thread finish([&] { finished = screenshot::finish_screenshot_picker_selection(*road.app, *decoded); });
    while (!finished) {
        road.headless.run_pending();
        std::this_thread::sleep_for(2ms);
    }
    finish.join();
    ASSERT_TRUE(*finished) << finished->error().message;
    ASSERT_TRUE((*finished)->is_object()) << (*finished)->dump();
    EXPECT_EQ(helper::sessions_started(), started + 1) << "one start of the capture program for the whole flow";
    EXPECT_EQ(differing(reference, decode((**finished)["tempPath"].get<std::string>()), 0, 0), 0);
}

TEST_F(ScreenshotRoadOnX11, TheProgramsOwnWindowsAreNotInThePixels) {
    test::TempHome webview;
    // Locals are destroyed in reverse order, so road goes first, then the backend it points to,
    // then the directories the backend was given. Keep these three declarations in this order.
    std::unique_ptr<shell::GtkBackend> backend;
    RoadApp road;
    ASSERT_NO_FATAL_FAILURE(build_on_gtk(road, backend, webview, {"main", "screenshot-actions"}));
    shell::Application& app = *road.app;
    std::optional<shell::CommandResult> answer;
    // Starts at -1 so that the check after the run also fails if the worker never took its
    // measurement.
    int covered = -1;
    // app.run() holds the test's thread until the application exits, so the steps of the test are
    // driven from this worker. Window calls go back through on_main_thread.
    std::thread worker([&] {
        auto until = std::chrono::steady_clock::now() + 10s;
        while (app.backend().window_labels().size() < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        // Both windows over the fixture, the way the user left them.
        for (const char* label : {"main", "screenshot-actions"}) {
            auto placed = window_management::on_main_thread(
                app, "placing a window",
                [&, label]() -> Status {
                    // Solid magenta makes the covered area easy to tell from the fixture's own
                    // pixels.
                    TRY(app.backend().set_window_background(label, shell::Rgba{255, 0, 255, 255}));
                    TRY(app.backend().show_window(label));
                    return app.backend().set_position(label, {kFx - 50, kFy - 50});
                },
                5000ms);
            EXPECT_TRUE(placed) << label << ": " << placed.error().message;
        }
        fixture->lower();
        // Measured before the capture, because a capture equal to the reference proves something
        // only if the windows really were in front of the fixture.
        covered = fixture_pixels_covered();
        const json region{{"kind", "region"}, {"x", kFx}, {"y", kFy}, {"width", kFw}, {"height", kFh}};
        answer = road.call("capture_screenshot", {{"request", {{"target", region}}}});
        // Ends app.run() once the answer is stored. Without it the test's thread would stay in the
        // run loop and never reach the join.
        app.exit(0);
    });
    EXPECT_EQ(app.run(), 0);
    worker.join();
    EXPECT_GT(covered, 0) << "the windows did not cover the fixture before the capture";
    // Checks both that the worker stored an answer and that the answer is a success, before the
    // path is read from it.
    ASSERT_TRUE(answer && *answer) << (answer ? error_of(*answer) : "no answer");
    EXPECT_EQ(differing(reference, decode((**answer)["tempPath"].get<std::string>()), 0, 0), 0);
}

// The full-screen press and the deep link's capture, as the program wires them: the windows the
// user has open stay open through the capture (and are in its picture); a closed one stays closed.
TEST_F(ScreenshotRoadOnX11, AFullScreenPressKeepsTheWindowsTheUserHasOpen) {
    struct Case {
        const char* name;
        bool main_shown;
    };
    // Each case builds its own directories, backend and application, so the window state of the
    // first can't carry over into the second.
    for (const Case c : {Case{"main window open", true}, Case{"main window closed", false}}) {
        SCOPED_TRACE(c.name);
        test::TempHome webview;
        std::unique_ptr<shell::GtkBackend> backend;
        RoadApp road;
        ASSERT_NO_FATAL_FAILURE(build_on_gtk(road, backend, webview, {"main"}));
        shell::Application& app = *road.app;
        std::optional<shell::CommandResult> answer;
        std::vector<bool> visible_after;
        std::thread worker([&] {
            auto until = std::chrono::steady_clock::now() + 10s;
            while (app.backend().window_labels().empty() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(20ms);
            // The window is positioned in both cases but shown in only one, so visibility is the
            // single difference between them.
            auto placed = window_management::on_main_thread(
                app, "placing the main window",
                [&]() -> Status {
                    TRY(app.backend().set_position("main", {kFx - 50, kFy - 50}));
                    return c.main_shown ? app.backend().show_window("main") : Status{};
                },
                5000ms);
            EXPECT_TRUE(placed) << placed.error().message;
            fixture->lower();
            // The closed case skips this check, since nothing would cover the fixture and the poll
            // would run its full 10 seconds.
            if (c.main_shown) EXPECT_GT(fixture_pixels_covered(), 0) << "the main window did not cover the fixture";
            answer = road.call("capture_screenshot_full_screen_from_shortcut", {{"actions", nullptr}});
            // The gate has closed with the answer; a window it hid would stay hidden from here on.
            for (int i = 0; i < 4; ++i) {
                // Four samples 250 ms apart watch the window for one second after the answer, so a
                // late hide or show is caught as well.
                std::this_thread::sleep_for(250ms);
                visible_after.push_back(window_management::main_window_is_visible(app));
            }
            app.exit(0);
        });
        EXPECT_EQ(app.run(), 0);
        worker.join();
        ASSERT_TRUE(answer && *answer) << (answer ? error_of(*answer) : "no answer");
        // All four samples have to agree with the starting state: four times true for the open
        // window, four times false for the closed one.
        EXPECT_EQ(visible_after, std::vector<bool>(4, c.main_shown));
        const Png screen = decode((**answer)["tempPath"].get<std::string>());
        ASSERT_EQ(screen.width, display->width());
        // The main window lies over the fixture: it covers the fixture's pixels exactly when it was open.
        EXPECT_EQ(differing(reference, screen, kFx, kFy) > 0, c.main_shown)
            << "the main window is in the picture exactly when it was open";
    }
}

}  // namespace
}  // namespace quillo::desktop::screenshot_test
