// Main-thread window operations and the panel kinds on the headless shell.
#include <thread>

#include "windows/macos_window.h"
#include "windows/main_thread.h"
#include "windows/tests/window_fixture.h"

namespace quillo::desktop::macos_window {
namespace {

using namespace std::chrono_literals;
using window_management::testing::count_of;
using window_management::testing::stderr_of;
using window_management::testing::WindowTest;

// Runs the window operations on the test's own thread, which serves as the main thread. Steps
// queued from a worker run only when a test calls run_pending.
class MainThreadOperations : public WindowTest {
protected:
    // The permission belongs to the process and not to the application, so a test that left it on
    // would change the focus results of later tests.
    void TearDown() override {
        set_capture_picker_allows_key(false);
        WindowTest::TearDown();
    }
};

// There is no run_pending in this test: a step that was queued instead of run at once would leave
// the stacking and the focus unchanged and fail the checks. The last entry of the stacking is the
// topmost window.
TEST_F(MainThreadOperations, OnTheMainThreadEveryOperationRunsAtOnce) {
    make("main", true);
    make("recorder", true);
    ASSERT_TRUE(order_front_regardless(*app, "main"));
    EXPECT_EQ(backend.stacking().back(), "main");
    ASSERT_TRUE(order_front_without_key(*app, "recorder"));
    EXPECT_EQ(backend.stacking().back(), "recorder");
    // Raising and focusing are separate: this call puts the window on top and leaves the focus
    // alone, while activate_app_and_focus_window moves it.
    EXPECT_FALSE(backend.window("recorder")->state.focused);
    ASSERT_TRUE(activate_app_and_focus_window(*app, "main"));
    EXPECT_TRUE(backend.window("main")->state.focused);
    auto n = window_number(*app, "main");
    ASSERT_TRUE(n);
    EXPECT_GT(*n, 0u);
}

TEST_F(MainThreadOperations, ABlockedMainLoopGivesTheTimeOutTextAndTheStepStillRunsLater) {
    make("main", true);
    make("recorder", true);
    std::optional<Status> got;
    std::thread worker([&] { got = order_front_regardless(*app, "main"); });
    // Joining here keeps this thread from serving the queue, so the worker's call can only end by
    // its time limit.
    worker.join();  // the main loop (this thread) serves nothing meanwhile
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().message, "Timed out waiting for Quillo HUD window ordering.");
    EXPECT_EQ(backend.stacking().back(), "recorder");
    // A time-out ends the wait but does not withdraw the step. A caller that got the error must
    // expect the window to be raised later all the same.
    backend.run_pending();
    EXPECT_EQ(backend.stacking().back(), "main") << "the late step did not run";
}

// The name passed in becomes the end of the error text, and the last argument limits the wait.
// With 20 ms and nobody serving the queue the answer 7 is lost.
TEST_F(MainThreadOperations, TheTimeOutAndAnswerOfTheGenericStepFollowItsLimit) {
    std::optional<Result<int>> got;
    std::thread slow([&] {
        got = window_management::on_main_thread(*app, "a probe", [] { return Result<int>(7); }, 20ms);
    });
    slow.join();
    EXPECT_EQ(got->error().message, "Timed out waiting for a probe.");
    // Clears the late first step from the queue, so that the second round starts with an empty
    // one.
    backend.run_pending();
    std::atomic<bool> done{false};
    std::thread quick([&] {
        got = window_management::on_main_thread(*app, "a probe", [] { return Result<int>(7); }, 5s);
        done = true;
    });
    // This time the queue is served while the worker waits, so the answer arrives well within 5 s.
    while (!done) {
        backend.run_pending();
        std::this_thread::sleep_for(1ms);
    }
    quick.join();
    EXPECT_EQ(**got, 7);
}

// Each swap writes one line to stderr, so counting the lines counts the swaps. The picker is
// configured twice but swapped once; the second call still updates its level to 1000. The two
// actions panels share one kind and give two lines. The recorder becomes a heads-up window without
// a swap, which leaves the total at 3.
TEST_F(MainThreadOperations, ThePickerSwapsItsKindOnceAndTheActionsPanelsGetTheirs) {
    for (const char* label : {"capture-picker", "screenshot-actions", "scrolling-capture-controls", "recorder"}) make(label);
    std::string err = stderr_of([&] {
        ASSERT_TRUE(configure_transparent_window(*app, "capture-picker", 1001, false));
        ASSERT_TRUE(configure_transparent_window(*app, "capture-picker", 1000, false));
        ASSERT_TRUE(configure_transparent_window(*app, "screenshot-actions", 1001, false));
        ASSERT_TRUE(configure_transparent_window(*app, "scrolling-capture-controls", 1001, false));
        ASSERT_TRUE(configure_transparent_window(*app, "recorder", 1001, false));
    });
    EXPECT_EQ(count_of(err, "Quillo window: window swapped to QuilloCapturePickerPanel"), 1) << err;
    EXPECT_EQ(count_of(err, "Quillo window: window swapped to QuilloScreenshotActionsPanel"), 2) << err;
    EXPECT_EQ(count_of(err, "swapped"), 3) << err;
    EXPECT_EQ(backend.window("capture-picker")->panel->level, 1000);
    EXPECT_FALSE(backend.window("screenshot-actions")->panel->accepts_focus);
    EXPECT_TRUE(backend.window("recorder")->panel->hud);
    EXPECT_EQ(backend.window("recorder")->panel->panel_class, "");
}

// The zoom editor is made last and so starts on top. Configuring main raises it above that, while
// configuring the recorder leaves main on top.
TEST_F(MainThreadOperations, AVisibleOrdinaryWindowIsBroughtForwardAHeadsUpWindowIsNot) {
    make("main", true);
    make("recorder", true);
    make("zoom-editor", true);
    ASSERT_TRUE(configure_transparent_window(*app, "main", 1001, false));
    EXPECT_EQ(backend.stacking().back(), "main");
    EXPECT_FALSE(backend.window("main")->panel->hud);
    ASSERT_TRUE(configure_transparent_window(*app, "recorder", 1001, false));
    EXPECT_EQ(backend.stacking().back(), "main");
}

TEST_F(MainThreadOperations, ThePickerTakesTheFocusOnlyWhileItIsAllowedTo) {
    make("capture-picker", true);
    make("main", true);
    ASSERT_TRUE(configure_transparent_window(*app, "capture-picker", 1001, false));
    // Without the permission the call still succeeds and raises the picker; only the focus is
    // withheld.
    ASSERT_TRUE(make_hud_window_key(*app, "capture-picker"));
    EXPECT_FALSE(backend.window("capture-picker")->state.focused);
    EXPECT_EQ(backend.stacking().back(), "capture-picker");

    // Only a change of the value is logged, so setting true twice gives one line.
    std::string err = stderr_of([] {
        set_capture_picker_allows_key(true);
        set_capture_picker_allows_key(true);
    });
    EXPECT_EQ(count_of(err, "Quillo window: capture picker allows_key -> true"), 1) << err;
    EXPECT_EQ(count_of(err, "allows_key"), 1) << err;
    ASSERT_TRUE(make_hud_window_key(*app, "capture-picker"));
    EXPECT_TRUE(backend.window("capture-picker")->state.focused);
}

// The picker's permission is turned on to show that it does not reach this panel. Both focus calls
// succeed, so a caller cannot tell from the result that the focus was not taken.
TEST_F(MainThreadOperations, TheActionsPanelNeverTakesTheFocus) {
    make("screenshot-actions", true);
    ASSERT_TRUE(configure_transparent_window(*app, "screenshot-actions", 1001, false));
    set_capture_picker_allows_key(true);
    ASSERT_TRUE(make_hud_window_key(*app, "screenshot-actions"));
    ASSERT_TRUE(activate_app_and_focus_window(*app, "screenshot-actions"));
    EXPECT_FALSE(backend.window("screenshot-actions")->state.focused);
}

TEST_F(MainThreadOperations, MissingWindowsAndUnnumberedWindowsFailWithTheirTexts) {
    auto r = order_front_regardless(*app, "recorder");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to get X11 window handle: window not found: recorder");
    make("main", true);
    // Id 0 stands for "no window id" and is reported as an error, not returned as a number.
    backend.set_window_number("main", 0);
    auto n = window_number(*app, "main");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message, "X11 window did not have a window id.");
}

