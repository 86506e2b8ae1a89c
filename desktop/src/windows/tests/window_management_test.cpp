// Reclaimable windows on the headless shell in virtual time, the visible-show sequence and
// full-monitor placement.
#include <cmath>
#include <limits>
#include <thread>

#include "windows/tests/window_fixture.h"

namespace quillo::desktop::window_management {
namespace {

using namespace std::chrono_literals;
using testing::WindowTest;

// Follows reclaimable windows from the first request through hide, schedule and destruction, then
// covers the show sequence, monitor placement and a clock helper. A request or a schedule gives a
// label a new generation, and a destruction due 15 s later goes ahead only if its generation still
// stands and the window is hidden and free to go. The tests on destruction therefore build, hide,
// schedule and step the clock in that order. One test uses real threads, to show a caller waiting
// for the main thread.
class ReclaimableWindows : public WindowTest {
protected:
    void hide_and_schedule(const std::string& label) {
        ASSERT_TRUE(hide_window(*app, label));
        schedule_reclaimable_window_destruction(*app, label);
    }
};

TEST_F(ReclaimableWindows, GetTwiceBuildsOnceHiddenAndStillAdvancesTheGeneration) {
    ASSERT_TRUE(get_or_create_reclaimable_window(*app, "capture-bounds"));
    ASSERT_TRUE(get_or_create_reclaimable_window(*app, "capture-bounds"));
    EXPECT_EQ(backend.creation_order(), std::vector<std::string>{"capture-bounds"});
    const auto* w = backend.window("capture-bounds");
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->state.visible);
    EXPECT_EQ(w->config.title, "Quillo Capture Bounds");
    EXPECT_EQ(w->config.url, "index.html?window=capture-bounds");
    EXPECT_EQ(w->state.size, (shell::Size{1040, 720}));
    EXPECT_TRUE(w->config.always_on_top);
    EXPECT_FALSE(w->config.focus);
    // The two requests took generations 1 and 2, so the next is 3: a repeated request has to
    // advance it even when it builds nothing, or an old schedule would still apply.
    EXPECT_EQ(reclaim->advance_generation("capture-bounds"), 3u);
}

TEST_F(ReclaimableWindows, EachEntryOfTheBuiltInConfigurationBuilds) {
    for (const char* label : {"recorder-camera", "capture-bounds", "menu-bar-popover"}) {
        EXPECT_TRUE(get_or_create_reclaimable_window(*app, label)) << label;
    }
    EXPECT_EQ(backend.window("menu-bar-popover")->state.size, (shell::Size{360, 472}));
    EXPECT_TRUE(backend.window("menu-bar-popover")->config.focus);
    EXPECT_EQ(backend.window("recorder-camera")->config.min_width, 120);
}

TEST_F(ReclaimableWindows, LabelsThatAreNotReclaimableBuildNothing) {
    for (const char* label : {"main", "recorder", "screenshot-editor-1"}) {
        auto r = get_or_create_reclaimable_window(*app, label);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, fmt::format("Window {} is not reclaimable.", label));
        // Scheduling returns nothing to check for such a label, so the proof is the empty timer
        // list below.
        schedule_reclaimable_window_destruction(*app, label);
    }
    EXPECT_TRUE(backend.creation_order().empty());
    EXPECT_EQ(timers.pending(), 0u);
}

