// What start-up needs of the neighbouring modules, behind the interfaces their owners implement.
// Each section belongs to the module it names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillo/common/guarded.h"
#include "quillo/common/result.h"
#include "analytics/analytics_state.h"
#include "analytics/legacy_debug_logs.h"
#include "app/app_control.h"
#include "automation/zoom_mcp.h"
#include "commands/command_table.h"
#include "recording/recording_start.h"
#include "recording/recording_storage.h"
#include "screenshots/screenshot_artifacts.h"
#include "screenshots/screenshot_auth.h"
#include "screenshots/screenshot_flow.h"
#include "screenshots/screenshot_settings.h"
#include "screenshots/screenshot_shortcuts.h"
#include "shell/application.h"
#include "zoom/zoom_exports.h"

namespace quillo::desktop {

// ---- shared states, in their start-up initial state ----







// ---- functions start-up calls ----


// Launch jobs. Each returns at once; the work runs on the thread named.
namespace screenshot_settings {
struct ScreenshotSettingsStore;
}
namespace screenshot_search {
struct SearchSettings;
// The two settings local search follows (offlineSearchEnabled, offlineFolder), from the
// application's screenshot settings (off until read_settings_from names them).
Result<SearchSettings> read_search_settings();
void read_settings_from(std::shared_ptr<screenshot_settings::ScreenshotSettingsStore> store);
}  // namespace screenshot_search

namespace recording_process {
// Threads "quillo-recording-cancel-cleanup", "quillo-recording-local-recovery" and
// "quillo-recording-upload-resume", in this order.
void spawn_startup_recording_upload_resume(shell::Application& app);
}  // namespace recording_process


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


}  // namespace quillo::desktop
