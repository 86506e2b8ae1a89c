// The one door to native window work for the web-view windows, every step on the main thread
// (waiting at most 2 s when called elsewhere): heads-up panels that float above other windows on
// every desktop, the two panel kinds with their key rules, ordering with or without the focus,
// window numbers and the program's own visible windows at the start of a capture.
//
// On X11: a level above 0 is keep-above, a heads-up window is a utility window, ignoring mouse
// events is an empty input shape, "order front" is a raise without focus, "key" is a present
// with a focus request, minimised is the iconified state.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "quillo/common/result.h"
#include "shell/application.h"
#include "windows/screenshot_window_snapshot.h"
#include "windows/window_labels.h"

namespace quillo::desktop::macos_window {

using window_management::PanelClass;
using window_management::ScreenshotWindowSnapshot;

// The windows that are overlay panels, in the order the set-up sequence prepares them.
inline constexpr std::array<std::string_view, 9> kOverlayLabels = {
    "capture-picker",     "recorder",           "recorder-camera",
    "recording-overlay",  "capture-bounds",     "screenshot-actions",
    "scrolling-capture-frame", "scrolling-capture-controls", "menu-bar-popover"};

// Whether the capture picker panel may take the keyboard focus; false at start.
bool capture_picker_allows_key();
// Callable from any thread; a change writes one window line.
void set_capture_picker_allows_key(bool allows);
// Whether a window of this panel kind may take the focus now.
bool panel_accepts_focus(PanelClass panel);

// The main-thread steps (they fail when called elsewhere by the backend's rule).
Status apply_transparent_window(shell::Application& app, const std::string& label, int level,
                                bool ignores_mouse_events);
// Records the panel kind with the window; a change writes "window swapped to {class}".
void ensure_panel_class(shell::Application& app, const std::string& label, PanelClass panel);
Result<std::uint32_t> read_window_number(shell::Application& app, const std::string& label);
Result<bool> apply_make_hud_window_key_and_report_key(shell::Application& app, const std::string& label);
Status apply_order_front_regardless(shell::Application& app, const std::string& label);
Status apply_order_front_without_key(shell::Application& app, const std::string& label);
Status apply_activate_app_and_focus_window(shell::Application& app, const std::string& label);
Result<ScreenshotWindowSnapshot> read_visible_screenshot_windows(shell::Application& app);

// The operations, callable from any thread.
Status configure_transparent_window(shell::Application& app, const std::string& label, int level,
                                    bool ignores_mouse_events);
Result<std::uint32_t> window_number(shell::Application& app, const std::string& label);
// Success whenever the steps ran, whether or not the window took the focus.
Status make_hud_window_key(shell::Application& app, const std::string& label);
Status order_front_regardless(shell::Application& app, const std::string& label);
Status order_front_without_key(shell::Application& app, const std::string& label);
Status activate_app_and_focus_window(shell::Application& app, const std::string& label);
Result<ScreenshotWindowSnapshot> visible_screenshot_windows(shell::Application& app);

}  // namespace quillo::desktop::macos_window
