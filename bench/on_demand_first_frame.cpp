// From the show request of a window built on demand to its first drawn frame on the screen, in
// the real program under a 1280x720 Xvfb of its own with openbox and a tray, no GPU and no
// compositing manager (as on many X11 desktops). The window is the tray menu: a click on the tray
// icon builds it and shows it. Each round starts the program afresh in a home of its own (the
// Mesa shader cache is the test displays' shared one, warm after the first round, as on a
// user's machine after the first run, so the figure is the page's own cost); the menu opens once the main page has
// loaded, and its first frame is the first screen shot in which it covers more than half of its
// window with something that is neither the desktop's colour nor black. A second opening after a
// hide (the page loaded, the window still there) is measured too.
//
// Two kinds of round alternate: "before" with QUILLO_NO_WARM_START=1 (the program as it was) and
// "after" (the program warms at start what a first frame needs); the report gives each median
// and after/before.
//
//     flock /tmp/bench-cores.lock taskset -c 12-14 build/bench/on_demand_first_frame [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_session.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "support/wait.h"
#include "support/window_image.h"

using namespace std::chrono_literals;
namespace test = quillo::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kRoot = "#3a66c4";

int fail(const std::string& what) {
    std::fprintf(stderr, "on_demand_first_frame: %s\n", what.c_str());
    return 1;
}

// The page's first frame: more than half of the window is neither the desktop's colour nor black,
// and beside its background (its most common colour) the page's text and controls show.
bool drawn(const test::WindowImage& shot) {
    const auto root = test::rgb(kRoot), black = test::rgb("#000000");
    std::vector<int> counts(4096, 0);
    long painted = 0, sampled = 0;
    for (int y = 0; y < shot.height; y += 2)
        for (int x = 0; x < shot.width; x += 2) {
            ++sampled;
            if (shot.looks_like(x, y, root, 16) || shot.looks_like(x, y, black, 16)) continue;
            ++painted;
            const auto p = shot.at(x, y);
            ++counts[(p.r >> 4) << 8 | (p.g >> 4) << 4 | (p.b >> 4)];
        }
    if (painted * 2 <= sampled) return false;
    const int common = int(std::max_element(counts.begin(), counts.end()) - counts.begin());
    const test::Rgba8 background{uint8_t((common >> 8) << 4 | 8), uint8_t(((common >> 4) & 15) << 4 | 8),
                                 uint8_t((common & 15) << 4 | 8), 255};
    long marks = 0;
    for (int y = 0; y < shot.height; y += 2)
        for (int x = 0; x < shot.width; x += 2)
            if (!shot.looks_like(x, y, background, 48) && !shot.looks_like(x, y, root, 16)) ++marks;
    return marks * 200 >= sampled;
}

struct Round {
    double first_ms = 0, again_ms = 0, rebuilt_ms = 0;
};

// From the click at the icon to the menu's first drawn frame; the window's id once known.
std::optional<double> open_menu(test::VirtualDisplay& d, test::DesktopSession& s, const std::string& icon,
                                unsigned long& menu) {
    const auto clicked = Clock::now();
    auto click = d.run_client("xdotool", {"mousemove", "--window", icon, "6", "6", "click", "1"});
    if (!click || !click->status.success()) return std::nullopt;
    std::optional<double> ms;
    (void)test::wait_until(
        [&] {
            if (!menu) {
                auto w = s.window("Quillo Menu", 0ms);
                if (!w) return false;
                menu = *w;
            }
            auto m = d.is_mapped(menu);
            if (!m || !*m) return false;
            auto shot = test::capture_screen_of_window(d.name(), menu);
            if (!shot || !drawn(*shot)) return false;
            ms = std::chrono::duration<double, std::milli>(Clock::now() - clicked).count();
            return true;
        },
        30s, 5ms);
    return ms;
}

