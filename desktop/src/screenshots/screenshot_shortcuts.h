// The four screenshot accelerators of the settings as system-wide hot keys: the registration
// pass and its status for the pages, what a press means and does, and the one global Escape key
// that region flows and the capture history share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/guarded.h"
#include "quillo/common/json.h"
#include "quillo/common/result.h"
#include "shell/application.h"
#include "shell/types.h"

namespace quillo::desktop::screenshot_shortcuts {

inline constexpr std::string_view kStatusEvent = "screenshot-shortcut-status";
inline constexpr std::string_view kScreenshotFlowErrorEvent = "quillo-screenshot-flow-error";
inline constexpr std::string_view kRecordingFlowErrorEvent = "quillo-recording-flow-error";
inline constexpr std::string_view kStackDismissEvent = "screenshot-stack-dismiss-requested";

// What a press means: the four that settings bind (in this order), and two of Escape.
enum class ScreenshotShortcutAction { full_screen, region, scrolling, recording, region_cancel, capture_history_dismiss };

struct RegisteredShortcut {
    shell::HotKey key;
    ScreenshotShortcutAction action;
};

struct ScreenshotShortcutRegistration {
    std::string label;
    bool registered = false;
    std::optional<std::string> error;
    bool operator==(const ScreenshotShortcutRegistration&) const = default;
};

struct ScreenshotShortcutStatus {
    ScreenshotShortcutRegistration full_screen, region, scrolling, recording;
    bool operator==(const ScreenshotShortcutStatus&) const = default;
};
nlohmann::ordered_json to_json(const ScreenshotShortcutStatus& s);

// The work a press starts, owned by the capture road, the pickers and recording control. Each
// default logs and answers that it is not available yet.
class ShortcutActions {
public:
    virtual ~ShortcutActions() = default;
    // A full-screen capture of the display under the pointer (blocking); the artifact's JSON.
    virtual Result<nlohmann::json> capture_full_screen(shell::Application&, const std::optional<json::Value>& overrides);
    virtual Status show_region_picker(shell::Application&);
    // Finishes a scrolling capture that runs instead of showing the picker.
    virtual Status show_scrolling_picker(shell::Application&);
    // The recorder and capture-bounds windows for the target chosen in the capture picker.
    virtual Status show_recording_controls(shell::Application&);
    virtual bool scrolling_capture_is_running(shell::Application&) { return false; }
    // Cancels a running or starting scrolling capture; whether there was one.
    virtual bool cancel_scrolling_capture(shell::Application&) { return false; }
};

struct ScreenshotShortcutRegistry {
    Guarded<std::vector<RegisteredShortcut>> registered{"Screenshot shortcuts are unavailable."};
    Guarded<std::optional<ScreenshotShortcutStatus>> status{"Screenshot shortcuts are unavailable."};
    // Start-up wires the real actions before the first press.
    std::shared_ptr<ShortcutActions> actions = std::make_shared<ShortcutActions>();
};

// "CommandOrControl+Shift+Digit3" -> "Ctrl+Shift+3": modifiers by the shell's one table, "Key"
// and "Digit" dropped, every other piece as written.
std::string humanize_combo(std::string_view accelerator);

ScreenshotShortcutStatus register_screenshot_shortcuts(shell::Application& app);
ScreenshotShortcutRegistration register_combo(shell::Application& app, std::string_view accelerator,
                                              ScreenshotShortcutAction action, std::vector<RegisteredShortcut>& pass);
std::optional<ScreenshotShortcutAction> action_for_shortcut(shell::Application& app, const shell::HotKey& key);
void handle_screenshot_shortcut(shell::Application& app, ScreenshotShortcutAction action);
ScreenshotShortcutStatus get_current_screenshot_shortcut_status(shell::Application& app);
Result<nlohmann::json> capture_full_screen_from_shortcut(shell::Application& app,
                                                         const std::optional<json::Value>& overrides);
Status show_recording_controls_from_shortcut(shell::Application& app);

// Whether Escape was already registered, or "Could not register Escape screenshot cancel: {}".
Result<bool> register_region_cancel_shortcut(shell::Application& app);
Status unregister_region_cancel_shortcut(shell::Application& app);
bool escape_is_registered(shell::Application& app);

void report_screenshot_shortcut_error(shell::Application& app, std::string_view message);
void report_recording_shortcut_error(shell::Application& app, std::string_view message);

}  // namespace quillo::desktop::screenshot_shortcuts
