// The tray popover in the real program under the test display with two monitors: a click on the
// tray icon opens it under the icon on the icon's monitor, a second click hides it, and the page
// hides it once the focus moves to another window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "support/desktop_session.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "support/wait.h"
#include "support/window_image.h"

namespace quillo::shell {
namespace {

using namespace std::chrono_literals;

using Geometry = test::VirtualDisplay::Geometry;

class MenuBarPopoverEndToEnd : public test::TwoMonitorTest {
protected:
    bool mapped_within(unsigned long window, bool mapped, std::chrono::milliseconds limit) {
        return test::wait_until(
            [&] {
                auto m = display->is_mapped(window);
                return m && *m == mapped;
            },
            limit, 50ms);
    }
    // The program on a home of its own, its main page up (none, with the failure added, when not).
    std::unique_ptr<test::DesktopSession> start_program(const std::filesystem::path& program, const test::TempHome& home) {
        auto session = test::DesktopSession::start(*display, {.program = program, .home = home.home() / "user"});
        if (!session) {
            ADD_FAILURE() << session.error().message;
            return nullptr;
        }
        if (!(*session)->wait_for_page("main", 40s)) {
            ADD_FAILURE() << "the main page did not come up";
            return nullptr;
        }
        return std::move(*session);
    }
    // The tray icon's window id, once the tray holds it (empty when it never does).
    std::string tray_icon() {
        std::string icon;
        (void)test::wait_until(
            [&] {
                auto found = display->run_client("xdotool", {"search", "--classname", "quillo-menu-bar"});
                if (!found || found->out.empty()) return false;
                icon = found->out.substr(0, found->out.find('\n'));
                return true;
            },
            10s, 100ms);
        return icon;
    }
    // No --sync: it waits for the pointer to move, which it does not when it is on the icon already
    // (every click after the first); the server takes the move and the click in order anyway.
    void click_icon(const std::string& icon) {
        auto clicked = display->run_client("xdotool", {"mousemove", "--window", icon, "6", "6", "click", "1"});
        ASSERT_TRUE(clicked && clicked->status.success());
    }
};

TEST_F(MenuBarPopoverEndToEnd, TheIconTogglesThePopoverUnderItAndLosingTheFocusHidesIt) {
    const auto program = test::app_program("quillo-desktop");
    if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
    test::TempHome home;
    auto session = start_program(program, home);
    ASSERT_TRUE(session);
    auto& s = *session;
    auto main = s.window("Quillo", 20s);
    ASSERT_TRUE(main) << main.error().message;

    const std::string icon = tray_icon();
    ASSERT_FALSE(icon.empty()) << "no tray icon";
    auto icon_at = display->geometry(std::stoul(icon));
    ASSERT_TRUE(icon_at) << icon_at.error().message;
    ASSERT_GE(icon_at->x, 1920) << "the tray sits at the top right, on the second monitor";

    // Open: under the icon, centred on it, inside the icon's monitor.
    click_icon(icon);
    auto popover = s.window("Quillo Menu", 20s);
    ASSERT_TRUE(popover) << popover.error().message << s.err();
    ASSERT_TRUE(mapped_within(*popover, true, 10s)) << s.err();
    ASSERT_TRUE(s.wait_for_page("menu-bar-popover", 40s));
    Geometry at;
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto g = display->geometry(*popover);
            if (g) at = *g;
            return g && g->width == 360 && g->height == 472 && g->y == icon_at->y + icon_at->height + 6;
        },
        10s, 100ms))
        << at.x << "," << at.y << " " << at.width << "x" << at.height;
    const int centred = icon_at->x + icon_at->width / 2 - 180;
    EXPECT_EQ(at.x, std::min(centred, 3840 - 360 - 8));
    EXPECT_GE(at.x, 1920 + 8);
    // The page has painted once its header row holds more than the background.
    const bool painted = test::wait_until(
        [&] {
            auto shot = s.screenshot(*popover);
            if (!shot || shot->width < 360) return false;
            for (int x = 12; x < 348; x += 4) {
                if (!shot->looks_like(x, 28, shot->at(180, 240), 24)) return true;
            }
            return false;
        },
        15s, 200ms);
    (void)s.screenshot(*popover, test::e2e_screenshot_path("menu-bar-popover"));
    EXPECT_TRUE(painted) << "the popover's page did not paint";

    // A second click hides it.
    click_icon(icon);
    EXPECT_TRUE(mapped_within(*popover, false, 10s)) << s.err();

    // Opened again, it goes once another window takes the focus.
    click_icon(icon);
    auto again = s.window("Quillo Menu", 20s);
    ASSERT_TRUE(again);
    ASSERT_TRUE(mapped_within(*again, true, 10s)) << s.err();
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto focused = display->run_client("xdotool", {"getwindowfocus"});
            return focused && std::strtoul(focused->out.c_str(), nullptr, 10) == *again;
        },
        10s, 100ms))
        << "the popover did not get the focus";
    ASSERT_TRUE(display->run_client("xdotool", {"windowactivate", "--sync", std::to_string(*main)}));
    EXPECT_TRUE(mapped_within(*again, false, 10s)) << s.err();
    EXPECT_TRUE(s.running());
}


