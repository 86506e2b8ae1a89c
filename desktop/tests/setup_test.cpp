/*
 * Drives the start-up sequence in-process, with no real display or waiting. The fixture builds the
 * application on a headless backend and creates its main window. A test then runs the hook from
 * sequence() with chosen launch URLs and moves a manual clock forward. Results are read from the
 * window's visibility, the pending timers, the captured log and the request queue held in the
 * application's state.
 */
#include "setup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "command_table.h"
#include "quillo/common/paths.h"
#include "run.h"
#include "shell/headless/headless_backend.h"
#include "support/temp_home.h"

namespace quillo::desktop::setup {
namespace {

using namespace std::chrono_literals;

// The set-up sequence on the headless shell with virtual time.
struct Start : quillo::test::TempHomeTest {
    // Members are constructed in this order and destroyed in reverse. The clock must stand above
    // the timers built from it, and app goes away before the backend it was built on.
    ManualClock clock;
    VirtualTimerService timers{clock};
    shell::HeadlessBackend backend;
    std::unique_ptr<shell::Application> app;

    // States are registered on the builder before build(), because queue() later looks one up in
    // the finished application.
    void SetUp() override {
        shell::Builder b;
        ASSERT_TRUE(run::register_states(b));
        auto built = b.build(backend, shell::AppContext{});
        ASSERT_TRUE(built);
        app = std::move(built->app);
        shell::WindowConfig main;
        main.label = "main";
        main.url = "index.html";
        ASSERT_TRUE(backend.create_window(main));
    }

    // The hook runs to its end inside this call, but a deferred show only fires once a test
    // advances timers. EXPECT is used because ASSERT cannot return from a function with a result,
    // and the capture must be closed in either case.
    std::string run_sequence(std::vector<std::string> urls) {
        testing::internal::CaptureStderr();
        auto hook = sequence(nullptr, SetupOptions{std::move(urls), &timers, kDeferredShowDelay});
        EXPECT_TRUE(hook(*app));
        return testing::internal::GetCapturedStderr();
    }
    bool main_visible() const { return backend.window("main")->state.visible; }
    std::shared_ptr<app_control::AppControlState> queue() const { return app->state<app_control::AppControlState>(); }
};

TEST_F(Start, OrdinaryStartShowsTheMainWindowAfterTheDelay) {
    std::string err = run_sequence({});
    EXPECT_NE(err.find("] Quillo window: no fresh updater relaunch marker (deferred startup show armed)\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(main_visible());
    // The two steps pin the delay to the millisecond: still hidden at 349, shown at 350.
    timers.advance(349ms);
    EXPECT_FALSE(main_visible());
    timers.advance(1ms);
    EXPECT_TRUE(main_visible());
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
    // No pending timer shows that nothing was armed. The extra second, well past the 350 ms delay,
    // confirms that the visibility stays as it was.
    EXPECT_EQ(timers.pending(), 0u);
    timers.advance(1s);
    EXPECT_EQ(main_visible(), c.shown_at_once);
    std::size_t queued = 0;
    // Each claimed request is completed by its id before the next claim, and the loop ends when
    // claim() yields nothing.
    while (auto r = queue()->claim().value()) {
        ++queued;
        ASSERT_TRUE(queue()->complete(r->id));
    }
    EXPECT_EQ(queued, c.queued);
}

// The capture link and the rejected link both leave the window hidden; only the queue count, 1
// against 0, tells them apart.
INSTANTIATE_TEST_SUITE_P(Start, LaunchDeepLink,
                         testing::Values(LaunchCase{"quillo://app/open-settings", true, 1},
                                         LaunchCase{"quillo://app/capture-area", false, 1},
                                         LaunchCase{"quillo://app/nope", false, 0}));

TEST_F(Start, RelaunchMarkerOfAHiddenWindowKeepsItHidden) {
    auto dir = paths::app_support_dir().value();
    std::filesystem::create_directories(dir);
    // The marker must count as fresh, so it carries the system clock's time and not the fixture's
    // ManualClock. The temporary stream closes at the end of the statement, so the text is written
    // out before the sequence runs.
    std::ofstream(dir / app_control::kRelaunchMarkerName) << system_clock().unix_ms_now();
    std::string err = run_sequence({});
    EXPECT_NE(err.find("suppressing deferred startup show (updater relaunch, main window was hidden)"),
              std::string::npos)
        << err;
    timers.advance(1s);
    EXPECT_FALSE(main_visible());
    // The marker is used up by one start, so it cannot hide the window at the next.
    EXPECT_FALSE(std::filesystem::exists(dir / app_control::kRelaunchMarkerName));
}

TEST_F(Start, ADeepLinkWithinTheDelayWins) {
    run_sequence({});
    // The link arrives at 100 ms, while the show is still armed. The next advance passes the 350
    // ms point, and the window must stay hidden.
    timers.advance(100ms);
    app_control::enqueue_deep_link_urls(*queue(), main_window_host(*app), {"quillo://app/start-recording"});
    timers.advance(1s);
    EXPECT_FALSE(main_visible());
}

TEST_F(Start, DeepLinksOfASecondLaunchReachTheQueue) {
    run_sequence({"quillo://app/capture-area"});  // a launch link: no deferred show
    testing::internal::CaptureStderr();
    // The list looks like a full argument vector: the program path and the unrelated flag add
    // nothing to the queue, and neither does the second call, which has only the path.
    deliver_opened_urls(*app, {"/usr/bin/quillo-desktop", "quillo://app/open-recordings", "--other"});
    deliver_opened_urls(*app, {"/usr/bin/quillo-desktop"});
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(main_visible());  // an open link shows the main window
    std::vector<std::string> kinds;
    while (auto r = queue()->claim().value()) {
        kinds.push_back(std::string(app_control::json_text(r->action.kind)));
        ASSERT_TRUE(queue()->complete(r->id));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"capture-area", "open-recordings"}));
}

// The first element is dropped even though it is a link, because it stands where the program path
// goes. The scheme matches in either case and needs no slashes after the colon, so "quillo:y"
// passes.
TEST(SetupLaunchUrls, OnlyArgumentsOfOurSchemeAfterTheProgramPath) {
    EXPECT_EQ(launch_urls_from_args({"quillo://app/x", "--flag", "QUILLO://app/open-settings", "https://x", "quillo:y"}),
              (std::vector<std::string>{"QUILLO://app/open-settings", "quillo:y"}));
}

}  // namespace
}  // namespace quillo::desktop::setup
