// The set-up sequence and its events in the real program under a virtual display with a window
// manager and a tray host, with a test page that drains the app-control queue and a test shortcut.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/program_runner.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "support/wait.h"

namespace quillo::desktop {
namespace {

using namespace std::chrono_literals;
using test::RunningProgram;

std::filesystem::path setup_probe() { return test::app_dir().parent_path() / "setup-probe-app" / "quillo-desktop"; }

const std::string kReport = "Quillo shell: page ready window=main label=";
const std::string kMainLoaded = kReport + "(none)\n";
const std::string kArmed = "Quillo window: no fresh updater relaunch marker (deferred startup show armed)";
const std::string kShowing = "Quillo window: showing main window (show-main-window command)";

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

struct SetupApp : testing::Test {
    test::VirtualDisplay* display = nullptr;
    test::TempHome home;

    void SetUp() override {
        auto d = test::VirtualDisplay::shared();
        ASSERT_TRUE(d) << d.error().message;
        display = *d;
    }

    RunningProgram start(std::vector<std::string> args = {}) {
        auto p = RunningProgram::start(setup_probe(), display->child_environment(), std::move(args));
        EXPECT_TRUE(p) << p.error().message;
        return std::move(*p);
    }
    test::RunResult launch_again(std::vector<std::string> args, std::optional<process::Environment> env = {}) {
        test::RunOptions o;
        o.args = std::move(args);
        o.env = env ? *env : display->child_environment();
        o.time_limit = 20s;
        auto r = test::run_program(setup_probe(), o);
        EXPECT_TRUE(r) << r.error().message;
        return r ? std::move(*r) : test::RunResult{};
    }
    // A second launch, which hands its arguments over and ends with 0.
    void second_launch(std::vector<std::string> args) {
        auto r = launch_again(std::move(args));
        EXPECT_EQ(r.exit_code(), 0) << r.err;
    }
    unsigned long main_window() {
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            auto windows = display->windows_titled("Quillo");
            if (windows && windows->count("Quillo")) return windows->at("Quillo");
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "no main window";
        return 0;
    }
    // An ordinary start: the main page loads and the deferred show maps the window.
    void wait_until_shown(RunningProgram& app) {
        ASSERT_TRUE(app.wait_for([](const std::string& e) { return contains(e, kMainLoaded) && contains(e, kShowing); },
                                 60s))
            << app.err();
        ASSERT_TRUE(main_mapped_within(true, 5s));
    }
    bool main_mapped_within(bool mapped, std::chrono::milliseconds limit) {
        unsigned long id = main_window();
        for (auto until = std::chrono::steady_clock::now() + limit;;) {
            auto m = display->is_mapped(id);
            if (m && *m == mapped) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(50ms);
        }
    }
};

auto has(const std::string& needle) {
    return [needle](const std::string& err) { return contains(err, needle); };
}

// The page's first "completed:" answer, as JSON (WebKit does not keep the order of its keys).
nlohmann::json completed_answer(const std::string& err) {
    const std::string label = kReport + "completed:";
    const auto at = err.find(label);
    const auto end = at == std::string::npos ? std::string::npos : err.find('\n', at);
    if (end == std::string::npos) return nullptr;  // not (all) written yet
    const auto from = at + label.size();
    return nlohmann::json::parse(err.substr(from, end - from), nullptr, false);
}

// An open link shows the main window during set-up; a capture link leaves it hidden. Either
// way the page claims and completes the launch request.
TEST_F(SetupApp, LaunchDeepLinksDecideWhetherTheMainWindowShows) {
    struct Case {
        const char* url;
        const char* kind;
        bool shown;
    } cases[] = {{"quillo://app/open-settings", "open-settings", true}, {"quillo://app/capture-area", "capture-area", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        RunningProgram app = start({c.url});
        auto answered = [](const std::string& err) {
            const auto answer = completed_answer(err);
            return !answer.is_null() && !answer.is_discarded();
        };
        ASSERT_TRUE(app.wait_for(answered, 60s)) << app.err();
        EXPECT_EQ(completed_answer(app.err()), nlohmann::json::parse(R"({"ok":true,"value":null})")) << app.err();
        EXPECT_EQ(app.count(kReport + "claimed:" + c.kind + "\n"), 1u) << app.err();
        app.read_for(1s);  // well past the deferred show
        EXPECT_TRUE(main_mapped_within(c.shown, 2s));
        if (c.shown) {
            // Shown by the launch link itself, before the marker step, not by the deferred show.
            ASSERT_NE(app.err().find(kShowing), std::string::npos) << app.err();
            EXPECT_LT(app.err().find(kShowing), app.err().find(kArmed)) << app.err();
        }
        EXPECT_EQ(app.count(kShowing), c.shown ? 1u : 0u) << app.err();
        (void)app.child().terminate(2s);
    }
}

TEST_F(SetupApp, TheRunningProgramTakesDeepLinksHidesOnCloseAndHearsShortcutsAndTheTray) {
    RunningProgram app = start();
    ASSERT_NO_FATAL_FAILURE(wait_until_shown(app));
    EXPECT_NE(app.err().find("setup probe: test shortcut registered"), std::string::npos) << app.err();

    // A second launch's links reach the queue and wake the page; the repeat is dropped.
    second_launch({"quillo://app/start-recording", "quillo://app/start-recording"});
    ASSERT_TRUE(app.wait_for(has(kReport + "completed:"), 20s)) << app.err();
    app.read_for(500ms);
    EXPECT_EQ(app.count(kReport + "claimed:start-recording\n"), 1u) << app.err();
    EXPECT_EQ(app.count("Ignored duplicate Quillo deep link.\n"), 1u) << app.err();

    // Closing the main window hides it; the program and the page live on.
    ASSERT_TRUE(display->request_close(main_window()));
    EXPECT_TRUE(main_mapped_within(false, 5s));
    EXPECT_TRUE(app.child().running());
    second_launch({"quillo://app/open-settings"});
    EXPECT_TRUE(main_mapped_within(true, 10s));
    EXPECT_EQ(app.count(kMainLoaded), 1u) << app.err();

    // A press of the registered shortcut fires its handler once.
    ASSERT_TRUE(display->run_client("xdotool", {"key", "ctrl+alt+k"}));
    // The probe's folder holds no capture program, so the capture the press starts fails.
    const std::string flow_error = kReport + "flow-error:Embedded recorder is missing at ";
    ASSERT_TRUE(app.wait_for(has(flow_error), 10s)) << app.err();
    app.read_for(1s);
    EXPECT_EQ(app.count(flow_error), 1u) << app.err();

    // Clicks on the tray icon toggle the popover: a left click opens it, a middle one does
    // nothing, a right one closes it again.
    auto icons = display->run_client("xdotool", {"search", "--classname", "quillo-menu-bar"});
    ASSERT_TRUE(icons && !icons->out.empty()) << (icons ? icons->err : icons.error().message);
    const std::string icon = icons->out.substr(0, icons->out.find('\n'));
    ASSERT_TRUE(display->run_client("xdotool", {"mousemove", "--sync", "--window", icon, "4", "4"}));
    const auto popover_mapped = [&](bool mapped, std::chrono::milliseconds limit) {
        return test::wait_until(
            [&] {
                auto windows = display->windows_titled("Quillo Menu");
                if (!windows || !windows->count("Quillo Menu")) return !mapped;
                auto m = display->is_mapped(windows->at("Quillo Menu"));
                return m && *m == mapped;
            },
            limit, 50ms);
    };
    ASSERT_TRUE(display->run_client("xdotool", {"click", "1"}));
    EXPECT_TRUE(popover_mapped(true, 10s)) << app.err();
    ASSERT_TRUE(display->run_client("xdotool", {"click", "2"}));
    app.read_for(300ms);
    EXPECT_TRUE(popover_mapped(true, 0ms)) << app.err();
    ASSERT_TRUE(display->run_client("xdotool", {"click", "3"}));
    EXPECT_TRUE(popover_mapped(false, 10s)) << app.err();
    EXPECT_EQ(app.count("Could not toggle Quillo menu bar popover: "), 0u) << app.err();
    (void)app.child().terminate(2s);
}

// A link the program refuses is told to whoever launched it: the first launch writes why and
// runs on; a second launch hands nothing over and fails with the reason, while a good link in
// the same running program is still taken.
TEST_F(SetupApp, ARefusedLaunchLinkIsToldToTheLauncher) {
    const std::string path_line = "Rejected Quillo deep link: Unsupported URL path.\n";
    const std::string scheme_line = "Rejected Quillo deep link: Unsupported URL scheme.\n";
    // A runtime folder of its own: only this test's launches meet its instance.
    auto env = display->child_environment();
    std::filesystem::create_directories(home.runtime_dir());
    std::filesystem::permissions(home.runtime_dir(), std::filesystem::perms::owner_all);
    env.set("XDG_RUNTIME_DIR", home.runtime_dir().string());
    auto started = RunningProgram::start(setup_probe(), env, {"quillo://app/nope", "https://example.com/"});
    ASSERT_TRUE(started) << started.error().message;
    RunningProgram app = std::move(*started);
    ASSERT_TRUE(app.wait_for(has(kMainLoaded), 60s)) << app.err();
    EXPECT_EQ(app.count(path_line), 1u) << app.err();
    EXPECT_EQ(app.count(scheme_line), 1u) << app.err();

    struct Case {
        std::vector<std::string> args;
        std::string err;
    } refused[] = {
        {{"quillo://app/nope"}, path_line},
        {{"quillo://app/open-settings", "quillo://app/capture-area#x"},
         "Rejected Quillo deep link: URL fragments are not allowed.\n"},
        {{"not a link"}, "Rejected Quillo deep link: Malformed URL: "},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.args.back());
        auto r = launch_again(c.args, env);
        EXPECT_EQ(r.exit_code(), 2) << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    }
    EXPECT_EQ(launch_again({"quillo://app/open-screenshots"}, env).exit_code(), 0);
    ASSERT_TRUE(app.wait_for(has(kReport + "claimed:open-screenshots\n"), 20s)) << app.err();
    app.read_for(300ms);
    // Nothing of the refused launches reached the running program.
    EXPECT_EQ(app.count("Rejected Quillo deep link: "), 2u) << app.err();
    EXPECT_EQ(app.count(kReport + "claimed:"), 1u) << app.err();
    (void)app.child().terminate(2s);
}

// The update view's path: the relaunch marker is written, the program restarts in place and the
// next run keeps the main window shown.
TEST_F(SetupApp, ARestartAfterAnUpdateRunsTheProgramAgain) {
    RunningProgram app = start();
    ASSERT_NO_FATAL_FAILURE(wait_until_shown(app));
    second_launch({"quillo://app/stop-recording"});
    ASSERT_TRUE(app.wait_for(has("keeping deferred startup show (updater relaunch, main window was visible)"), 30s))
        << app.err();
    ASSERT_TRUE(app.wait_for([&](const std::string&) { return app.count(kMainLoaded) == 2; }, 60s)) << app.err();
    EXPECT_TRUE(app.child().running());
    EXPECT_TRUE(main_mapped_within(true, 10s));
    (void)app.child().terminate(2s);
}

// After an update swapped the install folder, the restart starts the program file the updater
// named, not the file this process was started from.
TEST_F(SetupApp, ARestartAfterAnUpdateStartsTheNewProgramFile) {
    const auto fresh = home.home() / "new-install" / "quillo-desktop";
    std::filesystem::create_directories(fresh.parent_path());
    std::filesystem::copy_file(setup_probe(), fresh);
    auto env = display->child_environment();
    env.set("QUILLO_SETUP_PROBE_RESTART_INTO", fresh.string());
    auto started = RunningProgram::start(setup_probe(), env, {});
    ASSERT_TRUE(started) << started.error().message;
    RunningProgram app = std::move(*started);
    ASSERT_NO_FATAL_FAILURE(wait_until_shown(app));
    second_launch({"quillo://app/stop-recording"});
    ASSERT_TRUE(app.wait_for(has("setup probe: running " + fresh.string() + "\n"), 60s)) << app.err();
    ASSERT_TRUE(app.wait_for(has("keeping deferred startup show (updater relaunch, main window was visible)"), 30s))
        << app.err();
    EXPECT_TRUE(app.child().running());
    (void)app.child().terminate(2s);
}

}  // namespace
}  // namespace quillo::desktop
