#include "windows/obstruction_hide.h"

#include <algorithm>
#include <string>
#include <vector>

#include "windows/camera_preview.h"
#include "windows/capture_services.h"
#include "windows/macos_window.h"
#include "windows/reopen_gates.h"
#include "windows/window_labels.h"
#include "windows/window_management.h"

namespace quillo::desktop::window_management {

namespace {

constexpr std::string_view kFixedOrder[] = {"main",     "zoom-editor",     "capture-picker",
                                            "capture-bounds", "recorder", "recorder-camera",
                                            "recording-overlay", "screenshot-actions", "menu-bar-popover"};

std::vector<std::string> examined_labels(shell::Application& app) {
    std::vector<std::string> out(std::begin(kFixedOrder), std::end(kFixedOrder));
    for (const auto& label : window_labels(app)) {
        if (is_screenshot_editor(label)) out.push_back(label);
    }
    return out;
}

// Whether the window is one the user had open when the capture began.
bool kept_by_snapshot(shell::Application& app, const std::string& label, const ScreenshotWindowSnapshot& snap) {
    std::optional<std::uint32_t> recorded;
    if (label == "main") recorded = snap.main_window_number;
    else if (label == "zoom-editor") recorded = snap.zoom_editor_window_number;
    else if (!is_screenshot_editor(label)) return false;
    auto number = macos_window::window_number(app, label);
    if (!number) return false;
    if (is_screenshot_editor(label)) {
        const auto& list = snap.screenshot_editor_window_numbers;
        return std::find(list.begin(), list.end(), *number) != list.end();
    }
    return recorded && *recorded == *number;
}

}  // namespace

Status hide_screenshot_obstructing_windows(shell::Application& app, ScreenshotWindowSnapshot snapshot) {
    const auto labels = examined_labels(app);
    if (std::any_of(labels.begin(), labels.end(), [&](const auto& l) { return window_is_visible(app, l); })) {
        suppress_screenshot_window_transition_reopen(app);
    }
    for (const auto& label : labels) {
        if (label == "recorder-camera") {
            TRY(apply_camera_preview_hide(app));
            continue;
        }
        if (!window_exists(app, label)) continue;
        if (kept_by_snapshot(app, label, snapshot)) continue;
        const bool visible = window_is_visible(app, label);
        if (label == "capture-picker") {
            TRY(hide_capture_picker_for_obstruction(app));
            continue;
        }
        if (auto s = hide_window(app, label); !s) {
            return fail("Could not hide Quillo window '{}' for a screenshot: {}", label, s.error().message);
        }
        schedule_reclaimable_window_destruction(app, label);
        if (visible && is_screenshot_editor(label)) remember_swept_image_editor(app, label);
        if (label == "screenshot-actions") {
            release_capture_history_escape(app);
            auto state = app.state<ScreenshotActionsWindowState>();
            if (!state) continue;
            if (visible) {
                state->set_screenshot_actions_owned_visible(false);
            } else {
                (void)state->reopen.with([](ReopenRecord& r) { r.actions_owned_visible = false; });
            }
        }
    }
    return {};
}

}  // namespace quillo::desktop::window_management
