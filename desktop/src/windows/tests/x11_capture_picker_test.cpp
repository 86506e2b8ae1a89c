// The recording picker on the GTK backend under a virtual display with a window manager, two
// monitors, the real capture program and foreign X clients: the picker covers the pointer's
// monitor, its candidates carry the capture program's ids and the window under a point is found
// through the live stack.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "quillo/common/process.h"
#include "quillo/common/timer.h"
#include "shell/application.h"
#include "shell/gtk/gtk_backend.h"
#include "support/wait.h"
#include "support/program_runner.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "windows/capture_picker.h"
#include "windows/recorder_bar.h"
#include "windows/reopen_gates.h"
#include "windows/window_management.h"

namespace quillo::desktop::capture_picker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A foreign window of its own process, gone when the object goes.
class FixtureWindow {
public:
    // Starts the fixture program and blocks until it has printed a full line with its window id,
    // so a returned object always has an id to compare. A launch that fails or stays silent comes
    // back as an error.
    static Result<FixtureWindow> start(const test::VirtualDisplay& display, std::vector<std::string> args) {
        process::SpawnOptions o;
        o.program = QUILLO_X_FIXTURE_WINDOW;
        o.args = std::move(args);
        o.stdin_mode = process::Stream::pipe;
        o.stderr_mode = process::Stream::inherit;
        o.env = display.child_environment();
        FixtureWindow w;
        w.child_ = TRY(process::spawn(o));
        std::string line;
        // A read may bring only part of the line, so the text is gathered until its newline. A
        // hundred tries 50 ms apart give the program about five seconds.
        for (int i = 0; i < 100 && line.find('\n') == std::string::npos; ++i) {
            (void)process::read_available(w.child_.stdout_pipe().get(), line);
            if (line.find('\n') == std::string::npos) std::this_thread::sleep_for(50ms);
        }
        if (line.find('\n') == std::string::npos) return fail("the fixture window did not start");
        // The parse stops at the first character that is no digit, so the newline needs no
        // trimming.
        w.id_ = std::stoul(line);
        return w;
    }
    // X window ids fit in 32 bits, the width in which the candidates are compared.
    std::uint32_t id() const { return static_cast<std::uint32_t>(id_); }
    pid_t pid() const { return child_.pid(); }

private:
    process::Child child_;
    unsigned long id_ = 0;
};

// Each test gets its own program folder and two monitors on the shared display. The store under
// test and printed_ids() both launch from that folder, so their lists can be compared.
class CapturePickerOnX11 : public ::testing::Test {
protected:
    test::VirtualDisplay* display = nullptr;
    test::TempHome home;
    // Built from home, which must therefore stay declared above it.
    fs::path app_dir = home.home() / "app";

    void SetUp() override {
#ifndef QUILLO_CAPTURE_TEST_PARENT
        // The body is skipped but TearDown still runs, with display still null.
        GTEST_SKIP() << "the capture program's tests are not built";
#else
        auto d = test::VirtualDisplay::shared();
        ASSERT_TRUE(d) << d.error().message;
        display = *d;
        ASSERT_TRUE(display->split_into_two_monitors());
        // The capture program answers only a "quillo-desktop" of its own folder.
        fs::create_directories(app_dir);
        auto install = [&](const fs::path& from, const char* as) {
            fs::copy_file(from, app_dir / as, fs::copy_options::overwrite_existing);
            fs::permissions(app_dir / as, fs::perms::owner_all);
        };
        install(QUILLO_CAPTURE_TEST_PARENT, "quillo-desktop");
        install(test::app_program("quillo-screenshot"), "quillo-screenshot");
        install(test::app_program("quillo-capture-media.so"), "quillo-capture-media.so");
#endif
    }
    void TearDown() override {
        // The display is shared, so the split must not outlast the test. The pointer is null when
        // SetUp skipped or failed early.
        if (display) (void)display->reset_monitors();
    }

    WindowListSettings list_settings() const {
        WindowListSettings s;
        // The same two copies that printed_ids() runs.
        s.program = app_dir / "quillo-screenshot";
        s.launcher = app_dir / "quillo-desktop";
        return s;
    }

