// The popover under the tray icon, the main window's show and the reopen policy, against the
// headless shell in virtual time.
#include <gtest/gtest.h>

#include "app/app_control.h"
#include "windows/menu_bar.h"
#include "windows/tests/window_fixture.h"

namespace quillo::desktop::menu_bar {
namespace {

using namespace std::chrono_literals;
using window_management::testing::count_of;
using window_management::testing::stderr_of;

// Each monitor gets the same name, so the tests tell them apart by position. Position and size are
// in physical pixels: a 1440 x 900 point screen at scale 2 is passed as 2880 x 1800.
shell::Monitor monitor(int x, int y, int w, int h, double scale = 1.0) {
    shell::Monitor m;
    m.name = "M";
    m.position = {x, y};
    m.size = {w, h};
    m.scale_factor = scale;
    return m;
}

// The trailing true marks the rectangle as already in physical pixels, so the monitor's scale is
// not applied to it. The logical case below builds its IconRect by hand with false.
IconRect physical(int x, int y, int w = 24, int h = 24) { return {{{x, y}, {w, h}}, true}; }

// The popover is centred on the icon and then clamped to 8 pixels from the monitor's sides: for
// the icon at 2860, 2870 - 360 = 2510 is cut to 2152. The 360 x 472 size grows with the scale, but
// the gap of 6 and the margin of 8 do not. At the bottom panel 1080 + 6 + 472 would pass the
// monitor's end, so the popover goes above, at 578. When the monitor is narrower than the popover
// both limits cannot hold, and the left one wins: 500 + 8 = 508.
TEST(PopoverPlacement, CentresUnderOrAboveTheIconAndStaysInsideTheMonitor) {
    struct Case {
        const char* name;
        IconRect icon;
        shell::Monitor monitor;
        shell::Point expected;
    } cases[] = {
        // A 1440 x 900 point monitor at scale 2: popover 720 x 944 pixels, 6 below the icon.
        {"top bar at scale 2", physical(1400, 0, 44, 44), monitor(0, 0, 2880, 1800, 2), {1400 + 22 - 360, 50}},
        {"icon near the right edge", physical(2860, 0, 20, 44), monitor(0, 0, 2880, 1800, 2), {2880 - 720 - 8, 50}},
        {"icon near the left edge", physical(0, 0, 24, 24), monitor(0, 0, 1920, 1080), {8, 30}},
        // Logical points are scaled by the monitor's factor first.
        {"logical icon at scale 2", {{{700, 0}, {22, 22}}, false}, monitor(0, 0, 2880, 1800, 2), {1400 + 22 - 360, 50}},
        {"bottom panel opens above", physical(1800, 1056), monitor(0, 0, 1920, 1080), {1920 - 360 - 8, 1056 - 472 - 6}},
        {"narrower than the popover", physical(600, 0), monitor(500, 0, 300, 1080), {508, 30}},
        {"second monitor", physical(2900, 0), monitor(1920, 0, 1920, 1080), {2900 + 12 - 180, 30}},
        {"a scale that is no number counts as 1", physical(1000, 0), monitor(0, 0, 1920, 1080, 0), {1012 - 180, 30}},
    };
    // The trace puts the case's name into a failure message, which would otherwise show just two
    // points.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(popover_position(c.icon, c.monitor), c.expected);
    }
}

// Both edges of a monitor count as inside, so neighbours share the column x = 1920 and the order
// of the list decides who gets it. A point on no monitor gives an empty result, which callers have
// to check before dereferencing.
TEST(PopoverPlacement, TheMonitorIsTheFirstThatHoldsTheIconEdgesIncluded) {
    const std::vector<shell::Monitor> list = {monitor(0, 0, 1920, 1080), monitor(1920, 0, 1920, 1080)};
    EXPECT_EQ(monitor_containing(list, {1920, 5})->position.x, 0);  // on the shared edge: the first
    EXPECT_EQ(monitor_containing(list, {1921, 5})->position.x, 1920);
    EXPECT_FALSE(monitor_containing(list, {4000, 5}));
    // Coordinates near the 32-bit limit do not wrap.
    const std::vector<shell::Monitor> far = {monitor(2147483000, 0, 2000, 100)};
    // The monitor's right edge would be 2147483000 + 2000, beyond the largest int.
    EXPECT_TRUE(monitor_containing(far, {2147483600, 5}));
    // The edge is held at 2147483647, so the popover is clamped to 2147483279. A wrapped, negative
    // edge would throw it far to the left.
    EXPECT_EQ(popover_position(physical(2147483600, 0), far[0]).x, 2147483647 - 360 - 8);
}

// Adds the link queue and two side-by-side monitors to the window fixture. The tests drive the
// tray icon through click() and read the outcome from the headless backend.
class MenuBar : public window_management::testing::WindowTest {
protected:
    // The queue runs on the fixture's clock and timers, so it moves in the same virtual time as
    // the windows. The app manages the same object that the test keeps, which is how a test can
    // enqueue a link that the reopen code then sees.
    void register_more(shell::Builder& b) override {
        app_control::QueueHost host;
        host.clock = &clock;
        host.timers = &timers;
        host.emit_to_all = [](std::string_view) -> Status { return {}; };
        queue = std::make_shared<app_control::AppControlState>(host);
        ASSERT_TRUE(b.manage(queue));
    }
    // The monitors are assigned after the base set-up, so these two stand whatever the base put
    // there.
    void SetUp() override {
        WindowTest::SetUp();
        backend.fake_monitors = {monitor(0, 0, 1920, 1080), monitor(1920, 0, 1920, 1080)};
    }
    // The defaults describe a released click, the event that toggles; a test overrides just the
    // part it wants to vary. The icon lies at x = 3000, which is on the second monitor (1920 to
    // 3840).
    void click(shell::MouseButton button, shell::ButtonState state = shell::ButtonState::up,
               shell::StatusItemEvent::Kind kind = shell::StatusItemEvent::Kind::click) {
        shell::StatusItemEvent e;
        e.kind = kind;
        e.button = button;
        e.state = state;
        e.rect = {{3000, 0}, {24, 24}};
        on_status_item_event(*app, e);
    }
    // Looks the window up anew on each call and gives null when there is none. Do not keep the
    // pointer across a click or an advance, since the window may be reclaimed in between.
    const shell::HeadlessBackend::Window* popover() const { return backend.window(std::string(kPopoverLabel)); }

