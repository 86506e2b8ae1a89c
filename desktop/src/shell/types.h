// Plain values shared by the shell interface and its backends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillo::shell {

// One declared or run-time window: everything a backend needs to create it.
struct WindowConfig {
    std::string label;
    std::string title;
    // A path inside the built-in web files ("index.html?window=recorder"), or an absolute URL for
    // a window that shows a foreign page (such a page holds no grant and calls no command).
    std::string url = "index.html";
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool visible = false;
    bool center = false;
    bool resizable = true;
    bool focus = true;
    bool transparent = false;
    bool decorations = true;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool shadow = true;
    bool accept_first_mouse = false;
    bool title_bar_overlay = false;
    bool hidden_title = false;
    // False: timers and drawing keep full speed while the window is hidden or covered.
    bool background_throttling = true;
    // See-through, the window takes clicks only where its page draws (its reported outline); cut
    // to the outline without a compositing manager, it does so anyway.
    bool clicks_within_outline = false;
    // The page may open the camera. Off elsewhere: media capture makes every page's start slower.
    bool media_capture = false;
};

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

struct Monitor {
    std::string name;
    Point position;
    Size size;
    double scale_factor = 1.0;
    // The usable part (without panels and docks); physical pixels like the frame. An empty one
    // stands for the whole frame.
    Point work_position;
    Size work_size;
    bool operator==(const Monitor&) const = default;
};

struct WindowState {
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    Point position;
    Size size;
};

// Where a page call came from, as the backend knows it natively (never as the page claims).
// The edge or corner of a window that a resize drag moves.
enum class WindowEdge { north, south, east, west, north_east, north_west, south_east, south_west };

struct PageOrigin {
    std::string window_label;
    // The URI of the web view's top-level document at the time of the call.
    std::string document_uri;
};

struct WindowEvent {
    enum class Kind { close_requested, focused, unfocused, destroyed };
    std::string label;
    Kind kind;
};

struct Rgba {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
    bool operator==(const Rgba&) const = default;
};

struct Rect {
    Point position;
    Size size;
    bool operator==(const Rect&) const = default;
};

// A rectangle with round corners, in the page's points relative to its window.
struct RoundedRect {
    double x = 0, y = 0, width = 0, height = 0, radius = 0;
    bool operator==(const RoundedRect&) const = default;
};

// What a floating page draws of its own surface: the shapes it covers and their colour. A window
// that cannot be drawn see-through takes this outline and fill instead of clear pixels.
struct WindowOutline {
    std::vector<RoundedRect> shapes;
    Rgba fill{0, 0, 0, 255};
    bool operator==(const WindowOutline&) const = default;
};

// Floating-panel settings of an overlay window. X11 has no numbered levels: any level above the
// normal one keeps the window above others.
struct PanelSettings {
    int level = 0;
    bool ignores_mouse_events = false;
    // A heads-up panel: a utility window without taskbar or pager entries. Other windows keep
    // their type and entries.
    bool hud = true;
    // False: the window manager never hands the window the keyboard focus.
    bool accepts_focus = true;
    // The panel's kind by name ("" for none); it stays with the window for the run.
    std::string panel_class;
    bool operator==(const PanelSettings&) const = default;
};

// Decoded image pixels: RGBA, rows top to bottom.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// A status item in the system tray.
struct StatusItemConfig {
    std::string id;
    Image icon;
    bool icon_is_template = false;
    std::string tooltip;
    std::optional<std::string> title;
    bool menu_on_left_click = true;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };

struct StatusItemEvent {
    enum class Kind { click, double_click };
    Kind kind = Kind::click;
    std::string id;
    MouseButton button = MouseButton::left;
    ButtonState state = ButtonState::down;
    Point position;  // of the pointer, in screen coordinates
    Rect rect;       // of the item, in screen coordinates
};

// Global hot keys: modifiers and a key named by its physical code ("KeyA", "Digit3", "F5").
namespace modifier {
inline constexpr std::uint8_t shift = 1, control = 2, alt = 4, super = 8;
}

struct HotKey {
    std::uint8_t modifiers = 0;
    std::string code;
    bool operator==(const HotKey&) const = default;
    auto operator<=>(const HotKey&) const = default;
};

enum class ShortcutState { pressed, released };

// Events of the event loop as the run-event handler sees them.
struct RunEvent {
    enum class Kind { ready, exit, reopen };
    Kind kind = Kind::ready;
    // For reopen: whether any window of the application is visible.
    bool has_visible_windows = false;
};

// Default limits for work posted to the main thread.
inline constexpr std::chrono::milliseconds kMainThreadLimit{2000};
inline constexpr std::chrono::milliseconds kWindowCreateLimit{10000};

}  // namespace quillo::shell
