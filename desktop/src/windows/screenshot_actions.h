// The screenshot actions panel ("screenshot-actions", a stack of up to five cards in the work
// area's bottom-right corner) and the scrolling-capture frame and controls.
#pragma once

#include <cstdint>
#include <string>

#include "quillo/common/result.h"
#include "shell/application.h"
#include "windows/floating_geometry.h"

namespace quillo::desktop::window_management {

inline constexpr std::string_view kActionsShownEvent = "screenshot-actions-window-shown";

Status place_screenshot_actions_window(shell::Application& app, std::uint32_t cards);
Status prime_screenshot_actions_window_for_pointer_interaction(shell::Application& app);
// Callers hold hud_show_serial.
Status show_screenshot_actions_window(shell::Application& app);
Status show_screenshot_actions_window_unless_pixel_read(shell::Application& app);
bool screenshot_actions_window_is_visible(shell::Application& app);
Status set_screenshot_stack_layout(shell::Application& app, std::uint32_t card_count);
Status hide_screenshot_actions_window(shell::Application& app);

Status prepare_scrolling_capture_windows(shell::Application& app, const RectF& region);
Status place_scrolling_capture_controls_window(shell::Application& app, const shell::Monitor& monitor,
                                               const RectF& region, double height);
Status fit_scrolling_capture_controls_window(shell::Application& app, const RectF& region, double height);
Status order_scrolling_capture_windows_front(shell::Application& app);
void hide_scrolling_capture_windows(shell::Application& app);

}  // namespace quillo::desktop::window_management
