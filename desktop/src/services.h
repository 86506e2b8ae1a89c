// What start-up needs of the neighbouring modules, behind the interfaces their owners implement.
// Each section belongs to the module it names; until that module lands, services_stub.cpp gives
// the start-up defaults (and the owner deletes its section there).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillo/common/result.h"
#include "app_control.h"
#include "command_table.h"
#include "shell/application.h"

namespace quillo::desktop {

// ---- shared states, in their start-up initial state ----

namespace capture_picker {
struct CapturePickerWindowState {
    bool picker_visible = false;
    bool has_session = false;
    bool transition_in_progress = false;
    bool selection_in_progress = false;
};
struct RecordingCaptureTargetStore {
    std::string target = "display";
    std::uint32_t display_index = 0;
};
struct ScreenCaptureWindowCandidateStore {
    std::vector<std::uint64_t> cached_window_ids;
};
}  // namespace capture_picker

namespace window_management {
struct RecorderWindowPlacementState {
    bool placed_by_hand = false;
};
struct RecorderBarPositionState {
    std::string position = "bottom";
};
struct ScreenshotActionsWindowState {
    bool shown_by_screenshot_flow = false;
    bool show_in_progress = false;
    bool reopen_suppressed = false;
};
struct ReclaimableWindowLifecycleState {
    std::vector<std::pair<std::string, std::uint64_t>> generations;
};
}  // namespace window_management

namespace recording_process {
struct RecordingProcessStore {
    bool has_active_recording = false;
    bool has_reservation = false;
    bool has_last_snapshot = false;
};
struct RecordingShortcutContextStore {
    std::optional<std::string> access_key;
    std::optional<std::string> api_base_url;
    std::optional<bool> system_audio;
};
}  // namespace recording_process

namespace screenshot_artifacts {
struct ScreenshotArtifactStore {
    std::vector<std::string> artifact_ids;
};
}  // namespace screenshot_artifacts

namespace screenshot {
struct ScreenshotAuthStore {
    std::optional<std::string> access_key;
    std::optional<std::string> api_base_url;
};
}  // namespace screenshot


namespace screenshot_flow {
struct ScreenshotFlowState {
    std::optional<std::uint64_t> active_region_flow;
};
}  // namespace screenshot_flow

namespace scrolling_capture {
struct ScrollingCaptureSessions {
    bool has_session = false;
};
}  // namespace scrolling_capture

namespace analytics_state {
struct AnalyticsStateStore {
    bool loaded = false;
};
}  // namespace analytics_state

namespace screenshot_settings {
struct ScreenshotSettingsStore {
    bool loaded = false;
};
}  // namespace screenshot_settings

namespace screenshot_shortcuts {
struct ScreenshotShortcutRegistry {
    std::vector<std::string> registered;
    bool has_status = false;
};
}  // namespace screenshot_shortcuts

namespace zoom {
struct ZoomExportSinks {
    std::vector<std::string> open_sinks;
};
struct ZoomSaveDestinations {
    std::vector<std::string> pending;
    std::vector<std::string> paths;
};
}  // namespace zoom

namespace zoom_mcp {
struct ZoomMcpState {
    std::vector<std::string> pending_requests;
    bool editor_ready = false;
};
}  // namespace zoom_mcp

// ---- functions start-up calls ----

namespace crash_reporting {
// Kept for as long as run() lives; dropping it flushes pending reports (at most 2 s).
class Guard {
public:
    virtual ~Guard() = default;
};
// Nothing when the DSN is empty after trimming white space; an error for a malformed DSN.
Result<std::unique_ptr<Guard>> start(std::string_view dsn);
// The crash-reporting plugin for pages, added only when start() gave a guard.
std::unique_ptr<shell::Plugin> page_plugin();
}  // namespace crash_reporting


namespace legacy_debug_logs {
// Cleans older debug-log storage; never fails towards its caller.
void cleanup(shell::Application& app);
}  // namespace legacy_debug_logs

}  // namespace quillo::desktop
