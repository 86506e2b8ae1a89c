// The main window's page in the real program: a link handed over by a second launch is claimed
// by the page, refused while App links are off, carried out once they are on, and acknowledged so
// that the next request is handed out.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/desktop_session.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "support/window_image.h"

namespace quillo::shell {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCopyLink = "quillo://app/capture-fullscreen?output=copy";

// A second launch with the link, which hands it to the running program and exits.
void hand_over(const test::VirtualDisplay& display, const std::filesystem::path& home, std::string_view link) {
    auto second = test::DesktopSession::start(display, {.home = home, .args = {std::string(link)}});
    ASSERT_TRUE(second) << second.error().message;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while ((*second)->running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE((*second)->running()) << "the second launch did not hand over and exit: " << (*second)->err();
}

// The clipboard's image as another client reads it: width and height from its PNG header.
std::optional<std::pair<int, int>> clipboard_png_size(const test::VirtualDisplay& display) {
    auto out = display.run_client("xclip", {"-selection", "clipboard", "-t", "image/png", "-o"});
    if (!out || !out->status.success() || out->out.size() < 24 || out->out.compare(0, 4, "\x89PNG") != 0)
        return std::nullopt;
    auto be = [&](size_t at) {
        const auto* b = reinterpret_cast<const unsigned char*>(out->out.data() + at);
        return int(b[0]) << 24 | int(b[1]) << 16 | int(b[2]) << 8 | int(b[3]);
    };
    return std::pair{be(16), be(20)};
}

bool clipboard_offers_png(const test::VirtualDisplay& display) {
    auto out = display.run_client("xclip", {"-selection", "clipboard", "-t", "TARGETS", "-o"});
    return out && out->status.success() && out->out.find("image/png") != std::string::npos;
}

// Another client takes the clipboard with a text, so that an image left there by an earlier test
// on the shared display does not count; that owner goes away once a capture takes it over.
void clear_clipboard(const test::VirtualDisplay& display) {
    (void)display.run_client("sh", {"-c", "printf cleared | xclip -selection clipboard -i >/dev/null 2>&1 &"});
    for (auto until = std::chrono::steady_clock::now() + 5s;
         clipboard_offers_png(display) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
}

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};

// The switches of App settings, top to bottom, found by their unchecked track colour: runs of at
// least 12 rows whose longest stretch of it is a switch's width (card borders are one pixel wide
// or span the card).
std::vector<Box> unchecked_switches(const test::WindowImage& shot) {
    const auto track = test::rgb("#d6d6c9");
    std::vector<Box> found;
    std::optional<Box> run;
    for (int y = 60; y < shot.height - 100; ++y) {
        int best_lo = 0, best_len = 0;
        for (int x = shot.width / 2, len = 0; x < shot.width; ++x) {
            len = shot.looks_like(x, y, track, 16) ? len + 1 : 0;
            if (len > best_len) {
                best_len = len;
                best_lo = x - len + 1;
            }
        }
        bool row = best_len >= 6 && best_len < 60;
        if (row && !run) {
            run = Box{best_lo, y, best_len, 1};
        } else if (row) {
            int right = std::max(run->x + run->width, best_lo + best_len);
            run->x = std::min(run->x, best_lo);
            run->width = right - run->x;
            run->height = y - run->y + 1;
        } else if (run) {
            if (run->height >= 12) found.push_back(*run);
            run.reset();
        }
    }
    return found;
}

TEST(MainWindowEndToEnd, AHandedOverCaptureLinkIsClaimedGatedCarriedOutAndAcknowledged) {
    const auto program = test::app_program("quillo-desktop");
    if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    const auto user = home.home() / "user";

    clear_clipboard(**display);
    auto session = test::DesktopSession::start(**display, {.program = program, .home = user});
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE((*session)->wait_for_page("main", 40s));
    auto window = (*session)->window("Quillo", 20s);
    ASSERT_TRUE(window) << window.error().message;

    // App links are off on a fresh account: the page claims the request, captures nothing and
    // lands on App settings with the switch that would have allowed it.
    hand_over(**display, user, kCopyLink);
    std::vector<Box> switches;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (switches.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(300ms);
        auto shot = (*session)->screenshot(*window);
        if (shot) switches = unchecked_switches(*shot);
    }
    (void)(*session)->screenshot(*window, test::e2e_screenshot_path("main-app-links-off"));
    ASSERT_EQ(switches.size(), 2u) << "App settings did not show its two switches; output:\n" << (*session)->err();
    EXPECT_FALSE(clipboard_offers_png(**display)) << "a refused link captured";
    EXPECT_EQ(test::temporary_screenshots(user).size(), 0u) << "a refused link captured";

    // Turn App links on (the second switch; the first is the theme).
    const Box links = switches[1];
    const int cx = links.x + links.width / 2, cy = links.y + links.height / 2;
    auto click = (*display)->run_client("xdotool", {"mousemove", "--window", std::to_string(*window), std::to_string(cx),
                                                    std::to_string(cy), "click", "1"});
    ASSERT_TRUE(click && click->status.success());
    // The notice goes with the switch turned on; the theme switch is the only one still off.
    // The switch moves over a short transition, longer on a loaded machine.
    std::size_t still_off = switches.size();
    for (auto until = std::chrono::steady_clock::now() + 10s; still_off != 1 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(200ms);
        if (auto shot = (*session)->screenshot(*window)) still_off = unchecked_switches(*shot).size();
    }
    (void)(*session)->screenshot(*window, test::e2e_screenshot_path("main-app-links-on"));
    EXPECT_EQ(still_off, 1u) << "the App links switch did not turn on";

    // Now the same link captures the whole display onto the clipboard.
    hand_over(**display, user, kCopyLink);
    std::optional<std::pair<int, int>> image;
    for (auto until = std::chrono::steady_clock::now() + 30s; !image && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(200ms);
        image = clipboard_png_size(**display);
    }
    ASSERT_TRUE(image) << "no image reached the clipboard; output:\n" << (*session)->err();
    EXPECT_EQ(*image, (std::pair{(*display)->width(), (*display)->height()}));
    EXPECT_EQ(test::temporary_screenshots(user).size(), 1u);

    // The same link again, past the intake's duplicate window, is a capture of its own.
    std::this_thread::sleep_for(2s);
    hand_over(**display, user, kCopyLink);
    bool second = false;
    for (auto until = std::chrono::steady_clock::now() + 30s; !second && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(200ms);
        second = test::temporary_screenshots(user).size() == 2;
    }
    EXPECT_TRUE(second) << "a second identical link captured nothing; output:\n" << (*session)->err();

    // It was acknowledged: the queue hands out the next request at once instead of holding it for
    // the lease. An open link leaves App settings for the screenshots page (the sign-in view here).
    std::this_thread::sleep_for(1800ms);
    hand_over(**display, user, "quillo://app/open-screenshots");
    bool left = false;
    for (auto until = std::chrono::steady_clock::now() + 30s; !left && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(300ms);
        auto shot = (*session)->screenshot(*window);
        left = shot && unchecked_switches(*shot).empty();
    }
    EXPECT_TRUE(left) << "the request behind the capture was never handed out; output:\n" << (*session)->err();
    (void)(*session)->screenshot(*window, test::e2e_screenshot_path("main-after-capture-links"));
    EXPECT_TRUE((*session)->stop());
}

}  // namespace
}  // namespace quillo::shell