// Raising includes showing: a window made hidden becomes visible, still without the focus.
TEST_F(MainThreadOperations, OrderingAHiddenWindowFrontShowsIt) {
    make("screenshot-editor-a");
    ASSERT_TRUE(order_front_without_key(*app, "screenshot-editor-a"));
    EXPECT_TRUE(visible("screenshot-editor-a"));
    EXPECT_FALSE(backend.window("screenshot-editor-a")->state.focused);
}

// Main is minimised and editor b hidden, so neither is listed, and the recorder is left out
// although it is visible. The label with nothing after the last dash still counts as an editor.
TEST_F(MainThreadOperations, TheSnapshotHoldsTheVisibleUnminimisedOwnWindows) {
    make("main", true);
    make("zoom-editor", true);
    make("screenshot-editor-", true);
    make("screenshot-editor-b", false);
    make("screenshot-editor-c", true);
    make("recorder", true);
    backend.set_window_number("zoom-editor", 77);
    backend.set_window_number("screenshot-editor-", 5);
    backend.set_window_number("screenshot-editor-c", 6);
    backend.set_minimized("main", true);
    auto snap = visible_screenshot_windows(*app);
    ASSERT_TRUE(snap) << snap.error().message;
    EXPECT_EQ(snap->main_window_number, std::nullopt);
    EXPECT_EQ(snap->zoom_editor_window_number, 77u);
    EXPECT_EQ(snap->screenshot_editor_window_numbers, (std::vector<std::uint32_t>{5, 6}));
    EXPECT_EQ(snap->window_ids(), (std::vector<std::uint32_t>{77, 5, 6}));

    backend.set_minimized("main", false);
    backend.set_window_number("main", 9);
    // Once restored, main leads the list, followed by the zoom editor and then the screenshot
    // editors.
    EXPECT_EQ(visible_screenshot_windows(*app)->window_ids(), (std::vector<std::uint32_t>{9, 77, 5, 6}));
    // One listed window without an id fails the whole snapshot; it is not skipped, so a caller
    // never gets a list that silently lacks a window.
    backend.set_window_number("screenshot-editor-c", 0);
    auto broken = visible_screenshot_windows(*app);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "X11 window did not have a window id.");
}

// As with the ordering, a main thread that serves nothing ends the wait, but the snapshot has a
// text of its own and does not use the "Timed out waiting for" form.
TEST_F(MainThreadOperations, TheSnapshotOffTheMainThreadTimesOutWithItsOwnText) {
    make("main", true);
    std::optional<Result<ScreenshotWindowSnapshot>> got;
    std::thread worker([&] { got = visible_screenshot_windows(*app); });
    worker.join();
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().message, "Timed out reading visible Quillo windows.");
    // Runs the left-over step while the application and its windows still exist.
    backend.run_pending();
}

}  // namespace
}  // namespace quillo::desktop::macos_window
