// X screenshots for end-to-end tests: a window's own pixels (with their alpha on a 32-bit
// window) or an area of the screen as shown (through the compositor, when one runs), as RGBA,
// saved as PNG for people to look at.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "quillo/common/result.h"

namespace quillo::test {

struct Rgba8 {
    uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba8&) const = default;
};

struct WindowImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;  // row-major, 4 bytes a pixel
    // Where the image lies on the screen (root coordinates), when it was taken from the screen.
    int x = 0, y = 0;

    Rgba8 at(int x, int y) const;
    // The part at (x, y) of this size, clipped to the image; its place moves along.
    WindowImage crop(int x, int y, int width, int height) const;
    // Whether any pixel differs from the first by more than tolerance (the image is not blank).
    bool has_content(int tolerance = 24) const;
    // Whether the pixel is within tolerance of colour in each channel (alpha ignored).
    bool looks_like(int x, int y, Rgba8 colour, int tolerance = 8) const;
    Status save_png(const std::filesystem::path& path) const;
};

// A PNG file's pixels as RGBA.
Result<WindowImage> read_png(const std::filesystem::path& path);

// "#rrggbb" -> colour.
Rgba8 rgb(std::string_view hex);

// display is the X display name (":N").
Result<WindowImage> capture_window(const std::string& display, unsigned long window);
// The window's rectangle as the screen shows it (root coordinates of the window).
Result<WindowImage> capture_screen_of_window(const std::string& display, unsigned long window);
// The override-redirect windows shown on the root: menus and tooltips, which the window manager
// does not frame (a program's own windows are framed, so they are not among them).
Result<std::set<unsigned long>> shown_popup_windows(const std::string& display);
// The pid a window's client set in _NET_WM_PID, or -1.
Result<long> window_pid(const std::string& display, unsigned long window);

}  // namespace quillo::test
