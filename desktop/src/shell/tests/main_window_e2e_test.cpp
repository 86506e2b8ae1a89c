// The main window's page in the real program: a link handed over by a second launch is claimed
// by the page, refused while App links are off, carried out once they are on, and acknowledged so
// that the next request is handed out; and, with the end-to-end variant of the pages (which reports
// where the navigation bar's buttons are) and a user signed in earlier, the navigation bar's
// screenshot and record buttons open their pickers, and Escape cancels them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "quillo/build_settings.h"
#include "quillo/common/process.h"
#include "quillo/common/sha256.h"
#include "support/desktop_session.h"
#include "support/keyring_session.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "support/wait.h"
#include "support/web_storage.h"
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
    auto click = (*display)->click(*window, cx, cy);
    ASSERT_TRUE(click) << click.error().message;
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

bool debug_log_has(const std::filesystem::path& home, std::string_view message);

// A full disk: the screenshot folder is a one-page file system of its own (a private mount
// namespace around the program), so the full-screen shortcut's PNG cannot be written. The page
// is told, says so in plain words and brings the main window up to show it.
TEST(MainWindowEndToEnd, AFullScreenShortcutOnAFullDiskShowsItsErrorInTheMainWindow) {
    const auto program = test::app_program("quillo-desktop");
    if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
    test::TempHome home;
    const auto user = home.home() / "user";
    const auto temporary = user / ".local/share/Quillo/Screenshots/Temporary";
    std::filesystem::create_directories(temporary);
    if (auto probe = process::run({.program = "unshare", .args = {"--user", "--map-root-user", "--mount", "true"}}, {}, {});
        !probe || !probe->status.success())
        GTEST_SKIP() << "no private mount namespaces here";
    const auto wrapper = home.home() / "quillo-desktop-full-disk";
    std::ofstream(wrapper) << "#!/bin/sh\nexec unshare --user --map-root-user --mount sh -c "
                              "'mount -t tmpfs -o size=4k tmpfs \"$0\" && exec \"$@\"' '"
                           << temporary.string() << "' '" << program.string() << "' \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    auto session = test::DesktopSession::start(**display, {.program = wrapper, .home = user});
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE((*session)->wait_for_page("main", 40s));
    auto window = (*session)->window("Quillo", 20s);
    ASSERT_TRUE(window) << window.error().message;
    ASSERT_TRUE((*session)->wait_for_line("showing main window", 20s)) << (*session)->err();
    (*session)->read_for(1s);

    ASSERT_TRUE((*display)->run_client("xdotool", {"key", "ctrl+shift+3"}));
    const bool told = test::wait_until([&] { return debug_log_has(user, "Screenshot flow event failed"); }, 30s, 200ms);
    ASSERT_TRUE(told) << "no flow error reached the page; output:\n" << (*session)->err();
    EXPECT_NE(test::page_debug_log(user).find("Your disk is full. Free up some space and try again."), std::string::npos)
        << test::page_debug_log(user);
    const bool shown = test::wait_until([&] { auto m = (*display)->is_mapped(*window); return m && *m; }, 10s, 100ms);
    (*session)->read_for(300ms);
    EXPECT_TRUE(shown) << "the main window stayed hidden; output:\n" << (*session)->err() << "page log:\n" << test::page_debug_log(user);
    // The picture for the eye: the overlay fades in over the page once the shown window draws.
    std::this_thread::sleep_for(3s);
    auto shot = (*session)->drawn(*window, 10s, test::e2e_screenshot_path("main-disk-full"));
    EXPECT_TRUE(shot) << (shot ? "" : shot.error().message);
    EXPECT_TRUE((*session)->stop());
}

