// The screenshot actions panel in the real program with the real capture program: the
// full-screen shortcut shows the panel at the bottom right with the new card, its buttons copy the
// image and the recognised text of a fixture window to the X clipboard, and dismissing the last
// card hides the window. Also prints the time from the key press to the card on screen.
//
// Disabled for now: in this WebKitGTK under Xvfb with xcompmgr the shown panel's page behaves as
// a hidden one (nothing painted, timers held) until pointer input reaches the window, so the card
// does not appear by itself; run it by hand with --gtest_also_run_disabled_tests once the window
// layer wakes the view on show.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "screenshot_panel_e2e.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"
#include "support/text_window.h"
#include "support/virtual_display.h"
#include "support/wait.h"
#include "support/window_image.h"

namespace quillo::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSentence = "Quarterly revenue report";
constexpr const char* kRoot = "#3a4a5a";
using namespace panel_e2e;
constexpr int kDismissX = kCard + 20, kDismissY = kCard + 20;


// The share of the card's inner area that is not the root colour: the transparent panel shows the
// root until the card is drawn.
double card_coverage(const test::WindowImage& shot) {
    const auto root = test::rgb(kRoot);
    int covered = 0, total = 0;
    for (int y = kCard + 10; y < std::min(shot.height, kCard + kCardSize - 10); y += 4) {
        for (int x = kCard + 10; x < std::min(shot.width, kCard + kCardSize - 10); x += 4) {
            ++total;
            if (!shot.looks_like(x, y, root, 12)) ++covered;
        }
    }
    return total ? double(covered) / total : 0.0;
}

// Drawn: the card covers its square while the window's transparent corner still shows the root
// (a first frame of the web view that is not yet transparent covers the corner as well).
bool card_drawn(const test::VirtualDisplay& display, unsigned long panel) {
    auto mapped = display.is_mapped(panel);
    if (!mapped || !*mapped) return false;
    auto shot = test::capture_screen_of_window(display.name(), panel);
    return shot && shot->width >= kCard + kCardSize && shot->looks_like(2, 2, test::rgb(kRoot), 12) &&
           card_coverage(*shot) > 0.5;
}

// The panel as the screen shows it, over the root (a capture of the window alone has no backdrop).
void save_screen_of(const test::VirtualDisplay& display, unsigned long window, std::string_view name) {
    auto shot = test::capture_screen_of_window(display.name(), window);
    if (shot) (void)shot->save_png(test::e2e_screenshot_path(name));
}

// The card's controls are on screen: the Dismiss button's dark disc with its white cross.
bool controls_shown(const test::VirtualDisplay& display, unsigned long panel) {
    auto shot = test::capture_screen_of_window(display.name(), panel);
    return shot && shot->width >= kCard + kCardSize && shot->looks_like(kDismissX, kDismissY, test::rgb("#ffffff"), 40) &&
           shot->looks_like(kDismissX - 6, kDismissY, test::rgb("#242628"), 30);
}

void click(const test::VirtualDisplay& display, unsigned long window, int x, int y) {
    // Moving first gives the page its hover, which shows the card's controls; a person clicks once
    // they see them (on a busy machine the page takes a while to draw them).
    auto move = display.run_client("xdotool", {"mousemove", "--window", std::to_string(window), std::to_string(x + (x < 60 ? 30 : -30)),
                                               std::to_string(y), "sleep", "0.1", "mousemove", "--window",
                                               std::to_string(window), std::to_string(x), std::to_string(y)});
    ASSERT_TRUE(move && move->status.success());
    (void)test::wait_until([&] { return controls_shown(display, window); }, 10s, 50ms);
    auto press = display.run_client("xdotool", {"click", "1"});
    ASSERT_TRUE(press && press->status.success());
}

std::string clipboard(const test::VirtualDisplay& display, const char* target) {
    auto out = display.run_client("xclip", {"-selection", "clipboard", "-t", target, "-o"});
    return out && out->status.success() ? out->out : std::string();
}

// Another client takes the clipboard with a text, so that only a new copy counts.
void clear_clipboard(const test::VirtualDisplay& display) {
    (void)display.run_client("sh", {"-c", "printf cleared | xclip -selection clipboard -i >/dev/null 2>&1 &"});
    (void)test::wait_until([&] { return clipboard(display, "UTF8_STRING") == "cleared"; }, 5s);
}

