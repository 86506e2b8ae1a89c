// What window management asks of its neighbours: the screenshot road (region flows and the
// capture history's Escape), recording control (whether a capture runs or holds the camera) and
// the capture picker (its own hide for a screenshot). Each owner registers its implementation in
// the state registry at start-up; until one is registered, the defaults below answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "quillo/common/json.h"

#include "quillo/common/result.h"
#include "shell/application.h"
#include "windows/floating_geometry.h"
#include "windows/screenshot_window_snapshot.h"

namespace quillo::desktop::window_management {

class ScreenshotRoad {
public:
    virtual ~ScreenshotRoad() = default;
    // True from the moment a region flow begins until it ends or is cancelled.
    virtual bool region_is_active() const = 0;
    // The snapshot stored with the current region flow; none without a flow.
    virtual std::optional<ScreenshotWindowSnapshot> region_window_snapshot() const = 0;
    // Releases the capture history's Escape shortcut; returns at once.
    virtual void release_capture_history_escape(shell::Application& app) = 0;
    // The picker's finish of a region selection, blocking (run it on the blocking pool): the
    // capture with the run prewarmed for the flow, the stored artifact and its post-capture
    // actions; the artifact's JSON. restore is set once the program's windows were hidden.
    virtual Result<nlohmann::json> finish_region_capture(shell::Application& app, const json::Value& request,
                                                         std::uint32_t flow_id,
                                                         std::shared_ptr<std::atomic<bool>> restore) {
        (void)app, (void)request, (void)flow_id, (void)restore;
        return fail("Screenshots are not available yet.");
    }
};

class RecordingControl {
public:
    virtual ~RecordingControl() = default;
    // A recording start is reserved, or a recording is held that has not reached a final status.
    virtual bool recording_capture_is_active() const = 0;
    // The held recording (or a reserved start) uses the camera.
    virtual bool recording_capture_owns_camera() const = 0;
};

class CapturePickerHide {
public:
    virtual ~CapturePickerHide() = default;
    // Hides the picker for a screenshot's pixel read when it is up.
    virtual Status hide_for_obstruction(shell::Application& app) = 0;
};

class CaptureTargetStore {
public:
    virtual ~CaptureTargetStore() = default;
    // The recording target the user chose last (or the store's error text).
    virtual Result<RecordingCaptureTarget> selected_capture_target() const = 0;
};

// The registered implementations, or null.
std::shared_ptr<ScreenshotRoad> screenshot_road(const shell::Application& app);
std::shared_ptr<RecordingControl> recording_control(const shell::Application& app);

// The answers with the defaults of an unregistered owner: no region flow, no snapshot, nothing
// recording, the camera free.
bool region_is_active(const shell::Application& app);
std::optional<ScreenshotWindowSnapshot> region_window_snapshot(const shell::Application& app);
void release_capture_history_escape(shell::Application& app);
bool recording_capture_is_active(const shell::Application& app);
bool recording_capture_owns_camera(const shell::Application& app);
// Without a registered store: the first display.
Result<RecordingCaptureTarget> selected_capture_target(const shell::Application& app);
// Without a registered picker: a plain hide of the window when it exists.
Status hide_capture_picker_for_obstruction(shell::Application& app);

}  // namespace quillo::desktop::window_management
