/*
 * Builds the callbacks that carry the desktop program from set-up to exit: the set-up sequence and
 * the handlers for window, run and shortcut events. Deep links of the first launch enter the
 * app-control queue during the sequence, those of a second launch through deliver_second_launch,
 * and both reach window management through the same kind of WindowHost. AppControlState must be
 * registered before the sequence runs, which otherwise fails. Launch links decide whether the
 * deferred main-window show is armed, and the queue's launch-intent flag decides later whether it
 * still happens. At exit, scrolling capture is ended before recordings are waited for.
 */
#include "app/setup.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "commands/command_table.h"
#include "windows/macos_window.h"
#include "windows/window_management.h"
#include "windows/menu_bar.h"
#include "windows/reopen_gates.h"
#include "nembra_embed/assets.h"
#include "recording/recording_process_store.h"
#include "quillo/common/ascii.h"
#include "quillo/common/clock.h"
#include "quillo/common/diagnostic.h"
#include "quillo/common/test_hooks.h"
#include "app/run.h"
#include "app/services.h"
#include "screenshots/screenshot_uploads.h"
#include "screenshots/scrolling_capture.h"
#include "search/screenshot_search.h"
#include "shell/image.h"

namespace quillo::desktop::setup {

namespace {

void window_line(std::string_view what) {
    native_diagnostic::write_line("[{}] Quillo window: {}", system_clock().unix_ms_now(), what);
}

// The timer only hands the show to a task: the show waits for the main thread (up to its limit),
// which would hold the timer thread that every other timer shares.
void schedule_deferred_startup_main_window_show(shell::Application& app, TimerService& timers,
                                                std::chrono::milliseconds delay, app_control::WindowHost host,
                                                std::shared_ptr<app_control::AppControlState> queue) {
    // The timer's closure holds app by reference but owns host and shares the queue, so app must
    // outlive both the delay and the spawned task.
    timers.schedule_after(delay, [&app, host = std::move(host), queue = std::move(queue)] {
        app.runtime().spawn("deferred startup show", [host, queue] {
            // A deep link or the relaunch marker may have decided what the user sees meanwhile.
            if (queue->startup_launch_intent_is_handled()) return;
            app_control::show_main_window(host, "Could not show Quillo main window at startup");
        });
    });
}

// An image that does not decode returns its error through TRY, and the sequence passes it on, so a
// bad icon fails the whole set-up.
Status create_status_item(shell::Application& app, std::span<const std::uint8_t> png) {
    shell::StatusItemConfig item;
    item.id = std::string(kStatusItemId);
    item.icon = TRY(shell::decode_image(png));
    item.icon_is_template = false;
    item.tooltip = std::string(kStatusItemTooltip);
    item.menu_on_left_click = false;
    return app.create_status_item(item, menu_bar::on_status_item_event);
}

// Overlay windows become transparent, raised, hidden panels; those not made yet are skipped.
void prepare_overlay_windows(shell::Application& app) {
    auto& b = app.backend();
    // The labels are read once, and each overlay name is matched against this list.
    const auto labels = b.window_labels();
    for (std::string_view name : macos_window::kOverlayLabels) {
        const std::string label(name);
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) continue;
        // The webview is made transparent only if the window accepted the colour first. A refusal
        // of either writes no line and the loop goes on.
        if (b.set_window_background(label, kTransparent)) (void)b.set_webview_background(label, kTransparent);
        // A failure here is only logged and the window is still hidden below, so one overlay that
        // cannot be configured neither stops the others nor fails set-up.
        if (auto s = macos_window::configure_transparent_window(app, label, kOverlayLevel, false); !s) {
            native_diagnostic::write_line("failed to configure Quillo transparent HUD window: {}", s.error().message);
        }
        (void)b.hide_window(label);
    }
}

}  // namespace

// Binds each job to its module. The sequence tests each job before calling it, so a caller may
// leave a member empty to drop that step.
Services default_services() {
    Services s;
    // The result is dropped, so shortcuts that cannot be registered do not fail set-up.
    s.register_screenshot_shortcuts = [](shell::Application& app) {
        (void)screenshot_shortcuts::register_screenshot_shortcuts(app);
    };
    s.remove_superseded_models = [] { quillo::nembra_embed::assets::remove_superseded_models(); };
    s.start_indexing = [] {
        // std::thread throws std::system_error when no thread can be started. It is caught here
        // and ends the program with a message instead of leaving the set-up hook as an exception.
        try {
            screenshot_search::start_indexing();
        } catch (const std::system_error&) {
            run::fatal("failed to spawn thread");
        }
    };
    s.start_screenshot_upload = [](shell::Application& app) { screenshot_upload::start(screenshot::resume_host(app)); };
    s.start_recording_storage = recording_storage::spawn_startup_storage_maintenance;
    s.start_recording_upload_resume = recording_process::spawn_startup_recording_upload_resume;
    s.automation_server = zoom_mcp::start;
    return s;
}

