// The region-selection flow in virtual time: the pauses between flows, counters that wrap, the
// cursor pushed outside the lock, Escape handed between a flow and the capture history, stale
// tickets, and the post-capture clipboard gate.
#include "screenshots/screenshot_flow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "screenshot_test_app.h"

namespace quillo::desktop::screenshot_flow {
namespace {

using namespace std::chrono_literals;
namespace shortcuts = screenshot_shortcuts;

// Counts the calls the flow makes to its surroundings, so that tests can check that pushes match
// pops and prewarms match discards.
struct Cursor final : FlowServices {
    int pushes = 0, pops = 0, prewarmed = 0, discarded = 0, restored = 0;
    // Runs in the middle of the push, which lets a test end the flow while try_begin_region is
    // still working.
    std::function<void()> during_push;
    Status push_crosshair_cursor(shell::Application&) override {
        ++pushes;
        if (during_push) during_push();
        return {};
    }
    Status pop_cursor(shell::Application&) override {
        ++pops;
        return {};
    }
    void prewarm_for_region(shell::Application&, ScreenshotRegionFlowId) override { ++prewarmed; }
    void discard_prewarmed_for_region(ScreenshotRegionFlowId) override { ++discarded; }
    void restore_swept_windows_after_capture(shell::Application&) override { ++restored; }
    bool screenshot_actions_window_is_visible(shell::Application&) override { return true; }
};

struct Flow : screenshot_test::AppFixture {
    // clock and cursor stand before flow because members are initialised in declaration order and
    // flow's initialiser uses both.
    ManualClock clock;
    std::shared_ptr<Cursor> cursor = std::make_shared<Cursor>();
    std::shared_ptr<ScreenshotFlowState> flow = std::make_shared<ScreenshotFlowState>(clock, cursor);