// The Debug logs page from a link: the real intake, queue, claim and page of the program, signed
// out and with App links off (an open link is not gated by them).
TEST(MainWindowEndToEnd, AHandedOverDebugLogsLinkOpensTheDebugLogsPage) {
    const auto program = test::app_program("quillo-desktop");
    if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    const auto user = home.home() / "user";
    auto session = test::DesktopSession::start(**display, {.program = program, .home = user});
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE((*session)->wait_for_page("main", 40s));
    auto window = (*session)->window("Quillo", 20s);
    ASSERT_TRUE(window) << window.error().message;

    // Until two shots in a row agree and differ from `other`; the last shot is kept.
    std::vector<uint8_t> last;
    auto steady_unlike = [&](const std::vector<uint8_t>& other, std::chrono::milliseconds limit) {
        return test::wait_until(
            [&] {
                auto shot = (*session)->screenshot(*window);
                if (!shot) return false;
                const bool steady = shot->rgba == last && shot->rgba != other;
                last = shot->rgba;
                return steady;
            },
            limit, 600ms);
    };
    // The sign-in view, steady, before the link.
    ASSERT_TRUE(steady_unlike({}, 20s));
    const std::vector<uint8_t> before = last;

    hand_over(**display, user, "quillo://app/open-debug-logs");
    EXPECT_TRUE(test::wait_until([&] { return debug_log_has(user, "Opening debug logs"); }, 30s, 200ms))
        << "the page never opened its Debug logs; output:\n" << (*session)->err();
    // The window shows another view than before, and has stopped changing (the log is read).
    EXPECT_TRUE(steady_unlike(before, 30s)) << "the window never left the sign-in view; output:\n" << (*session)->err();
    (void)(*session)->screenshot(*window, test::e2e_screenshot_path("main-debug-logs"));
    EXPECT_TRUE((*session)->stop());
}

// The program with the end-to-end variant of the pages, whose main window reports where its
// navigation bar's capture buttons are.
const std::filesystem::path kPagesApp = std::filesystem::path(QUILLO_PAGES_E2E_APP) / "quillo-desktop";

struct Point {
    int x = 0, y = 0;
};

// One report of the navigation bar: whether each capture button can be pressed, and its centre in
// the main window.
struct NavigationBar {
    bool screenshot_enabled = false, record_enabled = false;
    Point screenshot, record;
    bool idle() const { return screenshot_enabled && record_enabled; }
};

// The latest navigation bar report in the program's output; none before the bar has shown.
std::optional<NavigationBar> last_navigation_bar(const std::string& err) {
    constexpr std::string_view kNeedle = "Quillo shell: page ready window=main label=navigation:";
    const size_t at = err.rfind(kNeedle);
    if (at == std::string::npos) return std::nullopt;
    const std::string line = err.substr(at + kNeedle.size(), err.find('\n', at) - at - kNeedle.size());
    char shot[4] = {}, record[4] = {};
    NavigationBar bar;
    if (std::sscanf(line.c_str(), "screenshot=%3[a-z]@%d,%d record=%3[a-z]@%d,%d", shot, &bar.screenshot.x,
                    &bar.screenshot.y, record, &bar.record.x, &bar.record.y) != 6)
        return std::nullopt;
    bar.screenshot_enabled = std::string_view(shot) == "on";
    bar.record_enabled = std::string_view(record) == "on";
    return bar;
}

// Whether the pages' debug log (JSON lines under the home's diagnostics folder, written in batches
// about a second after the entries were made) holds an entry with this message.
bool debug_log_has(const std::filesystem::path& home, std::string_view message) {
    const std::string needle = "\"message\":\"" + std::string(message) + "\"";
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->path().parent_path().filename() != "diagnostics") continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (text.find(needle) != std::string::npos) return true;
    }
    return false;
}

// Waits for a line of the program's output that contains needle and came after the first `from`
// bytes of it.
bool wait_for_line_after(test::DesktopSession& s, size_t from, std::string_view needle, std::chrono::milliseconds limit) {
    return test::wait_until(
        [&] {
            s.read_for(50ms);
            return s.err().find(needle, from) != std::string::npos;
        },
        limit);
}

bool mapped(const test::VirtualDisplay& d, unsigned long window) {
    auto m = d.is_mapped(window);
    return m && *m;
}

// Whether the window shows a filled button where the page says one is: most of a small box
// around that centre differs from the window's bottom left corner (the page's background; a page
// whose bar is in its tree is not necessarily drawn yet).
bool shows_button(const test::WindowImage& shot, Point at) {
    if (at.x < 12 || at.y < 8 || at.x + 12 >= shot.width || at.y + 8 >= shot.height) return false;
    const auto background = shot.at(4, shot.height - 4);
    int differ = 0, total = 0;
    for (int y = at.y - 6; y <= at.y + 6; ++y) {
        for (int x = at.x - 10; x <= at.x + 10; ++x, ++total) differ += shot.looks_like(x, y, background, 24) ? 0 : 1;
    }
    return differ * 2 > total;
}