// The panel page's debug-log lines (they reach the log files within a second or so).
std::string panel_log(const test::VirtualDisplay& display, const std::filesystem::path& home) {
    std::this_thread::sleep_for(1500ms);
    auto out = display.run_client(
        "sh", {"-c", "find '" + home.string() + "' -path '*diagnostics*' -type f -exec cat {} + | grep '\"windowMode\":\"screenshot-actions\"'"});
    return out ? out->out : std::string();
}

// What a failed step prints: the panel page's log and all the program has written so far.
std::string failure_report(const test::VirtualDisplay& display, const std::filesystem::path& home, test::DesktopSession& s) {
    std::string log = panel_log(display, home);
    s.read_for(300ms);
    return "its page's log:\n" + log + "output:\n" + s.err();
}

// Puts the shared display's compositor and root colour back at the end of a test.
struct RestoreRoot {
    test::VirtualDisplay& d;
    ~RestoreRoot() {
        d.stop_compositor();
        (void)d.set_root_colour("#000000");
    }
};

// What every panel test stands on: both programs built, the shared display with the root colour
// and (unless a test asks for none) a compositing manager, both put back after the test. The panel
// is a transparent window: without a compositor its clear corners show black.
class PanelStage {
protected:
    void stage(bool compositor) {
        const auto program = test::app_program("quillo-desktop");
        if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
        if (!std::filesystem::exists(test::app_program("quillo-screenshot"))) GTEST_SKIP() << "the capture program is not built";
        auto display = test::VirtualDisplay::shared();
        ASSERT_TRUE(display) << display.error().message;
        display_ = *display;
        restore_.emplace(*display_);
        ASSERT_TRUE(display_->set_root_colour(kRoot));
        if (compositor) {
            ASSERT_TRUE(display_->start_compositor());
        }
    }
    test::VirtualDisplay* display_ = nullptr;
    std::optional<RestoreRoot> restore_;
};


// The program with its main and panel pages loaded.
Result<std::unique_ptr<test::DesktopSession>> start_program(const test::VirtualDisplay& display, const test::TempHome& home) {
    auto session = test::DesktopSession::start(display, {.program = test::app_program("quillo-desktop"), .home = home.home() / "user"});
    if (!session) return std::unexpected(session.error());
    if (auto s = (*session)->wait_for_page("main", 40s); !s) return std::unexpected(s.error());
    if (auto s = (*session)->wait_for_page("screenshot-actions", 40s); !s) return std::unexpected(s.error());
    return session;
}

class ScreenshotPanelEndToEnd : public ::testing::Test, protected PanelStage {
protected:
    void SetUp() override { stage(true); }

    // A home, the program with its pages, and its panel's window (after the display is staged
    // and any window a test opens first, as a home set earlier would reach the display's programs);
    // the main window closed unless the test sees to it itself.
    void start(bool close_main = true) {
        home_.emplace();
        auto session = start_program(*display_, *home_);
        ASSERT_TRUE(session) << session.error().message;
        session_ = std::move(*session);
        auto panel = session_->window("Quillo Screenshot", 20s);
        ASSERT_TRUE(panel) << panel.error().message;
        panel_ = *panel;
        if (close_main) ASSERT_NO_FATAL_FAILURE(close_main_window(*display_, *session_));
    }
    bool panel_mapped() const {
        auto m = display_->is_mapped(panel_);
        return m && *m;
    }
    bool card_shown() const { return card_drawn(*display_, panel_); }

    std::optional<test::TempHome> home_;
    std::unique_ptr<test::DesktopSession> session_;
    unsigned long panel_ = 0;
};

// The first press may come before the shortcut is registered: presses until a capture is made.
bool press_until_captured(const test::VirtualDisplay& display, const std::filesystem::path& home) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        auto key = display.run_client("xdotool", {"key", "ctrl+shift+3"});
        if (!key || !key->status.success()) return false;
        if (test::wait_until([&] { return !test::temporary_screenshots(home).empty(); }, 8s)) return true;
    }
    return false;
}

int png_width(const std::string& png) {
    if (png.size() < 24 || png.compare(0, 4, "\x89PNG") != 0) return 0;
    const auto* b = reinterpret_cast<const unsigned char*>(png.data() + 16);
    return int(b[0]) << 24 | int(b[1]) << 16 | int(b[2]) << 8 | int(b[3]);
}

