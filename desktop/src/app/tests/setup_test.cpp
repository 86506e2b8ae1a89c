#include "app/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "commands/command_table.h"
#include "quillo/common/paths.h"
#include "app/run.h"
#include "app/services.h"
#include "shell/headless/headless_backend.h"
#include "recording/recording_process_store.h"
#include "windows/reopen_gates.h"
#include "shell/image.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace quillo::desktop::setup {
namespace {

using namespace std::chrono_literals;

// The set-up sequence on the headless shell with virtual time.
struct Start : quillo::test::TempHomeTest {
    ManualClock clock;
    VirtualTimerService timers{clock};
    shell::HeadlessBackend backend;
    std::unique_ptr<shell::Application> app;

    void SetUp() override {
        shell::Builder b;
        ASSERT_TRUE(run::register_states(b));
        b.plugin(std::make_unique<shell::GlobalShortcutPlugin>(shortcut_handler()));
        b.runtime(make_runtime());
        b.on_run_event(run_event_handler());
        auto built = b.build(backend, shell::AppContext{});
        ASSERT_TRUE(built);
        app = std::move(built->app);
        for (const auto& w : run::built_in_windows()) ASSERT_TRUE(backend.create_window(w));
    }

    virtual std::unique_ptr<shell::TaskRuntime> make_runtime() { return shell::make_inline_runtime(); }