std::optional<Round> round(test::VirtualDisplay& d, bool before, std::string& why) {
    test::TempHome home;
    std::vector<std::pair<std::string, std::string>> env;
    if (before) env.emplace_back("QUILLO_NO_WARM_START", "1");
    auto session = test::DesktopSession::start(
        d, {.program = test::app_program("quillo-desktop"), .home = home.home() / "user", .env = env});
    if (!session) {
        why = session.error().message;
        return std::nullopt;
    }
    auto& s = **session;
    if (!s.wait_for_page("main", 90s)) {
        why = "the main page never loaded";
        return std::nullopt;
    }
    std::string icon;
    if (!test::wait_until(
            [&] {
                auto found = d.run_client("xdotool", {"search", "--classname", "quillo-menu-bar"});
                if (!found || found->out.empty()) return false;
                icon = found->out.substr(0, found->out.find('\n'));
                return true;
            },
            20s, 100ms)) {
        why = "no tray icon";
        return std::nullopt;
    }
    // What the program does at start comes to rest: its pages have loaded.
    s.read_for(3s);
    unsigned long menu = 0;
    Round r;
    auto first = open_menu(d, s, icon, menu);
    if (!first) {
        why = "the menu never drew its first frame";
        return std::nullopt;
    }
    r.first_ms = *first;
    (void)d.run_client("xdotool", {"mousemove", "--window", icon, "6", "6", "click", "1"});
    if (!test::wait_until(
            [&] {
                auto m = d.is_mapped(menu);
                return m && !*m;
            },
            10s, 20ms)) {
        why = "the menu did not hide";
        return std::nullopt;
    }
    auto again = open_menu(d, s, icon, menu);
    if (!again) {
        why = "the menu did not open again";
        return std::nullopt;
    }
    r.again_ms = *again;
    // Hidden again until the program reclaims the idle window (15 s after the hide), then opened
    // once more: built anew in the same run.
    (void)d.run_client("xdotool", {"mousemove", "--window", icon, "6", "6", "click", "1"});
    if (!test::wait_until([&] { return !s.window("Quillo Menu", 0ms); }, 60s, 250ms)) {
        why = "the idle menu was never reclaimed";
        return std::nullopt;
    }
    menu = 0;
    auto rebuilt = open_menu(d, s, icon, menu);
    if (!rebuilt) {
        why = "the menu did not open after it was reclaimed";
        return std::nullopt;
    }
    r.rebuilt_ms = *rebuilt;
    (void)s.stop();
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    auto display = test::VirtualDisplay::start({.width = 1280, .height = 720, .window_manager = true, .tray_host = true});
    if (!display) return fail(display.error().message);
    auto& d = **display;
    if (auto s = d.set_root_colour(kRoot); !s) return fail(s.error().message);
    std::vector<double> first[2], again[2], rebuilt[2];
    for (int i = 0; i < rounds; ++i) {
        for (const bool before : {true, false}) {
            std::string why;
            auto r = round(d, before, why);
            if (!r) return fail(std::string(before ? "before" : "after") + ": " + why);
            first[before].push_back(r->first_ms);
            again[before].push_back(r->again_ms);
            rebuilt[before].push_back(r->rebuilt_ms);
            std::printf("round %d %-6s first opening %6.0f ms, second %5.0f ms, after the reclaim %6.0f ms\n", i + 1,
                        before ? "before" : "after", r->first_ms, r->again_ms, r->rebuilt_ms);
            std::fflush(stdout);
        }
    }
    const double fb = median(first[1]), fa = median(first[0]), ab = median(again[1]), aa = median(again[0]);
    std::printf("tray menu, show request to first drawn frame, medians of %d rounds:\n", rounds);
    std::printf("  first opening:  before %.0f ms, after %.0f ms: after/before %.2f\n", fb, fa, fa / fb);
    std::printf("  second opening: before %.0f ms, after %.0f ms: after/before %.2f\n", ab, aa, aa / ab);
    const double rb = median(rebuilt[1]), ra = median(rebuilt[0]);
    std::printf("  built again after the reclaim: before %.0f ms, after %.0f ms: after/before %.2f\n", rb, ra, ra / rb);
    return 0;
}