    void SetUp() override { build(flow, true); }
    std::optional<ScreenshotRegionFlowId> begin() { return flow->try_begin_region(*app, {}); }
    // Asks the app whether the key is registered. That can differ from what the flow state says
    // about ownership, because registration and release run as queued tasks and show only after
    // queued has run them.
    bool escape() { return shortcuts::escape_is_registered(*app); }
    std::vector<nlohmann::json> ended() { return events("main", std::string(kRegionFlowEndedEvent)); }
};

TEST_F(Flow, NewFlowsWaitAfterTheLastOneEnded) {
    struct Case {
        const char* how;
        std::function<void(ScreenshotRegionFlowId)> end;
        // Both count from the flow's end: a begin at refused_at must fail, and one at allowed_at
        // must succeed.
        Duration refused_at, allowed_at;
    } cases[] = {
        // A finished capture whose picker was hidden long ago: 100 ms.
        {"captured", [&](ScreenshotRegionFlowId id) {
             // The picker was hidden 700 ms before the end, so its 600 ms wait is over and the 100
             // ms after the end decides: 50 ms is too early, 150 ms is enough.
             ASSERT_TRUE(flow->try_begin_region_finish(*app, id));
             ASSERT_TRUE(flow->mark_region_picker_hidden_for_capture(id));
             clock.advance(700ms);
             ASSERT_TRUE(flow->end_region(*app, id));
         }, 50ms, 150ms},
        // Hidden just before the end: the hide's own 600 ms wins.
        {"captured at once", [&](ScreenshotRegionFlowId id) {
             // The end comes 300 ms after the hide, so 300 ms of the hide's wait remain, longer
             // than the 100 ms. Marking the picker hidden a second time is accepted.
             ASSERT_TRUE(flow->try_begin_region_finish(*app, id));
             ASSERT_TRUE(flow->mark_region_picker_hidden_for_capture(id));
             ASSERT_TRUE(flow->mark_region_picker_hidden_for_capture(id));
             clock.advance(300ms);
             ASSERT_TRUE(flow->end_region(*app, id));
         }, 250ms, 300ms},
        {"cancelled", [&](ScreenshotRegionFlowId id) { ASSERT_TRUE(flow->cancel_region_if_not_finishing(*app, id)); },
         599ms, 600ms},
        {"ended while selecting", [&](ScreenshotRegionFlowId id) { ASSERT_TRUE(flow->end_region(*app, id)); }, 599ms, 600ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // Outlasts the wait left by the previous case.
        clock.advance(10s);
        auto id = begin();
        ASSERT_TRUE(id);
        EXPECT_FALSE(begin()) << "a second flow while one selects";
        c.end(*id);
        clock.advance(c.refused_at);
        // This refused attempt must not restart the wait, or the begin at allowed_at would fail
        // too.
        EXPECT_FALSE(begin());
        clock.advance(c.allowed_at - c.refused_at);
        auto next = begin();
        ASSERT_TRUE(next);
        ASSERT_TRUE(flow->end_region(*app, *next));
    }
}

TEST_F(Flow, IdsAndTokensWrapToOne) {
    EXPECT_EQ(begin(), 1u);
    ASSERT_TRUE(flow->end_region(*app, 1));
    // Sets both counters to the largest value of their type, 32 bits for the flow id and 64 for
    // the token. Adding one would give 0, but the next value must be 1: zero has its own meaning
    // as a token, being what a poisoned state returns and what run_if_latest_post_capture accepts
    // although newer tokens exist.
    ASSERT_TRUE(flow->inner_for_test().with([](ScreenshotFlowInner& s) {
        s.last_region_flow_id = 4'294'967'295u;
        s.latest_post_capture_token = 18'446'744'073'709'551'615ull;
    }));
    clock.advance(1s);
    EXPECT_EQ(begin(), 1u);
    EXPECT_EQ(flow->begin_post_capture_actions(), 1u);
}

TEST_F(Flow, PhasesMoveOnlyAlongTheirTransitions) {
    auto id = *begin();
    // An id other than the current flow's changes nothing.
    EXPECT_FALSE(flow->end_region(*app, id + 1));
    EXPECT_FALSE(flow->mark_region_picker_hidden_for_capture(id)) << "not finishing yet";
    // From scrolling, the finish and both cancels are refused, and end_region is the way out.
    ASSERT_TRUE(flow->try_begin_region_scrolling(*app, id));
    EXPECT_FALSE(flow->try_begin_region_finish(*app, id));
    EXPECT_FALSE(flow->cancel_region_if_not_finishing(*app, id));
    EXPECT_FALSE(flow->cancel_current_region_if_active(*app));
    EXPECT_TRUE(flow->region_is_active());
    // region_flow_is_active is narrower than region_is_active: a scrolling flow still blocks
    // others and keeps Escape live, but no longer counts as active here.
    EXPECT_FALSE(flow->region_flow_is_active(id));
    EXPECT_TRUE(flow->region_escape_flow_is_live(id));
    EXPECT_TRUE(ended().empty());
    ASSERT_TRUE(flow->end_region(*app, id));
    EXPECT_EQ(ended(), std::vector<nlohmann::json>{id});
    EXPECT_FALSE(flow->region_is_active());
    EXPECT_EQ(cursor->pushes, cursor->pops);
    EXPECT_EQ(cursor->restored, 0) << "a scrolling flow restores its own windows";
    queued->run_all();
}

TEST_F(Flow, AFlowThatEndsDuringTheCursorPushLeavesNoCursor) {
    // The hook calls back into the flow state, which it can do because the push happens outside
    // the lock. The id is already assigned by then, so end_region(1) succeeds.
    cursor->during_push = [&] { ASSERT_TRUE(flow->end_region(*app, 1)); };
    // The caller still receives the id, although that flow is over. After the push, begin has to
    // notice this and undo the cursor, which is the single pop counted below.
    ASSERT_EQ(begin(), 1u);
    EXPECT_EQ(cursor->pushes, 1);
    EXPECT_EQ(cursor->pops, 1);
    EXPECT_FALSE(flow->inner_for_test().snapshot()->crosshair_owner);
    queued->run_all();
    EXPECT_FALSE(escape()) << "the ended flow must not keep Escape";

    // An ordinary flow pops exactly once, at the finish.
    cursor->during_push = nullptr;
    clock.advance(1s);
    auto id = *begin();
    ASSERT_TRUE(flow->try_begin_region_finish(*app, id));
    ASSERT_TRUE(flow->end_region(*app, id));
    EXPECT_EQ(cursor->pushes, 2);
    EXPECT_EQ(cursor->pops, 2);
    // Two flows, two prewarms and two discards: the flow that ended during its push is balanced
    // too.
    EXPECT_EQ(cursor->prewarmed, 2);
    EXPECT_EQ(cursor->discarded, 2);
    // The finish announces the end once; end_region again.
    EXPECT_EQ(ended().size(), 3u);
}

TEST_F(Flow, TheRegionFlowTakesEscapeFromTheHistoryAndGivesItBack) {
    flow->spawn_register_capture_history_escape(*app);
    queued->run_all();
    ASSERT_TRUE(escape());
    ASSERT_TRUE(flow->capture_history_escape_is_owned());

    auto id = *begin();
    // The key changes hands in the queued tasks, so ownership is checked after they have run.
    queued->run_all();
    EXPECT_TRUE(flow->region_cancel_owns_escape());
    EXPECT_FALSE(flow->capture_history_escape_is_owned());
    EXPECT_EQ(shortcuts::action_for_shortcut(*app, shell::escape_hot_key()),
              shortcuts::ScreenshotShortcutAction::region_cancel);

    ASSERT_TRUE(flow->end_region(*app, id));
    queued->run_all();
    // The end frees Escape and does not return it to the history, which would have to register
    // again to own it.
    EXPECT_FALSE(escape());
    EXPECT_FALSE(flow->capture_history_escape_is_owned());
    // An ordinary flow restores the swept windows once, unlike the scrolling flow above.
    EXPECT_EQ(cursor->restored, 1);
}

// Escape pressed between a flow's end and its release task: the press finds no live owner.
TEST_F(Flow, EscapeBetweenAFlowAndTheHistory) {
    auto id = *begin();
    queued->run_all();
    ASSERT_TRUE(escape());
    ASSERT_TRUE(flow->cancel_region_if_not_finishing(*app, id));
    // Queued behind the release from the cancel. That order matters, since the registration needs
    // the key to be free.
    flow->spawn_register_capture_history_escape(*app);
    // Pressed now, before any task ran: neither owner holds the key yet.
    EXPECT_EQ(shortcuts::action_for_shortcut(*app, shell::escape_hot_key()), std::nullopt);
    queued->run_all();
    // The flow's release ran before the history's registration, so the history holds it now.
    EXPECT_TRUE(escape());
    EXPECT_TRUE(flow->capture_history_escape_is_owned());
    EXPECT_EQ(shortcuts::action_for_shortcut(*app, shell::escape_hot_key()),
              shortcuts::ScreenshotShortcutAction::capture_history_dismiss);
}

TEST_F(Flow, ARegisterRequestOvertakenByAReleaseIsStale) {
    flow->spawn_register_capture_history_escape(*app);
    flow->spawn_release_capture_history_escape(*app);
    // Runs the register task alone. The release request made its ticket stale when it was issued,
    // not when it ran, so the task must leave the key alone.
    queued->run_one();  // the register task, whose ticket is stale now
    EXPECT_FALSE(escape());
    EXPECT_FALSE(flow->capture_history_escape_is_owned());
    queued->run_all();
    EXPECT_FALSE(escape());

    // A release whose session was overtaken by a newer register keeps the newer owner.
    flow->spawn_release_capture_history_escape(*app);
    // Reverse order: the register now has the newer ticket, so the earlier release must not take
    // the key away from it.
    flow->spawn_register_capture_history_escape(*app);
    queued->run_all();
    EXPECT_TRUE(escape());
    EXPECT_TRUE(flow->capture_history_escape_is_owned());
}

TEST_F(Flow, AFailedEscapeRegistrationCancelsTheSelection) {
    // Makes the backend refuse Escape as if another program held it.
    backend.held_elsewhere.push_back(shell::escape_hot_key());
    testing::internal::CaptureStderr();
    auto id = *begin();
    queued->run_all();
    std::string err = testing::internal::GetCapturedStderr();
    auto errors = events("main", std::string(shortcuts::kScreenshotFlowErrorEvent));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"],
              "Region screenshot cancelled: the Escape cancel shortcut could not be registered (Could not register "
              "Escape screenshot cancel: Escape could not be registered (another program may hold it))");
    EXPECT_NE(err.find("Could not register Escape screenshot cancel"), std::string::npos);
    // The failure is reported by an event and on stderr, but the flow state itself does not end
    // the flow, so it still blocks a new one until the picker cancels.
    EXPECT_TRUE(flow->region_flow_is_active(id)) << "the picker's own cancel ends the flow";
}

// Each call has a fixed answer when the state cannot be read: no new flow starts, a press of
// Escape still counts as having a live owner, post-capture actions count as latest, and no
// register task is queued.
TEST_F(Flow, PoisonedStatesRefuseWithoutStoppingTheProgram) {
    flow->inner_for_test().poison_for_test();
    EXPECT_FALSE(begin());
    EXPECT_FALSE(flow->region_is_active());
    EXPECT_TRUE(flow->region_cancel_shortcut_owner_is_live());
    EXPECT_TRUE(flow->post_capture_actions_are_latest(7));
    EXPECT_EQ(flow->begin_post_capture_actions(), 0u);
    EXPECT_EQ(flow->try_commit_capture_history_escape(1, 0), HistoryCommit::stale_and_owned);
    flow->spawn_register_capture_history_escape(*app);
    EXPECT_EQ(queued->pending(), 0u);
}

TEST_F(Flow, PostCaptureRunsSkipWhenOvertakenAndTheGateLetsOneAtATime) {
    const auto first = flow->begin_post_capture_actions();
    const auto second = flow->begin_post_capture_actions();
    int ran = 0;
    auto count = [&]() -> Status {
        ++ran;
        return {};
    };
    // An empty optional means that the action was skipped. The second token replaced the first,
    // while token 0 runs whatever the latest token is, so count runs twice.
    EXPECT_EQ(flow->run_if_latest_post_capture(first, count), std::nullopt);
    EXPECT_TRUE(flow->run_if_latest_post_capture(second, count));
    EXPECT_TRUE(flow->run_if_latest_post_capture(0, count));
    EXPECT_EQ(ran, 2);

    // A running action holds the next one until it returns; one that throws still frees the gate.
    std::atomic<bool> inside{false}, overlap{false};
    // exchange returns the previous value, so finding true means that the other thread is still
    // inside. The sleep widens the window in which an overlap would show.
    auto slow = [&]() -> Status {
        if (inside.exchange(true)) overlap = true;
        std::this_thread::sleep_for(20ms);
        inside = false;
        return {};
    };
    // Both threads pass token 0, so neither can be skipped as overtaken and the gate alone keeps
    // them apart.
    std::thread a([&] { (void)flow->run_if_latest_post_capture(0, slow); });
    std::thread b([&] { (void)flow->run_if_latest_post_capture(0, slow); });
    a.join();
    b.join();
    EXPECT_FALSE(overlap);
    EXPECT_THROW((void)flow->run_if_latest_post_capture(0, []() -> Status { throw std::runtime_error("x"); }),
                 std::runtime_error);
    // This call can only get through if the exception above released the gate.
    EXPECT_TRUE(flow->run_if_latest_post_capture(0, count));
}

}  // namespace
}  // namespace quillo::desktop::screenshot_flow
