// Native settings of the program's windows on X11: the overlay windows become floating panels
// above other windows on every desktop, with a transparent background and no shadow.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "quillo/common/result.h"
#include "shell/application.h"

namespace quillo::desktop::macos_window {

// The windows that are overlay panels, in the order the set-up sequence prepares them.
inline constexpr std::array<std::string_view, 9> kOverlayLabels = {
    "capture-picker",     "recorder",           "recorder-camera",
    "recording-overlay",  "capture-bounds",     "screenshot-actions",
    "scrolling-capture-frame", "scrolling-capture-controls", "menu-bar-popover"};

// Runs on the main thread (waiting at most 2 s when called elsewhere). level above 0 keeps the
// window above normal ones; a visible window is raised.
Status configure_transparent_window(shell::Application& app, const std::string& label, int level,
                                    bool ignores_mouse_events);

}  // namespace quillo::desktop::macos_window
