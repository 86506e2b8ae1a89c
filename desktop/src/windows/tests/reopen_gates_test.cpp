// Reopen gates, guards and the swept editors on the headless shell in virtual time.
#include <limits>
#include <thread>

#include "windows/tests/window_fixture.h"

namespace quillo::desktop::window_management {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::stderr_of;
using testing::WindowTest;

// Works on the record behind the gates: tests read it through record() and move the clock by hand,
// without running timers.
class ReopenGates : public WindowTest {
protected:
    // Returns a copy, so a test can hold an earlier state and compare it with a later one.
    ReopenRecord record() { return *actions->reopen.snapshot(); }
    // Turns a time since the start into the step the clock needs, with now carrying the last time;
    // times must therefore ascend. The question itself changes the record, as a swallowed reopen
    // uses up the debt, so ask once per time.
    bool reopen_at(std::chrono::milliseconds since_start, std::chrono::milliseconds& now) {
        clock.advance(since_start - now);
        now = since_start;
        return should_suppress_screenshot_app_reopen(*app);
    }
};

// One reopen timeline: reopens asked at these times after the last gate ended.
struct Ask {
    // Milliseconds since the gate ended, not since the previous ask.
    int at_ms;
    bool suppressed;
    std::uint64_t debt_after;
    bool started_hidden_after;
};
struct Timeline {
    const char* name;
    std::vector<Ask> asks;
};

// Joins the record helpers with the timeline parameter, so one test body serves each sequence.
class ReopenTimeline : public ReopenGates, public ::testing::WithParamInterface<Timeline> {};

TEST_P(ReopenTimeline, SwallowsOneReopenThenSettles) {
    make("main", true);
    { auto gate = begin_screenshot_capture_reopen_gate(*app); }  // the empty snapshot: main started hidden
    // Checked before the first ask, because the timelines follow how this flag survives or falls.
    ASSERT_TRUE(record().main_window_started_hidden);
    std::chrono::milliseconds now{0};
    for (const auto& ask : GetParam().asks) {
        EXPECT_EQ(reopen_at(std::chrono::milliseconds(ask.at_ms), now), ask.suppressed) << ask.at_ms << " ms";
        auto r = record();
        EXPECT_EQ(r.reopen_debt, ask.debt_after) << ask.at_ms << " ms";
        EXPECT_EQ(r.main_window_started_hidden, ask.started_hidden_after) << ask.at_ms << " ms";
    }
}

// The debt lasts 600 ms: a reopen at 599 is swallowed, one at 601 passes and also clears the
// started-hidden flag. A swallowed reopen starts a new suppression: the one at 300 covers 400 and
// 549 and is over by 650. Asks within it do not prolong it. At 100 the suppression from the gate's
// end still answers, so the debt stays at 1 for the reopen at 599.
INSTANTIATE_TEST_SUITE_P(
    Times, ReopenTimeline,
    ::testing::Values(Timeline{"SwallowedAt599", {{599, true, 0, true}}},
                      Timeline{"AllowedAt601", {{601, false, 0, false}}},
                      Timeline{"SwallowedAt300SuppressedAt400AllowedAt650",
                               {{300, true, 0, true}, {400, true, 0, true}, {549, true, 0, true},
                                {650, false, 0, true}}},
                      Timeline{"SuppressionOfTheGateEndHoldsFirst", {{100, true, 1, true}, {599, true, 0, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReopenGates, TheEmptySnapshotMakesTheGateHideAVisibleMainWindowWhenItEnds) {
    make("main", true);
    // The gate is a local of the lambda and ends there, so the hide it does on ending falls inside
    // the captured output.
    std::string err = stderr_of([&] { auto gate = begin_screenshot_capture_reopen_gate(*app); });
    EXPECT_FALSE(visible("main"));
    EXPECT_EQ(count_of(err, "Quillo window: hiding visible main window (screenshot started hidden)"), 1) << err;
}

TEST_F(ReopenGates, TheRegionFlowsSnapshotKeepsAVisibleMainWindow) {
    make("main", true);
    // A recorded main window number means that main was on screen when the flow began, so the
    // gate's end has no reason to hide it.
    road->snapshot = ScreenshotWindowSnapshot{1, std::nullopt, {}};
    { auto gate = begin_screenshot_capture_reopen_gate(*app); }
    EXPECT_TRUE(visible("main"));
    EXPECT_FALSE(record().main_window_started_hidden);
}

TEST_F(ReopenGates, ALaterGateWithoutMainRaisesTheFlagAndNothingLowersIt) {
    make("main", true);
    // The three gates are kept in variables so that they overlap until the test ends. The flag is
    // sticky across them: the second raises it, and the third, which did record main, must not
    // lower it.
    auto first = begin_screenshot_capture_reopen_gate_with_windows(*app, {1, std::nullopt, {}});
    EXPECT_FALSE(record().main_window_started_hidden);
    auto second = begin_screenshot_capture_reopen_gate_with_windows(*app, {});
    auto third = begin_screenshot_capture_reopen_gate_with_windows(*app, {1, std::nullopt, {}});
    EXPECT_TRUE(record().main_window_started_hidden);
    EXPECT_EQ(record().capture_reopen_gates, 3u);
    // An explicit open of the main window clears the flag even while the three gates are alive;
    // otherwise their ends could hide what the user just asked for.
    clear_screenshot_reopen_debt_for_explicit_main_window_open(*app);
    EXPECT_FALSE(record().main_window_started_hidden);
}

TEST_F(ReopenGates, LiveActivitiesSuppressReopensAndMainWindowShows) {
    make("main", false);
    {
        auto op = begin_screenshot_owned_window_operation(*app);
        EXPECT_TRUE(record().main_window_started_hidden);
        EXPECT_TRUE(screenshot_owned_activity_is_active(*app));
        // Ten seconds outlast both the suppression and the debt, so what still answers here is the
        // live operation itself.
        clock.advance(10s);
        EXPECT_TRUE(should_suppress_screenshot_app_reopen(*app));
        EXPECT_TRUE(suppress_main_window_open_for_screenshot_capture_or_transition_if_needed(*app));
    }
    // The end of the operation arms the debt and starts a short suppression, which the next line
    // meets.
    EXPECT_EQ(record().reopen_debt, 1u);
    EXPECT_TRUE(suppress_main_window_open_for_screenshot_capture_or_transition_if_needed(*app));  // settling
    // 300 ms is past the suppression but within the debt's 600 ms, the span in which the two
    // questions part.
    clock.advance(300ms);
    // The debt is not consulted for a programmatic show.
    EXPECT_FALSE(suppress_main_window_open_for_screenshot_capture_or_transition_if_needed(*app));
    // The system's reopen is still swallowed at this same moment, as the debt is meant for that
    // kind.
    EXPECT_TRUE(should_suppress_screenshot_app_reopen(*app));
}

TEST_F(ReopenGates, AVisiblePickerOrBoundsWindowOrARegionFlowSuppressesTheMainWindowShow) {
    make("main", true);
    make("capture-bounds", true);
    EXPECT_TRUE(suppress_main_window_open_for_screenshot_capture_or_transition_if_needed(*app));
    EXPECT_TRUE(visible("main")) << "main did not start hidden: it stays";
    ASSERT_TRUE(hide_window(*app, "capture-bounds"));
    // Lets any suppression left by the hide run out, so the next answer depends on visible windows
    // and flows alone.
    clock.advance(1s);
    EXPECT_FALSE(suppress_main_window_open_for_screenshot_capture_or_transition_if_needed(*app));
    road->active = true;
    EXPECT_TRUE(suppress_main_window_open_for_screenshot_capture_or_transition_if_needed(*app));
    EXPECT_TRUE(screenshot_capture_is_active_or_visible(*app));
}

TEST_F(ReopenGates, OwnedVisibilityArmsTheDebtOnlyWhenItGoesFromShownToHidden) {
    actions->set_screenshot_actions_owned_visible(true);
    auto shown = record();
    // Showing starts a suppression but owes nothing yet; the debt comes with the hide.
    EXPECT_EQ(shown.reopen_debt, 0u);
    ASSERT_TRUE(shown.suppress_reopen_until);
    // Moves the clock so that a repeat that rewrote the record would give a different end time and
    // be noticed.
    clock.advance(1s);
    actions->set_screenshot_actions_owned_visible(true);
    EXPECT_EQ(record().suppress_reopen_until, shown.suppress_reopen_until) << "a repeat changed the record";
    actions->set_screenshot_actions_owned_visible(false);
    auto hidden = record();
    EXPECT_EQ(hidden.reopen_debt, 1u);
    // Both spans count from the hide: 600 ms for the debt and 250 ms for the suppression.
    EXPECT_EQ(hidden.reopen_debt_until, clock.now() + 600ms);
    EXPECT_EQ(hidden.suppress_reopen_until, clock.now() + 250ms);
}

TEST_F(ReopenGates, CountsSaturateAtBothEnds) {
    (void)actions->reopen.with([](ReopenRecord& r) { r.pixel_reads = std::numeric_limits<std::uint64_t>::max(); });
    {
        auto read = begin_screenshot_pixel_read_guard(*app);
        // One more read at the maximum must not wrap to 0, which would make a running read look
        // finished.
        EXPECT_EQ(record().pixel_reads, std::numeric_limits<std::uint64_t>::max());
    }
    // The guard's end still takes one off, so after saturation the count is lower than before the
    // guard.
    EXPECT_EQ(record().pixel_reads, std::numeric_limits<std::uint64_t>::max() - 1);
    (void)actions->reopen.with([](ReopenRecord& r) { r.pixel_reads = 0; });
    { ScreenshotPixelReadGuard stray(*app); }
    // The count stays at 0. Wrapping below it would give the largest unsigned value, and a pixel
    // read would seem active from then on.
    EXPECT_EQ(record().pixel_reads, 0u);
    EXPECT_FALSE(screenshot_pixel_read_is_active(*app));
}

TEST_F(ReopenGates, ABrokenRecordAnswersFalseAndStillReturnsGuards) {
    make("main", true);
    // From here the record cannot be read, so this test must not use record().
    actions->reopen.poison_for_test();
    {
        auto gate = begin_screenshot_capture_reopen_gate(*app);
        EXPECT_FALSE(should_suppress_screenshot_app_reopen(*app));
        EXPECT_FALSE(screenshot_owned_activity_is_active(*app));
    }
    // The same gate would hide a visible main window on a readable record; without one its end
    // leaves the window alone.
    EXPECT_TRUE(visible("main"));
}

TEST_F(ReopenGates, SweptEditorsComeBackOnlyOnceNoCaptureHoldsThem) {
    make("screenshot-editor-1");
    make("screenshot-editor-2");
    make("capture-picker", true);
    remember_swept_image_editor(*app, "screenshot-editor-1");
    // A label remembered twice and one without a window are put in on purpose: neither may block
    // the restore or stay on the list.
    remember_swept_image_editor(*app, "screenshot-editor-1");
    remember_swept_image_editor(*app, "screenshot-editor-2");
    remember_swept_image_editor(*app, "screenshot-editor-gone");
    // Scheduling only queues the step; the blocking conditions are checked when run_pending
    // executes it. A blocked restore keeps the list for the next try.
    schedule_swept_image_editor_restore(*app);
    backend.run_pending();
    EXPECT_FALSE(visible("screenshot-editor-1")) << "restored while the picker shows";
    EXPECT_TRUE(has_swept_image_editors(*app));

    ASSERT_TRUE(hide_window(*app, "capture-picker"));
    {
        // Each blocker is tested alone: the picker is hidden by now and the recording starts only
        // after this guard ends.
        auto read = begin_screenshot_pixel_read_guard(*app);
        schedule_swept_image_editor_restore(*app);
        backend.run_pending();
        EXPECT_TRUE(has_swept_image_editors(*app));
    }
    recording->active = true;
    schedule_swept_image_editor_restore(*app);
    backend.run_pending();
    EXPECT_TRUE(has_swept_image_editors(*app));
    recording->active = false;

    // A forgotten editor stays hidden, since it is no longer the restore's to show.
    forget_swept_image_editor(*app, "screenshot-editor-2");
    schedule_swept_image_editor_restore(*app);
    backend.run_pending();
    EXPECT_TRUE(visible("screenshot-editor-1"));
    EXPECT_FALSE(visible("screenshot-editor-2"));
    // Empty also means that the label without a window was dropped.
    EXPECT_FALSE(has_swept_image_editors(*app));
}

TEST_F(ReopenGates, ABusySerialMovesTheRestoreToAWorkerThatSchedulesAgain) {
    make("screenshot-editor-1");
    remember_swept_image_editor(*app, "screenshot-editor-1");
    testing::SerialHolder holder(*actions);
    // The release comes from a real thread after real time, because the worker blocks on the
    // serial and virtual time cannot free it.
    std::thread releaser = holder.release_after(50ms);
    // The fixture's runtime runs the worker inline: it waits for the holder, then schedules.
    restore_swept_image_editors_on_main_thread(*app);
    releaser.join();
    holder.release();
    // Getting the serial shows nothing by itself: the worker only queues another restore, which
    // the main thread runs next.
    EXPECT_FALSE(visible("screenshot-editor-1"));
    backend.run_pending();
    EXPECT_TRUE(visible("screenshot-editor-1"));
}

// A worker can still hold the show serial when the application's states go away: its hold keeps
// the mutex, and letting go of it (also by taking another hold in its place) frees it.
TEST(SerialLock, AHoldKeepsItsMutexPastTheStateAndLetsGoBeforeFreeingIt) {
    auto state = std::make_shared<ScreenshotActionsWindowState>();
    // A weak pointer watches the mutex without keeping it alive, so expired() tells whether the
    // hold was its last owner.
    std::weak_ptr<std::timed_mutex> mutex = state->hud_show_serial;
    SerialLock hold = state->lock_hud_show_serial();
    ASSERT_TRUE(hold.owns_lock());
    EXPECT_FALSE(state->try_lock_hud_show_serial().owns_lock());
    state.reset();
    EXPECT_FALSE(mutex.expired()) << "the held mutex went with its state";
    auto other = std::make_shared<ScreenshotActionsWindowState>();
    // The assignment has to unlock the old mutex before dropping its last reference, as destroying
    // a locked mutex is undefined behaviour. The new hold must come through it still locked.
    hold = other->lock_hud_show_serial();
    EXPECT_TRUE(mutex.expired());
    EXPECT_TRUE(hold.owns_lock());
    // Assigning an empty hold is the way to release early; the next line proves it by taking the
    // lock again.
    hold = {};
    EXPECT_TRUE(other->try_lock_hud_show_serial().owns_lock());
}

}  // namespace
}  // namespace quillo::desktop::window_management
