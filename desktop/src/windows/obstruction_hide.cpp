#include "windows/obstruction_hide.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "windows/camera_preview.h"
#include "windows/capture_services.h"
#include "windows/macos_window.h"
#include "windows/main_thread.h"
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

// What one trip to the main thread found for a label, and whether the hide there failed.
struct Examined {
    bool exists = false;
    bool kept = false;
    bool visible = false;
    std::optional<std::string> hide_error;
};

// Between the hiding step on the main thread and the capture that waits for it: a step that comes
// after the wait gave up still hides, and then brings the swept editors back itself, since the
// capture's own restore found nothing swept yet.
struct LateStep {
    std::mutex m;
    bool waiter_gave_up = false;
};

// On the main thread in one step (window work there runs inline): which windows exist, are kept
// and are shown, and the shown ones that go are hidden at once, so nothing shows between the
// look and the hide. A hidden screenshot editor is recorded as swept in the same step, so that it
// comes back even when the waiter has stopped waiting. The capture picker and the camera preview
// are left to their own owners. The first failed hide ends the pass; the labels after it are not
// examined.
std::vector<Examined> examine_and_hide(shell::Application& app, const std::vector<std::string>& labels,
                                       const ScreenshotWindowSnapshot& snapshot) {
    std::vector<Examined> out(labels.size());
    const bool any_visible =
        std::any_of(labels.begin(), labels.end(), [&](const auto& l) { return window_is_visible(app, l); });
    if (any_visible) suppress_screenshot_window_transition_reopen(app);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::string& label = labels[i];
        if (label == "recorder-camera") continue;
        Examined& e = out[i];
        e.exists = window_exists(app, label);
        if (!e.exists) continue;
        e.kept = kept_by_snapshot(app, label, snapshot);
        if (e.kept) continue;
        e.visible = window_is_visible(app, label);
        if (label == "capture-picker" || !e.visible) continue;
        if (auto s = app.backend().hide_window(label); !s) {
            e.hide_error = s.error().message;
            out.resize(i + 1);
            break;
        }
        if (is_screenshot_editor(label)) remember_swept_image_editor(app, label);
    }
    return out;
}

}  // namespace

Status hide_screenshot_obstructing_windows(shell::Application& app, ScreenshotWindowSnapshot snapshot) {
    const auto labels = examined_labels(app);
    shell::Application* a = &app;
    auto late = std::make_shared<LateStep>();
    auto examined = on_main_thread(app, "Quillo window hide", [a, labels, snapshot, late]() -> Result<std::vector<Examined>> {
        auto found = examine_and_hide(*a, labels, snapshot);
        std::lock_guard lock(late->m);
        if (late->waiter_gave_up) schedule_swept_image_editor_restore(*a);
        return found;
    });
    if (!examined) {
        std::lock_guard lock(late->m);
        late->waiter_gave_up = true;
        // A step that ran meanwhile recorded its editors before the capture's restore looks.
        return fail("Could not hide Quillo window '{}' for a screenshot: {}", labels.front(), examined.error().message);
    }
    for (std::size_t i = 0; i < labels.size() && i < examined->size(); ++i) {
        const std::string& label = labels[i];
        if (label == "recorder-camera") {
            TRY(apply_camera_preview_hide(app));
            continue;
        }
        const Examined& e = (*examined)[i];
        if (e.hide_error) return fail("Could not hide Quillo window '{}' for a screenshot: {}", label, *e.hide_error);
        if (!e.exists || e.kept) continue;
        const bool visible = e.visible;
        if (label == "capture-picker") {
            TRY(hide_capture_picker_for_obstruction(app));
            continue;
        }
        schedule_reclaimable_window_destruction(app, label);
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