// The popover's rounded corners show the screen (the root colour here), never black: see-through
// with a compositing manager, cut to its outline and filled opaque without one.
TEST_F(MenuBarPopoverEndToEnd, ItsRoundedCornersShowTheScreenWithAndWithoutACompositor) {
    const auto program = test::app_program("quillo-desktop");
    if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
    constexpr const char* kRoot = "#3a4a5a";
    ASSERT_TRUE(display->set_root_colour(kRoot));
    struct Restore {
        test::VirtualDisplay& d;
        ~Restore() {
            d.stop_compositor();
            (void)d.set_root_colour("#000000");
        }
    } restore{*display};
    for (const bool compositor : {false, true}) {
        SCOPED_TRACE(compositor ? "with a compositor" : "without a compositor");
        if (compositor) ASSERT_TRUE(display->start_compositor());
        test::TempHome home;
        auto session = start_program(program, home);
        ASSERT_TRUE(session);
        auto& s = *session;
        const std::string icon = tray_icon();
        ASSERT_FALSE(icon.empty()) << "no tray icon";
        click_icon(icon);
        auto popover = s.window("Quillo Menu", 20s);
        ASSERT_TRUE(popover) << popover.error().message;
        ASSERT_TRUE(mapped_within(*popover, true, 10s)) << s.err();
        ASSERT_TRUE(s.wait_for_page("menu-bar-popover", 40s));
        const auto root = test::rgb(kRoot);
        // Painted, and its outline taken: the corners show the screen while the middle does not.
        std::optional<test::WindowImage> shot;
        const bool settled = test::wait_until(
            [&] {
                auto now = s.screenshot(*popover);
                if (!now || now->width < 360 || now->height < 472) return false;
                shot = std::move(*now);
                return shot->looks_like(1, 1, root, 12) && shot->looks_like(358, 470, root, 12) &&
                       !shot->looks_like(180, 240, root, 12) && !shot->looks_like(180, 240, test::rgb("#000000"), 12);
            },
            20s, 200ms);
        const std::string look = compositor ? "menu-bar-popover-composited" : "menu-bar-popover-opaque";
        if (shot) (void)shot->save_png(test::e2e_screenshot_path(look));
        ASSERT_TRUE(shot) << look;
        for (auto [x, y] : {std::pair{0, 0}, {1, 1}, {358, 1}, {1, 470}, {358, 470}, {2, 2}}) {
            const auto p = shot->at(x, y);
            EXPECT_TRUE(shot->looks_like(x, y, root, 12))
                << look << ": (" << x << "," << y << ") is " << int(p.r) << "," << int(p.g) << "," << int(p.b);
        }
        EXPECT_TRUE(settled) << look << ": the popover's corners or middle are not as drawn";
        EXPECT_TRUE(s.stop());
        if (compositor) display->stop_compositor();
    }
}


