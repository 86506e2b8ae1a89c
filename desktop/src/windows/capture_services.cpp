#include "windows/capture_services.h"

#include "windows/window_management.h"

namespace quillo::desktop::window_management {

std::shared_ptr<ScreenshotRoad> screenshot_road(const shell::Application& app) { return app.state<ScreenshotRoad>(); }
std::shared_ptr<RecordingControl> recording_control(const shell::Application& app) {
    return app.state<RecordingControl>();
}

bool region_is_active(const shell::Application& app) {
    auto road = screenshot_road(app);
    return road && road->region_is_active();
}

std::optional<ScreenshotWindowSnapshot> region_window_snapshot(const shell::Application& app) {
    auto road = screenshot_road(app);
    return road ? road->region_window_snapshot() : std::nullopt;
}

void release_capture_history_escape(shell::Application& app) {
    if (auto road = screenshot_road(app)) road->release_capture_history_escape(app);
}

bool recording_capture_is_active(const shell::Application& app) {
    auto rec = recording_control(app);
    return rec && rec->recording_capture_is_active();
}

bool recording_capture_owns_camera(const shell::Application& app) {
    auto rec = recording_control(app);
    return rec && rec->recording_capture_owns_camera();
}

Result<RecordingCaptureTarget> selected_capture_target(const shell::Application& app) {
    if (auto store = app.state<CaptureTargetStore>()) return store->selected_capture_target();
    return RecordingCaptureTarget{};
}

Status hide_capture_picker_for_obstruction(shell::Application& app) {
    if (auto picker = app.state<CapturePickerHide>()) return picker->hide_for_obstruction(app);
    if (!window_exists(app, "capture-picker")) return {};
    if (auto s = hide_window(app, "capture-picker"); !s) {
        return fail("Could not hide Quillo window '{}' for a screenshot: {}", "capture-picker", s.error().message);
    }
    return {};
}

}  // namespace quillo::desktop::window_management
