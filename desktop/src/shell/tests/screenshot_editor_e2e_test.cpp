// The screenshot editor in the real program: "Edit" on the actions panel's card opens the editor
// window on that screenshot, a rectangle drawn with the pointer and Ctrl+S ("Save copy") write a
// new "… edited.png" of the screenshot's size beside the saved screenshots, and the window's
// close request then closes it without asking (the edit is saved).
//
// Disabled with the panel's own end-to-end run: in this WebKitGTK under Xvfb the shown panel's
// page paints only after pointer input reaches it, so its card may not appear by itself; run it
// by hand with --gtest_also_run_disabled_tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "screenshot_panel_e2e.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"
#include "support/text_window.h"
#include "support/virtual_display.h"
#include "support/wait.h"
#include "support/window_image.h"

namespace quillo::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRoot = "#3a4a5a";
using namespace panel_e2e;


std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::pair<int, int> png_size(const std::string& png) {
    if (png.size() < 24 || png.compare(0, 4, "\x89PNG") != 0) return {0, 0};
    auto be32 = [&](std::size_t at) {
        const auto* b = reinterpret_cast<const unsigned char*>(png.data() + at);
        return int(b[0]) << 24 | int(b[1]) << 16 | int(b[2]) << 8 | int(b[3]);
    };
    return {be32(16), be32(20)};
}

// Pixels of the rectangle's red (#ef4444) in an image, or in its rows from top to bottom (the
// editor's bars hold that red too: the chosen colour and "Save copy").
int red_pixels(const test::WindowImage& image, int top = 0, int bottom = -1) {
    int n = 0;
    for (int y = top; y < (bottom < 0 ? image.height : bottom); ++y)
        for (int x = 0; x < image.width; ++x) n += image.looks_like(x, y, test::rgb("#ef4444"), 24) ? 1 : 0;
    return n;
}

std::optional<test::WindowImage> decode_png(const fs::path& path) {
    auto image = test::read_png(path);
    return image ? std::optional(std::move(*image)) : std::nullopt;
}

std::optional<fs::path> edited_png(const fs::path& home) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home, fs::directory_options::skip_permission_denied, ec), end; it != end;
         it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (it->is_regular_file(ec) && name.ends_with(" edited.png")) return it->path();
    }
    return std::nullopt;
}

