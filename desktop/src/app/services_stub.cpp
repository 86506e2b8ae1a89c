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
#include "search/screenshot_search.h"

namespace quillo::desktop {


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


namespace {
// A launch job's thread with nothing to do yet; one that cannot start is ignored.
void start_idle_job(const char* name) {
    if (auto t = start_thread(name, [] {})) t->detach();
}
}  // namespace

// ---- screenshot_upload (upload resume to come) ----
namespace screenshot_upload {
void start(shell::Application&) { start_idle_job("quillo-screenshot-upload-resume"); }
}  // namespace screenshot_upload

// ---- recording_process (the take maintenance to come) ----
namespace recording_process {
void spawn_startup_recording_upload_resume(shell::Application&) {
    for (const char* name : {"quillo-recording-cancel-cleanup", "quillo-recording-local-recovery",
                             "quillo-recording-upload-resume"}) {
        start_idle_job(name);
    }
}
}  // namespace recording_process


}  // namespace quillo::desktop
