// The tray item and the popover that opens under it, the one routine that brings the main window
// to the front, and the policy for the user starting the running program again: a reopen must not
// pop the main window up in the middle of a screenshot or while a capture link is about to arrive.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quillo/common/result.h"
#include "shell/application.h"

namespace quillo::desktop::menu_bar {

inline constexpr std::string_view kPopoverLabel = "menu-bar-popover";
inline constexpr int kPopoverWidth = 360;
inline constexpr int kPopoverHeight = 472;
// Distance of the popover from the icon, and its least distance from the monitor's edges.
inline constexpr int kIconGap = 6;
inline constexpr int kEdgeMargin = 8;
// How long a reopen waits for a capture link that may be on its way.
inline constexpr std::chrono::milliseconds kDeepLinkGrace{250};

// The item's rectangle as the tray reports it: physical pixels, or logical points.
struct IconRect {
    shell::Rect rect;
    bool physical = true;
};

// The point that decides the monitor: the position, physical unchanged, logical rounded.
shell::Point icon_monitor_point(const IconRect& icon);
// The first monitor whose physical frame holds the point, edges included.
std::optional<shell::Monitor> monitor_containing(const std::vector<shell::Monitor>& monitors, shell::Point point);
// The popover's top-left corner in physical pixels on that monitor: centred under an icon in the
// upper half (above one in the lower half), kept 8 pixels inside the monitor's edges.
shell::Point popover_position(const IconRect& icon, const shell::Monitor& monitor);

// The tray item's handler: a left or right release toggles the popover; everything else is
// ignored. A failed toggle is written, never shown.
void on_status_item_event(shell::Application& app, const shell::StatusItemEvent& event);
// Shows the popover under the icon when it is hidden, hides (and later reclaims) it when shown.
Status toggle_menu_bar_popover(shell::Application& app, const IconRect& icon);
Status hide_menu_bar_popover_webview_window(shell::Application& app);
// Raises the popover without taking the focus; a failure is only written.
void order_popover_front(shell::Application& app);

// Shows the main window for reason (only used in the diagnostic lines); the error is the user's
// text.
Status show_main_window_inner(shell::Application& app, std::string_view reason);
// The user started the running program again. Returns at once; a show waits for the grace.
void show_main_window_for_app_reopen(shell::Application& app, bool has_visible_windows);

// The page commands `show_main_window` and `hide_menu_bar_popover_window`.
Status show_main_window_command(shell::Application& app);
Status hide_menu_bar_popover_window_command(shell::Application& app);

}  // namespace quillo::desktop::menu_bar