    SetupOptions options(std::vector<std::string> urls = {}) {
        SetupOptions o;
        o.launch_urls = std::move(urls);
        o.timers = &timers;
        return o;
    }
    Status run_hook(SetupOptions o, std::string* err = nullptr) {
        testing::internal::CaptureStderr();
        Status s = sequence(nullptr, std::move(o))(*app);
        std::string text = testing::internal::GetCapturedStderr();
        if (err) *err = text;
        return s;
    }
    std::string run_sequence(std::vector<std::string> urls) {
        std::string err;
        EXPECT_TRUE(run_hook(options(std::move(urls)), &err));
        return err;
    }
    // The scripts evaluated in a window's page that deliver this event.
    std::size_t events_in(const std::string& label, const std::string& event) const {
        std::size_t n = 0;
        for (const auto& script : backend.window(label)->scripts)
            n += script.find("\"event\":\"" + event + "\"") != std::string::npos;
        return n;
    }
    bool main_visible() const { return backend.window("main")->state.visible; }
    bool popover_visible() const {
        const auto* w = backend.window("menu-bar-popover");
        return w && w->state.visible;
    }
    std::shared_ptr<app_control::AppControlState> queue() const { return app->state<app_control::AppControlState>(); }
};

TEST_F(Start, OrdinaryStartShowsTheMainWindowAfterTheDelay) {
    std::string err = run_sequence({});
    EXPECT_NE(err.find("] Quillo window: no fresh updater relaunch marker (deferred startup show armed)\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(main_visible());
    timers.advance(349ms);
    EXPECT_FALSE(main_visible());
    timers.advance(1ms);
    EXPECT_TRUE(main_visible());
}

// Tasks kept until the test runs them.
struct HeldTasks final : shell::TaskRuntime {
    std::vector<std::pair<std::string, std::function<void()>>> tasks;
    void spawn(std::string_view what, std::function<void()> fn) override { tasks.emplace_back(what, std::move(fn)); }
    void spawn_blocking(std::string_view what, std::function<void()> fn) override { spawn(what, std::move(fn)); }
    void shutdown() override {}
};

struct StartWithHeldTasks : Start {
    HeldTasks* held = nullptr;
    std::unique_ptr<shell::TaskRuntime> make_runtime() override {
        auto r = std::make_unique<HeldTasks>();
        held = r.get();
        return r;
    }
};

// The deferred show waits for the main thread; the timer that fires it is shared by every timer of
// the program, so it only hands the show to a task of the runtime.
TEST_F(StartWithHeldTasks, TheDeferredShowIsATaskOfItsOwn) {
    run_sequence({});
    timers.advance(kDeferredShowDelay);
    EXPECT_FALSE(main_visible()) << "shown on the timer's thread";
    auto it = std::find_if(held->tasks.begin(), held->tasks.end(), [](const auto& t) { return t.first == "deferred startup show"; });
    ASSERT_NE(it, held->tasks.end());
    it->second();
    EXPECT_TRUE(main_visible());
}

// The start hands the tray menu's window to the warm-up: it is made hidden once the start has
// settled (its conditions: window management's tests), the deferred show of the main window
// unchanged.
TEST_F(Start, TheTrayMenuIsMadeHiddenOnceTheStartHasSettled) {
    backend.fake_pages_settled = false;
    run_sequence({});
    timers.advance(30s);
    EXPECT_TRUE(main_visible());
    EXPECT_EQ(backend.window("menu-bar-popover"), nullptr) << "built while the pages load";
    backend.fake_pages_settled = true;
    timers.advance(30s);
    ASSERT_NE(backend.window("menu-bar-popover"), nullptr);
    EXPECT_FALSE(popover_visible());
    EXPECT_EQ(backend.window("recorder-camera"), nullptr);
    EXPECT_EQ(backend.window("capture-bounds"), nullptr);
}

// An open link shows the window at once; a capture or a rejected link keeps it hidden; none of
// them arms the deferred show.
struct LaunchCase {
    std::string url;
    bool shown_at_once;
    std::size_t queued;
};

class LaunchDeepLink : public Start, public testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchDeepLink, DecidesWhatIsShown) {
    const LaunchCase& c = GetParam();
    run_sequence({c.url});
    EXPECT_EQ(main_visible(), c.shown_at_once);
    // The warm-up's next look only: no deferred show.
    EXPECT_EQ(timers.pending(), 1u);
    timers.advance(1s);
    EXPECT_EQ(main_visible(), c.shown_at_once);
    std::size_t queued = 0;
    while (auto r = queue()->claim().value()) {
        ++queued;
        ASSERT_TRUE(queue()->complete(r->id));
    }
    EXPECT_EQ(queued, c.queued);
}

INSTANTIATE_TEST_SUITE_P(Start, LaunchDeepLink,
                         testing::Values(LaunchCase{"quillo://app/open-settings", true, 1},
                                         LaunchCase{"quillo://app/capture-area", false, 1},
                                         LaunchCase{"quillo://app/nope", false, 0}));

TEST_F(Start, RelaunchMarkerOfAHiddenWindowKeepsItHidden) {
    auto dir = paths::app_support_dir().value();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / app_control::kRelaunchMarkerName) << system_clock().unix_ms_now();
    std::string err = run_sequence({});
    EXPECT_NE(err.find("suppressing deferred startup show (updater relaunch, main window was hidden)"),
              std::string::npos)
        << err;
    timers.advance(1s);
    EXPECT_FALSE(main_visible());
    EXPECT_FALSE(std::filesystem::exists(dir / app_control::kRelaunchMarkerName));
}

TEST_F(Start, ADeepLinkWithinTheDelayWins) {
    run_sequence({});
    timers.advance(100ms);
    app_control::enqueue_deep_link_urls(*queue(), main_window_host(*app), {"quillo://app/start-recording"});
    timers.advance(1s);
    EXPECT_FALSE(main_visible());
}

TEST_F(Start, DeepLinksOfASecondLaunchReachTheQueue) {
    run_sequence({"quillo://app/capture-area"});  // a launch link: no deferred show
    // The capture link holds transition reopens back for a moment; the open link comes after.
    std::this_thread::sleep_for(window_management::kReopenSuppression + 50ms);
    testing::internal::CaptureStderr();
    deliver_second_launch(*app, {"/usr/bin/quillo-desktop", "quillo://app/open-recordings", "--other"});
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(main_visible());  // an open link shows the main window
    std::vector<std::string> kinds;
    while (auto r = queue()->claim().value()) {
        kinds.push_back(std::string(app_control::json_text(r->action.kind)));
        ASSERT_TRUE(queue()->complete(r->id));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"capture-area", "open-recordings"}));
}

// The program's own window host. A screenshot taken while the main window was hidden leaves a
// reopen debt and the note that the window started hidden; each explicit show (the launch link's,
// the deferred one and a running program's open link) pays it off, so that a capture-transition
// rule can no longer hide the window the user asked for.
struct ExplicitShow {
    const char* name;
    std::function<void(Start&)> show;
    friend void PrintTo(const ExplicitShow& s, std::ostream* os) { *os << s.name; }
};

