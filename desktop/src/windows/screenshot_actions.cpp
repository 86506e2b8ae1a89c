/*
 * Shows, sizes, places and hides the screenshot actions panel and the two scrolling-capture
 * windows, a frame and its controls. The panel's functions share ScreenshotActionsWindowState: its
 * stored card count gives the height when a hidden panel is next shown, and its owned-visible flag
 * is raised before the panel is ordered front and dropped when a hidden panel cannot be. Reopen
 * suppression is requested around the steps that show or hide the panel. The scrolling windows are
 * first prepared, then ordered front; the controls can be refitted to a new height while they
 * exist, and both are hidden together.
 */
#include "windows/screenshot_actions.h"

#include <algorithm>
#include <cmath>

#include "windows/capture_services.h"
#include "windows/macos_window.h"
#include "windows/main_thread.h"
#include "windows/recorder_bar.h"
#include "windows/recording_windows.h"
#include "windows/reopen_gates.h"
#include "windows/window_management.h"

namespace quillo::desktop::window_management {

namespace {

const std::string kActions = "screenshot-actions";
const std::string kFrame = "scrolling-capture-frame";
const std::string kControls = "scrolling-capture-controls";

// Does nothing when the application manages no such state, so the window steps still work without
// it.
void set_owned_visible(shell::Application& app, bool visible) {
    if (auto s = app.state<ScreenshotActionsWindowState>()) s->set_screenshot_actions_owned_visible(visible);
}

// Corrects only the record, ignoring a failure of the guard; used where the panel was already
// hidden.
void clear_owned_visible_quietly(shell::Application& app) {
    if (auto s = app.state<ScreenshotActionsWindowState>()) {
        (void)s->reopen.with([](ReopenRecord& r) { r.actions_owned_visible = false; });
    }
}

// Gives 0 without a state, which the show raises to 1 before it computes a height.
std::uint32_t stored_cards(shell::Application& app) {
    auto s = app.state<ScreenshotActionsWindowState>();
    return s ? s->stack_card_count.load() : 0;
}

bool capture_blocks_panel(shell::Application& app) {
    return screenshot_pixel_read_is_active(app) || screenshot_capture_is_active_or_visible(app);
}

// An error and an empty answer from the first lookup are treated alike: both fall through to the
// primary monitor.
Result<shell::Monitor> panel_monitor(shell::Application& app) {
    if (auto m = current_monitor(app, kActions); m && *m) return **m;
    if (auto m = primary_monitor(app); m && *m) return **m;
    return fail("No monitor found for Quillo screenshot actions window.");
}

}  // namespace

// The position is computed from the same height as the size, so a changed card count has to set
// both: growing from one card to three moves the window as well as enlarging it.
Status place_screenshot_actions_window(shell::Application& app, std::uint32_t cards) {
    const shell::Monitor monitor = TRY(panel_monitor(app));
    const RectF work = logical_work_area(monitor);
    const double h = actions_panel_height(cards);
    if (auto s = set_window_size(app, kActions, to_shell_size({kActionsPanelWidth, h})); !s) {
        return fail("Could not size Quillo screenshot actions window: {}", s.error().message);
    }
    if (auto s = set_window_position(app, kActions, to_shell_point(actions_panel_position(work, h))); !s) {
        return fail("Could not position Quillo screenshot actions window: {}", s.error().message);
    }
    return {};
}

// Configures the window and orders it front once more. When the show calls this, its own operation
// is still held, so the two operations nest.
Status prime_screenshot_actions_window_for_pointer_interaction(shell::Application& app) {
    auto op = begin_screenshot_owned_window_operation(app);
    configure_transparent_hud_window(app, kActions);
    suppress_screenshot_window_transition_reopen(app);
    return macos_window::order_front_regardless(app, kActions);
}

Status show_screenshot_actions_window(shell::Application& app) {
    // A dozen window steps: from a worker each would wait its turn on a busy main loop (a capture's
    // clipboard copy waits behind the show), so they all go over in one hop.
    if (!app.backend().is_main_thread()) {
        // The same function runs again over there; being on the main thread then, it skips this
        // branch.
        return on_main_thread(app, "the screenshot actions window",
                              [a = &app] { return show_screenshot_actions_window(*a); });
    }
    auto op = begin_screenshot_owned_window_operation(app);
    if (!window_exists(app, kActions)) return fail("Could not find Quillo screenshot actions window.");
    // Decides placement and rollback: a panel that was already up keeps its place, and keeps its
    // flag if ordering it front fails.
    const bool was_visible = window_is_visible(app, kActions);
    set_owned_visible(app, true);
    if (!was_visible) {
        if (auto s = place_screenshot_actions_window(app, std::max<std::uint32_t>(stored_cards(app), 1)); !s) {
            set_owned_visible(app, false);
            return s;
        }
    }
    clear_backgrounds(app, kActions);
    configure_transparent_hud_window(app, kActions);
    if (!was_visible) suppress_screenshot_window_transition_reopen(app);
    // For a panel that is already on screen a failure is remembered, not returned at once, so the
    // shown event still goes out before the caller gets the error.
    Status result;
    if (auto s = macos_window::order_front_regardless(app, kActions); !s) {
        if (!was_visible) {
            set_owned_visible(app, false);
            return s;
        }
        result = s;
    } else if (auto p = prime_screenshot_actions_window_for_pointer_interaction(app); !p) {
        result = p;
    } else {
        suppress_screenshot_window_transition_reopen(app);
    }
    app.emit(kActionsShownEvent, nlohmann::json::object());
    return result;
}

Status show_screenshot_actions_window_unless_pixel_read(shell::Application& app) {
    auto state = app.state<ScreenshotActionsWindowState>();
    if (!state) return {};
    // Only tried, never waited for: if another holder has the serial or a capture is under way,
    // the call succeeds without showing anything. The lock lives until the show returns, which is
    // what the show asks of its callers.
    auto serial = state->try_lock_hud_show_serial();
    if (!serial.owns_lock() || capture_blocks_panel(app)) return {};
    return show_screenshot_actions_window(app);
}

bool screenshot_actions_window_is_visible(shell::Application& app) { return window_is_visible(app, kActions); }

Status set_screenshot_stack_layout(shell::Application& app, std::uint32_t card_count) {
    if (!window_exists(app, kActions)) return fail("Could not find Quillo screenshot actions window.");
    auto state = app.state<ScreenshotActionsWindowState>();
    // The stored count stays between 1 and 5: 0 is stored as 1, 3 as 3 and 9 as 5. It is stored
    // before any early return, so a later show finds it.
    if (state) state->stack_card_count.store(card_count == 0 ? 1 : std::min<std::uint32_t>(card_count, 5));
    // An empty stack hides the panel. The Escape key is released whether or not the panel was
    // visible, and the flag ends up cleared on either branch.
    if (card_count == 0) {
        release_capture_history_escape(app);
        if (window_is_visible(app, kActions)) {
            auto op = begin_screenshot_owned_window_operation(app);
            suppress_screenshot_window_transition_reopen(app);
            if (auto s = hide_window(app, kActions); !s) {
                return fail("Could not hide Quillo screenshot actions window: {}", s.error().message);
            }
            set_owned_visible(app, false);
        } else {
            clear_owned_visible_quietly(app);
        }
        return {};
    }
    // During a capture only the count is kept; the panel takes its new height when it is next
    // shown from hidden.
    if (capture_blocks_panel(app)) return {};
    auto op = begin_screenshot_owned_window_operation(app);
    TRY(place_screenshot_actions_window(app, card_count));
    set_owned_visible(app, true);
    // A visible panel only needed the new size and place; the rest is for one that was hidden.
    if (window_is_visible(app, kActions)) return {};
    SerialLock serial;
    if (state) serial = state->try_lock_hud_show_serial();
    // Capture is checked again because one may have begun since the first check. The flag raised
    // above is taken back, as the panel stays hidden.
    if (!serial.owns_lock() || capture_blocks_panel(app)) {
        set_owned_visible(app, false);
        return {};
    }
    configure_transparent_hud_window(app, kActions);
    suppress_screenshot_window_transition_reopen(app);
    if (auto s = macos_window::order_front_regardless(app, kActions); !s) {
        set_owned_visible(app, false);
        return s;
    }
    TRY(prime_screenshot_actions_window_for_pointer_interaction(app));
    suppress_screenshot_window_transition_reopen(app);
    return {};
}

Status hide_screenshot_actions_window(shell::Application& app) {
    // Released before the window check, so Escape is given back even when the window no longer
    // exists.
    release_capture_history_escape(app);
    if (!window_exists(app, kActions)) return fail("Could not find Quillo screenshot actions window.");
    const bool was_visible = window_is_visible(app, kActions);
    if (was_visible) suppress_screenshot_window_transition_reopen(app);
    if (auto s = hide_window(app, kActions); !s) return fail("Could not hide Quillo screenshot actions window: {}", s.error().message);
    if (was_visible) set_owned_visible(app, false);
    else clear_owned_visible_quietly(app);
    return {};
}

Status place_scrolling_capture_controls_window(shell::Application& app, const shell::Monitor& monitor,
                                               const RectF& region, double height) {
    const RectF work = logical_work_area(monitor);
    if (auto s = set_window_size(app, kControls, to_shell_size({kControlsWidth, height})); !s) {
        return fail("Could not size Quillo scrolling capture controls: {}", s.error().message);
    }
    if (auto s = set_window_position(app, kControls, to_shell_point(scrolling_controls_position(work, region, height))); !s) {
        return fail("Could not position Quillo scrolling capture controls: {}", s.error().message);
    }
    return {};
}

namespace {

// Wraps the region in a recording target, so the scrolling windows find their monitor by the same
// rule as the recording overlay.
Result<shell::Monitor> region_monitor(shell::Application& app, const std::string& label, const RectF& region) {
    RecordingCaptureTarget target;
    target.kind = RecordingCaptureTarget::Kind::region;
    target.bounds = region;
    return recording_overlay_monitor(app, label, target);
}

}  // namespace

Status prepare_scrolling_capture_windows(shell::Application& app, const RectF& region) {
    if (!window_exists(app, kFrame)) return fail("Could not find Quillo {} window.", kFrame);
    const shell::Monitor monitor = TRY(region_monitor(app, kFrame, region));
    clear_backgrounds(app, kFrame);
    // A failure here is only logged and the preparation goes on, unlike a missing window or a
    // failed placement, which end it.
    if (auto s = macos_window::configure_transparent_window(app, kFrame, kClickThroughLevel, true); !s) {
        native_diagnostic::write_line("failed to configure Quillo capture bounds window: {}", s.error().message);
    }
    TRY(set_window_to_monitor_frame(app, kFrame, monitor, "scrolling capture frame"));
    if (!window_exists(app, kControls)) return fail("Could not find Quillo {} window.", kControls);
    clear_backgrounds(app, kControls);
    configure_transparent_hud_window(app, kControls);
    // This height serves only until fit_scrolling_capture_controls_window is called with another
    // one.
    return place_scrolling_capture_controls_window(app, monitor, region, kControlsInitialHeight);
}

Status fit_scrolling_capture_controls_window(shell::Application& app, const RectF& region, double height) {
    // A missing controls window is no error here, so a fit that comes after the window is gone
    // does no harm.
    if (!window_exists(app, kControls)) return {};
    const shell::Monitor monitor = TRY(region_monitor(app, kControls, region));
    // NaN needs its own test because std::max(NaN, 1.0) compares false and returns NaN. Otherwise
    // the height is at least 1: -20 and 0.4 become 1, while 220 stays 220.
    const double h = std::isnan(height) ? 1.0 : std::max(height, 1.0);
    return place_scrolling_capture_controls_window(app, monitor, region, h);
}

Status order_scrolling_capture_windows_front(shell::Application& app) {
    // The frame is ordered front first, so the controls, which come second, are not left behind it
    // by this call.
    for (const auto& label : {kFrame, kControls}) {
        if (!window_exists(app, label)) return fail("Could not find Quillo {} window.", label);
        TRY(macos_window::order_front_regardless(app, label));
    }
    (void)macos_window::configure_transparent_window(app, kFrame, kClickThroughLevel, true);
    return {};
}

void hide_scrolling_capture_windows(shell::Application& app) {
    // Each window is tried on its own: a missing one is skipped and a failed hide is logged, so
    // neither keeps the other on screen.
    for (const auto& label : {kControls, kFrame}) {
        if (!window_exists(app, label)) continue;
        if (auto s = hide_window(app, label); !s) {
            native_diagnostic::write_line("Could not hide Quillo {} window: {}", label, s.error().message);
        }
    }
}

}  // namespace quillo::desktop::window_management