TEST_F(ScreenshotPanelEndToEnd, TheShortcutShowsTheCardWhoseButtonsCopyAndDismissTheLastCardHidesThePanel) {
    auto& d = *display_;
    // Large and central, so that the card's preview is mostly this window.
    test::TextWindow fixture(d.name(), {kSentence}, {d.width() / 2 - 500, d.height() / 2 - 400, 1000, 800}, 40);
    ASSERT_NE(fixture.id(), 0u);

    ASSERT_NO_FATAL_FAILURE(start());
    auto& s = *session_;
    fixture.raise();

    ASSERT_TRUE(press_until_captured(d, home_->home())) << "the full-screen shortcut captured nothing; output:\n" << s.err();
    ASSERT_TRUE(test::wait_until([&] { return panel_mapped(); }, 10s)) << "the panel did not show; output:\n" << s.err();
    auto g = geometry_of(d, panel_);
    ASSERT_TRUE(g);
    if (!test::wait_until([&] { return card_shown(); }, 15s)) {
        save_screen_of(d, panel_, "screenshot-panel-no-card");
        FAIL() << "the panel at " << g->x << "," << g->y << " shows no card; " << failure_report(d, home_->home(), s);
    }
    save_screen_of(d, panel_, "screenshot-panel-card");

    // At the bottom right of the screen, one card high.
    EXPECT_EQ(g->width, 176);
    EXPECT_EQ(g->height, 176);
    EXPECT_GT(g->x + g->width, d.width() - 60);
    EXPECT_LE(g->x + g->width, d.width());
    EXPECT_GT(g->y + g->height, d.height() - 120);
    EXPECT_LE(g->y + g->height, d.height());

    // Copy image: the capture's PNG, the size of the screen, from another client.
    clear_clipboard(d);
    click(d, panel_, kCentreX, kCopyImageY);
    std::string png;
    EXPECT_TRUE(test::wait_until([&] { return png_width(png = clipboard(d, "image/png")) > 0; }, 15s))
        << "Copy image put nothing on the clipboard; " << failure_report(d, home_->home(), s);
    EXPECT_EQ(png_width(png), d.width());
    save_screen_of(d, panel_, "screenshot-panel-hovered");

    // Extract text: the fixture's sentence, read from the whole screen, reaches the clipboard.
    clear_clipboard(d);
    click(d, panel_, kCentreX, kExtractTextY);
    std::string text;
    EXPECT_TRUE(test::wait_until([&] { return (text = clipboard(d, "UTF8_STRING")).find(kSentence) != std::string::npos; }, 90s))
        << "the clipboard holds \"" << text << "\"; " << failure_report(d, home_->home(), s);
    save_screen_of(d, panel_, "screenshot-panel-text-copied");

    // Dismiss the only card: the panel goes away.
    click(d, panel_, kDismissX, kDismissY);
    EXPECT_TRUE(test::wait_until([&] { return !panel_mapped(); }, 10s))
        << "the panel stayed after its last card was dismissed; output:\n" << s.err();

    // From the key press to the card on screen, ten times; each card is dismissed again.
    std::vector<double> ms;
    for (int run = 0; run < 10; ++run) {
        const auto start = Clock::now();
        auto key = d.run_client("xdotool", {"key", "ctrl+shift+3"});
        ASSERT_TRUE(key && key->status.success());
        ASSERT_TRUE(test::wait_until([&] { return card_shown(); }, 20s, 2ms)) << "run " << run << ":\n" << s.err();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        click(d, panel_, kDismissX, kDismissY);
        if (!test::wait_until([&] { return !panel_mapped(); }, 10s)) {
            save_screen_of(d, panel_, "screenshot-panel-not-dismissed");
            FAIL() << "run " << run << ": the panel stayed after its card was dismissed; " << failure_report(d, home_->home(), s);
        }
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    std::string all;
    for (double v : ms) all += std::to_string(int(v)) + " ";
    std::printf("[ screenshot panel ] key press to card drawn: median %.0f ms (runs: %s)\n",
                (sorted[4] + sorted[5]) / 2, all.c_str());

    EXPECT_TRUE(s.stop());
}

TEST_F(ScreenshotPanelEndToEnd, ExtractTextOnARegionCardCopiesTheSentence) {
    auto& d = *display_;

    ASSERT_NO_FATAL_FAILURE(start(false));
    auto& s = *session_;

    // Extract text on a region capture of the fixture's sentence (the recogniser reads a whole
    // two-monitor screen too slowly for its time limit on a busy machine).
    // The picker covers the monitor under the pointer, so the region lies on the first monitor
    // (the large fixture straddles both).
    // The fixture lies at the bottom of the stack, under the picker; the main window, shown at
    // start, is minimized so that it does not cover it.
    auto main = s.window("Quillo", 20s);
    ASSERT_TRUE(main) << main.error().message;
    auto main_shown = [&] { auto m = d.is_mapped(*main); return m && *m; };
    ASSERT_TRUE(test::wait_until(main_shown, 30s)) << "the main window did not show; output:\n" << s.err();
    (void)d.run_client("xdotool", {"windowminimize", "--sync", std::to_string(*main)});
    ASSERT_TRUE(test::wait_until([&] { return !main_shown(); }, 10s)) << "the main window did not minimize";
    test::TextWindow region_fixture(d.name(), {kSentence}, {60, 120, 1200, 320}, 40);
    ASSERT_NE(region_fixture.id(), 0u);
    region_fixture.lower();
    const auto& f = region_fixture.geometry();
    (void)d.run_client("xdotool", {"mousemove", std::to_string(f.x + 10), std::to_string(f.y + 10)});
    // The picker's page loads at start, so only its window on screen says the shortcut was taken.
    auto picker = s.window("Quillo Capture Picker", 20s);
    ASSERT_TRUE(picker) << picker.error().message;
    auto picker_shown = [&] { auto m = d.is_mapped(*picker); return m && *m; };
    bool picked = false;
    for (int attempt = 0; attempt < 10 && !picked; ++attempt) {
        auto key = d.run_client("xdotool", {"key", "ctrl+shift+4"});
        ASSERT_TRUE(key && key->status.success());
        picked = test::wait_until(picker_shown, 5s);
    }
    ASSERT_TRUE(picked) << "the region shortcut showed no picker; output:\n" << s.err();
    // Give the page a moment to take the session and the first pointer motion.
    std::this_thread::sleep_for(800ms);
    const int x0 = f.x + 10, y0 = f.y + 10, x1 = f.x + 700, y1 = f.y + 140;
    bool regionCard = false;
    for (int attempt = 0; attempt < 3 && !regionCard; ++attempt) {
        auto drag = d.run_client("xdotool", {"mousemove", std::to_string(x0), std::to_string(y0), "sleep", "0.1",
                                             "mousedown", "1", "sleep", "0.05", "mousemove", std::to_string((x0 + x1) / 2),
                                             std::to_string((y0 + y1) / 2), "sleep", "0.05", "mousemove",
                                             std::to_string(x1), std::to_string(y1), "sleep", "0.05", "mouseup", "1"});
        ASSERT_TRUE(drag && drag->status.success());
        // A page that has not taken its session yet ignores the drag (the picker stays up): drag again.
        if (!s.wait_for_line("Quillo screenshot: picker finish arrived", 5s)) continue;
        regionCard = test::wait_until([&] { return panel_mapped(); }, 15s);
    }
    ASSERT_TRUE(regionCard && test::wait_until([&] { return card_shown(); }, 15s)) << "no card after the region capture; output:\n" << s.err();
    std::this_thread::sleep_for(500ms);
    clear_clipboard(d);
    click(d, panel_, kCentreX, kExtractTextY);
    std::string text;
    EXPECT_TRUE(test::wait_until([&] { return (text = clipboard(d, "UTF8_STRING")).find(kSentence) != std::string::npos; }, 65s))
        << "the clipboard holds \"" << text << "\"; " << failure_report(d, home_->home(), s);
    save_screen_of(d, panel_, "screenshot-panel-text-copied");
    EXPECT_TRUE(s.stop());
}


// A press after the program sat idle for more than half a minute (as after a text recognition
// that ran into its time limit, or a user who waits before the next screenshot) still captures
// and shows its card: the threads a capture's wait added retire then, but never the last ones.
TEST_F(ScreenshotPanelEndToEnd, APressAfterHalfAMinuteWithoutWorkStillShowsItsCard) {
    auto& d = *display_;
    ASSERT_NO_FATAL_FAILURE(start());
    auto& s = *session_;
    ASSERT_TRUE(press_until_captured(d, home_->home())) << "the full-screen shortcut captured nothing; output:\n" << s.err();
    ASSERT_TRUE(test::wait_until([&] { return card_shown(); }, 20s)) << "no card after the first capture; " << failure_report(d, home_->home(), s);
    click(d, panel_, kDismissX, kDismissY);
    ASSERT_TRUE(test::wait_until([&] { return !panel_mapped(); }, 10s)) << "the panel stayed after its card was dismissed";

    // Nothing happens for 40 s: the idle spell itself is what this test is about.
    std::this_thread::sleep_for(40s);
    const auto before = test::temporary_screenshots(home_->home()).size();
    auto key = d.run_client("xdotool", {"key", "ctrl+shift+3"});
    ASSERT_TRUE(key && key->status.success());
    EXPECT_TRUE(test::wait_until([&] { return test::temporary_screenshots(home_->home()).size() > before; }, 15s))
        << "the press after the idle spell captured nothing; output:\n" << s.err();
    EXPECT_TRUE(test::wait_until([&] { return card_shown(); }, 20s)) << "no card after the idle spell; " << failure_report(d, home_->home(), s);
    EXPECT_TRUE(s.stop());
}

// No black at the panel's rounded corners or around its card: see-through with a compositing
// manager, cut to the card's outline and filled opaque without one. Either way the screen (the
// root colour here) shows where the card is not.
class ScreenshotPanelLook : public ::testing::TestWithParam<bool>, protected PanelStage {
protected:
    void SetUp() override { stage(GetParam()); }
};

TEST_P(ScreenshotPanelLook, TheCardsCornersAndMarginShowTheScreenNeverBlack) {
    const bool compositor = GetParam();
    auto& d = *display_;

    test::TempHome home;
    auto session = test::DesktopSession::start(d, {.program = test::app_program("quillo-desktop"), .home = home.home() / "user"});
    ASSERT_TRUE(session) << session.error().message;
    auto& s = **session;
    ASSERT_TRUE(s.wait_for_page("main", 40s));
    ASSERT_TRUE(s.wait_for_page("screenshot-actions", 40s));
    auto panel = s.window("Quillo Screenshot", 20s);
    ASSERT_TRUE(panel) << panel.error().message;
    ASSERT_NO_FATAL_FAILURE(close_main_window(d, s));
    ASSERT_TRUE(press_until_captured(d, home.home())) << "the full-screen shortcut captured nothing; output:\n" << s.err();
    const std::string look = compositor ? "screenshot-panel-composited" : "screenshot-panel-opaque";
    if (!test::wait_until([&] { return card_drawn(d, *panel); }, 20s)) {
        save_screen_of(d, *panel, look + "-no-card");
        FAIL() << "the panel shows no card over the screen; " << failure_report(d, home.home(), s);
    }
    // The page reports its outline once the card has come to rest.
    std::this_thread::sleep_for(1s);
    auto shot = test::capture_screen_of_window(d.name(), *panel);
    ASSERT_TRUE(shot) << shot.error().message;
    (void)shot->save_png(test::e2e_screenshot_path(look));
    const auto root = test::rgb(kRoot);
    // The margin around the card and the card's corners outside its round: the screen. A
    // compositor draws the card's shadow there, which darkens the screen but is never black.
    const int tolerance = compositor ? 40 : 12;
    const int far = kCard + kCardSize - 2;
    for (auto [x, y] : {std::pair{1, 1}, {shot->width - 2, 1}, {1, shot->height - 2}, {shot->width - 2, shot->height - 2},
                        {kCard + 1, kCard + 1}, {far, kCard + 1}, {kCard + 1, far}, {far, far}, {kCentreX, 3}, {3, kCentreX}}) {
        const auto p = shot->at(x, y);
        EXPECT_TRUE(shot->looks_like(x, y, root, tolerance))
            << look << ": (" << x << "," << y << ") is " << int(p.r) << "," << int(p.g) << "," << int(p.b);
    }
    int black = 0;
    for (int y = 0; y < shot->height; ++y) {
        for (int x = 0; x < shot->width; ++x) {
            const bool margin = x < kCard || y < kCard || x >= kCard + kCardSize || y >= kCard + kCardSize;
            if (margin && shot->looks_like(x, y, test::rgb("#000000"), 16)) ++black;
        }
    }
    EXPECT_EQ(black, 0) << look << ": black pixels around the card";
    EXPECT_TRUE(s.stop());
}

INSTANTIATE_TEST_SUITE_P(Compositing, ScreenshotPanelLook, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithCompositor" : "WithoutCompositor"; });

}  // namespace
}  // namespace quillo::shell