class ExplicitShowOfTheRealHost : public Start, public testing::WithParamInterface<ExplicitShow> {
public:
    std::shared_ptr<window_management::ScreenshotActionsWindowState> actions() const {
        return app->state<window_management::ScreenshotActionsWindowState>();
    }
    window_management::ReopenRecord record() const {
        return actions()->reopen.with([](window_management::ReopenRecord& r) { return r; }).value();
    }
};

TEST_P(ExplicitShowOfTheRealHost, PaysOffTheScreenshotReopenDebt) {
    ASSERT_TRUE(actions()->reopen.with([&](window_management::ReopenRecord& r) {
        r.reopen_debt = 1;
        r.reopen_debt_until = actions()->clock().now() + 10s;
        r.main_window_started_hidden = true;
    }));
    GetParam().show(*this);
    ASSERT_TRUE(main_visible());
    const auto r = record();
    EXPECT_EQ(r.reopen_debt, 0u);
    EXPECT_FALSE(r.reopen_debt_until);
    EXPECT_FALSE(r.main_window_started_hidden);
    // The transition rule that hides a window the screenshot found hidden leaves this one shown.
    window_management::hide_main_window_if_screenshot_started_hidden(*app);
    EXPECT_TRUE(main_visible());
}

INSTANTIATE_TEST_SUITE_P(
    Start, ExplicitShowOfTheRealHost,
    testing::Values(ExplicitShow{"LaunchLink", [](Start& t) { t.run_sequence({"quillo://app/open-settings"}); }},
                    ExplicitShow{"DeferredShow",
                                 [](Start& t) {
                                     t.run_sequence({});
                                     t.timers.advance(kDeferredShowDelay);
                                 }},
                    ExplicitShow{"OpenLink",
                                 [](Start& t) {
                                     t.run_sequence({"quillo://app/nope"});
                                     deliver_second_launch(*t.app, {"/usr/bin/quillo-desktop", "quillo://app/open-screenshots"});
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// A capture link, at launch or from a second launch, holds back window-transition reopens: an
// open link right behind it does not show the window, one after the hold does.
TEST_F(Start, ACaptureLinkOfTheRealHostHoldsBackTransitionReopens) {
    for (bool at_launch : {true, false}) {
        SCOPED_TRACE(at_launch ? "launch" : "second launch");
        testing::internal::CaptureStderr();
        if (at_launch) {
            EXPECT_TRUE(sequence(nullptr, options({"quillo://app/capture-fullscreen"}))(*app));
        } else {
            deliver_second_launch(*app, {"/usr/bin/quillo-desktop", "quillo://app/capture-history"});
        }
        deliver_second_launch(*app, {"/usr/bin/quillo-desktop", "quillo://app/open-recordings"});
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(main_visible());
        std::this_thread::sleep_for(window_management::kReopenSuppression + 50ms);
        testing::internal::CaptureStderr();
        deliver_second_launch(*app, {"/usr/bin/quillo-desktop", "quillo://app/open-recordings"});
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(main_visible());
        ASSERT_TRUE(backend.hide_window("main"));
        while (auto r = queue()->claim().value()) ASSERT_TRUE(queue()->complete(r->id));
    }
}

// The exit stops the running recording and waits for its take: through the stop ("stopped"
// covers the finalisation) until the manifest is written, but never past its limit.
TEST_F(Start, TheExitWaitsForTheStoppedRecordingsTakeWithinItsLimit) {
    using S = recording_process::RecordingLifecycleStatus;
    auto store = app->state<recording_process::RecordingProcessStore>();
    const auto take = temp_home_.home() / "take";
    const auto stop_file = temp_home_.home() / "rec.stop";
    std::filesystem::create_directories(take);
    ASSERT_TRUE(store->state().with([&](recording_process::RecordingProcessState& s) {
        recording_process::ActiveRecording a;
        a.recording_id = "rec_1";
        a.stop_file = stop_file;
        a.take_dir = take;
        a.snapshot.status = S::recording;
        s.active = std::move(a);
    }));
    auto set_status = [&](S status) {
        (void)store->state().with([&](recording_process::RecordingProcessState& s) { s.active->snapshot.status = status; });
    };
    // The capture program: it sees the stop file, stops, then writes the take.
    std::thread capture([&] {
        if (!test::wait_until([&] { return std::filesystem::exists(stop_file); }, 5s)) return;
        set_status(S::stopped);
        std::this_thread::sleep_for(200ms);
        std::ofstream(take / "manifest.json") << "{}";
    });
    stop_recordings_for_exit(*app, 5s);
    EXPECT_TRUE(std::filesystem::exists(take / "manifest.json"));
    capture.join();

    // A take that is never written holds the exit only for the limit.
    std::filesystem::remove(take / "manifest.json");
    testing::internal::CaptureStderr();
    const auto before = std::chrono::steady_clock::now();
    stop_recordings_for_exit(*app, 200ms);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
    EXPECT_NE(err.find("] Quillo window: exiting before the recording's take was finished\n"), std::string::npos) << err;
    // Once the take has gone on to its upload, nothing is waited for.
    set_status(S::uploading);
    const auto uploading = std::chrono::steady_clock::now();
    stop_recordings_for_exit(*app, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - uploading, 4s);
}

TEST(SetupLaunchUrls, OnlyArgumentsOfOurSchemeAfterTheProgramPath) {
    EXPECT_EQ(launch_urls_from_args({"quillo://app/x", "--flag", "QUILLO://app/open-settings", "https://x", "quillo:y"}),
              (std::vector<std::string>{"QUILLO://app/open-settings", "quillo:y"}));
}

// The steps of the sequence in their order, each launch job where it belongs.
TEST_F(Start, StepsRunInTheirOrder) {
    std::vector<std::string> log;
    std::promise<std::thread::id> models_thread;
    SetupOptions o = options();
    o.services.register_screenshot_shortcuts = [&](shell::Application&) {
        // The overlays are prepared before the shortcuts, and the status item before them.
        log.push_back(backend.status_item(std::string(kStatusItemId)) &&
                              backend.window("recorder")->panel ? "shortcuts after status item and overlays"
                                                                 : "shortcuts too early");
    };
    o.services.remove_superseded_models = [&] { models_thread.set_value(std::this_thread::get_id()); };
    o.services.start_indexing = [&] { log.push_back("indexing"); };
    o.services.start_screenshot_upload = [&](shell::Application&) { log.push_back("screenshot upload"); };
    o.services.start_recording_storage = [&] { log.push_back("recording storage"); };
    o.services.start_recording_upload_resume = [&](shell::Application&) { log.push_back("recording resume"); };
    o.services.automation_server = [&](shell::Application&) {
        // Pending then: the warm-up's first look (step 3) and the deferred show (step 9).
        log.push_back(timers.pending() == 2 ? "automation server after the deferred show" : "automation server");
        return std::function<void()>([&] { log.push_back("automation server task"); });
    };
    ASSERT_TRUE(run_hook(std::move(o)));
    EXPECT_EQ(log, (std::vector<std::string>{"shortcuts after status item and overlays", "indexing",
                                             "screenshot upload", "recording storage", "recording resume",
                                             "automation server after the deferred show", "automation server task"}));
    auto models = models_thread.get_future();
    ASSERT_EQ(models.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(models.get(), std::this_thread::get_id());
}

TEST_F(Start, TheStatusItemHasTheBuiltInIconAndTooltipAndNoMenu) {
    run_sequence({});
    const auto* item = backend.status_item("quillo-menu-bar");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->config.tooltip, "Quillo");
    EXPECT_EQ(item->config.title, std::nullopt);
    EXPECT_FALSE(item->config.icon_is_template);
    EXPECT_FALSE(item->config.menu_on_left_click);
    EXPECT_EQ(std::tie(item->config.icon.width, item->config.icon.height), std::make_tuple(256, 256));
    // Full colour with a transparent surround.
    EXPECT_EQ(item->config.icon.rgba[3], 0);
    EXPECT_EQ(item->config.icon.rgba[(128 * 256 + 20) * 4 + 3], 255);
}

// Only a released left or right click reaches the popover toggle.
TEST_F(Start, StatusItemClicksReachTheToggleOnRelease) {
    run_sequence({});
    using K = shell::StatusItemEvent::Kind;
    using B = shell::MouseButton;
    using S = shell::ButtonState;
    struct Case {
        K kind;
        B button;
        S state;
        bool toggles;
    } cases[] = {
        {K::click, B::left, S::down, false},   {K::click, B::left, S::up, true},
        {K::click, B::right, S::up, true},     {K::click, B::middle, S::up, false},
        {K::double_click, B::left, S::down, false},
    };
    for (const auto& c : cases) {
        shell::StatusItemEvent e;
        e.kind = c.kind;
        e.id = "quillo-menu-bar";
        e.button = c.button;
        e.state = c.state;
        const bool before = popover_visible();
        backend.status_item_event(e);
        backend.run_pending();
        EXPECT_EQ(popover_visible() != before, c.toggles) << int(c.kind) << " " << int(c.button) << " " << int(c.state);
    }
}

TEST_F(Start, AStatusItemThatCannotBeMadeEndsTheSequence) {
    const std::uint8_t not_png[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
    for (bool bad_image : {true, false}) {
        SCOPED_TRACE(bad_image);
        SetupOptions o = options();
        bool shortcuts = false;
        o.services.register_screenshot_shortcuts = [&](shell::Application&) { shortcuts = true; };
        if (bad_image) o.status_item_image = not_png;
        else backend.fail_status_item = "quillo-menu-bar";
        std::string err;
        auto s = run_hook(std::move(o), &err);
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().message.find(bad_image ? "could not be decoded" : "cannot be created"), std::string::npos)
            << s.error().message;
        EXPECT_FALSE(shortcuts);
        EXPECT_EQ(err.find("relaunch marker"), std::string::npos) << err;
        EXPECT_EQ(timers.pending(), 0u);
    }
}

// Every overlay window that exists becomes a transparent, raised, hidden panel; a failure costs
// at most its own line and the next window is still prepared. The main window is left alone.
TEST_F(Start, OverlayWindowsBecomeTransparentRaisedHiddenPanels) {
    ASSERT_TRUE(backend.show_window("recorder"));
    ASSERT_TRUE(backend.show_window("screenshot-actions"));
    backend.fail_panel_label = "recorder";
    backend.fail_background_label = "recording-overlay";
    backend.fail_hide_label = "screenshot-actions";
    std::string err = run_sequence({});
    EXPECT_EQ(err.find("failed to configure Quillo transparent HUD window: failed to get X11 window handle: window "
                       "recorder cannot become a panel\n"),
              err.rfind("failed to configure"))
        << err;
    EXPECT_NE(err.find("failed to configure"), std::string::npos) << err;
    for (const char* label : {"capture-picker", "recorder", "recording-overlay", "screenshot-actions",
                              "scrolling-capture-frame", "scrolling-capture-controls"}) {
        SCOPED_TRACE(label);
        const auto* w = backend.window(label);
        bool bg_fails = std::string(label) == "recording-overlay";
        EXPECT_EQ(w->window_background, bg_fails ? std::nullopt : std::optional(kTransparent));
        // When the window's colour cannot be set, the web view's is not tried.
        EXPECT_EQ(w->webview_background, bg_fails ? std::nullopt : std::optional(kTransparent));
        if (std::string(label) == "recorder") {
            EXPECT_FALSE(w->panel);
        } else {
            ASSERT_TRUE(w->panel);
            EXPECT_EQ(w->panel->level, 1001);
            EXPECT_FALSE(w->panel->ignores_mouse_events);
            EXPECT_TRUE(w->panel->hud);
        }
        EXPECT_EQ(w->state.visible, std::string(label) == "screenshot-actions");
    }
    const auto* main = backend.window("main");
    EXPECT_FALSE(main->panel);
    EXPECT_FALSE(main->window_background);
}

// Presses of a registered shortcut reach its action once each; releases and other keys do nothing.
TEST_F(Start, ShortcutPressesReachTheirAction) {
    run_sequence({});
    auto* shortcuts = app->plugin<shell::GlobalShortcutPlugin>();
    ASSERT_NE(shortcuts, nullptr);
    using screenshot_shortcuts::ScreenshotShortcutAction;
    const shell::HotKey full = shell::parse_hot_key("Control+Shift+Digit3").value();
    const shell::HotKey record = shell::parse_hot_key("Control+Shift+Digit5").value();
    const shell::HotKey stray = shell::parse_hot_key("Control+Shift+Digit9").value();
    // The set-up's own pass may have registered the first two already.
    for (const auto& k : {full, record, stray}) {
        if (!shortcuts->is_registered(k)) {
            ASSERT_TRUE(shortcuts->register_hot_key(k));
        }
    }
    ASSERT_TRUE(app->state<screenshot_shortcuts::ScreenshotShortcutRegistry>()->registered.with([&](auto& list) {
        list = {{full, ScreenshotShortcutAction::full_screen}, {record, ScreenshotShortcutAction::recording}};
    }));
    backend.hot_key_event(full, shell::ShortcutState::pressed);
    backend.hot_key_event(full, shell::ShortcutState::released);
    backend.hot_key_event(stray, shell::ShortcutState::pressed);
    backend.hot_key_event(record, shell::ShortcutState::released);
    EXPECT_EQ(events_in("main", "quillo-screenshot-flow-error"), 1u);
    EXPECT_EQ(events_in("main", "quillo-recording-flow-error"), 0u);
    backend.hot_key_event(record, shell::ShortcutState::pressed);
    backend.hot_key_event(full, shell::ShortcutState::pressed);
    EXPECT_EQ(events_in("main", "quillo-screenshot-flow-error"), 2u);
    EXPECT_EQ(events_in("main", "quillo-recording-flow-error"), 1u);
    EXPECT_EQ(events_in("recorder", "quillo-screenshot-flow-error"), 0u);
}

TEST_F(Start, WindowEvents) {
    run_sequence({});
    auto handler = window_event_handler();
    ASSERT_TRUE(backend.show_window("main"));
    ASSERT_TRUE(backend.show_window("recorder"));
    using K = shell::WindowEvent::Kind;
    struct Case {
        const char* label;
        K kind;
        bool prevented;
        bool focus_line;
    } cases[] = {
        {"main", K::focused, false, true},          {"main", K::unfocused, false, false},
        {"recorder", K::focused, false, false},     {"recorder", K::close_requested, false, false},
        {"main", K::close_requested, true, false},  {"zoom-editor", K::destroyed, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + std::to_string(int(c.kind)));
        testing::internal::CaptureStderr();
        EXPECT_EQ(handler(*app, {c.label, c.kind}), c.prevented);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.ends_with("] Quillo window: main window focused\n"), c.focus_line) << err;
    }
    // The prevented close hid the main window; the recorder's close was left to the shell.
    EXPECT_FALSE(backend.window("main")->state.visible);
    EXPECT_TRUE(backend.window("recorder")->state.visible);
}

// A second launch without deep links reopens: the main window is shown after the deep-link grace
// unless it is already on screen.
TEST_F(Start, ASecondPlainLaunchShowsTheMainWindowWhenItIsNotVisible) {
    using namespace std::chrono_literals;
    run_sequence({"quillo://app/nope"});  // rejected: no deferred show either
    ASSERT_TRUE(backend.show_window("recorder"));
    auto reopen = [&] {
        testing::internal::CaptureStderr();
        deliver_second_launch(*app, {"/usr/bin/quillo-desktop"});
        backend.run_pending();
        return testing::internal::GetCapturedStderr();
    };
    auto shown_soon = [&] {
        return test::wait_until(
            [&] {
                backend.run_pending();
                return main_visible();
            },
            5s);
    };
    EXPECT_NE(reopen().find("Quillo reopen: show deferred 250ms for deep-link grace"), std::string::npos);
    EXPECT_TRUE(shown_soon()) << "another visible window does not stand for the main window";
    EXPECT_NE(reopen().find("Quillo reopen: ignored (main window already visible)"), std::string::npos);
    ASSERT_TRUE(backend.hide_window("main"));
    ASSERT_TRUE(backend.hide_window("recorder"));
    reopen();
    EXPECT_TRUE(shown_soon());
}

}  // namespace
}  // namespace quillo::desktop::setup
