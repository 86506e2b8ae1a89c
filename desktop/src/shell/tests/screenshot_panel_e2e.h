// What the end-to-end runs through the screenshot actions panel share: where a card's buttons
// are and a window's rectangle on the root.
#pragma once

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "support/desktop_session.h"
#include "support/virtual_display.h"
#include "support/wait.h"

namespace quillo::shell::panel_e2e {

// The panel's one card: 8 px inset, 160 px square; the centre buttons (Edit, Copy image, Extract
// text) are 28 px high, 6 px apart.
constexpr int kCard = 8, kCardSize = 160;
constexpr int kCentreX = kCard + kCardSize / 2;
constexpr int kEditY = kCard + 46, kCopyImageY = kCard + 80, kExtractTextY = kCard + 114;

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// The window's rectangle on the root (xdotool's geometry of a managed window is its frame's).
inline std::optional<Geometry> geometry_of(const test::VirtualDisplay& display, unsigned long window) {
    auto out = display.run_client("xwininfo", {"-id", std::to_string(window)});
    if (!out || !out->status.success()) return std::nullopt;
    Geometry g;
    std::istringstream lines(out->out);
    auto value = [](const std::string& line, std::string_view key, int& into) {
        if (auto at = line.find(key); at != std::string::npos) into = std::atoi(line.c_str() + at + key.size());
    };
    for (std::string line; std::getline(lines, line);) {
        value(line, "Absolute upper-left X:", g.x);
        value(line, "Absolute upper-left Y:", g.y);
        value(line, "Width:", g.width);
        value(line, "Height:", g.height);
    }
    return g;
}

// The user closes the main window once it has shown: a full-screen press keeps an open one on the
// screen (and in the picture), over the display's root colour that these tests look for.
inline void close_main_window(const test::VirtualDisplay& display, test::DesktopSession& session) {
    using namespace std::chrono_literals;
    auto main = session.window("Quillo", 20s);
    ASSERT_TRUE(main) << main.error().message;
    auto mapped = [&] {
        auto m = display.is_mapped(*main);
        return m && *m;
    };
    ASSERT_TRUE(test::wait_until(mapped, 20s)) << "the main window did not show";
    ASSERT_TRUE(display.request_close(*main));
    ASSERT_TRUE(test::wait_until([&] { return !mapped(); }, 10s)) << "the main window did not close";
}

}  // namespace quillo::shell::panel_e2e