std::vector<std::string> launch_urls_from_args(const std::vector<std::string>& args) {
    std::vector<std::string> urls;
    for (std::size_t i = 1; i < args.size(); ++i)
        if (ascii::lower(args[i]).starts_with("quillo:")) urls.push_back(args[i]);
    return urls;
}

// Complements launch_urls_from_args, with switches belonging to neither list. From "quillo",
// "notes.txt", "--flag", "quillo:x" only notes.txt is returned; an empty argument counts as stray
// too.
std::vector<std::string> stray_launch_args(const std::vector<std::string>& args) {
    std::vector<std::string> stray;
    for (std::size_t i = 1; i < args.size(); ++i)
        if (!args[i].starts_with('-') && !ascii::lower(args[i]).starts_with("quillo:")) stray.push_back(args[i]);
    return stray;
}

// Validates without queueing anything or touching a window, so it can be asked before a launch
// hands its arguments over.
std::vector<std::string> refused_launch_links(const std::vector<std::string>& args) {
    std::vector<std::string> lines;
    auto check = [&lines](const std::string& text) {
        if (auto action = app_control::validate_deep_link(text); !action)
            lines.push_back(fmt::format("Rejected Quillo deep link: {}", action.error().message));
    };
    const auto urls = launch_urls_from_args(args);
    // Stops at the intake's own limit per call, because a link beyond it would not be examined and
    // so needs no line. The stray arguments below have no such limit.
    for (std::size_t i = 0; i < urls.size() && i < app_control::kUrlsPerCall; ++i) check(urls[i]);
    for (const std::string& arg : stray_launch_args(args)) check(arg);
    return lines;
}

// Each closure holds app by reference, so the host and its copies, among them the one kept by the
// deferred show, must not be called once app is gone.
app_control::WindowHost main_window_host(shell::Application& app) {
    app_control::WindowHost host;
    host.suppress_window_transition_reopen = [&app] {
        window_management::suppress_screenshot_window_transition_reopen(app);
    };
    host.suppress_main_window_open_for_screenshot_capture_or_transition_if_needed = [&app] {
        return window_management::suppress_main_window_open_for_screenshot_capture_or_transition_if_needed(app);
    };
    host.clear_screenshot_reopen_debt_for_explicit_main_window_open = [&app] {
        window_management::clear_screenshot_reopen_debt_for_explicit_main_window_open(app);
    };
    host.show_main_window_inner = [&app](std::string_view source) {
        return menu_bar::show_main_window_inner(app, source);
    };
    return host;
}

void deliver_second_launch(shell::Application& app, const std::vector<std::string>& args) {
    auto urls = launch_urls_from_args(args);
    // Stray arguments do not count here: a hand-over with no quillo link is a reopen whatever else
    // it carries.
    if (urls.empty()) {
        app.reopen();
        return;
    }
    // Without the queue a single line is written for the whole hand-over, not one for each link.
    auto queue = app.state<app_control::AppControlState>();
    if (!queue) {
        native_diagnostic::write_line("Rejected Quillo deep link: {}", app_control::kQueueUnavailable);
        return;
    }
    app_control::handle_opened_urls(*queue, main_window_host(app), urls);
}