    std::shared_ptr<app_control::AppControlState> queue;
};

TEST_F(MenuBar, LeftOrRightReleasesToggleThePopoverOnTheIconsMonitorAndOtherEventsDoNothing) {
    // A middle click, a press without its release and a double click must not even create the
    // window.
    click(shell::MouseButton::middle);
    click(shell::MouseButton::left, shell::ButtonState::down);
    click(shell::MouseButton::left, shell::ButtonState::up, shell::StatusItemEvent::Kind::double_click);
    EXPECT_EQ(popover(), nullptr);

    click(shell::MouseButton::left);
    ASSERT_NE(popover(), nullptr);
    EXPECT_TRUE(popover()->state.visible);
    // x is the icon's centre less half the width, 3012 - 180 = 2832, and y is the icon's height
    // plus the gap, 24 + 6. A position worked out on the first monitor would be clamped to 1552.
    EXPECT_EQ(popover()->state.position, (shell::Point{3000 + 12 - 180, 30}));
    EXPECT_EQ(popover()->state.size, (shell::Size{360, 472}));
    ASSERT_TRUE(popover()->panel);
    EXPECT_EQ(popover()->panel->level, window_management::kHudLevel);
    EXPECT_FALSE(popover()->panel->ignores_mouse_events);
    EXPECT_EQ(popover()->window_background, (shell::Rgba{0, 0, 0, 0}));

    // The buttons share one toggle: the right one hides what the left one opened. The hidden
    // window still exists until the reclaim delay has passed.
    click(shell::MouseButton::right);
    ASSERT_NE(popover(), nullptr);
    EXPECT_FALSE(popover()->state.visible);
    advance(window_management::kReclaimDelay);
    EXPECT_EQ(popover(), nullptr) << "a hidden popover is reclaimed";
    // With the old window gone, this click has to build a new one and not just show it.
    click(shell::MouseButton::right);
    ASSERT_NE(popover(), nullptr);
    EXPECT_TRUE(popover()->state.visible);
}

TEST_F(MenuBar, AToggleThatFailsIsWrittenAndTheCommandHidesOnlyAnExistingPopover) {
    backend.fail_show_label = std::string(kPopoverLabel);
    // click() hands back no result, so the failure is looked for on stderr, where the toggle's
    // message wraps that of the show.
    const std::string err = stderr_of([&] { click(shell::MouseButton::left); });
    EXPECT_EQ(count_of(err, "Could not toggle Quillo menu bar popover: Could not show Quillo menu bar popover: "), 1) << err;

    backend.fail_show_label.reset();
    // Whatever the failed show left behind, the hide command succeeds and the next click opens the
    // popover.
    EXPECT_TRUE(hide_menu_bar_popover_window_command(*app));
    click(shell::MouseButton::left);
    ASSERT_TRUE(popover() && popover()->state.visible);
    backend.fail_hide_label = std::string(kPopoverLabel);
    auto hidden = hide_menu_bar_popover_window_command(*app);
    ASSERT_FALSE(hidden);
    // rfind with start 0 can match only at the beginning, so this is a prefix test that leaves the
    // backend's own text open.
    EXPECT_EQ(hidden.error().message.rfind("Could not hide Quillo menu bar popover: ", 0), 0u);
    backend.fail_hide_label.reset();
    // A failed hide must not leave the popover stuck: the same command works once the backend
    // does.
    EXPECT_TRUE(hide_menu_bar_popover_window_command(*app));
    EXPECT_FALSE(popover()->state.visible);
}

TEST_F(MenuBar, ShowingAHiddenMainWindowMaximizesItAndAMinimizedOneIsOnlyRestored) {
    // No window has been made yet, so the show reports an error instead of creating one.
    EXPECT_EQ(show_main_window_inner(*app, "test").error().message, "Could not find Quillo main window.");
    make("main");
    const std::string err = stderr_of([&] { ASSERT_TRUE(show_main_window_inner(*app, "test")); });
    EXPECT_EQ(count_of(err, "] Quillo window: showing main window (test)\n"), 1) << err;
    EXPECT_TRUE(visible("main"));
    EXPECT_TRUE(backend.window("main")->state.maximized);

    // A fresh window is needed because the first is maximized by now, which would hide whether the
    // second show maximizes too.
    ASSERT_TRUE(backend.destroy_window("main"));
    make("main");
    // Minimized takes the other path: the window is brought back at its former size, and
    // maximizing it would lose that.
    backend.set_minimized("main", true);
    ASSERT_TRUE(show_main_window_command(*app));
    EXPECT_TRUE(visible("main"));
    EXPECT_FALSE(backend.window("main")->state.minimized);
    EXPECT_FALSE(backend.window("main")->state.maximized);
}

TEST_F(MenuBar, ACaptureInProgressKeepsTheMainWindowHidden) {
    make("main");
    road->active = true;
    // A suppressed show still counts as success for the caller; only the window and the log tell
    // the difference.
    std::string err = stderr_of([&] { EXPECT_TRUE(show_main_window_command(*app)); });
    EXPECT_FALSE(visible("main"));
    // The two outputs are joined, but the count looks for the reason "why", so just the second
    // call can match.
    err += stderr_of([&] { EXPECT_TRUE(show_main_window_inner(*app, "why")); });
    EXPECT_EQ(count_of(err, "] Quillo window: main show suppressed by capture/transition (why)\n"), 1) << err;
    EXPECT_FALSE(visible("main"));
}

// One reopen situation. The lines must each be written once at the reopen itself, and deferred
// tells whether a show is then put off until the grace ends. arrange is a plain function pointer,
// so its lambdas cannot capture and get the fixture as an argument.
struct ReopenCase {
    const char* name;
    void (*arrange)(MenuBar&);
    bool has_visible_windows;
    std::vector<const char*> lines;
    bool deferred;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of its raw
// bytes.
void PrintTo(const ReopenCase& c, std::ostream* os) { *os << c.name; }

// The helpers are public because the case lambdas call them from outside the class. Their cast
// from MenuBar& holds since each parameterized test object is a Reopen.
class Reopen : public MenuBar, public ::testing::WithParamInterface<ReopenCase> {
public:
    void show_main() { ASSERT_TRUE(backend.show_window("main")); }
    void region() { road->active = true; }
    void capture_link() {
        ASSERT_TRUE(queue->enqueue(app_control::AppControlAction::plain(app_control::AppControlActionKind::capture_history)));
    }
    void transition() { window_management::suppress_screenshot_window_transition_reopen(*app); }
};

TEST_P(Reopen, WritesItsLinesAndShowsOnlyAfterTheGrace) {
    const ReopenCase& c = GetParam();
    make("main");
    c.arrange(*this);
    // Read after arrange, because some cases show the main window there.
    const bool was_visible = visible("main");
    std::string err = stderr_of([&] { show_main_window_for_app_reopen(*app, c.has_visible_windows); });
    for (const char* line : c.lines) EXPECT_EQ(count_of(err, line), 1) << line << "\n" << err;
    EXPECT_EQ(visible("main"), was_visible) << "nothing shows before the grace";
    err = stderr_of([&] { advance(kDeepLinkGrace); });
    // A deferred show has two endings: it shows the window, or finds it visible and writes the
    // skip line. MainVisibleButNoneReported takes the second, so deferred alone does not mean that
    // a show follows.
    const bool shows = c.deferred && !was_visible;
    EXPECT_EQ(count_of(err, "] Quillo window: showing main window (app reopen (deferred))\n"), shows ? 1 : 0) << err;
    EXPECT_EQ(count_of(err, "] Quillo reopen: deferred show skipped (main window already visible)\n"),
              c.deferred && was_visible ? 1 : 0)
        << err;
    EXPECT_EQ(visible("main"), was_visible || shows);
}

// The two MainVisible cases differ only in what the system reports: with true the reopen is
// ignored at once, with false it is deferred and visibility is checked again later. Names must be
// alphanumeric, as they become part of the test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reopen,
    ::testing::Values(
        ReopenCase{"RegionSelection", [](MenuBar& t) { static_cast<Reopen&>(t).region(); }, false,
                   {"] Quillo reopen: has_visible_windows=false pending_capture_control=false screenshot_active=true "
                    "screenshot_window_visible=true\n",
                    "] Quillo reopen: suppressed (screenshot activity/windows)\n"},
                   false},
        ReopenCase{"CaptureLink", [](MenuBar& t) { static_cast<Reopen&>(t).capture_link(); }, true,
                   {"pending_capture_control=true screenshot_active=true", "suppressed (screenshot activity/windows)\n"},
                   false},
        ReopenCase{"TransitionWindow", [](MenuBar& t) { static_cast<Reopen&>(t).transition(); }, false,
                   {"] Quillo reopen: suppressed (transition window or reopen debt)\n"}, false},
        ReopenCase{"MainVisible", [](MenuBar& t) { static_cast<Reopen&>(t).show_main(); }, true,
                   {"] Quillo reopen: ignored (main window already visible)\n"}, false},
        ReopenCase{"MainVisibleButNoneReported", [](MenuBar& t) { static_cast<Reopen&>(t).show_main(); }, false,
                   {"] Quillo reopen: show deferred 250ms for deep-link grace\n"}, true},
        ReopenCase{"NothingVisible", [](MenuBar&) {}, false,
                   {"] Quillo reopen: has_visible_windows=false pending_capture_control=false screenshot_active=false "
                    "screenshot_window_visible=false\n",
                    "] Quillo reopen: show deferred 250ms for deep-link grace\n"},
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MenuBar, ACaptureLinkInsideTheGraceStopsTheDeferredShow) {
    make("main");
    std::string err = stderr_of([&] { show_main_window_for_app_reopen(*app, false); });
    // Stops one millisecond short, so the link arrives while the show is still pending. The queue
    // therefore has to be checked when the timer fires and not just at the reopen.
    advance(kDeepLinkGrace - 1ms);
    ASSERT_TRUE(queue->enqueue(app_control::AppControlAction::plain(app_control::AppControlActionKind::capture_area)));
    err += stderr_of([&] { advance(1ms); });
    EXPECT_EQ(count_of(err, "] Quillo reopen: deferred show suppressed (deep link arrived in grace window)\n"), 1) << err;
    EXPECT_FALSE(visible("main"));
}

TEST_F(MenuBar, ADeferredShowBringsBackAMinimizedMainWindow) {
    // The window is shown and minimized at once. The deferred step must not take it for already
    // visible, or it would skip and leave it minimized.
    make("main", true);
    backend.set_minimized("main", true);
    show_main_window_for_app_reopen(*app, false);
    advance(kDeepLinkGrace);
    EXPECT_FALSE(backend.window("main")->state.minimized);
}

}  // namespace
}  // namespace quillo::desktop::menu_bar
