/*
 * Places and toggles the tray popover, brings the main window forward and decides what a second
 * start of the program does. A tray click goes from on_status_item_event to
 * toggle_menu_bar_popover, which picks a monitor, computes the corner, then sizes, positions,
 * shows and raises the window. A reopen is judged by the same screenshot checks twice, on arrival
 * and again in deferred_show after the grace, because a capture may begin in between. That path
 * and the page command both end in show_main_window_inner, which does its native work in one
 * main-thread step. No mutable state is kept here.
 */
#include "windows/menu_bar.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/app_control.h"
#include "quillo/common/diagnostic.h"
#include "windows/macos_window.h"
#include "windows/main_thread.h"
#include "windows/reopen_gates.h"
#include "windows/window_management.h"

namespace quillo::desktop::menu_bar {

namespace wm = window_management;

namespace {

const std::string kPopover(kPopoverLabel);
const std::string kMain = "main";

// Signed 32-bit arithmetic that stops at the limits instead of wrapping.
int saturate(std::int64_t v) {
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<int>(v < lo ? lo : v > hi ? hi : v);
}
// Widening to 64 bits keeps the sum exact before it is cut: 2147483647 + 1 gives 2147483647, not a
// negative number.
int add(int a, int b) { return saturate(std::int64_t{a} + b); }
int sub(int a, int b) { return saturate(std::int64_t{a} - b); }

// Nearest integer, halves away from zero, within the 32-bit range.
int round_pixels(double v) {
    if (!std::isfinite(v)) return 0;
    const double r = std::round(v);
    // The range is tested before the cast, because converting a double outside the int range is
    // undefined behaviour.
    if (r <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (r >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<int>(r);
}

double scale_of(const shell::Monitor& m) {
    // A scale that is NaN, infinite, zero or negative counts as 1.0, so the popover's computed
    // size can't vanish or flip.
    return std::isfinite(m.scale_factor) && m.scale_factor > 0 ? m.scale_factor : 1.0;
}

// The smaller of v and hi, but lo when v is below lo or the range is empty.
int clamp_into(int v, int lo, int hi) { return v < lo || hi < lo ? lo : std::min(v, hi); }

template <class... A>
void reopen_line(fmt::format_string<A...> f, A&&... args) {
    native_diagnostic::write_line("[{}] Quillo reopen: {}", wm::debug_millis(),
                                  fmt::format(f, std::forward<A>(args)...));
}

bool pending_capture_control(shell::Application& app) {
    auto queue = app.state<app_control::AppControlState>();
    return queue && queue->has_recent_reopen_suppressing_request();
}

struct ScreenshotActivity {
    bool pending = false;
    bool active = false;
    bool window_visible = false;
};

ScreenshotActivity screenshot_activity(shell::Application& app) {
    ScreenshotActivity a;
    a.pending = pending_capture_control(app);
    // A pending request counts as active, so it is enough by itself to hold the main window back.
    a.active = a.pending || wm::screenshot_owned_activity_is_active(app);
    a.window_visible = wm::screenshot_capture_is_active_or_visible(app);
    return a;
}

// The reopen was swallowed by a capture: the transition keeps suppressing, and a main window that
// was hidden when the screenshot began goes back out of sight.
void hold_reopen_for_screenshot(shell::Application& app) {
    wm::suppress_screenshot_window_transition_reopen(app);
    wm::hide_main_window_if_screenshot_started_hidden(app);
}

void deferred_show(shell::Application& app) {
    const ScreenshotActivity s = screenshot_activity(app);
    if (s.active || s.window_visible) {
        reopen_line("deferred show suppressed (deep link arrived in grace window)");
        hold_reopen_for_screenshot(app);
        return;
    }
    if (wm::should_suppress_screenshot_app_reopen(app)) {
        wm::hide_main_window_if_screenshot_started_hidden(app);
        return;
    }
    if (wm::main_window_is_visible_and_not_minimized(app)) {
        reopen_line("deferred show skipped (main window already visible)");
        return;
    }
    wm::clear_screenshot_reopen_debt_for_explicit_main_window_open(app);
    if (auto shown = show_main_window_inner(app, "app reopen (deferred)"); !shown) {
        native_diagnostic::write_line("Could not reopen Quillo main window: {}", shown.error().message);
    }
}

// After the grace, the show runs as a task of its own so the timer thread never waits on the
// main thread.
void schedule_deferred_show(shell::Application& app) {
    shell::Application* a = &app;
    auto run = [a] { a->runtime().spawn("deferred main window show", [a] { deferred_show(*a); }); };
    if (auto timers = app.state<wm::ReclaimableWindowLifecycleState>()) {
        timers->after(kDeepLinkGrace, run);
        return;
    }
    // Without the timer state the spawned task sleeps out the grace itself, so the caller still
    // doesn't wait for it.
    a->runtime().spawn("deferred main window show", [a] {
        std::this_thread::sleep_for(kDeepLinkGrace);
        deferred_show(*a);
    });
}

Result<std::vector<shell::Monitor>> list_monitors(shell::Application& app) {
    if (auto list = wm::monitors(app)) return list;
    // The window's own view of the screen, asked once more before giving up.
    auto again = wm::monitors(app);
    if (!again) return fail("Could not list monitors for Quillo menu bar popover: {}", again.error().message);
    return again;
}

Result<shell::Monitor> popover_monitor(shell::Application& app, const IconRect& icon) {
    const auto list = TRY(list_monitors(app));
    // Tried in order: the monitor under the icon, the one the popover is on, the primary one. A
    // failed lookup in the last two counts as no answer and moves on; only an unreadable monitor
    // list ends the search early.
    if (auto m = monitor_containing(list, icon_monitor_point(icon))) return *m;
    if (auto current = wm::current_monitor(app, kPopover); current && *current) return **current;
    if (auto primary = wm::primary_monitor(app); primary && *primary) return **primary;
    return fail("No monitor found for Quillo menu bar popover.");
}

}  // namespace

shell::Point icon_monitor_point(const IconRect& icon) {
    // Logical coordinates arrive as whole numbers already; they are used without scaling.
    return icon.rect.position;
}

std::optional<shell::Monitor> monitor_containing(const std::vector<shell::Monitor>& monitors, shell::Point p) {
    for (const auto& m : monitors) {
        // Both edges count, so neighbours share a border: with frames 0 to 1920 and 1920 to 3840,
        // x = 1920 lies in both and the earlier list entry wins.
        if (m.position.x <= p.x && p.x <= add(m.position.x, m.size.width) && m.position.y <= p.y &&
            p.y <= add(m.position.y, m.size.height)) {
            return m;
        }
    }
    return std::nullopt;
}

shell::Point popover_position(const IconRect& icon, const shell::Monitor& monitor) {
    const double s = scale_of(monitor);
    // A logical rectangle is scaled by the chosen monitor: at scale 2 a 12-point width becomes 24
    // pixels. A physical one is left alone.
    const auto physical = [&](int v) { return icon.physical ? v : round_pixels(v * s); };
    const int ix = physical(icon.rect.position.x), iy = physical(icon.rect.position.y);
    const int iw = physical(icon.rect.size.width), ih = physical(icon.rect.size.height);
    const int pw = round_pixels(kPopoverWidth * s), ph = round_pixels(kPopoverHeight * s);
    const int mx = monitor.position.x, my = monitor.position.y;
    const int mw = monitor.size.width, mh = monitor.size.height;

    // Take a 1920x1080 monitor at 0,0 with scale 1 and a 24x24 icon at 1800,0: x = 1800 + 12 - 180
    // = 1632 and y = 0 + 24 + 6 = 30. With the icon at y = 1056, below the middle at 540, the
    // popover goes above it: 1056 - 472 - 6 = 578.
    const int x = sub(add(ix, iw / 2), pw / 2);
    const int y = iy <= add(my, mh / 2) ? add(add(iy, ih), kIconGap) : sub(sub(iy, ph), kIconGap);
    // In the same example the largest x is 1920 - 360 - 8 = 1552, so 1632 becomes 1552. On a
    // monitor too small for the popover the range is empty and the left or top margin wins, which
    // keeps the top-left corner in view.
    return {clamp_into(x, add(mx, kEdgeMargin), sub(sub(add(mx, mw), pw), kEdgeMargin)),
            clamp_into(y, add(my, kEdgeMargin), sub(sub(add(my, mh), ph), kEdgeMargin))};
}

void on_status_item_event(shell::Application& app, const shell::StatusItemEvent& e) {
    // Acting on the release alone makes a click toggle once, not on the press and again on the
    // release.
    if (e.kind != shell::StatusItemEvent::Kind::click || e.state != shell::ButtonState::up) return;
    if (e.button == shell::MouseButton::middle) return;
    // The tray reports the icon's geometry in X screen pixels.
    if (auto s = toggle_menu_bar_popover(app, IconRect{e.rect, true}); !s) {
        native_diagnostic::write_line("Could not toggle Quillo menu bar popover: {}", s.error().message);
    }
}

Status toggle_menu_bar_popover(shell::Application& app, const IconRect& icon) {
    TRY(wm::get_or_create_reclaimable_window(app, kPopover));
    // An unreadable state is taken as hidden, so the toggle goes on to show the popover.
    if (auto st = wm::window_state(app, kPopover); st && st->visible) {
        TRY(hide_menu_bar_popover_webview_window(app));
        wm::schedule_reclaimable_window_destruction(app, kPopover);
        return {};
    }
    const shell::Monitor monitor = TRY(popover_monitor(app, icon));
    const shell::Point at = popover_position(icon, monitor);
    if (auto s = wm::set_window_size(app, kPopover, {kPopoverWidth, kPopoverHeight}); !s) {
        return fail("Could not size Quillo menu bar popover: {}", s.error().message);
    }
    if (auto s = wm::set_window_position(app, kPopover, at); !s) {
        return fail("Could not position Quillo menu bar popover: {}", s.error().message);
    }
    // Above everything on every workspace (the heads-up setup), with a see-through background.
    wm::clear_backgrounds(app, kPopover);
    wm::configure_transparent_hud_window(app, kPopover);
    if (auto s = wm::show_window(app, kPopover); !s) {
        return fail("Could not show Quillo menu bar popover: {}", s.error().message);
    }
    // The window manager maps the window first; the setup takes hold on the mapped window.
    wm::configure_transparent_hud_window(app, kPopover);
    // From here the popover is already shown, so failing to raise or focus it doesn't turn the
    // toggle into an error.
    order_popover_front(app);
    (void)macos_window::make_hud_window_key(app, kPopover);
    return {};
}

Status hide_menu_bar_popover_webview_window(shell::Application& app) {
    if (auto s = wm::hide_window(app, kPopover); !s) {
        return fail("Could not hide Quillo menu bar popover: {}", s.error().message);
    }
    return {};
}

void order_popover_front(shell::Application& app) {
    if (auto s = macos_window::order_front_regardless(app, kPopover); !s) {
        native_diagnostic::write_line("Could not order Quillo menu bar popover: {}", s.error().message);
    }
}

Status show_main_window_inner(shell::Application& app, std::string_view reason) {
    // Holding the window back counts as success, so a caller can't tell from the Status whether it
    // was shown; only the diagnostic line says so.
    if (wm::suppress_main_window_open_for_screenshot_capture_or_transition_if_needed(app)) {
        wm::window_line("main show suppressed by capture/transition ({})", reason);
        return {};
    }
    if (!wm::window_exists(app, kMain)) return fail("Could not find Quillo main window.");
    wm::window_line("showing main window ({})", reason);
    // X11 has no hidden application as a whole: the main window's own show brings it back.
    shell::Application* a = &app;
    // The step captures only the application pointer, so it needs nothing of the caller's if it
    // runs after a time-out. Being on the main thread already, it calls the apply_ step rather
    // than the queued operation.
    return wm::on_main_thread(app, "the main window", [a]() -> Status {
        auto& b = a->backend();
        auto st = b.window_state(kMain);
        const bool visible = st && st->visible, minimized = st && st->minimized;
        // Only a window that is neither shown nor iconified is maximised; an iconified one is just
        // restored. A failed state read leaves both flags false and so maximises too.
        if (!visible && !minimized) (void)b.maximize_window(kMain);
        (void)b.unminimize_window(kMain);
        if (auto s = b.show_window(kMain); !s) return fail("Could not show Quillo main window: {}", s.error().message);
        (void)b.focus_window(kMain);
        (void)macos_window::apply_activate_app_and_focus_window(*a, kMain);
        return {};
    });
}

void show_main_window_for_app_reopen(shell::Application& app, bool has_visible_windows) {
    const ScreenshotActivity s = screenshot_activity(app);
    reopen_line("has_visible_windows={} pending_capture_control={} screenshot_active={} screenshot_window_visible={}",
                has_visible_windows, s.pending, s.active, s.window_visible);
    if (s.active || s.window_visible) {
        reopen_line("suppressed (screenshot activity/windows)");
        hold_reopen_for_screenshot(app);
        return;
    }
    if (wm::should_suppress_screenshot_app_reopen(app)) {
        reopen_line("suppressed (transition window or reopen debt)");
        wm::hide_main_window_if_screenshot_started_hidden(app);
        return;
    }
    // Both conditions are needed: some other visible window is no reason to leave a hidden main
    // window hidden.
    if (has_visible_windows && wm::main_window_is_visible(app)) {
        reopen_line("ignored (main window already visible)");
        return;
    }
    reopen_line("show deferred {}ms for deep-link grace", kDeepLinkGrace.count());
    schedule_deferred_show(app);
}

Status show_main_window_command(shell::Application& app) {
    // This check runs before the debt is cleared, so a command held back by a capture leaves the
    // debt standing. show_main_window_inner then checks once more.
    if (wm::suppress_main_window_open_for_screenshot_capture_or_transition_if_needed(app)) return {};
    wm::clear_screenshot_reopen_debt_for_explicit_main_window_open(app);
    return show_main_window_inner(app, "show-main-window command");
}

Status hide_menu_bar_popover_window_command(shell::Application& app) {
    // No popover means nothing to hide, which is success; unlike the toggle, this path doesn't
    // create one.
    if (!wm::window_exists(app, kPopover)) return {};
    TRY(hide_menu_bar_popover_webview_window(app));
    wm::schedule_reclaimable_window_destruction(app, kPopover);
    return {};
}

}  // namespace quillo::desktop::menu_bar