// The returned hook owns its options and shares the table, so it can run long after this call. The
// timers pointer and the image span inside the options are only borrowed and must still be valid
// then. An error from the status item or a missing queue is returned to the caller; a thread that
// cannot be started ends the process instead.
shell::SetupHook sequence(std::shared_ptr<const command_table::CommandTable> table, SetupOptions options) {
    return [table, options = std::move(options)](shell::Application& app) -> Status {
        const Services& jobs = options.services;
        // 1. Typed events.
        if (table && table->register_typed_events) table->register_typed_events(app);

        // 2. The status item.
        TRY(create_status_item(app, options.status_item_image));

        // 3. Overlay windows; the windows built on demand follow hidden once the start has settled
        // (a test build's QUILLO_NO_WARM_START=1 leaves them to their first opening, for the
        // benchmark of its first frame).
        prepare_overlay_windows(app);
        const char* cold = std::getenv("QUILLO_NO_WARM_START");
        // Null is tested first because a string_view must not be built from it. Without timers the
        // warm-up is skipped, as is the deferred show in step 9.
        if (options.timers && !(cold && std::string_view(cold) == "1" && test_hooks::allowed()))
            window_management::warm_reclaimable_windows_once_settled(app, *options.timers);

        // 4. Screenshot shortcuts.
        if (jobs.register_screenshot_shortcuts) jobs.register_screenshot_shortcuts(app);

        // 5. Launch jobs 1 to 5.
        try {
            // The job is copied into the closure because the thread is detached and may still run
            // after the hook and its options are gone. An empty job starts a thread that ends at
            // once.
            std::thread([job = jobs.remove_superseded_models] {
                if (job) run_guarded("Removing superseded models", job);
            }).detach();
        } catch (const std::system_error&) {
            run::fatal("failed to spawn thread");
        }
        if (jobs.start_indexing) jobs.start_indexing();
        if (jobs.start_screenshot_upload) jobs.start_screenshot_upload(app);
        if (jobs.start_recording_storage) jobs.start_recording_storage();
        if (jobs.start_recording_upload_resume) jobs.start_recording_upload_resume(app);

        // 6. The open-URL handler: a second launch's deep links already reach
        // deliver_second_launch through the single-instance hand-over.
        auto queue = app.state<app_control::AppControlState>();
        // The status item and the launch jobs already exist at this point, so this error leaves
        // them started.
        if (!queue) return fail(std::string(app_control::kQueueUnavailable));
        const app_control::WindowHost host = main_window_host(app);

        // 7. Launch deep links; a stray argument only gets its line, like a refused link.
        for (const std::string& arg : options.stray_args)
            if (auto action = app_control::validate_deep_link(arg); !action)
                native_diagnostic::write_line("Rejected Quillo deep link: {}", action.error().message);
        bool examined = false;
        if (!options.launch_urls.empty()) {
            auto result = app_control::enqueue_deep_link_urls(*queue, host, options.launch_urls);
            examined = result.examined >= 1;
            // A link can report an open action without being queued, for instance when the queue's
            // lock is broken, so both conditions are needed before the window is shown.
            if (result.enqueued >= 1 && result.open_action_seen)
                app_control::show_main_window(host, "Could not show Quillo main window at startup");
        }

        // 8. The updater's relaunch marker.
        switch (app_control::consume_updater_relaunch_marker()) {
            // The marker is consumed even when launch links were examined, because reading it is
            // also what normally deletes it.
            case 1:
                // Step 9 may still arm the timer, as examined is not changed here. This flag is
                // what makes its task return without showing the window.
                queue->mark_startup_launch_intent_handled();
                window_line("suppressing deferred startup show (updater relaunch, main window was hidden)");
                break;
            case 2: window_line("keeping deferred startup show (updater relaunch, main window was visible)"); break;
            default: window_line("no fresh updater relaunch marker (deferred startup show armed)"); break;
        }

        // 9. The deferred show.
        if (!examined && options.timers != nullptr)
            schedule_deferred_startup_main_window_show(app, *options.timers, options.deferred_show_delay, host, queue);

        // 10. The automation server, never joined.
        if (jobs.automation_server) {
            // The module is called here, during set-up, and gives back the body to run. An empty
            // function means there is nothing to spawn.
            if (auto body = jobs.automation_server(app)) app.runtime().spawn("zoom-mcp", std::move(body));
        }
        return {};
    };
}

// The handler returns true only for the main window's close request, which it has turned into a
// hide; the other cases return false and leave the event to its usual course.
shell::WindowEventHandler window_event_handler() {
    return [](shell::Application& app, const shell::WindowEvent& e) {
        using Kind = shell::WindowEvent::Kind;
        switch (e.kind) {
            case Kind::destroyed:
                zoom::abort_window_exports(app, e.label);
                zoom_mcp::on_window_destroyed(app, e.label);
                return false;
            case Kind::focused:
                if (e.label == "main") window_line("main window focused");
                return false;
            case Kind::close_requested:
                // The main window only hides: the program lives on in the tray with its page's state.
                if (e.label != "main") return false;
                (void)app.backend().hide_window(e.label);
                return true;
            case Kind::unfocused: return false;
        }
        // Reached only by a kind without a case above, since each case returns.
        return false;
    };
}

