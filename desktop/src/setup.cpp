/*
 * Carries out the start-up steps once the event loop is ready: typed events, launch deep links,
 * the updater's relaunch marker, then a delayed show of the main window. The steps meet in the
 * AppControlState taken from the application, which can still call off the show after the timer is
 * armed. Links from a second launch enter by a separate function but reach the same state. The
 * window-event handler turns a close request into a hide.
 */
#include "setup.h"

#include "command_table.h"
#include "quillo/common/clock.h"
#include "quillo/common/diagnostic.h"

namespace quillo::desktop::setup {

namespace {

// Changes A to Z alone, so 'Q' (81) becomes 'q' (113), and leaves the bytes of non-ASCII
// characters as they are.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return out;
}

void window_line(std::string_view what) {
    native_diagnostic::write_line("[{}] Quillo window: {}", system_clock().unix_ms_now(), what);
}

void schedule_deferred_startup_main_window_show(TimerService& timers, std::chrono::milliseconds delay,
                                                app_control::WindowHost host,
                                                std::shared_ptr<app_control::AppControlState> queue) {
    // The callback shares ownership of the queue, which keeps it alive until the timer fires. The
    // intent is tested at that moment, not when the timer is armed.
    timers.schedule_after(delay, [host = std::move(host), queue = std::move(queue)] {
        // A deep link or the relaunch marker may have decided what the user sees meanwhile.
        if (queue->startup_launch_intent_is_handled()) return;
        app_control::show_main_window(host, "Could not show Quillo main window at startup");
    });
}

}  // namespace

std::vector<std::string> launch_urls_from_args(const std::vector<std::string>& args) {
    std::vector<std::string> urls;
    // Starts at 1 to skip the program path. The lower-cased copy serves the test alone:
    // "QUILLO:open" matches and is returned in its own spelling.
    for (std::size_t i = 1; i < args.size(); ++i)
        if (ascii_lower(args[i]).starts_with("quillo:")) urls.push_back(args[i]);
    return urls;
}

app_control::WindowHost main_window_host(shell::Application& app) {
    // The host's show function refers to app, so it must not be called after the application is
    // gone.
    app_control::WindowHost host;
    // Window management and the menu bar are not built yet: no reopen debt or suppression to
    // consult, and the main window is shown directly.
    host.suppress_main_window_open_for_screenshot_capture_or_transition_if_needed = [] { return false; };
    host.show_main_window_inner = [&app](std::string_view) -> Status {
        Status shown;
        TRY(app.on_main_thread([&] { shown = app.backend().show_window("main"); }, shell::kMainThreadLimit,
                               "the main window"));
        return shown;
    };
    return host;
}

void deliver_opened_urls(shell::Application& app, const std::vector<std::string>& args) {
    auto urls = launch_urls_from_args(args);
    // Ends before the queue is looked up, so a second launch without links logs nothing.
    if (urls.empty()) return;
    auto queue = app.state<app_control::AppControlState>();
    if (!queue) {
        native_diagnostic::write_line("Rejected Quillo deep link: {}", app_control::kQueueUnavailable);
        return;
    }
    app_control::handle_opened_urls(*queue, main_window_host(app), urls);
}

shell::SetupHook sequence(std::shared_ptr<const command_table::CommandTable> table, SetupOptions options) {
    return [table, options = std::move(options)](shell::Application& app) -> Status {
        // 1. Typed events.
        if (table && table->register_typed_events) table->register_typed_events(app);
        // The status item, overlay panels, shortcuts and launch jobs join here with their owners.

        auto queue = app.state<app_control::AppControlState>();
        // An error here makes Application::run record a fatal error and ask the loop to end with
        // code 101.
        if (!queue) return fail(std::string(app_control::kQueueUnavailable));
        const app_control::WindowHost host = main_window_host(app);

        // 7. Launch deep links.
        bool examined = false;
        if (!options.launch_urls.empty()) {
            auto result = app_control::enqueue_deep_link_urls(*queue, host, options.launch_urls);
            // One examined link is enough to leave the timer in step 9 unarmed, even if none was
            // queued. The immediate show needs both a queued link and an open action.
            examined = result.examined >= 1;
            if (result.enqueued >= 1 && result.open_action_seen)
                app_control::show_main_window(host, "Could not show Quillo main window at startup");
        }

        // 8. The updater's relaunch marker.
        switch (app_control::consume_updater_relaunch_marker()) {
            case 1:
                // Step 9 may still arm the timer, but its callback then finds the intent handled
                // and returns without showing the window.
                queue->mark_startup_launch_intent_handled();
                window_line("suppressing deferred startup show (updater relaunch, main window was hidden)");
                break;
            case 2: window_line("keeping deferred startup show (updater relaunch, main window was visible)"); break;
            default: window_line("no fresh updater relaunch marker (deferred startup show armed)"); break;
        }

        // 9. The deferred show.
        if (!examined && options.timers != nullptr)
            schedule_deferred_startup_main_window_show(*options.timers, options.deferred_show_delay, host, queue);
        return {};
    };
}

shell::WindowEventHandler window_event_handler() {
    // Closing a built-in window hides it; the windows live until the program exits.
    return [](shell::Application& app, const shell::WindowEvent& e) {
        // Other kinds are reported as unhandled. A close request is claimed even if the hide
        // fails.
        if (e.kind != shell::WindowEvent::Kind::close_requested) return false;
        (void)app.backend().hide_window(e.label);
        return true;
    };
}

}  // namespace quillo::desktop::setup