TEST_F(ReclaimableWindows, HiddenWindowGoesFifteenSecondsAfterTheHide) {
    ASSERT_TRUE(get_or_create_reclaimable_window(*app, "capture-bounds"));
    hide_and_schedule("capture-bounds");
    advance(14'999ms);
    EXPECT_TRUE(exists("capture-bounds"));
    advance(1ms);
    EXPECT_FALSE(exists("capture-bounds"));
    // Built again on the next request.
    ASSERT_TRUE(get_or_create_reclaimable_window(*app, "capture-bounds"));
    EXPECT_TRUE(exists("capture-bounds"));
}

// The tray menu is built ahead, hidden, once the program has been at rest for 10 s: never while
// pages load or a screenshot is taken, and a hide scheduled earlier with nothing shown does not
// reclaim the window built since. The camera bubble and the capture bounds stay on demand.
TEST_F(ReclaimableWindows, TheTrayMenuIsBuiltAheadOnceTheProgramHasSettled) {
    backend.fake_pages_settled = false;
    warm_reclaimable_windows_once_settled(*app, timers);
    advance(30s);
    EXPECT_FALSE(exists("menu-bar-popover")) << "built while the pages load";
    backend.fake_pages_settled = true;
    {
        // The guard lives to the end of this block, and the time at rest counts from there, not
        // from the 30 s spent under it.
        auto read = begin_screenshot_pixel_read_guard(*app);
        advance(30s);
        EXPECT_FALSE(exists("menu-bar-popover")) << "built while a screenshot is taken";
    }
    // A hide with nothing shown, as a menu closed before it was ever built.
    schedule_reclaimable_window_destruction(*app, "menu-bar-popover");
    // 9.5 s and then 0.5 s add up to the 10 s at rest, which places the build within the last half
    // second.
    advance(9500ms);
    EXPECT_FALSE(exists("menu-bar-popover")) << "built before the program was at rest for 10 s";
    advance(500ms);
    ASSERT_TRUE(exists("menu-bar-popover"));
    EXPECT_FALSE(visible("menu-bar-popover"));
    // The schedule was made 10 s before the window was built and falls due 5 s after it; the 60 s
    // go well past that.
    advance(60s);
    EXPECT_TRUE(exists("menu-bar-popover")) << "reclaimed by the earlier schedule";
    EXPECT_FALSE(exists("recorder-camera"));
    EXPECT_FALSE(exists("capture-bounds"));
    EXPECT_EQ(timers.pending(), 0u) << "the warm-up looks on after its window";
}

// A menu the user opened and that was reclaimed before the program settled is not built again
// ahead: its next opening builds it, as before.
TEST_F(ReclaimableWindows, AReclaimedTrayMenuIsNotBuiltAhead) {
    backend.fake_pages_settled = false;
    warm_reclaimable_windows_once_settled(*app, timers);
    ASSERT_TRUE(get_or_create_reclaimable_window(*app, "menu-bar-popover"));
    hide_and_schedule("menu-bar-popover");
    // 20 s cover the 15 s delay, so the menu has been built and is gone before the pages settle.
    advance(20s);
    ASSERT_FALSE(exists("menu-bar-popover"));
    backend.fake_pages_settled = true;
    advance(60s);
    EXPECT_FALSE(exists("menu-bar-popover"));
    EXPECT_EQ(timers.pending(), 0u);
}

TEST_F(ReclaimableWindows, ShowingAgainWithinFifteenSecondsKeepsTheWindow) {
    ASSERT_TRUE(get_or_create_reclaimable_window(*app, "capture-bounds"));
    hide_and_schedule("capture-bounds");
    advance(10s);
    // The schedule falls due at 15 s, when the window is hidden once more, so visibility would not
    // save it. What keeps it is this request at 10 s, which makes the schedule's generation old.
    ASSERT_TRUE(get_or_create_reclaimable_window(*app, "capture-bounds"));
    ASSERT_TRUE(show_window(*app, "capture-bounds"));
    ASSERT_TRUE(hide_window(*app, "capture-bounds"));  // hidden again, but without a new schedule
    advance(30s);
    EXPECT_TRUE(exists("capture-bounds"));
}

TEST_F(ReclaimableWindows, OfTwoSchedulesFiveSecondsApartOnlyTheSecondDestroys) {
    ASSERT_TRUE(get_or_create_reclaimable_window(*app, "menu-bar-popover"));
    hide_and_schedule("menu-bar-popover");
    advance(5s);
    // The first schedule is due at 15 s and this one at 20 s. This one takes a newer generation,
    // so the first finds itself outdated when its time comes.
    hide_and_schedule("menu-bar-popover");
    advance(10s);  // the first one's time: it no longer applies
    EXPECT_TRUE(exists("menu-bar-popover"));
    advance(5s);
    EXPECT_FALSE(exists("menu-bar-popover"));
}

TEST_F(ReclaimableWindows, WindowShownWithoutARequestIsNotDestroyedWhileVisible) {
    ASSERT_TRUE(get_or_create_reclaimable_window(*app, "capture-bounds"));
    hide_and_schedule("capture-bounds");
    // Shown through the backend and not by a request, so the generation still stands and the check
    // of visibility at the due time is what keeps the window.
    ASSERT_TRUE(backend.show_window("capture-bounds"));
    advance(15s);
    EXPECT_TRUE(exists("capture-bounds"));
}

TEST_F(ReclaimableWindows, CameraPreviewStaysWhileARecordingOwnsTheCameraOrItsHideHoldsTheLock) {
    ASSERT_TRUE(get_or_create_reclaimable_window(*app, "recorder-camera"));
    recording->owns_camera = true;
    hide_and_schedule("recorder-camera");
    advance(15s);
    EXPECT_TRUE(exists("recorder-camera"));

    recording->owns_camera = false;
    hide_and_schedule("recorder-camera");
    {
        // The reclaim runs on this same thread inside advance, so it has to give up when the lock
        // is taken; waiting would block for good. It does not try again by itself afterwards.
        std::lock_guard held(reclaim->camera_hide_lock);
        advance(15s);
    }
    EXPECT_TRUE(exists("recorder-camera"));

    // The next hide schedules again, and then it goes.
    hide_and_schedule("recorder-camera");
    advance(15s);
    EXPECT_FALSE(exists("recorder-camera"));
}

TEST_F(ReclaimableWindows, AFailedVisibilityQueryKeepsTheWindowUntilTheNextHide) {
    ASSERT_TRUE(get_or_create_reclaimable_window(*app, "capture-bounds"));
    hide_and_schedule("capture-bounds");
    // Set after the hide, so the failure meets the check at the due time. An unknown visibility is
    // treated like a visible window, and the schedule is used up by it.
    backend.fail_state_label = "capture-bounds";
    advance(15s);
    EXPECT_TRUE(exists("capture-bounds")) << "a window that may be on screen was destroyed";
    backend.fail_state_label.reset();
    hide_and_schedule("capture-bounds");
    advance(15s);
    EXPECT_FALSE(exists("capture-bounds"));
}

TEST_F(ReclaimableWindows, AFailedDestroyIsWrittenAndTheWindowStays) {
    ASSERT_TRUE(get_or_create_reclaimable_window(*app, "capture-bounds"));
    hide_and_schedule("capture-bounds");
    backend.fail_destroy_label = "capture-bounds";
    // No caller is left to take the error at the due time, so it goes to standard error.
    auto err = testing::stderr_of([&] { advance(15s); });
    EXPECT_TRUE(exists("capture-bounds"));
    EXPECT_NE(err.find("Could not reclaim dormant Quillo capture-bounds window: window capture-bounds cannot be destroyed"),
              std::string::npos)
        << err;
}

TEST_F(ReclaimableWindows, CreationErrorsCarryTheLabelAndTheLockState) {
    backend.fail_create_label = "capture-bounds";
    auto r = get_or_create_reclaimable_window(*app, "capture-bounds");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Could not create Quillo capture-bounds window: window capture-bounds cannot be created");

    reclaim->creation.poison_for_test();
    r = get_or_create_reclaimable_window(*app, "menu-bar-popover");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Reclaimable window creation lock was poisoned.");
    EXPECT_FALSE(exists("menu-bar-popover"));
}

TEST_F(ReclaimableWindows, ABrokenGenerationMapNeverLetsAReclaimRun) {
    ASSERT_TRUE(get_or_create_reclaimable_window(*app, "capture-bounds"));
    reclaim->generations.poison_for_test();
    // With the map broken the answer is 0. The schedule below gets no usable generation either, so
    // 0 must not count as a match for 0, or the window would go.
    EXPECT_EQ(reclaim->advance_generation("capture-bounds"), 0u);
    hide_and_schedule("capture-bounds");
    advance(15s);
    EXPECT_TRUE(exists("capture-bounds"));
}

TEST_F(ReclaimableWindows, ACallerOffTheMainThreadWaitsForTheBuildOrTimesOutAndTheBuildStillHappens) {
    std::optional<Status> got;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        got = get_or_create_reclaimable_window(*app, "capture-bounds");
        done = true;
    });
    // This thread is the main thread here: the worker's build waits in the backend's queue until
    // run_pending takes it, so joining at once would leave the worker waiting until its time-out.
    while (!done) {
        backend.run_pending();
        std::this_thread::sleep_for(1ms);
    }
    worker.join();
    EXPECT_TRUE(*got);
    EXPECT_TRUE(exists("capture-bounds"));

    // A main thread that does not answer within the limit.
    auto slow = std::make_shared<ReclaimableWindowLifecycleState>(timers, kReclaimDelay, 50ms);
    shell::HeadlessBackend other;
    shell::Builder b;
    ASSERT_TRUE(b.manage(slow));
    b.runtime(shell::make_inline_runtime());
    auto built = b.build(other, shell::AppContext{});
    ASSERT_TRUE(built);
    std::thread late([&] { got = get_or_create_reclaimable_window(*built->app, "menu-bar-popover"); });
    // Nothing runs the queue of other while the worker waits, so the 50 ms limit passes in real
    // time and the join returns after it.
    late.join();
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().message, "Timed out creating the capture window.");
    EXPECT_EQ(other.window("menu-bar-popover"), nullptr);
    // The timed-out request is still queued and runs now, after its caller's thread has ended, so
    // the build may not lean on anything of that caller.
    other.run_pending();
    EXPECT_NE(other.window("menu-bar-popover"), nullptr) << "the queued build did not run after the time-out";
}