// The popover opened over the main window and closed again leaves the main window as it was
// drawn: where the popover lay the screen shows the main page again, no unpainted rectangle.
TEST_F(MenuBarPopoverEndToEnd, TheMainWindowUnderAClosedPopoverIsDrawnAgainWithAndWithoutACompositor) {
    const auto program = test::app_program("quillo-desktop");
    if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
    struct Restore {
        test::VirtualDisplay& d;
        ~Restore() { d.stop_compositor(); }
    } restore{*display};
    for (const bool compositor : {false, true}) {
        SCOPED_TRACE(compositor ? "with a compositor" : "without a compositor");
        if (compositor) ASSERT_TRUE(display->start_compositor());
        test::TempHome home;
        auto session = start_program(program, home);
        ASSERT_TRUE(session);
        auto& s = *session;
        auto main = s.window("Quillo", 20s);
        ASSERT_TRUE(main) << main.error().message;
        const std::string icon = tray_icon();
        ASSERT_FALSE(icon.empty()) << "no tray icon";
        ASSERT_TRUE(mapped_within(*main, true, 30s)) << "the main window did not show; output:\n" << s.err();
        // The main window at the right of the screen, under where the popover opens (it is on the
        // tray's monitor; the window manager places it there as it likes).
        (void)display->run_client("xdotool", {"windowmove", "--sync", std::to_string(*main), "2800", "60"});
        // Shown whole: until its page has drawn, the window is cut away and the screen under it shows.
        auto whole = [&] { return display->is_unshaped(*main).value_or(false); };
        auto settled = [&](std::optional<test::WindowImage>& out) {
            std::optional<test::WindowImage> last;
            return test::wait_until(
                [&] {
                    if (!whole()) return false;
                    auto now = test::capture_screen_of_window(display->name(), *main);
                    if (!now) return false;
                    const bool same = last && last->rgba == now->rgba;
                    last = std::move(*now);
                    if (same) out = last;
                    return same;
                },
                20s, 300ms);
        };
        std::optional<test::WindowImage> before;
        ASSERT_TRUE(settled(before)) << "the main window's picture did not settle";

        click_icon(icon);
        auto popover = s.window("Quillo Menu", 20s);
        ASSERT_TRUE(popover) << popover.error().message;
        ASSERT_TRUE(mapped_within(*popover, true, 10s)) << s.err();
        ASSERT_TRUE(s.wait_for_page("menu-bar-popover", 40s));
        auto at = display->geometry(*popover);
        ASSERT_TRUE(at) << at.error().message;
        std::this_thread::sleep_for(1s);  // drawn over the main window
        click_icon(icon);
        ASSERT_TRUE(mapped_within(*popover, false, 10s)) << s.err();

        // Where the two overlapped, the main window as before (its page did not change meanwhile); an
        // unpainted rectangle is only a few levels lighter than the page's background.
        const int x0 = std::max(at->x, before->x), y0 = std::max(at->y, before->y);
        const int x1 = std::min(at->x + at->width, before->x + before->width), y1 = std::min(at->y + at->height, before->y + before->height);
        ASSERT_TRUE(x1 - x0 > 100 && y1 - y0 > 100) << "the popover at " << at->x << "," << at->y << " did not open over the main window at "
                                                     << before->x << "," << before->y << " " << before->width << "x" << before->height;
        int differing = 0;
        std::optional<test::WindowImage> after;
        (void)test::wait_until(
            [&] {
                auto now = test::capture_screen_of_window(display->name(), *main);
                if (!now) return false;
                differing = 0;
                for (int y = y0; y < y1; ++y)
                    for (int x = x0; x < x1; ++x)
                        differing += !now->looks_like(x - now->x, y - now->y, before->at(x - before->x, y - before->y), 4);
                after = std::move(*now);
                return differing * 100 <= (x1 - x0) * (y1 - y0);
            },
            5s, 250ms);
        const std::string look = compositor ? "main-after-popover-composited" : "main-after-popover-opaque";
        if (after) (void)after->save_png(test::e2e_screenshot_path(look));
        EXPECT_LE(differing * 100, (x1 - x0) * (y1 - y0))
            << look << ": " << differing << " of the " << (x1 - x0) * (y1 - y0) << " pixels under the popover are not as before";
        EXPECT_TRUE(s.stop());
        if (compositor) display->stop_compositor();
    }
}