void click(const test::VirtualDisplay& d, unsigned long window, Point at) {
    auto done = d.click(window, at.x, at.y);
    ASSERT_TRUE(done) << done.error().message;
}

// Escape until the picker is hidden: the key goes to the focused window, which the picker becomes
// a moment after it is shown.
bool escape_picker(const test::VirtualDisplay& d, unsigned long picker) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        (void)d.run_client("xdotool", {"key", "Escape"});
        if (test::wait_until([&] { return !mapped(d, picker); }, 3s, 50ms)) return true;
    }
    return false;
}

TEST(MainWindowEndToEnd, TheNavigationBarsScreenshotAndRecordButtonsOpenTheirPickers) {
    if (!std::filesystem::exists(kPagesApp)) GTEST_SKIP() << kPagesApp << " is not built";
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    auto& d = **display;
    test::TempHome home;
    const auto user = home.home() / "user";
    // The keyring that the program moves the stored key into (declared after the home, so that it
    // stops first); the program reaches it through the bus address it puts in the environment.
    auto keyring = test::KeyringSession::start(home.home() / "keyring");
    ASSERT_TRUE(keyring) << keyring.error().message;

    // A first run makes the main page's local storage (it stores its active page at once).
    std::filesystem::path storage;
    {
        auto first = test::DesktopSession::start(d, {.program = kPagesApp, .home = user});
        ASSERT_TRUE(first) << first.error().message;
        ASSERT_TRUE((*first)->wait_for_page("main", 40s));
        ASSERT_TRUE(test::wait_until(
            [&] {
                auto found = test::local_storage_holding(user, "quillo.active-page");
                if (found) storage = *found;
                return found.has_value();
            },
            30s, 200ms))
            << "the main page stored nothing under " << user;
        ASSERT_TRUE((*first)->stop());
    }

    // What a user signed in earlier left there: a key of the version before the keyring (which the
    // page moves into it at start) and the user the web service named for it, which opens the
    // window signed in at once.
    const std::string key = "qk_e2e_navigation_bar_key";
    const std::string reference = "native-v1:" + sha256::hex(key);
    const nlohmann::json signed_in = {
        {"scope", std::string(build_settings::product_web_origin) + "\n" + reference},
        {"user", {{"email", "nav@example.org"}, {"id", "user-nav-e2e"}, {"name", "Nav Tester"}, {"imageUrl", nullptr}}}};
    ASSERT_TRUE(test::write_local_storage(
        storage, {{"access_key", key}, {"quillo.auth-user", signed_in.dump()}, {"quillo.active-page", "recordings"}}));

    // Offline: the proxy refuses, so the check of the saved sign-in cannot reach the service
    // (which would refuse this key) and the cached user stays signed in.
    auto session = test::DesktopSession::start(
        d, {.program = kPagesApp, .home = user, .env = {{"https_proxy", "http://127.0.0.1:1"}}});
    ASSERT_TRUE(session) << session.error().message;
    auto& s = **session;
    ASSERT_TRUE(s.wait_for_page("main", 40s));
    auto window = s.window("Quillo", 20s);
    ASSERT_TRUE(window) << window.error().message;
    auto picker = s.window("Quillo Capture Picker", 20s);
    ASSERT_TRUE(picker) << picker.error().message;

    // The main layout with its navigation bar, both capture buttons ready and drawn.
    std::optional<NavigationBar> bar;
    const bool shown = test::wait_until(
        [&] {
            s.read_for(50ms);
            bar = last_navigation_bar(s.err());
            if (!bar || !bar->idle() || !mapped(d, *window)) return false;
            auto shot = s.screenshot(*window);
            return shot && shows_button(*shot, bar->record);
        },
        60s);
    (void)s.screenshot(*window, test::e2e_screenshot_path("main-navigation-bar"));
    ASSERT_TRUE(shown) << "the navigation bar did not show ready; output:\n" << s.err();
    ASSERT_FALSE(mapped(d, *picker));

    // The screenshot button opens the one-shot screenshot picker over the screen; Escape cancels it.
    size_t from = s.err().size();
    // The bar is back to idle (both buttons can be pressed again) once a launch has ended.
    auto bar_idle = [&] {
        s.read_for(50ms);
        bar = last_navigation_bar(s.err());
        return bar && bar->idle();
    };
    click(d, *window, bar->screenshot);
    ASSERT_TRUE(test::wait_until([&] { return mapped(d, *picker); }, 30s, 50ms))
        << "the screenshot button showed no picker; output:\n" << s.err().substr(from);
    EXPECT_TRUE(wait_for_line_after(s, from, "Quillo window: capture picker shown (screenshot)", 10s)) << s.err().substr(from);
    EXPECT_TRUE(test::wait_until([&] { return debug_log_has(user, "Opening screenshot flow"); }, 20s, 200ms));
    EXPECT_TRUE(escape_picker(d, *picker)) << "Escape left the screenshot picker up; output:\n" << s.err().substr(from);
    EXPECT_TRUE(test::wait_until(bar_idle, 30s))
        << "the screenshot launch did not end after its picker; output:\n" << s.err().substr(from);
    EXPECT_EQ(test::temporary_screenshots(user).size(), 0u) << "a cancelled picker captured";

    // The picker put the main window away for the capture, and a screenshot picker never brings it
    // back: a second plain launch shows it again. A reopen that comes within a moment of the end of
    // the capture's window work is taken for that work's own and shows nothing, so the launch is
    // repeated until the window is up.
    std::string second_err;
    for (int attempt = 0; attempt < 6 && !mapped(d, *window); ++attempt) {
        auto second = test::DesktopSession::start(d, {.program = kPagesApp, .home = user});
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_TRUE(test::wait_until([&] { return !(*second)->running(); }, 30s, 50ms))
            << "the second launch did not hand over and exit: " << (*second)->err();
        second_err += (*second)->err();
        (void)test::wait_until([&] { return mapped(d, *window); }, 5s, 50ms);
    }
    ASSERT_TRUE(mapped(d, *window)) << "second launches did not show the main window: " << second_err
                                    << "\noutput:\n" << (s.read_for(100ms), s.err().substr(from));
    ASSERT_TRUE(test::wait_until(
        [&] {
            s.read_for(50ms);
            bar = last_navigation_bar(s.err());
            auto shot = s.screenshot(*window);
            return bar && bar->idle() && shot && shows_button(*shot, bar->record);
        },
        30s))
        << "the main window came back without its navigation bar; output:\n" << s.err().substr(from);

    // The record button opens the recording picker with its controls, in place of the main window;
    // Escape cancels it (the main window stays hidden) and nothing records.
    from = s.err().size();
    click(d, *window, bar->record);
    ASSERT_TRUE(test::wait_until([&] { return mapped(d, *picker); }, 30s, 50ms))
        << "the record button showed no picker; output:\n" << s.err().substr(from);
    EXPECT_TRUE(test::wait_until([&] { return !mapped(d, *window); }, 20s, 50ms)) << "the main window stayed up";
    EXPECT_TRUE(test::wait_until([&] { return debug_log_has(user, "Opening recorder flow"); }, 20s, 200ms));
    EXPECT_TRUE(escape_picker(d, *picker)) << "Escape left the recording picker up; output:\n" << s.err().substr(from);
    EXPECT_TRUE(wait_for_line_after(s, from, "Quillo window: hiding capture picker (one_shot=false)", 10s))
        << s.err().substr(from);
    EXPECT_TRUE(test::wait_until(bar_idle, 30s))
        << "the recorder launch did not end after its picker; output:\n" << s.err().substr(from);
    auto recorder = s.window("Quillo Recorder", 5s);
    ASSERT_TRUE(recorder) << recorder.error().message;
    EXPECT_FALSE(mapped(d, *recorder));
    EXPECT_FALSE(mapped(d, *picker));
    // Neither launch failed after its picker showed (a failure is logged before the launch ends,
    // and reaches the log file within a second or so).
    EXPECT_FALSE(test::wait_until(
        [&] { return debug_log_has(user, "Screenshot flow failed") || debug_log_has(user, "Recorder flow failed"); }, 5s,
        250ms));
    EXPECT_TRUE(s.stop());
}

}  // namespace
}  // namespace quillo::shell
