// The floating windows on the headless shell: the bar, the overlay that replaces it, the camera
// preview, the capture bounds and the actions panel.
#include <thread>

#include "windows/camera_preview.h"
#include "windows/recorder_bar.h"
#include "windows/recording_windows.h"
#include "windows/screenshot_actions.h"
#include "windows/tests/window_fixture.h"

namespace quillo::desktop::window_management {
namespace {

using namespace std::chrono_literals;

// Stands in for the user's choice of target: it returns whatever the test stored and never fails.
// Left alone, it returns a default target.
struct FakeTargets final : CaptureTargetStore {
    RecordingCaptureTarget target;
    Result<RecordingCaptureTarget> selected_capture_target() const override { return target; }
};

// The members are created with the fixture, before SetUp runs, so they already exist when
// register_more hands them to the builder. The application shares them with the test, which can
// change or read them while the windows code runs.
class FloatingWindows : public testing::WindowTest {
protected:
    std::shared_ptr<FakeTargets> targets = std::make_shared<FakeTargets>();
    std::shared_ptr<RecorderBarPositionState> edge = std::make_shared<RecorderBarPositionState>();
    std::shared_ptr<RecorderWindowPlacementState> placement = std::make_shared<RecorderWindowPlacementState>();

    void register_more(shell::Builder& b) override {
        ASSERT_TRUE(b.manage<CaptureTargetStore>(targets));
        ASSERT_TRUE(b.manage(edge));
        ASSERT_TRUE(b.manage(placement));
    }
    // The base builds the application first; the monitors are then replaced. On the left one the
    // work area is the whole frame, on the right one it ends 40 short of the bottom, so a mix-up
    // of frame and work area shows. The four windows start hidden; tests that need others make
    // them or let the windows code build them.
    void SetUp() override {
        WindowTest::SetUp();
        backend.fake_monitors = {{"left", {0, 0}, {1440, 900}, 1.0, {0, 0}, {1440, 900}},
                                 {"right", {1440, 0}, {1920, 1080}, 1.0, {1440, 0}, {1920, 1040}}};
        for (const char* label : {"main", "recorder", "recording-overlay", "screenshot-actions"}) make(label);
    }
    // The label must name an existing window; use exists() first where that is in doubt.
    shell::Rect frame(const std::string& label) const {
        const auto* w = backend.window(label);
        return {w->state.position, w->state.size};
    }
    // The visibility events delivered to the main page, in order.
    std::vector<std::string> visibility_events() const {
        // Events reach the page as scripts, so they are recovered by searching the script texts
        // for the event names. Scripts with none of these names are skipped, and a payload other
        // than true is listed as false.
        std::vector<std::string> out;
        for (const auto& script : backend.window("main")->scripts) {
            for (const char* e : {"quillo-recorder-window-visible", "quillo-recording-overlay-window-visible",
                                  "quillo-capture-bounds-window-visible", "quillo-camera-preview-window-visible"}) {
                if (script.find(e) == std::string::npos) continue;
                out.push_back(std::string(e) + (script.find("\"payload\":true") != std::string::npos ? "=true" : "=false"));
            }
        }
        return out;
    }
    // The zero is the display index, which a region target does not use; the monitor follows from
    // the rectangle.
    RecordingCaptureTarget region(double x, double y, double w, double h) {
        return {RecordingCaptureTarget::Kind::region, 0, {x, y, w, h}};
    }
};

// The region starts at x 1600, on the right monitor, so the bar is centred there: 1440 + (1920 -
// 760) / 2 = 2020, and 1040 - 104 - 12 = 924.
TEST_F(FloatingWindows, TheBarGoesToTheRegionsMonitorAndItsCorrectionsLeaveAHandMovedBarAlone) {
    ASSERT_TRUE(show_recorder_window_for_target(*app, region(1600, 100, 800, 600)));
    EXPECT_TRUE(visible("recorder"));
    // Right monitor: work area 1440..3360 x 0..1040.
    EXPECT_EQ(frame("recorder"), (shell::Rect{{1440 + 580, 1040 - 104 - 12}, {760, 104}}));
    // The mark stands for a drag by the user. Without it the correction below would put the bar
    // back at 2020, 924.
    mark_recorder_window_manually_positioned(*app);
    ASSERT_TRUE(backend.set_position("recorder", {5, 5}));
    correct_recorder_window_position(*app);
    EXPECT_EQ(frame("recorder").position, (shell::Point{5, 5}));
    // A new show clears the mark and places again.
    ASSERT_TRUE(show_recorder_window_for_target(*app, region(1600, 100, 800, 600)));
    EXPECT_FALSE(recorder_manually_positioned(*app));
    EXPECT_EQ(frame("recorder").position, (shell::Point{2020, 924}));
}

// With a recording active, showing fails with a text while hiding reports success and does
// nothing, so callers need not check for a recording before they hide.
TEST_F(FloatingWindows, TheBarRefusesWhileARecordingRunsAndItsHideThenChangesNothing) {
    recording->active = true;
    auto r = show_recorder_window_for_target(*app, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "A recording is already running.");
    // Shown through the backend, since the regular show has just refused; otherwise there would be
    // no visible bar for the hide to leave alone.
    ASSERT_TRUE(backend.show_window("recorder"));
    EXPECT_TRUE(hide_recorder_controls(*app));
    EXPECT_TRUE(visible("recorder"));
}

// A marked bar is resized where it stands instead of being placed again: 500 + 104 - 320 = 284 on
// opening, and 284 + 320 - 104 = 500 on closing.
TEST_F(FloatingWindows, TheSourceMenuOfAHandMovedBarGrowsFromTheSameBottomEdge) {
    ASSERT_TRUE(show_recorder_window_for_target(*app, {}));
    mark_recorder_window_manually_positioned(*app);
    ASSERT_TRUE(backend.set_position("recorder", {100, 500}));
    ASSERT_TRUE(set_recorder_source_menu_open(*app, true));
    EXPECT_EQ(frame("recorder"), (shell::Rect{{100, 284}, {760, 320}}));
    ASSERT_TRUE(set_recorder_source_menu_open(*app, false));
    EXPECT_EQ(frame("recorder"), (shell::Rect{{100, 500}, {760, 104}}));
    // A hidden bar is left alone.
    ASSERT_TRUE(backend.hide_window("recorder"));
    // Still a success, but the size stays that of the closed bar.
    ASSERT_TRUE(set_recorder_source_menu_open(*app, true));
    EXPECT_EQ(frame("recorder").size, (shell::Size{760, 104}));
}

// Any other label is an error and its window keeps its size, so a page cannot resize the main
// window through this call.
TEST_F(FloatingWindows, FitActsOnlyForTheBarAndTheOverlay) {
    auto r = fit_recorder_bar_window(*app, "main", 300, 40);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Only the recorder bar and the recording overlay can be fitted, not window main.");
    EXPECT_EQ(frame("main").size, (shell::Size{1040, 720}));
    // A horizontal bar keeps its size; a vertical visible one takes the content's, 12 in from the left.
    ASSERT_TRUE(show_recorder_window_for_target(*app, {}));
    ASSERT_TRUE(fit_recorder_bar_window(*app, "recorder", 300, 40));
    EXPECT_EQ(frame("recorder").size, (shell::Size{760, 104}));
    ASSERT_TRUE(set_recorder_bar_position(*app, BarPosition::left));
    // Content of 0 by 0 is raised to 1 by 1, since a window needs some size. The bar is centred
    // again for its new height: (900 - 1) / 2 = 449.5, rounded to 450.
    ASSERT_TRUE(fit_recorder_bar_window(*app, "recorder", 0, 0));
    EXPECT_EQ(frame("recorder"), (shell::Rect{{12, 450}, {1, 1}}));
}

// The overlay takes its place from the bar's current frame. The open menu makes that 320 high, and
// the overlay must still come out 104 high on the bottom edge 888, at y 784.
TEST_F(FloatingWindows, TheOverlayTakesTheBarsPlaceInTheEventOrder) {
    ASSERT_TRUE(show_recorder_window_for_target(*app, {}));
    ASSERT_TRUE(set_recorder_source_menu_open(*app, true));  // the bar is 320 high now
    ASSERT_TRUE(show_recording_overlay_window_for_target(*app, {}));
    EXPECT_FALSE(visible("recorder"));
    EXPECT_TRUE(visible("recording-overlay"));
    EXPECT_EQ(frame("recording-overlay"), (shell::Rect{{540, 784}, {360, 104}}));
    // The bar's false comes before the overlay's true, so the page never hears of both as visible
    // at once.
    EXPECT_EQ(visibility_events(), (std::vector<std::string>{"quillo-recorder-window-visible=true",
                                                              "quillo-recorder-window-visible=false",
                                                              "quillo-recording-overlay-window-visible=true"}));
}

// No bar is on screen to take a place from, so the size and position come from the edge alone: 12
// in from the left and (900 - 248) / 2 = 326 down.
TEST_F(FloatingWindows, ASideEdgePutsTheOverlayByTheFormulaAndAnEdgeChangeLeavesAVisibleOverlay) {
    ASSERT_TRUE(set_recorder_bar_position(*app, BarPosition::left));
    ASSERT_TRUE(show_recording_overlay_window_for_target(*app, {}));
    EXPECT_EQ(frame("recording-overlay"), (shell::Rect{{12, 326}, {256, 248}}));
    // The new edge is stored, but an overlay already on screen is neither moved nor resized.
    ASSERT_TRUE(set_recorder_bar_position(*app, BarPosition::bottom));
    EXPECT_EQ(frame("recording-overlay"), (shell::Rect{{12, 326}, {256, 248}}));
}

// SetUp does not make this window; the show builds it. It is 160 square and 24 in from the left
// monitor's bottom right corner, at 1256, 716.
TEST_F(FloatingWindows, TheCameraBubbleSitsInTheCornerAndGoesOnAHide) {
    ASSERT_TRUE(show_camera_preview_window(*app));
    EXPECT_EQ(frame("recorder-camera"), (shell::Rect{{1440 - 160 - 24, 900 - 160 - 24}, {160, 160}}));
    EXPECT_TRUE(visible("recorder-camera"));
    ASSERT_TRUE(apply_camera_preview_hide(*app));
    EXPECT_FALSE(visible("recorder-camera"));

}

TEST_F(FloatingWindows, AHideThatLandsDuringTheShowWins) {
    // The show runs on a worker; each of its window steps waits for this (main) thread. The hide
    // runs here as soon as the show has built the window.
    std::atomic<bool> done{false};
    Status shown;
    // The worker writes shown before it sets done, and this thread reads it only after the join,
    // so the plain variable needs no lock.
    std::thread worker([&] {
        shown = show_camera_preview_window(*app);
        done = true;
    });
    bool hid = false;
    // Each pass serves the worker's queued window steps; without that they would wait until they
    // timed out. The hide is sent once, in the gap between the step that built the window and the
    // later ones.
    while (!done) {
        backend.run_pending();
        if (!hid && exists("recorder-camera")) {
            ASSERT_TRUE(apply_camera_preview_hide(*app));
            hid = true;
        }
        std::this_thread::sleep_for(1ms);
    }
    worker.join();
    // Runs what may still be queued after the worker's end, so a late step that showed the window
    // again would be caught by the checks below.
    backend.run_pending();
    EXPECT_TRUE(shown);
    EXPECT_TRUE(hid);
    EXPECT_FALSE(visible("recorder-camera"));
    // The hide also withdraws the request itself, not just the window on screen.
    EXPECT_FALSE(reclaim->camera_preview_requested);
}

// While a recording owns the camera the hide succeeds without effect: the window stays visible and
// the request stays set. Moving the clock on by 15 s shows that the window is not taken away later
// either.
TEST_F(FloatingWindows, ACameraOwningRecordingMakesTheCameraHideANoOp) {
    ASSERT_TRUE(show_camera_preview_window(*app));
    recording->owns_camera = true;
    ASSERT_TRUE(apply_camera_preview_hide(*app));
    EXPECT_TRUE(visible("recorder-camera"));
    EXPECT_TRUE(reclaim->camera_preview_requested);
    advance(15s);
    EXPECT_TRUE(exists("recorder-camera"));
}

TEST_F(FloatingWindows, TheBoundsShowOnlyForRegionsWithAVisibleBarAndCoverTheMonitorClickThrough) {
    // Without a visible bar the call succeeds but does not even build the window, hence the check
    // on exists and not on visible.
    ASSERT_TRUE(show_capture_bounds_window_for_target(*app, region(1600, 100, 800, 600)));
    EXPECT_FALSE(exists("capture-bounds")) << "built without a visible bar";
    ASSERT_TRUE(show_recorder_window_for_target(*app, region(1600, 100, 800, 600)));
    ASSERT_TRUE(show_capture_bounds_window_for_target(*app, region(1600, 100, 800, 600)));
    EXPECT_TRUE(visible("capture-bounds"));
    // The full height of 1080 and not the work area's 1040: the bounds cover the whole monitor.
    // They let the mouse through, so what lies below stays usable.
    EXPECT_EQ(frame("capture-bounds"), (shell::Rect{{1440, 0}, {1920, 1080}}));
    EXPECT_TRUE(backend.window("capture-bounds")->panel->ignores_mouse_events);
    EXPECT_EQ(backend.window("capture-bounds")->panel->level, 23);
    // A display target only hides it.
    ASSERT_TRUE(show_capture_bounds_window_for_target(*app, {}));
    EXPECT_FALSE(visible("capture-bounds"));
    // Without a compositing manager (its dimmed screen would be black) neither does a region.
    backend.fake_compositing = false;
    // The window exists by now, hidden by the display target above, so this checks that a region
    // does not bring it back.
    ASSERT_TRUE(show_capture_bounds_window_for_target(*app, region(1600, 100, 800, 600)));
    EXPECT_FALSE(visible("capture-bounds"));
}

// The hide returns what was visible before it, and the restore takes that record back. The two
// true flags belong to the bar and the camera, the windows shown above.
TEST_F(FloatingWindows, ARecordingStartHidesTheChromeAndAFailedStartRestoresWhatWasVisible) {
    ASSERT_TRUE(show_recorder_window_for_target(*app, {}));
    ASSERT_TRUE(show_camera_preview_window(*app));
    auto v = hide_recording_capture_chrome_for_recording_start(*app);
    EXPECT_EQ(v, (RecordingChromeVisibility{true, false, false, true}));
    EXPECT_FALSE(visible("recorder"));
    EXPECT_FALSE(visible("recorder-camera"));
    restore_recording_capture_chrome_after_failed_recording_start(*app, {}, v);
    EXPECT_TRUE(visible("recorder"));
    EXPECT_TRUE(visible("recorder-camera"));
    // Windows that were not visible before the start stay away: the overlay remains hidden and the
    // bounds are not built.
    EXPECT_FALSE(visible("recording-overlay"));
    EXPECT_FALSE(exists("capture-bounds"));
}

TEST_F(FloatingWindows, ThePanelIsPlacedPerCardCountAndABusySerialLeavesItHidden) {
    {
        // Holds the actions' serial until the end of the braces. Meanwhile the layout call still
        // returns true and places the panel for two cards (900 - 346 - 24 = 530), but does not
        // show it or claim it as visible.
        testing::SerialHolder holder(*actions);
        EXPECT_TRUE(set_screenshot_stack_layout(*app, 2));
    }
    EXPECT_FALSE(visible("screenshot-actions"));
    EXPECT_FALSE(actions->reopen.snapshot()->actions_owned_visible);
    EXPECT_EQ(frame("screenshot-actions"), (shell::Rect{{1252, 530}, {176, 346}}));

    // The serial is free again, so this call does show the panel. Seven cards are cut to five,
    // both in the height (176 + 4 * 170 = 856) and in the stored count.
    ASSERT_TRUE(set_screenshot_stack_layout(*app, 7));
    EXPECT_TRUE(visible("screenshot-actions"));
    EXPECT_EQ(frame("screenshot-actions").size, (shell::Size{176, 856}));
    EXPECT_EQ(actions->stack_card_count, 5u);

    // No cards hide the panel, yet the stored count goes to 1 and not to 0, matching the one-card
    // height used for an empty stack. The hide also leaves one reopen owed.
    ASSERT_TRUE(set_screenshot_stack_layout(*app, 0));
    EXPECT_FALSE(visible("screenshot-actions"));
    EXPECT_EQ(actions->stack_card_count, 1u);
    EXPECT_EQ(actions->reopen.snapshot()->reopen_debt, 1u);
    EXPECT_GE(road->escape_releases, 1);
}

TEST_F(FloatingWindows, ShowingThePanelSendsItsEventAndAPixelReadKeepsItAway) {
    {
        // The guard lasts until the closing brace. While it lives, a show succeeds but the panel
        // stays off the screen, and so out of the pixels being read; the show has to be asked for
        // again afterwards.
        auto read = begin_screenshot_pixel_read_guard(*app);
        ASSERT_TRUE(show_screenshot_actions_window_unless_pixel_read(*app));
        EXPECT_FALSE(visible("screenshot-actions"));
    }
    ASSERT_TRUE(show_screenshot_actions_window_unless_pixel_read(*app));
    EXPECT_TRUE(visible("screenshot-actions"));
    EXPECT_EQ(frame("screenshot-actions"), (shell::Rect{{1252, 700}, {176, 176}}));
    // The event must be the last script the main page received, so this is checked before the
    // hide, which could add scripts of its own.
    const auto& scripts = backend.window("main")->scripts;
    EXPECT_NE(scripts.back().find("screenshot-actions-window-shown"), std::string::npos);
    ASSERT_TRUE(hide_screenshot_actions_window(*app));
    EXPECT_FALSE(visible("screenshot-actions"));
}

// The region ends at x 2100 on the right monitor, so the controls start at 2112. The frame window
// covers that whole monitor and lets the mouse through.
TEST_F(FloatingWindows, TheScrollingWindowsCoverTheRegionsMonitorAndTheControlsSitBesideIt) {
    make("scrolling-capture-frame");
    make("scrolling-capture-controls");
    const RectF r{1500, 100, 600, 400};
    ASSERT_TRUE(prepare_scrolling_capture_windows(*app, r));
    EXPECT_EQ(frame("scrolling-capture-frame"), (shell::Rect{{1440, 0}, {1920, 1080}}));
    EXPECT_TRUE(backend.window("scrolling-capture-frame")->panel->ignores_mouse_events);
    EXPECT_EQ(frame("scrolling-capture-controls"), (shell::Rect{{2112, 100}, {232, 274}}));
    // A height that is not a number is taken as 1, so it never reaches the window system; the
    // width stays 232.
    ASSERT_TRUE(fit_scrolling_capture_controls_window(*app, r, std::nan("")));
    EXPECT_EQ(frame("scrolling-capture-controls").size, (shell::Size{232, 1}));
    // Preparing only places the windows; this step puts them on screen.
    ASSERT_TRUE(order_scrolling_capture_windows_front(*app));
    EXPECT_TRUE(visible("scrolling-capture-controls"));
    hide_scrolling_capture_windows(*app);
    EXPECT_FALSE(visible("scrolling-capture-frame"));
}

}  // namespace
}  // namespace quillo::desktop::window_management