// The compositing manager may come or go while the program runs: a shown popover takes the new
// look at once, and a hidden one is made again with the matching visual at its next opening.
TEST_F(MenuBarPopoverEndToEnd, ItFollowsACompositorThatStartsOrStopsWhileTheProgramRuns) {
    const auto program = test::app_program("quillo-desktop");
    if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
    constexpr const char* kRoot = "#3a4a5a";
    ASSERT_TRUE(display->set_root_colour(kRoot));
    struct Restore {
        test::VirtualDisplay& d;
        ~Restore() {
            d.stop_compositor();
            (void)d.set_root_colour("#000000");
        }
    } restore{*display};
    test::TempHome home;
    auto session = start_program(program, home);
    ASSERT_TRUE(session);
    auto& s = *session;
    const std::string icon = tray_icon();
    ASSERT_FALSE(icon.empty()) << "no tray icon";
    const auto root = test::rgb(kRoot);
    auto depth = [&](unsigned long w) {
        auto out = display->run_client("xwininfo", {"-id", std::to_string(w)});
        auto at = out ? out->out.find("Depth:") : std::string::npos;
        return at == std::string::npos ? 0 : std::atoi(out->out.c_str() + at + 6);
    };
    // Corners of the screen, a painted middle that is not black.
    auto looks_right = [&](unsigned long w) {
        return test::wait_until(
            [&] {
                auto shot = s.screenshot(w);
                return shot && shot->width >= 360 && shot->looks_like(1, 1, root, 12) && shot->looks_like(358, 470, root, 12) &&
                       !shot->looks_like(180, 240, root, 12) && !shot->looks_like(180, 240, test::rgb("#000000"), 12);
            },
            20s, 200ms);
    };
    auto open = [&]() -> unsigned long {
        click_icon(icon);
        auto w = s.window("Quillo Menu", 20s);
        if (!w || !mapped_within(*w, true, 10s)) return 0;
        return *w;
    };

    auto first = open();
    ASSERT_NE(first, 0u) << s.err();
    ASSERT_TRUE(s.wait_for_page("menu-bar-popover", 40s));
    EXPECT_TRUE(looks_right(first)) << "without a compositor";
    EXPECT_EQ(depth(first), 24);
    // A compositor comes while it is shown: still right at once; transparent from the next opening.
    ASSERT_TRUE(display->start_compositor());
    EXPECT_TRUE(looks_right(first)) << "a compositor started while shown";
    click_icon(icon);
    ASSERT_TRUE(mapped_within(first, false, 10s));
    auto again = open();
    ASSERT_NE(again, 0u) << s.err();
    EXPECT_TRUE(looks_right(again)) << "opened again with a compositor";
    EXPECT_EQ(depth(again), 32);
    (void)s.screenshot(again, test::e2e_screenshot_path("menu-bar-popover-after-compositor-started"));
    // It goes while shown: the see-through window takes its opaque outline at once.
    display->stop_compositor();
    EXPECT_TRUE(looks_right(again)) << "the compositor stopped while shown";
    (void)s.screenshot(again, test::e2e_screenshot_path("menu-bar-popover-after-compositor-stopped"));
    EXPECT_TRUE(s.running());
    EXPECT_TRUE(s.stop());
}

}  // namespace
}  // namespace quillo::shell