namespace {

// Whether a recording is still being captured or its take not yet written: "stopped" covers the
// finalisation too, which has written the take once its manifest is there. A broken store lock
// waits for nothing.
bool take_is_pending(const recording_process::RecordingProcessStore& store) {
    using S = recording_process::RecordingLifecycleStatus;
    // Carries the answer out of the locked section, so the file check below does not hold the
    // store's lock.
    struct Seen {
        bool pending = false;
        std::optional<std::filesystem::path> stopped_take;
    };
    auto seen = store.state().with([](const recording_process::RecordingProcessState& s) {
        Seen out;
        // A reservation is pending by itself, and the active recording is then not looked at.
        if (s.reservation) out.pending = true;
        else if (s.active) {
            const S status = s.active->snapshot.status;
            out.pending = status == S::starting || status == S::recording || status == S::paused || status == S::finishing;
            // Only a stopped recording needs the disk to decide. A status named in neither line
            // leaves both fields at their defaults, which reads as not pending.
            if (status == S::stopped) out.stopped_take = s.active->take_dir;
        }
        return out;
    });
    if (!seen) return false;
    if (seen->pending) return true;
    std::error_code ec;
    // The overload with an error code does not throw and answers false when the check itself
    // fails. Such a take counts as pending, and the caller's time limit ends the wait.
    return seen->stopped_take && !std::filesystem::exists(*seen->stopped_take / "manifest.json", ec);
}

}  // namespace

// Requests the clean-up first and then polls until the take is written. With no store, or nothing
// pending, it returns without any delay.
void stop_recordings_for_exit(shell::Application& app, std::chrono::milliseconds limit) {
    recording_process::cleanup_active_recording_for_app_exit(app);
    auto store = app.state<recording_process::RecordingProcessStore>();
    if (!store || !take_is_pending(*store)) return;
    // The stop file is written; the capture program finishes the take within moments, and a take
    // it has written (its upload may go on) no longer needs this process.
    const auto until = std::chrono::steady_clock::now() + limit;
    // The steady clock keeps a change of the system time from stretching or cutting the wait. The
    // deadline is tested before each 20 ms pause, so the default 6000 ms allows about 300 rounds.
    while (take_is_pending(*store)) {
        if (std::chrono::steady_clock::now() >= until) {
            window_line("exiting before the recording's take was finished");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void stop_scrolling_capture_for_exit(shell::Application& app) {
    scrolling_capture::end_for_exit(app);
    auto sessions = app.state<scrolling_capture::ScrollingCaptureSessions>();
    if (!sessions) return;
    // A stopped program ends at once; one saving after Done is killed by its own finish limit.
    const auto until = std::chrono::steady_clock::now() + sessions->limits().finish_kill + std::chrono::seconds(5);
    // Both must have ended: the session can be over while its exit, which still uses app, is
    // running.
    while (scrolling_capture::session_is_running(app) || scrolling_capture::session_exit_is_running(app)) {
        // The deadline lies five seconds past the finish limit, which leaves the exit time to run
        // even if the program was killed only at that limit.
        if (std::chrono::steady_clock::now() >= until) {
            window_line("exiting before the scrolling capture had ended");
            return;
        }
        // The exit hides windows and shows the capture through the main thread, which this is.
        app.backend().run_posted();
        // Work posted during the pause waits for the next round, so the pause is short.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

shell::RunEventHandler run_event_handler(std::chrono::milliseconds recording_wait) {
    return [recording_wait](shell::Application& app, const shell::RunEvent& e) {
        switch (e.kind) {
            case shell::RunEvent::Kind::ready: break;
            case shell::RunEvent::Kind::exit:
                // The two waits follow each other on the same thread, so the longest exit is the
                // sum of both limits.
                stop_scrolling_capture_for_exit(app);
                stop_recordings_for_exit(app, recording_wait);
                break;
            case shell::RunEvent::Kind::reopen:
                menu_bar::show_main_window_for_app_reopen(app, e.has_visible_windows);
                break;
        }
    };
}

shell::GlobalShortcutPlugin::Handler shortcut_handler() {
    return [](shell::Application& app, const shell::HotKey& key, shell::ShortcutState state) {
        // Other states of the key are dropped, so one press starts its action once.
        if (state != shell::ShortcutState::pressed) return;
        if (auto action = screenshot_shortcuts::action_for_shortcut(app, key))
            screenshot_shortcuts::handle_screenshot_shortcut(app, *action);
    };
}

}  // namespace quillo::desktop::setup
