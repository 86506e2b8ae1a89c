/*
 * Sets up, raises, focuses and numbers the native windows behind the web-view labels. The work has
 * two layers: the apply_ and read_ steps talk to the backend and belong on the main thread, and
 * the operations at the end send those steps there through on_main_thread. The one piece of shared
 * state is the picker flag, which panel_accepts_focus consults to decide whether the picker is
 * focused or merely raised. Changing the flag touches no window; it takes effect at the next step
 * that configures or focuses the picker.
 */
#include "windows/macos_window.h"

#include "windows/main_thread.h"
#include "windows/window_management.h"

namespace quillo::desktop::macos_window {

namespace {

using window_management::on_main_thread;
using window_management::window_exists;
using window_management::window_line;

// Atomic, since one thread may change it while a main-thread step reads it.
std::atomic<bool> g_capture_picker_allows_key{false};

// The native window behind a label, or the error every step reports for a missing one.
Status native_window(shell::Application& app, const std::string& label) {
    if (!window_exists(app, label)) return fail("failed to get X11 window handle: window not found: {}", label);
    return {};
}

// The window's state, visible and not iconified; a missing window is none.
Result<bool> shown_and_not_minimized(shell::Application& app, const std::string& label) {
    if (!window_exists(app, label)) return false;
    auto st = TRY(app.backend().window_state(label));
    return st.visible && !st.minimized;
}

}  // namespace

bool capture_picker_allows_key() { return g_capture_picker_allows_key.load(); }

void set_capture_picker_allows_key(bool allows) {
    // exchange hands back the old value in the same atomic step, so when two threads set the same
    // new value only one of them writes the line.
    if (g_capture_picker_allows_key.exchange(allows) != allows) {
        window_line("capture picker allows_key -> {}", allows ? "true" : "false");
    }
}

bool panel_accepts_focus(PanelClass panel) {
    switch (panel) {
        case PanelClass::capture_picker: return capture_picker_allows_key();
        case PanelClass::screenshot_actions: return false;
        case PanelClass::none: break;
    }
    return true;
}

void ensure_panel_class(shell::Application& app, const std::string& label, PanelClass panel) {
    auto current = app.backend().panel_settings(label);
    const std::string_view wanted = window_management::panel_class_name(panel);
    // Settings that can't be read, or were never stored, count as a change, so the line is written
    // for them too.
    if (current && *current && (*current)->panel_class == wanted) return;
    // The kind is kept by the next configure_panel, which every caller runs right after.
    window_line("window swapped to {}", wanted);
}

Status apply_transparent_window(shell::Application& app, const std::string& label, int level,
                                bool ignores_mouse_events) {
    TRY(native_window(app, label));
    const bool hud = window_management::is_hud_label(label);
    const PanelClass panel = window_management::panel_class_for(label);
    if (panel != PanelClass::none) ensure_panel_class(app, label, panel);
    shell::PanelSettings settings;
    settings.level = level;
    settings.ignores_mouse_events = ignores_mouse_events;
    settings.hud = hud;
    // The focus rule is evaluated now and stored as a plain bool, so a later flag change leaves
    // the stored value stale until the picker is configured again or made key.
    settings.accepts_focus = panel_accepts_focus(panel);
    settings.panel_class = std::string(window_management::panel_class_name(panel));
    auto& b = app.backend();
    if (auto s = b.configure_panel(label, settings); !s) return fail("failed to get X11 window handle: {}", s.error().message);
    // An ordinary window is brought forward here; a heads-up window is ordered by its owner.
    if (!hud) {
        // Only a window already on show is raised; a hidden one is left alone. A failed read or
        // raise is ignored because the settings are already in place.
        auto st = b.window_state(label);
        if (st && st->visible) (void)b.raise_window(label);
    }
    return {};
}

Result<std::uint32_t> read_window_number(shell::Application& app, const std::string& label) {
    TRY(native_window(app, label));
    auto n = app.backend().window_number(label);
    if (!n) return fail("failed to get X11 window handle: {}", n.error().message);
    // The number is unsigned, so this catches exactly 0, which X11 uses for no window.
    if (*n < 1) return fail("X11 window did not have a window id.");
    return *n;
}

// The bool tells whether the window has the focus; failures come back as the error. A panel that
// refuses the focus is raised and its present focus state read back, while any other window is
// asked to take it.
Result<bool> apply_make_hud_window_key_and_report_key(shell::Application& app, const std::string& label) {
    TRY(native_window(app, label));
    auto& b = app.backend();
    const PanelClass panel = window_management::panel_class_for(label);
    // A panel that refuses the focus is only brought forward.
    if (!panel_accepts_focus(panel)) {
        TRY(b.raise_window(label));
        auto st = TRY(b.window_state(label));
        return st.focused;
    }
    if (panel != PanelClass::none) {
        // The picker's rule may have changed since it was configured.
        if (auto current = b.panel_settings(label); current && *current && !(*current)->accepts_focus) {
            // Only a stored refusal is rewritten: if the picker was configured while the flag was
            // false and the flag is now true, its settings are copied with just accepts_focus
            // changed, before the focus request is made.
            shell::PanelSettings s = **current;
            s.accepts_focus = true;
            (void)b.configure_panel(label, s);
        }
    }
    return b.focus_window(label);
}

// A failed show ends the step with its error before the raise; a state that can't be read skips
// the show and goes straight to the raise.
Status apply_order_front_regardless(shell::Application& app, const std::string& label) {
    TRY(native_window(app, label));
    auto& b = app.backend();
    // Ordering a hidden window front shows it, as ordering does on other systems.
    if (auto st = b.window_state(label); st && !st->visible) TRY(b.show_window(label));
    return b.raise_window(label);
}

// A raise already leaves the focus alone, so both kinds of ordering share one step.
Status apply_order_front_without_key(shell::Application& app, const std::string& label) {
    return apply_order_front_regardless(app, label);
}

Status apply_activate_app_and_focus_window(shell::Application& app, const std::string& label) {
    if (!app.backend().is_main_thread()) return fail("Quillo app activation must run on the main thread.");
    TRY(native_window(app, label));
    // For a panel that refuses the focus, a raise alone counts as success.
    if (!panel_accepts_focus(window_management::panel_class_for(label))) return app.backend().raise_window(label);
    TRY(app.backend().focus_window(label));
    return {};
}

Result<ScreenshotWindowSnapshot> read_visible_screenshot_windows(shell::Application& app) {
    if (!app.backend().is_main_thread()) return fail("Visible window lookup must run on the main thread.");
    ScreenshotWindowSnapshot snap;
    // An empty optional means missing, hidden or minimised and is no error; a failed state or
    // number read is one, and ends the whole snapshot through the TRYs below.
    auto number_if_shown = [&](const std::string& label) -> Result<std::optional<std::uint32_t>> {
        if (!TRY(shown_and_not_minimized(app, label))) return std::optional<std::uint32_t>{};
        return std::optional<std::uint32_t>(TRY(read_window_number(app, label)));
    };
    snap.main_window_number = TRY(number_if_shown("main"));
    snap.zoom_editor_window_number = TRY(number_if_shown("zoom-editor"));
    for (const auto& label : app.backend().window_labels()) {
        if (!window_management::is_screenshot_editor(label)) continue;
        if (auto n = TRY(number_if_shown(label))) snap.screenshot_editor_window_numbers.push_back(*n);
    }
    return snap;
}

Status configure_transparent_window(shell::Application& app, const std::string& label, int level,
                                    bool ignores_mouse_events) {
    shell::Application* a = &app;
    // The label is captured by copy because a step that misses the time limit can run after the
    // caller's string is gone; the wrappers below do the same.
    return on_main_thread(app, "Quillo transparent HUD configuration", [a, label, level, ignores_mouse_events] {
        return apply_transparent_window(*a, label, level, ignores_mouse_events);
    });
}

Result<std::uint32_t> window_number(shell::Application& app, const std::string& label) {
    shell::Application* a = &app;
    return on_main_thread(app, "Quillo window id lookup result", [a, label] { return read_window_number(*a, label); });
}

Status make_hud_window_key(shell::Application& app, const std::string& label) {
    shell::Application* a = &app;
    return on_main_thread(app, "Quillo HUD window key promotion", [a, label]() -> Status {
        TRY(apply_make_hud_window_key_and_report_key(*a, label));
        return {};
    });
}

Status order_front_regardless(shell::Application& app, const std::string& label) {
    shell::Application* a = &app;
    return on_main_thread(app, "Quillo HUD window ordering", [a, label] { return apply_order_front_regardless(*a, label); });
}

Status order_front_without_key(shell::Application& app, const std::string& label) {
    shell::Application* a = &app;
    return on_main_thread(app, "Quillo window ordering", [a, label] { return apply_order_front_without_key(*a, label); });
}

Status activate_app_and_focus_window(shell::Application& app, const std::string& label) {
    shell::Application* a = &app;
    return on_main_thread(app, "Quillo app activation",
                          [a, label] { return apply_activate_app_and_focus_window(*a, label); });
}

Result<ScreenshotWindowSnapshot> visible_screenshot_windows(shell::Application& app) {
    shell::Application* a = &app;
    return on_main_thread(
        app, "visible Quillo windows", [a] { return read_visible_screenshot_windows(*a); }, shell::kMainThreadLimit,
        "Timed out reading visible Quillo windows.");
}

}  // namespace quillo::desktop::macos_window
