// Hiding the program's windows before a screenshot's pixel read.
#include "windows/obstruction_hide.h"
#include "windows/tests/window_fixture.h"

namespace quillo::desktop::window_management {
namespace {

using namespace std::chrono_literals;
using testing::WindowTest;

// Starts each test with the whole set of windows on screen, so that whatever shown() still lists
// afterwards was left by the pass.
class ObstructionHide : public WindowTest {
protected:
    // The expected lists below rely on this order: windows are made in it and shown() reports them
    // in it.
    const std::vector<std::string> all = {"main",           "zoom-editor",       "capture-picker",
                                          "capture-bounds", "recorder",          "recorder-camera",
                                          "recording-overlay", "screenshot-actions", "menu-bar-popover"};
    void SetUp() override {
        WindowTest::SetUp();
        for (const auto& label : all) make(label, true);
    }
    std::vector<std::string> shown() const {
        std::vector<std::string> out;
        for (const auto& label : backend.window_labels()) {
            if (visible(label)) out.push_back(label);
        }
        return out;
    }
    // Returns a copy of the labels the pass remembered for restoring. The dereference needs a
    // readable record, so do not call it on a poisoned one.
    std::vector<std::string> swept() { return *actions->swept_image_editors.snapshot(); }
};

TEST_F(ObstructionHide, WithTheEmptySnapshotEverythingGoesAndVisibleEditorsAreSwept) {
    make("screenshot-editor-1", true);
    // An editor that was hidden already must not be swept, or the restore would bring up a window
    // the user had not open.
    make("screenshot-editor-2", false);
    // Marks the panel as shown by its owner, so hiding it is a real change from shown to hidden
    // and arms the debt of 1 checked below.
    actions->set_screenshot_actions_owned_visible(true);
    ASSERT_TRUE(hide_screenshot_obstructing_windows(*app, {}));
    EXPECT_TRUE(shown().empty()) << ::testing::PrintToString(shown());
    EXPECT_EQ(swept(), std::vector<std::string>{"screenshot-editor-1"});
    auto r = *actions->reopen.snapshot();
    EXPECT_FALSE(r.actions_owned_visible);
    EXPECT_EQ(r.reopen_debt, 1u);
    EXPECT_EQ(road->escape_releases, 1);
    // The reclaimable ones go 15 s later.
    advance(15s);
    EXPECT_FALSE(exists("capture-bounds"));
    EXPECT_FALSE(exists("recorder-camera"));
    EXPECT_FALSE(exists("menu-bar-popover"));
    // The recorder is hidden like the others but is not reclaimed, so its window outlives the
    // delay.
    EXPECT_TRUE(exists("recorder"));
}

TEST_F(ObstructionHide, WindowsRecordedInTheSnapshotStayAndAreNotSwept) {
    make("screenshot-editor-kept", true);
    make("screenshot-editor-new", true);
    backend.set_window_number("main", 11);
    backend.set_window_number("zoom-editor", 12);
    backend.set_window_number("screenshot-editor-kept", 13);
    // A window stays when its number is recorded: 11 keeps the main window and 13 the editor. 99
    // belongs to no window here, so zoom-editor with its 12 is hidden, and the unrecorded editor
    // is swept.
    ScreenshotWindowSnapshot snap{11, 99, {13}};
    ASSERT_TRUE(hide_screenshot_obstructing_windows(*app, snap));
    EXPECT_EQ(shown(), (std::vector<std::string>{"main", "screenshot-editor-kept"}));
    EXPECT_EQ(swept(), std::vector<std::string>{"screenshot-editor-new"});
}

TEST_F(ObstructionHide, TheCameraPreviewStaysWhileARecordingOwnsTheCameraAndTheRestGoes) {
    // Hiding the preview would take it from the running recording, so ownership of the camera
    // exempts this one window.
    recording->owns_camera = true;
    ASSERT_TRUE(hide_screenshot_obstructing_windows(*app, {}));
    EXPECT_EQ(shown(), std::vector<std::string>{"recorder-camera"});
}

TEST_F(ObstructionHide, AFailedHideEndsThePassBeforeTheCamera) {
    // The first error ends the pass, and nothing is rolled back: the four windows before the
    // recorder stay hidden, while the camera and those after it are never reached.
    backend.fail_hide_label = "recorder";
    auto r = hide_screenshot_obstructing_windows(*app, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Could not hide Quillo window 'recorder' for a screenshot: window recorder cannot be hidden");
    EXPECT_EQ(shown(), (std::vector<std::string>{"recorder", "recorder-camera", "recording-overlay",
                                                 "screenshot-actions", "menu-bar-popover"}));
    // The suppression has to start even on failure, since some windows did vanish and that can
    // itself provoke a reopen.
    EXPECT_TRUE(actions->reopen.snapshot()->suppress_reopen_until) << "the suppression was not extended";
}

TEST_F(ObstructionHide, AHiddenActionsPanelClearsItsFlagWithoutArmingTheDebt) {
    // Hides the panel first and then sets the flag directly in the record, so the flag is stale
    // when the pass runs. Clearing it must not arm a debt, because this pass took nothing off the
    // screen.
    ASSERT_TRUE(hide_window(*app, "screenshot-actions"));
    (void)actions->reopen.with([](ReopenRecord& r) { r.actions_owned_visible = true; });
    ASSERT_TRUE(hide_screenshot_obstructing_windows(*app, {}));
    auto r = *actions->reopen.snapshot();
    EXPECT_FALSE(r.actions_owned_visible);
    EXPECT_EQ(r.reopen_debt, 0u);
}

TEST_F(ObstructionHide, MissingWindowsAreSkippedAndNothingVisibleLeavesTheSuppressionAlone) {
    for (const auto& label : all) ASSERT_TRUE(backend.destroy_window(label));
    ASSERT_TRUE(hide_screenshot_obstructing_windows(*app, {}));
    // An empty value means that no suppression was ever started; a pass that hides nothing has no
    // reopen to guard against.
    EXPECT_FALSE(actions->reopen.snapshot()->suppress_reopen_until);
}

// The main thread is busy past the hide's limit: the capture is told the hide failed, the step
// still runs later and hides the editor, and the editor it hid comes back.
TEST_F(ObstructionHide, AHideThatOverranItsLimitStillBringsItsEditorBack) {
    for (const auto& label : all) ASSERT_TRUE(backend.destroy_window(label));
    make("screenshot-editor-1", true);
    Status hidden;
    // The pass runs on another thread and needs the main thread for its hides. The result is read
    // only after the join, so the two threads never touch it at once.
    std::thread capture([&] { hidden = hide_screenshot_obstructing_windows(*app, {}); });
    capture.join();  // this thread, the main one, served nothing meanwhile
    ASSERT_FALSE(hidden);
    // The error names 'main' although that window is destroyed and missing ones are normally
    // skipped: the limit ran out before the main thread got to look.
    EXPECT_EQ(hidden.error().message,
              "Could not hide Quillo window 'main' for a screenshot: Timed out waiting for Quillo window hide.");
    EXPECT_TRUE(visible("screenshot-editor-1"));

    // Runs the queued steps one by one to stop right after the editor vanishes. Running them all
    // would also run the restore, and the hidden state in between could not be seen. An empty
    // queue ends the loop too.
    while (visible("screenshot-editor-1") && backend.run_one_pending()) {
    }  // up to the late step
    EXPECT_FALSE(visible("screenshot-editor-1"));
    backend.run_pending();  // what it scheduled
    EXPECT_TRUE(visible("screenshot-editor-1"));
    // The restore also takes the editor off the list, so a later one does not show it again.
    EXPECT_TRUE(swept().empty());
}

}  // namespace
}  // namespace quillo::desktop::window_management
