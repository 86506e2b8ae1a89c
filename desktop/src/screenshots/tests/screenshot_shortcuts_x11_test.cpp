// The screenshot shortcuts on a real X server: keybinder grabs, xdotool presses, and a key that
// another X client holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quillo/common/fd.h"
#include "quillo/common/process.h"
#include "screenshots/screenshot_flow.h"
#include "screenshots/screenshot_settings.h"
#include "screenshots/screenshot_shortcuts.h"
#include "shell/application.h"
#include "shell/global_shortcut.h"
#include "shell/gtk/gtk_backend.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"

namespace quillo::desktop::screenshot_shortcuts {
namespace {

using namespace std::chrono_literals;
namespace settings = screenshot_settings;

// Drives the screenshot shortcuts on a virtual X display: xdotool presses reach the GTK backend's
// shortcut plugin, whose handler maps the key to an action and lands in these counters in place of
// a real capture. The main thread runs the application's loop while a driver thread presses keys,
// polls the counters and asks the main thread to register the shortcuts again. The counters are
// atomic because the driver reads them while the handler raises them. The other client must own
// its key before the first registration, and the collected statuses are compared only after the
// driver has been joined.
struct CountingActions final : ShortcutActions {
    std::atomic<int> full{0}, region{0}, scrolling{0}, recording{0};
    Result<nlohmann::json> capture_full_screen(shell::Application&, const std::optional<json::Value>&) override {
        ++full;
        return nlohmann::json::object();
    }
    Status show_region_picker(shell::Application&) override {
        ++region;
        return {};
    }
    Status show_scrolling_picker(shell::Application&) override {
        ++scrolling;
        return {};
    }
    Status show_recording_controls(shell::Application&) override {
        ++recording;
        return {};
    }
};

// Waits for pred, polling; false when limit passed first.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 5s) {
    // The deadline is looked at only after pred has failed, so pred runs at least once even with a
    // limit of zero.
    for (auto until = std::chrono::steady_clock::now() + limit; !pred();) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(ShortcutsOnX11, EachPressRunsItsActionOnceAndAHeldKeyReportsItsStatus) {
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;

    // Another X client holds Ctrl+Shift+6, the scrolling shortcut.
    process::SpawnOptions grab;
    grab.program = QUILLO_KEY_GRABBER;
    grab.args = {"6", "control", "shift"};
    // Standard input is a pipe so that closing it later can tell the grabber to let go of the key.
    grab.stdin_mode = process::Stream::pipe;
    grab.env = (*display)->child_environment();
    auto grabber = process::spawn(grab);
    ASSERT_TRUE(grabber) << grabber.error().message;
    // With a blocking descriptor, a read from a silent grabber could hang inside the predicate,
    // and the time limit would never be checked.
    ASSERT_TRUE(set_nonblocking(grabber->stdout_pipe().get()));
    std::string said;
    // Waiting for the word fixes the order: the key is taken before the application first tries to
    // register it.
    ASSERT_TRUE(eventually([&] {
        (void)process::read_available(grabber->stdout_pipe().get(), said, 64);
        return said.find("grabbed") != std::string::npos;
    }));

    shell::GtkBackendOptions options;
    options.data_dir = home.data_home() / "webview";
    options.cache_dir = home.cache_home() / "webview";
    auto backend = shell::GtkBackend::create(std::move(options));
    ASSERT_TRUE(backend) << backend.error().message;

    auto actions = std::make_shared<CountingActions>();
    auto registry = std::make_shared<ScreenshotShortcutRegistry>();
    // Set before the build, so that a shortcut handled later calls the counters.
    registry->actions = actions;
    auto store = std::make_shared<settings::ScreenshotSettingsStore>();
    shell::Builder builder;
    ASSERT_TRUE(builder.manage(registry));
    ASSERT_TRUE(builder.manage(store));
    ASSERT_TRUE(builder.manage(std::make_shared<screenshot_flow::ScreenshotFlowState>()));
    builder.plugin(std::make_unique<shell::GlobalShortcutPlugin>(
        [](shell::Application& a, const shell::HotKey& key, shell::ShortcutState state) {
            // A key's release is reported too; without this check one press could count twice.
            if (state != shell::ShortcutState::pressed) return;
            if (auto action = action_for_shortcut(a, key)) handle_screenshot_shortcut(a, *action);
        }));
    builder.runtime(shell::make_inline_runtime());
    ScreenshotShortcutStatus first, second, third;
    builder.on_setup([&](shell::Application& a) -> Status {
        // A shortcut that could not be registered does not fail set-up: its error stays in the
        // status and the application still starts.
        first = register_screenshot_shortcuts(a);
        return {};
    });
    auto built = builder.build(**backend, shell::AppContext{});
    ASSERT_TRUE(built);
    shell::Application& app = *built->app;

    std::string failure;
    std::thread driver([&] {
        auto check = [&](bool ok, const std::string& what) {
            // Only the first failure is kept, since later checks may fail merely because of it.
            // Returning ok lets callers skip the steps that depend on it.
            if (!ok && failure.empty()) failure = what;
            return ok;
        };
        auto press = [&](const char* keys) {
            auto r = (*display)->run_client("xdotool", {"key", keys});
            return check(r && r->status.success(), std::string("xdotool key ") + keys);
        };
        // Each press, once; waiting a little longer shows it did not fire twice.
        auto once = [&](const char* keys, std::atomic<int>& counter, int expected) {
            if (!press(keys)) return;
            // expected is the running total, not the count for this press: full is awaited as 1
            // for the first key and as 2 for the changed one.
            check(eventually([&] { return counter.load() >= expected; }), std::string("no action for ") + keys);
            std::this_thread::sleep_for(300ms);
            check(counter.load() == expected, std::string("wrong count for ") + keys);
        };
        // A label appears once the set-up callback has stored its statuses, so it serves as the
        // sign that keys may be pressed.
        if (check(eventually([&] { return !first.full_screen.label.empty(); }, 20s), "set-up did not run")) {
            once("ctrl+shift+3", actions->full, 1);
            once("ctrl+shift+4", actions->region, 1);
            once("ctrl+shift+5", actions->recording, 1);

            // A settings change, then the page's status request registers the new key.
            settings::ScreenshotSettingsPatch patch;
            // The nested patch has to exist before its field can be set. Only full_screen is
            // given; the scrolling key stays Ctrl+Shift+6, as the last press shows.
            patch.shortcuts = settings::ScreenshotShortcutSettingsPatch{};
            patch.shortcuts->full_screen = "Control+Alt+KeyF";
            auto updated = settings::update_screenshot_settings(app, *store, patch);
            check(static_cast<bool>(updated), "the update failed");
            (void)app.on_main_thread([&] { second = register_screenshot_shortcuts(app); });
            once("ctrl+alt+f", actions->full, 2);
            if (press("ctrl+shift+3")) {
                std::this_thread::sleep_for(300ms);
                // The total stays at 2 only if the new registration replaced the old key instead
                // of adding to it. Nothing can be polled for here, hence the fixed wait.
                check(actions->full.load() == 2, "the old full-screen key still fires");
            }

            // Once the other client lets go, the next pass gets the key.
            grabber->close_stdin();
            (void)grabber->wait_for(5s);
            (void)app.on_main_thread([&] { third = register_screenshot_shortcuts(app); });
            once("ctrl+shift+6", actions->scrolling, 1);
        }
        // Outside the if, so that run() returns even when set-up or a check failed; otherwise the
        // main thread would never reach the join.
        app.exit(0);
    });
    EXPECT_EQ(app.run(), 0);
    // The join makes failure, second and third final before the main thread reads them.
    driver.join();
    EXPECT_EQ(failure, "");

    EXPECT_TRUE(first.full_screen.registered && first.region.registered && first.recording.registered);
    EXPECT_FALSE(first.scrolling.registered);
    EXPECT_EQ(first.scrolling.label, "Ctrl+Shift+6");
    // The error names the key in its stored form, Control+Shift+Digit6, while the label uses the
    // display form, Ctrl+Shift+6.
    EXPECT_EQ(first.scrolling.error, "Control+Shift+Digit6 could not be registered (another program may hold it)");
    EXPECT_EQ(second.full_screen, (ScreenshotShortcutRegistration{"Ctrl+Alt+F", true, std::nullopt}));
    // The grabber was still running during the second pass, so only the third can succeed.
    EXPECT_FALSE(second.scrolling.registered);
    EXPECT_TRUE(third.scrolling.registered) << third.scrolling.error.value_or("");
    EXPECT_EQ(actions->region.load(), 1);
    EXPECT_EQ(actions->recording.load(), 1);
}

}  // namespace
}  // namespace quillo::desktop::screenshot_shortcuts
