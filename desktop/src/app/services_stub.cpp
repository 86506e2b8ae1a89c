// Start-up defaults of the neighbouring modules, one section per module; each owner deletes its
// section when the module lands.
#include <algorithm>
#include <string>
#include <thread>

#include "quillo/common/diagnostic.h"
#include "quillo/common/paths.h"
#include "quillo/common/threads.h"
#include "app/run.h"
#include "app/services.h"

namespace quillo::desktop {

// ---- crash_reporting (client to come) ----
namespace crash_reporting {
namespace {
class NoopGuard final : public Guard {};
}  // namespace
Result<std::unique_ptr<Guard>> start(std::string_view dsn) {
    std::string_view trimmed = paths::trim_white_space(dsn);
    if (trimmed.empty()) return std::unique_ptr<Guard>{};
    // {scheme}://{public key}@{host}/{project id}
    size_t scheme = trimmed.find("://");
    size_t at = trimmed.find('@');
    size_t slash = at == std::string_view::npos ? at : trimmed.find('/', at);
    bool ok = scheme != std::string_view::npos && (trimmed.starts_with("https://") || trimmed.starts_with("http://")) &&
              at != std::string_view::npos && at > scheme + 3 && slash != std::string_view::npos &&
              slash > at + 1 && slash + 1 < trimmed.size();
    if (!ok) return fail("the crash-report DSN setting is not a valid DSN: {}", trimmed);
    return std::unique_ptr<Guard>(new NoopGuard());
}
std::unique_ptr<shell::Plugin> page_plugin() { return nullptr; }
}  // namespace crash_reporting

// ---- menu_bar (popover and reopen policy to come) ----
namespace menu_bar {
void on_status_item_event(shell::Application& app, const shell::StatusItemEvent& e) {
    if (e.kind != shell::StatusItemEvent::Kind::click || e.state != shell::ButtonState::up) return;
    if (e.button == shell::MouseButton::middle) return;
    if (auto s = toggle_menu_bar_popover(app, e.rect); !s) {
        native_diagnostic::write_line("Could not toggle Quillo menu bar popover: {}", s.error().message);
    }
}

Status toggle_menu_bar_popover(shell::Application&, shell::Rect) {
    return fail("The menu-bar popover is not available yet.");
}

Status show_main_window_inner(shell::Application& app, std::string_view source) {
    native_diagnostic::write_line("[{}] Quillo window: showing main window ({})", system_clock().unix_ms_now(), source);
    Status shown = fail("Could not find Quillo main window.");
    TRY(app.on_main_thread(
        [&] {
            auto& b = app.backend();
            auto labels = b.window_labels();
            if (std::find(labels.begin(), labels.end(), "main") == labels.end()) return;
            shown = b.show_window("main");
            if (!shown) shown = fail("Could not show Quillo main window: {}", shown.error().message);
        },
        shell::kMainThreadLimit, "the main window"));
    return shown;
}

// Without the popover's reopen rules yet: a start while nothing is visible shows the main window,
// unless a deep link that opens a capture arrived just before.
void show_main_window_for_app_reopen(shell::Application& app, bool has_visible_windows) {
    if (has_visible_windows) return;
    auto queue = app.state<app_control::AppControlState>();
    if (queue && queue->has_recent_reopen_suppressing_request()) return;
    if (auto s = show_main_window_inner(app, "show-main-window command"); !s) {
        native_diagnostic::write_line("Could not show Quillo main window: {}", s.error().message);
    }
}
}  // namespace menu_bar

// ---- screenshot_shortcuts (settings, captures and Escape ownership to come) ----
namespace screenshot_shortcuts {
ScreenshotShortcutStatus register_screenshot_shortcuts(shell::Application&) { return {}; }

std::optional<ScreenshotShortcutAction> action_for_shortcut(shell::Application& app, const shell::HotKey& key) {
    auto registry = app.state<ScreenshotShortcutRegistry>();
    if (!registry) return std::nullopt;
    auto found = registry->registered.with([&](const std::vector<RegisteredShortcut>& list) {
        for (const auto& r : list) {
            if (r.key == key) return std::optional<ScreenshotShortcutAction>(r.action);
        }
        return std::optional<ScreenshotShortcutAction>();
    });
    return found ? *found : std::nullopt;
}

void handle_screenshot_shortcut(shell::Application& app, ScreenshotShortcutAction action) {
    switch (action) {
        case ScreenshotShortcutAction::full_screen:
        case ScreenshotShortcutAction::region:
        case ScreenshotShortcutAction::scrolling:
            report_screenshot_shortcut_error(app, "Screenshots are not available yet.");
            break;
        case ScreenshotShortcutAction::recording:
            report_recording_shortcut_error(app, "Recordings are not available yet.");
            break;
        case ScreenshotShortcutAction::region_cancel:
        case ScreenshotShortcutAction::capture_history_dismiss: break;
    }
}

void report_screenshot_shortcut_error(shell::Application& app, std::string_view message) {
    app.emit_to("main", "quillo-screenshot-flow-error", {{"message", std::string(message)}});
}

void report_recording_shortcut_error(shell::Application& app, std::string_view message) {
    app.emit_to("main", "quillo-recording-flow-error", {{"message", std::string(message)}});
}
}  // namespace screenshot_shortcuts

namespace {
// A launch job's thread with nothing to do yet; one that cannot start is ignored.
void start_idle_job(const char* name) {
    if (auto t = start_thread(name, [] {})) t->detach();
}
}  // namespace

// ---- screenshot_search (indexing to come) ----
namespace screenshot_search {
void start_indexing() {
    try {
        std::thread([] {}).detach();
    } catch (const std::system_error&) {
        run::fatal("failed to spawn thread");
    }
}
}  // namespace screenshot_search

// ---- screenshot_upload (upload resume to come) ----
namespace screenshot_upload {
void start(shell::Application&) { start_idle_job("quillo-screenshot-upload-resume"); }
}  // namespace screenshot_upload

// ---- recording_process (recordings to come: the store holds none, so there is no stop file) ----
namespace recording_process {
void spawn_startup_recording_upload_resume(shell::Application&) {
    for (const char* name : {"quillo-recording-cancel-cleanup", "quillo-recording-local-recovery",
                             "quillo-recording-upload-resume"}) {
        start_idle_job(name);
    }
}
void cleanup_active_recording_for_app_exit(shell::Application&) {}
}  // namespace recording_process

// ---- zoom (exports to come: no window has one open) ----
namespace zoom {
void abort_window_exports(shell::Application&, std::string_view) {}
}  // namespace zoom

}  // namespace quillo::desktop