TEST(ScreenshotEditorEndToEnd, EditOnTheCardOpensTheEditorAndSaveCopyWritesAnEditedPng) {
    const auto program = test::app_program("quillo-desktop");
    if (!fs::exists(program)) GTEST_SKIP() << program << " is not built";
    if (!fs::exists(test::app_program("quillo-screenshot"))) GTEST_SKIP() << "the capture program is not built";
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    auto& d = **display;
    ASSERT_TRUE(d.set_root_colour(kRoot));
    struct RestoreRoot {
        test::VirtualDisplay& d;
        ~RestoreRoot() { (void)d.set_root_colour("#000000"); }
    } restore{d};
    std::optional<test::TextWindow> fixture;
    fixture.emplace(d.name(), std::vector<std::string>{"Edit me"}, test::TextWindowGeometry{d.width() / 2 - 400, d.height() / 2 - 300, 800, 600}, 40);
    ASSERT_NE(fixture->id(), 0u);

    test::TempHome home;
    auto session = test::DesktopSession::start(d, {.program = program, .home = home.home() / "user"});
    ASSERT_TRUE(session) << session.error().message;
    auto& s = **session;
    ASSERT_TRUE(s.wait_for_page("main", 40s));
    ASSERT_TRUE(s.wait_for_page("screenshot-actions", 40s));
    auto panel = s.window("Quillo Screenshot", 20s);
    ASSERT_TRUE(panel) << panel.error().message;
    ASSERT_NO_FATAL_FAILURE(close_main_window(d, s));
    fixture->raise();

    auto mapped = [&](unsigned long w) { auto m = d.is_mapped(w); return m && *m; };
    bool captured = false;
    for (int attempt = 0; attempt < 10 && !captured; ++attempt) {
        auto key = d.run_client("xdotool", {"key", "ctrl+shift+3"});
        ASSERT_TRUE(key && key->status.success());
        captured = test::wait_until([&] { return !test::temporary_screenshots(home.home()).empty(); }, 8s);
    }
    ASSERT_TRUE(captured) << "the full-screen shortcut captured nothing; output:\n" << s.err();
    // The fixture is in the screenshot now; it would cover the editor.
    fixture.reset();
    ASSERT_TRUE(test::wait_until([&] { return mapped(*panel); }, 10s)) << s.err();
    auto g = geometry_of(d, *panel);
    ASSERT_TRUE(g);

    // Hover the card (its controls show on hover), then press Edit until the editor opens.
    const int ex = g->x + kCentreX, ey = g->y + kEditY;
    std::optional<unsigned long> editor;
    for (int attempt = 0; attempt < 5 && !editor; ++attempt) {
        auto click = d.run_client("xdotool", {"mousemove", std::to_string(ex - 30), std::to_string(ey), "sleep", "0.3", "mousemove",
                                              std::to_string(ex), std::to_string(ey), "sleep", "0.3", "click", "1"});
        ASSERT_TRUE(click && click->status.success());
        if (auto w = s.window("Quillo Screenshot Editor", 5s); w && test::wait_until([&] { return mapped(*w); }, 5s)) editor = *w;
    }
    ASSERT_TRUE(editor) << "Edit opened no editor window; output:\n" << s.err();
    auto eg = geometry_of(d, *editor);
    ASSERT_TRUE(eg);
    // The page is up when the screenshot (the root colour) fills the middle of its view and its bars
    // are drawn (the screen under a window not yet shown has the root colour too).
    ASSERT_TRUE(s.wait_for_line("page loaded window=screenshot-editor-", 30s)) << s.err();
    const int cx = eg->width / 2, cy = eg->height / 2;
    auto shows = [&](auto&& test_image) {
        auto shot = test::capture_screen_of_window(d.name(), *editor);
        return shot && test_image(*shot);
    };
    ASSERT_TRUE(test::wait_until([&] { return shows([&](const test::WindowImage& i) { return i.looks_like(cx, cy, test::rgb(kRoot), 12) && red_pixels(i) > 200; }); }, 30s))
        << "the editor does not show the screenshot; output:\n" << s.err();

    // A rectangle dragged across the middle with the real pointer, until it shows.
    bool drawn = false;
    for (int attempt = 0; attempt < 3 && !drawn; ++attempt) {
        (void)d.run_client("xdotool", {"windowactivate", "--sync", std::to_string(*editor)});
        const int x = eg->x + cx, y = eg->y + cy;
        auto drag = d.run_client("xdotool", {"key", "r", "sleep", "0.2", "mousemove", std::to_string(x - 120), std::to_string(y - 80),
                                             "sleep", "0.1", "mousedown", "1", "sleep", "0.1", "mousemove", std::to_string(x),
                                             std::to_string(y), "sleep", "0.1", "mousemove", std::to_string(x + 120),
                                             std::to_string(y + 80), "sleep", "0.1", "mouseup", "1"});
        ASSERT_TRUE(drag && drag->status.success());
        drawn = test::wait_until(
            [&] { return shows([&](const test::WindowImage& i) { return red_pixels(i, cy - 100, cy + 100) > 200; }); }, 5s);
    }
    ASSERT_TRUE(drawn) << "no rectangle showed in the editor; output:\n" << s.err();

    // Ctrl+S is "Save copy": a new "… edited.png" of the screenshot's size holding the rectangle.
    auto save = d.run_client("xdotool", {"key", "ctrl+s"});
    ASSERT_TRUE(save && save->status.success());
    std::optional<fs::path> saved;
    EXPECT_TRUE(test::wait_until([&] { return (saved = edited_png(home.home())).has_value(); }, 30s))
        << "Save copy wrote no edited PNG; output:\n" << s.err();
    (void)s.screenshot(*editor, test::e2e_screenshot_path("screenshot-editor-saved"));
    if (saved) {
        const auto captures = test::temporary_screenshots(home.home());
        ASSERT_FALSE(captures.empty());
        const std::string png = read_file(*saved);
        EXPECT_EQ(png_size(png), png_size(read_file(captures.front())));
        std::optional<test::WindowImage> image;
        // The file is written whole before it is renamed into place; read it once it decodes.
        EXPECT_TRUE(test::wait_until([&] { return (image = decode_png(*saved)).has_value(); }, 10s));
        // At the fit zoom the dragged box is hundreds of image pixels wide, with a 4-pixel outline.
        if (image) EXPECT_GT(red_pixels(*image), 2000);
    }

    // Saved as it is: the window manager's close request reaches the page, which closes its
    // window without asking.
    ASSERT_TRUE(d.request_close(*editor));
    EXPECT_TRUE(test::wait_until([&] { return !mapped(*editor); }, 10s)) << s.err();
    EXPECT_TRUE(s.stop());
}

}  // namespace
}  // namespace quillo::shell