    // The window ids the capture program prints, as the desktop would keep them (foreign, big enough).
    std::vector<std::uint32_t> printed_ids() const {
        process::SpawnOptions o;
        o.program = (app_dir / "quillo-desktop").string();
        o.args = {(app_dir / "quillo-screenshot").string(), "windows-json"};
        auto out = process::run(o);
        std::vector<std::uint32_t> ids;
        // A failed run is recorded and answered with an empty list, because the ASSERT macros
        // cannot be used in a function that returns a value.
        if (!out || !out->status.success()) {
            ADD_FAILURE() << (out ? out->err : out.error().message);
            return ids;
        }
        const auto doc = nlohmann::json::parse(out->out);
        // An "error" key holding null counts as no error.
        if (!doc.contains("windows") || (doc.contains("error") && !doc["error"].is_null())) ADD_FAILURE() << out->out;
        for (const auto& w : doc["windows"]) {
            const auto& f = w["frame"];
            // The picker and main windows belong to this process, so its pid marks them. A window
            // without an owning application counts as foreign.
            const bool ours = w.contains("owningApplication") && w["owningApplication"]["pid"] == ::getpid();
            // Both sides must reach 40: a 40x40 window is kept, a 39x200 one is dropped. The
            // printed order is kept, since the test compares the lists in order.
            if (!ours && f["width"].get<double>() >= 40 && f["height"].get<double>() >= 40) ids.push_back(w["windowID"]);
        }
        return ids;
    }

    // Runs the GTK loop on the calling thread and the scenario on a worker, so the scenario can
    // wait for window work without stopping the loop that does it.
    void run(const std::function<void(shell::Application&, CapturePickerWindowState&, ScreenCaptureWindowCandidateStore&)>& scenario) {
        shell::GtkBackendOptions options;
        options.data_dir = home.data_home() / "webview";
        options.cache_dir = home.cache_home() / "webview";
        auto backend = shell::GtkBackend::create(std::move(options));
        ASSERT_TRUE(backend) << backend.error().message;
        // Declared before the builder and the built app, so it outlives the lifecycle state that
        // is given it.
        RealTimerService timers("quillo-test-timers");
        // Held here as well as by the app, so the scenario works on the very objects the app
        // manages.
        auto state = std::make_shared<CapturePickerWindowState>();
        auto store = std::make_shared<ScreenCaptureWindowCandidateStore>(list_settings());
        shell::Builder b;
        ASSERT_TRUE(b.manage(std::make_shared<window_management::ReclaimableWindowLifecycleState>(timers)));
        ASSERT_TRUE(b.manage(std::make_shared<window_management::ScreenshotActionsWindowState>()));
        ASSERT_TRUE(b.manage(std::make_shared<window_management::RecorderBarPositionState>()));
        ASSERT_TRUE(b.manage(std::make_shared<window_management::RecorderWindowPlacementState>()));
        ASSERT_TRUE(b.manage(state));
        ASSERT_TRUE(b.manage(store));
        ASSERT_TRUE(b.manage(std::make_shared<RecordingCaptureTargetStore>()));
        shell::AppContext ctx;
        shell::WindowConfig picker;
        picker.label = "capture-picker";
        picker.title = "Quillo picker";
        // Unlike the monitor's 1920x1080, so the test's size check passes only if showing the
        // picker resized it.
        picker.width = 400;
        picker.height = 300;
        picker.decorations = false;
        picker.always_on_top = true;
        picker.skip_taskbar = true;
        picker.transparent = true;
        picker.visible = false;
        shell::WindowConfig main;
        main.label = "main";
        main.title = "Quillo main";
        main.width = 500;
        main.height = 400;
        main.visible = true;
        ctx.config.windows = {picker, main};
        auto built = b.build(**backend, std::move(ctx));
        ASSERT_TRUE(built);
        shell::Application& app = *built->app;
        std::thread worker([&] {
            // The windows appear only once the loop below runs. A timeout is recorded without
            // returning, because leaving here would skip the exit call and the loop would never
            // end.
            EXPECT_TRUE(test::wait_until([&] { return app.backend().window_labels().size() == 2; }, 10s, 50ms));
            scenario(app, *state, *store);
            // Reached even when an ASSERT in the scenario fails, as that returns from the scenario
            // alone.
            app.exit(0);
        });
        // Must not return early: destroying a thread that has not been joined ends the whole
        // process.
        EXPECT_EQ(app.run(), 0);
        worker.join();
        // Stopped only after the loop has ended and the worker is joined, when neither can still
        // need a timer.
        timers.stop();
    }
};