TEST(ReclaimableWindowConfigs, TheBuiltInTextReadsAndBrokenTextsFailWithTheReaderText) {
    auto configs = parse_window_configs(reclaimable_window_config_text());
    ASSERT_TRUE(configs) << configs.error().message;
    ASSERT_EQ(configs->size(), 3u);
    EXPECT_EQ((*configs)[0].label, "recorder-camera");
    EXPECT_TRUE((*configs)[0].accept_first_mouse);
    EXPECT_FALSE((*configs)[1].accept_first_mouse);
    EXPECT_FALSE((*configs)[2].visible);
    EXPECT_FALSE(parse_window_configs("[{\"title\":\"no label\"}]"));
    EXPECT_FALSE(parse_window_configs("{"));
}

// monitor is in physical pixels and want in logical units, the physical values divided by the
// scale.
struct FrameCase {
    shell::Monitor monitor;
    shell::Rect want;
};

class MonitorFrame : public WindowTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(MonitorFrame, CoversTheWholeFrameInLogicalUnits) {
    make("capture-bounds");
    ASSERT_TRUE(set_window_to_monitor_frame(*app, "capture-bounds", GetParam().monitor, "capture bounds"));
    const auto* w = backend.window("capture-bounds");
    EXPECT_EQ(w->state.position, GetParam().want.position);
    EXPECT_EQ(w->state.size, GetParam().want.size);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// With scale 2, -2880 becomes -1440 and 2880 by 1800 becomes 1440 by 900. A scale of zero, below
// zero, NaN or infinity is taken as 1, so the frame stays as it is. With 1.5, 1080 gives 720 and
// 2000 gives 1333.3, which ends as 1333.
INSTANTIATE_TEST_SUITE_P(
    Scales, MonitorFrame,
    ::testing::Values(FrameCase{{"left", {-2880, 0}, {2880, 1800}, 2.0}, {{-1440, 0}, {1440, 900}}},
                      FrameCase{{"zero", {0, 0}, {2880, 1800}, 0.0}, {{0, 0}, {2880, 1800}}},
                      FrameCase{{"nan", {0, 0}, {2880, 1800}, kNaN}, {{0, 0}, {2880, 1800}}},
                      FrameCase{{"inf", {0, 0}, {2880, 1800}, kInf}, {{0, 0}, {2880, 1800}}},
                      FrameCase{{"negative", {1920, 0}, {1920, 1080}, -1.0}, {{1920, 0}, {1920, 1080}}},
                      FrameCase{{"below", {0, 1080}, {3000, 2000}, 1.5}, {{0, 720}, {2000, 1333}}}),
    [](const auto& info) { return info.param.monitor.name; });

// No window was made, so the placement fails at the sizing step, and the message carries both the
// given name and the label.
TEST_F(WindowTest, MonitorFramePlacementNamesTheStepThatFailed) {
    auto r = set_window_to_monitor_frame(*app, "capture-bounds", {"m", {0, 0}, {10, 10}, 1.0}, "capture bounds");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Could not size Quillo capture bounds window: window not found: capture-bounds");
}

class VisibleShow : public WindowTest {
protected:
    int placed = 0;
    PlaceWindow place = [this](shell::Application&, const std::string&) -> Status {
        ++placed;
        return {};
    };
};

TEST_F(VisibleShow, AVisibleWindowIsPlacedOnceAndNotShownAgain) {
    make("recorder", true);
    ASSERT_TRUE(ensure_window_visible(*app, "recorder", "Quillo recorder window", place));
    EXPECT_EQ(placed, 1);
    const auto* w = backend.window("recorder");
    EXPECT_EQ(w->window_background, (shell::Rgba{0, 0, 0, 0}));
    ASSERT_TRUE(w->panel);
    EXPECT_EQ(w->panel->level, kHudLevel);
    EXPECT_FALSE(w->panel->ignores_mouse_events);
}

TEST_F(VisibleShow, AHiddenWindowIsPlacedShownAndPlacedAgain) {
    // Placed once while hidden and once after the show, in contrast to the single placement of a
    // window already visible.
    make("recorder");
    ASSERT_TRUE(ensure_window_visible(*app, "recorder", "Quillo recorder window", place));
    EXPECT_EQ(placed, 2);
    EXPECT_TRUE(visible("recorder"));
}

TEST_F(VisibleShow, OnlyThePlacementAndTheShowCanFailIt) {
    make("recorder");
    // Three steps are set to fail, but trouble with the window's look just goes to standard error;
    // the result carries the failed show alone.
    backend.fail_panel_label = "recorder";
    backend.fail_background_label = "recorder";
    backend.fail_show_label = "recorder";
    std::string err = testing::stderr_of([&] {
        auto r = ensure_window_visible(*app, "recorder", "Quillo recorder window", place);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Could not show Quillo recorder window: window recorder cannot be shown");
    });
    EXPECT_NE(err.find("failed to configure Quillo transparent HUD window: "), std::string::npos) << err;

    // The show is still set to fail, yet the error is the placement's, unchanged, so the placement
    // comes before the show.
    PlaceWindow refuse = [](shell::Application&, const std::string&) -> Status { return fail("no monitor"); };
    auto r = ensure_window_visible(*app, "recorder", "Quillo recorder window", refuse);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no monitor");
}

TEST(DebugMillis, IsTheWallClockInWholeMillisecondsAndZeroBeforeTheEpoch) {
    // The remainder is cut, not rounded: 123,999,999 ns count as 123 ms.
    ManualClock c(MonoTime{}, WallTime{} + std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123'999'999));
    EXPECT_EQ(debug_millis(c), 1'700'000'000'123u);
    // Five seconds before the epoch would be negative, which the unsigned result cannot hold, so
    // it stops at 0 instead of wrapping to a huge number.
    c.set_wall(WallTime{} - std::chrono::seconds(5));
    EXPECT_EQ(debug_millis(c), 0u);
}

}  // namespace
}  // namespace quillo::desktop::window_management
