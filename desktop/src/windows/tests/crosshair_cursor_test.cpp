// The crosshair push and pop over a scripted cursor system.
#include <deque>
#include <thread>

#include "windows/crosshair_cursor.h"
#include "windows/tests/window_fixture.h"

namespace quillo::desktop::macos_window {
namespace {

using namespace std::chrono_literals;
using window_management::testing::count_of;
using window_management::testing::stderr_of;

// Answers the scripted codes in order (0 once the script runs out); the cursor shows while the
// system's own count of hides is not positive, or always when stuck_visible.
struct ScriptedCursor final : CursorSystem {
    std::deque<int> hide_codes, show_codes;
    // Only successful calls move this count. A test can start it above zero to stand for a hide
    // made elsewhere.
    int system_count = 0;
    bool stuck_visible = false;
    // `stack` is pushes minus pops and may go negative, which is how a pop without a push is seen.
    // `hides` and `shows` count attempts, including those that return an error code.
    int stack = 0, hides = 0, shows = 0;

    // Takes the front code off the queue, so each scripted code answers exactly one call.
    static int next(std::deque<int>& q) {
        if (q.empty()) return 0;
        int c = q.front();
        q.pop_front();
        return c;
    }
    void push_crosshair() override { ++stack; }
    void pop() override { --stack; }
    // Counts the attempt first, then raises the system count only on code 0, so a scripted failure
    // leaves the cursor as it was.
    int hide() override {
        ++hides;
        int c = next(hide_codes);
        if (c == 0) ++system_count;
        return c;
    }
    int show() override {
        ++shows;
        int c = next(show_codes);
        if (c == 0) --system_count;
        return c;
    }
    bool visible() override { return stuck_visible || system_count <= 0; }
};

// Gives each test an app whose managed CursorSystem is the scripted one. The test shares ownership
// of it, so it can set codes and read counters while push and pop use the same object.
class CrosshairCursor : public window_management::testing::WindowTest {
protected:
    std::shared_ptr<ScriptedCursor> cursor = std::make_shared<ScriptedCursor>();
    void register_more(shell::Builder& b) override { ASSERT_TRUE(b.manage<CursorSystem>(cursor)); }
    void SetUp() override {
        // The recorded hide depth belongs to no app or fixture, so a depth left by an earlier test
        // would add extra shows to this one. It is cleared before the base fixture is set up.
        cursor_hide_depth().store(0);
        WindowTest::SetUp();
    }
    int depth() const { return cursor_hide_depth().load(); }
};

// With a recorded depth of 0 there is nothing to show again, but the cursor stack is still popped,
// so it ends at -1. The cursor is visible throughout, so nothing is written to stderr.
TEST_F(CrosshairCursor, APopWithNothingRecordedOnlyPopsTheStack) {
    std::string err = stderr_of([&] { ASSERT_TRUE(pop_cursor(*app)); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(cursor->stack, -1);
    EXPECT_EQ(cursor->shows, 0);
}

TEST_F(CrosshairCursor, AHideThatTakesIsBalancedByOneShow) {
    std::string err = stderr_of([&] { ASSERT_TRUE(push_crosshair_cursor(*app)); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(depth(), 1);
    EXPECT_EQ(cursor->hides, 1);
    EXPECT_EQ(cursor->stack, 1);
    ASSERT_TRUE(pop_cursor(*app));
    EXPECT_EQ(cursor->shows, 1);
    EXPECT_EQ(depth(), 0);
    EXPECT_EQ(cursor->stack, 0);
    EXPECT_EQ(cursor->system_count, 0);
}

// Each hide succeeds, yet the cursor stays visible, so the push tries again until its third
// attempt. All three hides took effect and are recorded, so the pop must make three shows; a
// single one would leave the system count at 2.
TEST_F(CrosshairCursor, ThreeHidesThatLeaveTheCursorVisibleAreAllCountedAndShownAgain) {
    cursor->stuck_visible = true;
    std::string err = stderr_of([&] { ASSERT_TRUE(push_crosshair_cursor(*app)); });
    EXPECT_EQ(depth(), 3);
    EXPECT_EQ(count_of(err, "Quillo cursor: cursor still visible after hide attempt"), 3) << err;
    EXPECT_EQ(count_of(err, "cursor still visible after hide attempt 2/3 (hide depth 2); the system hide count was drifted negative"), 1) << err;
    EXPECT_EQ(count_of(err, "gave up hiding the system cursor after 3 attempts; the drawn crosshair will show alongside the real cursor"), 1) << err;
    err = stderr_of([&] { ASSERT_TRUE(pop_cursor(*app)); });
    EXPECT_EQ(cursor->shows, 3);
    EXPECT_EQ(depth(), 0);
}

// The first hide returns 5, so the depth stays 0 and the cursor is still visible. The second
// returns 0 and hides it, which ends the attempts with a depth of 1.
TEST_F(CrosshairCursor, FailedHidesAreWrittenAndNotCounted) {
    cursor->hide_codes = {5, 0};
    std::string err = stderr_of([&] { ASSERT_TRUE(push_crosshair_cursor(*app)); });
    EXPECT_EQ(depth(), 1);
    EXPECT_EQ(count_of(err, "XFixesHideCursor failed with error 5 (attempt 1/3)"), 1) << err;
    EXPECT_EQ(count_of(err, "cursor still visible after hide attempt 1/3 (hide depth 0)"), 1) << err;
}

// The push records three hides. The codes 9, 0, 9 let one of the three shows succeed, so the depth
// drops to 2 and not to 0. The second pop finds the script empty, makes two good shows and brings
// the total to five.
TEST_F(CrosshairCursor, FailedShowsStayCountedForTheNextPop) {
    cursor->stuck_visible = true;
    ASSERT_TRUE(push_crosshair_cursor(*app));
    cursor->show_codes = {9, 0, 9};
    std::string err = stderr_of([&] { ASSERT_TRUE(pop_cursor(*app)); });
    EXPECT_EQ(depth(), 2);
    EXPECT_EQ(count_of(err, "XFixesShowCursor failed with error 9"), 2) << err;
    EXPECT_EQ(count_of(err, "Quillo cursor: 2 of 3 show(s) failed; retaining that hide depth for a later pop"), 1) << err;
    ASSERT_TRUE(pop_cursor(*app));
    EXPECT_EQ(depth(), 0);
    EXPECT_EQ(cursor->shows, 5);
}

// The system count starts at 1, so the cursor is hidden while the recorded depth is 0; the first
// pop reports that and makes no show. The push then raises the count to 2, and its pop lowers it
// only to 1, so the cursor is still hidden after our own hide is balanced.
TEST_F(CrosshairCursor, AHideHeldElsewhereIsReported) {
    cursor->system_count = 1;  // another program's hide
    std::string err = stderr_of([&] { ASSERT_TRUE(pop_cursor(*app)); });
    EXPECT_EQ(count_of(err, "cursor is reported hidden with no recorded hides of ours; another process likely holds a hide"), 1) << err;
    ASSERT_TRUE(push_crosshair_cursor(*app));
    err = stderr_of([&] { ASSERT_TRUE(pop_cursor(*app)); });
    EXPECT_EQ(count_of(err, "cursor still reported hidden after balancing 1 show(s); another process likely holds a hide"), 1) << err;
}

// A call from a worker thread has to be scheduled through a window, and none has been made here,
// so both calls fail at once.
TEST_F(CrosshairCursor, WithoutASchedulingWindowWorkersChangeNothing) {
    std::optional<Status> push, pop;
    std::thread worker([&] {
        push = push_crosshair_cursor(*app);
        pop = pop_cursor(*app);
    });
    worker.join();
    EXPECT_EQ(push->error().message, "Could not find a Quillo window for cursor scheduling.");
    EXPECT_EQ(pop->error().message, "Could not find a Quillo window for cursor scheduling.");
    // Runs whatever might have been queued, so the zero below also covers work that would only
    // have happened later.
    backend.run_pending();
    EXPECT_EQ(cursor->hides + cursor->shows + cursor->stack, 0);
}

// The calling thread waits in join and does not run the backend's queue, so the worker's 20 ms
// wait must run out. The push stays queued with the compensating pop behind it. Running the queue
// performs both in that order, giving one hide, one show and an unchanged stack.
TEST_F(CrosshairCursor, ALatePushIsUndoneByTheCompensatingPopQueuedBehindIt) {
    make("main");
    std::optional<Status> push;
    std::string err = stderr_of([&] {
        std::thread worker([&] { push = push_crosshair_cursor(*app, 20ms); });
        worker.join();
    });
    EXPECT_EQ(push->error().message, "Timed out waiting to push Quillo screenshot crosshair cursor.");
    EXPECT_EQ(count_of(err, "Quillo cursor: timed out waiting to push crosshair cursor; scheduling compensating pop"), 1) << err;
    err = stderr_of([&] { backend.run_pending(); });
    EXPECT_EQ(count_of(err, "Quillo cursor: running compensating pop for orphaned crosshair push"), 1) << err;
    EXPECT_EQ(cursor->hides, 1);
    EXPECT_EQ(cursor->shows, 1);
    EXPECT_EQ(cursor->stack, 0);
    EXPECT_EQ(depth(), 0);

    std::optional<Status> pop;
    err = stderr_of([&] {
        // A pop that times out gets no compensation: it remains queued and takes effect when the
        // queue next runs, moving the stack from 0 to -1.
        std::thread worker([&] { pop = pop_cursor(*app, 20ms); });
        worker.join();
    });
    EXPECT_EQ(pop->error().message, "Timed out waiting to pop Quillo screenshot crosshair cursor.");
    EXPECT_EQ(count_of(err, "timed out waiting to pop crosshair cursor; the queued pop still runs later"), 1) << err;
    backend.run_pending();
    EXPECT_EQ(cursor->stack, -1);
}

// Forcing the crosshair sets it on the picker window, raises its panel level, lets it receive
// mouse events and puts it last in the stacking order, although "main" was made after it. The
// reset removes the crosshair and leaves no recorded hide behind.
TEST_F(CrosshairCursor, ThePickerShowsTheCrosshairOverItsContentAndDropsItAgain) {
    make("capture-picker", true);
    make("main", true);
    ASSERT_TRUE(force_crosshair_for_capture_picker(*app));
    const auto* picker = backend.window("capture-picker");
    EXPECT_TRUE(picker->crosshair);
    EXPECT_EQ(picker->panel->level, 1001);
    EXPECT_FALSE(picker->panel->ignores_mouse_events);
    EXPECT_EQ(backend.stacking().back(), "capture-picker");
    ASSERT_TRUE(reset_capture_picker_cursor(*app));
    // Looks the window up again so that the check reads its state after the reset.
    EXPECT_FALSE(backend.window("capture-picker")->crosshair);
    EXPECT_EQ(depth(), 0);
}

// Drops the fixture's app and builds one with no managed CursorSystem, so push and pop fall back
// to the backend's own cursor and its hide count.
TEST_F(CrosshairCursor, TheBackendCountIsWhatAnUnscriptedPushAndPopUse) {
    app.reset();
    shell::Builder b;
    b.runtime(shell::make_inline_runtime());
    auto built = b.build(backend, shell::AppContext{});
    ASSERT_TRUE(built);
    ASSERT_TRUE(push_crosshair_cursor(*built->app));
    EXPECT_TRUE(backend.cursor_hidden());
    EXPECT_EQ(backend.cursor_hides(), 1);
    ASSERT_TRUE(pop_cursor(*built->app));
    EXPECT_FALSE(backend.cursor_hidden());
}

}  // namespace
}  // namespace quillo::desktop::macos_window