TEST_F(CapturePickerOnX11, ThePickerCoversThePointersMonitorAndFindsTheForeignWindowUnderAPoint) {
    auto plain = FixtureWindow::start(*display, {"Quillo fixture plain", "200", "200", "400", "300"});
    ASSERT_TRUE(plain) << plain.error().message;
    // Invisible, in front of the plain one: looked through.
    auto clear = FixtureWindow::start(*display, {"Quillo fixture clear", "250", "250", "100", "100", "--opacity", "0"});
    ASSERT_TRUE(clear) << clear.error().message;
    // Unmanaged, like a menu: over it nothing can be picked.
    auto popup = FixtureWindow::start(*display, {"Quillo fixture popup", "900", "200", "200", "200", "--override-redirect"});
    ASSERT_TRUE(popup) << popup.error().message;
    // The first monitor ends at x 1920, so 2500 puts the pointer on the second, where the picker
    // must open. It has to be there before the picker is shown.
    ASSERT_TRUE(display->run_client("xdotool", {"mousemove", "2500", "500"}));

    run([&](shell::Application& app, CapturePickerWindowState& state, ScreenCaptureWindowCandidateStore& store) {
        auto shown = show_recording_capture_picker_window(app);
        ASSERT_TRUE(shown) << shown.error().message;
        auto frame = window_management::window_state(app, "capture-picker");
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->position, (shell::Point{1920, 0}));
        EXPECT_EQ(frame->size, (shell::Size{1920, 1080}));
        EXPECT_FALSE(window_management::window_is_visible(app, "main"));

        auto cache = store.snapshot();
        ASSERT_TRUE(cache);
        ASSERT_FALSE(cache->last_error) << *cache->last_error;
        std::vector<std::uint32_t> ids;
        for (const auto& c : cache->candidates) ids.push_back(c.window_id);
        // Runs the capture program afresh, so the windows must not have changed since the picker
        // was shown. The order counts too.
        EXPECT_EQ(ids, printed_ids()) << store.snapshot()->candidates.size();
        // Two empty lists would also be equal, so the plain window is looked for by its id.
        EXPECT_NE(std::find(ids.begin(), ids.end(), plain->id()), ids.end());

        // The point lies in both the plain window (200 to 600 across, 200 to 500 down) and the
        // invisible one (250 to 350 each way).
        auto found = capture_window_at_point(app, state, store, 260, 260);
        ASSERT_TRUE(found) << found.error().message;
        ASSERT_TRUE(*found);
        EXPECT_EQ((*found)->window_id, plain->id());
        EXPECT_EQ((*found)->owner_pid, plain->pid());
        // The live frame: the client at 200,200 within the window manager's frame.
        const auto& b = (*found)->bounds;
        // The width of the frame's borders is up to the window manager, so the bounds are only
        // required to enclose the 400x300 client.
        EXPECT_LE(b.x, 200);
        EXPECT_LE(b.y, 200);
        EXPECT_GE(b.width, 400);
        EXPECT_GE(b.height, 300);
        EXPECT_EQ((*found)->frame_at_selection, b);

        // Inside the popup, which spans 900 to 1100 across and 200 to 400 down. Finding nothing is
        // a success with an empty value, not an error, so both are checked.
        auto over_popup = capture_window_at_point(app, state, store, 950, 250);
        ASSERT_TRUE(over_popup) << over_popup.error().message;
        EXPECT_FALSE(*over_popup);

        ASSERT_TRUE(hide_capture_picker_window(app, state));
        // Main was hidden while the picker was up and may take a moment to be shown again, hence
        // the wait.
        EXPECT_TRUE(test::wait_until([&] { return window_management::window_is_visible(app, "main"); }, 5s, 50ms));
    });
}

}  // namespace
}  // namespace quillo::desktop::capture_picker
