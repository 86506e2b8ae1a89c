// From the show request of a window built on demand to its first drawn frame on the screen, in
// the real program under a 1280x720 Xvfb of its own with openbox and a tray, no GPU and no
// compositing manager (as on many X11 desktops). The window is the tray menu: a click on the tray
// icon shows it (and builds it when it is not there). Each round starts the program afresh in a
// home of its own (the Mesa shader cache is the test displays' shared one, warm after the first
// round, as on a user's machine after the first run, so the figure is the page's own cost). The
// menu's first frame is the first screen shot in which it covers more than half of its window
// with something that is neither the desktop's colour nor black. A second opening after a hide
// and an opening after the reclaim (the window built anew) are measured too.
//
// Each round also measures the start: from the program's start to its main page's first call
// and to the last of the start-up windows' pages loaded, and the CPU time of the program with
// its web processes 5, 10 and 15 s after its start; the menu opens 15 s after the start.
//
// Two kinds of round alternate, each first in every other round: "before" with
// QUILLO_NO_WARM_START=1 (the tray menu built on its first opening) and "after" (the program
// builds it hidden once its start has settled); the report gives each median and after/before.
//
//     flock /tmp/bench-cores.lock taskset -c 12-14 build/bench/on_demand_first_frame [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>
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
    double main_call_ms = 0, pages_loaded_ms = 0;
    double cpu_ms[3] = {0, 0, 0};
};

// The labels of the windows the program makes at start.
const char* kStartWindows[] = {"main", "capture-picker", "recorder", "recording-overlay", "screenshot-actions",
                               "scrolling-capture-frame", "scrolling-capture-controls"};

// User and system CPU time of a process and everything it started (the web processes), in ms.
double tree_cpu_ms(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, double> cpu;
    const double tick = 1000.0 / double(::sysconf(_SC_CLK_TCK));
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* e = ::readdir(proc)) {
            const pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            if (!std::getline(in, line)) continue;
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            std::string field;
            std::vector<std::string> f;
            while (rest >> field) f.push_back(field);
            if (f.size() < 13) continue;
            parent[pid] = std::atoi(f[1].c_str());
            cpu[pid] = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) * tick;
        }
        ::closedir(proc);
    }
    double sum = 0;
    for (const auto& [pid, ms] : cpu) {
        for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
            if (p == root) {
                sum += ms;
                break;
            }
        }
    }
    return sum;
}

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
    const auto started = Clock::now();
    std::vector<std::pair<std::string, std::string>> env;
    if (before) env.emplace_back("QUILLO_NO_WARM_START", "1");
    auto session = test::DesktopSession::start(
        d, {.program = test::app_program("quillo-desktop"), .home = home.home() / "user", .env = env});
    if (!session) {
        why = session.error().message;
        return std::nullopt;
    }
    auto& s = **session;
    Round r;
    // The start: lines as they come, CPU at 5, 10 and 15 s; the menu opens at 15 s.
    const auto since = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - started).count(); };
    std::set<std::string> loaded;
    for (int sample = 0; sample < 3;) {
        s.read_for(10ms);
        const std::string& err = s.err();
        if (!r.main_call_ms && err.find("first page call window=main\n") != std::string::npos) r.main_call_ms = since();
        if (!r.pages_loaded_ms) {
            for (const char* label : kStartWindows)
                if (err.find(std::string("page loaded window=") + label + "\n") != std::string::npos) loaded.insert(label);
            if (loaded.size() == std::size(kStartWindows)) r.pages_loaded_ms = since();
        }
        if (since() >= 5000.0 * (sample + 1)) r.cpu_ms[sample++] = tree_cpu_ms(s.pid());
    }
    if (!r.main_call_ms || !r.pages_loaded_ms) {
        why = "the start-up pages did not load within 15 s";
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
    unsigned long menu = 0;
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
    std::vector<double> first[2], again[2], rebuilt[2], main_call[2], pages[2], cpu[2][3];
    for (int i = 0; i < rounds; ++i) {
        // Each kind goes first in every other round; the last program's web processes end first.
        for (const bool before : {i % 2 == 0, i % 2 != 0}) {
            std::this_thread::sleep_for(1500ms);
            std::string why;
            auto r = round(d, before, why);
            if (!r) return fail(std::string(before ? "before" : "after") + ": " + why);
            first[before].push_back(r->first_ms);
            again[before].push_back(r->again_ms);
            rebuilt[before].push_back(r->rebuilt_ms);
            main_call[before].push_back(r->main_call_ms);
            pages[before].push_back(r->pages_loaded_ms);
            for (int k = 0; k < 3; ++k) cpu[before][k].push_back(r->cpu_ms[k]);
            std::printf("round %d %-6s main page %5.0f ms, start-up pages %5.0f ms, CPU at 5/10/15 s %5.0f/%5.0f/%5.0f ms; "
                        "menu first opening %6.0f ms, second %5.0f ms, after the reclaim %6.0f ms\n",
                        i + 1, before ? "before" : "after", r->main_call_ms, r->pages_loaded_ms, r->cpu_ms[0],
                        r->cpu_ms[1], r->cpu_ms[2], r->first_ms, r->again_ms, r->rebuilt_ms);
            std::fflush(stdout);
        }
    }
    auto line = [&](const char* what, const std::vector<double>* v) {
        const double b = median(v[1]), a = median(v[0]);
        std::printf("  %-34s before %6.0f ms, after %6.0f ms: after/before %.2f\n", what, b, a, a / b);
    };
    std::printf("medians of %d rounds:\n", rounds);
    line("start to the main page's first call:", main_call);
    line("start to the start-up pages loaded:", pages);
    for (int k = 0; k < 3; ++k) {
        const std::vector<double> v[2] = {cpu[0][k], cpu[1][k]};
        line((std::string("CPU in the first ") + std::to_string(5 * (k + 1)) + " s:").c_str(), v);
    }
    line("tray menu, first opening:", first);
    line("tray menu, second opening:", again);
    line("tray menu, after the reclaim:", rebuilt);
    return 0;
}
