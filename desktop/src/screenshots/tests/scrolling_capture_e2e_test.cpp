// A scrolling capture in the real program with its WebKitGTK pages and the real capture program,
// under the test display's window manager: the scrolling shortcut opens the picker, an area
// dragged over a window that shows a long page starts the capture, wheel presses scroll the page
// through the click-through frame, and Done pressed on the controls page gives that whole page as
// one PNG (header and footer once; the frame and the controls drawn over the screen are not in
// it). Cancel pressed there leaves no file and ends the capture program.
//
// The pages are the end-to-end variant: the controls page reports each update it receives and,
// whenever its panel changes, what it shows with the centres of its buttons.
#include "tests/support/scrolling_page.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quillo/common/process.h"
#include "screenshots/screenshot_settings.h"
#include "screenshots/tests/scrolling_page_png.h"
#include "support/desktop_session.h"
#include "support/program_runner.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "support/wait.h"
#include "support/window_image.h"

namespace quillo::desktop::screenshot_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using capture::scrolling_fixture::PageLayout;
using capture::scrolling_fixture::plainPage;
using capture::scrolling_fixture::ScrollingPage;

constexpr int kX = 200, kY = 150, kWidth = 480, kHeight = 360, kWheel = 60;
// The drag starts and ends this far inside the page window, so that the area is the page's alone.
constexpr int kInset = 6;
// A drag's end lands on the last pixel inside or the first outside: the area's inset is known to
// a few pixels, and the comparison looks for it.
constexpr int kSlack = 4;

PageLayout page_layout() {
    PageLayout l = plainPage(kWidth, kHeight, 0);
    l.headerRows = 40;
    l.footerRows = 24;
    l.pageRows = 4 * (l.height - l.headerRows - l.footerRows);
    return l;
}

// The program with the end-to-end pages and the capture program side by side, as the capture
// program's caller check wants them: one folder of the test's own.
std::optional<fs::path> application_folder(const fs::path& to) {
    const fs::path desktop = test::pages_e2e_desktop();
    if (!fs::exists(desktop) || !fs::exists(test::app_program("quillo-screenshot"))) return std::nullopt;
    fs::create_directories(to);
    auto place = [&](const fs::path& from) {
        std::error_code ec;
        fs::create_hard_link(from, to / from.filename(), ec);
        if (ec) fs::copy_file(from, to / from.filename(), fs::copy_options::overwrite_existing);
    };
    place(desktop);
    place(test::app_program("quillo-screenshot"));
    if (fs::exists(test::app_program("quillo-capture-media.so"))) place(test::app_program("quillo-capture-media.so"));
    return to / "quillo-desktop";
}

// The newest report of the controls page's panel: its state, size line and buttons.
struct Panel {
    std::string state, size;
    bool done = false, cancel = false;
    int done_x = 0, done_y = 0, cancel_x = 0, cancel_y = 0;
};

std::optional<Panel> last_panel(const std::string& err) {
    static const std::regex line(
        R"(label=scrolling:state=(\S+) size=(\S+) done=(on|off)@(-?\d+),(-?\d+) cancel=(on|off)@(-?\d+),(-?\d+))");
    std::optional<Panel> out;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        out = Panel{m[1], m[2], m[3] == "on", m[6] == "on", std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[7]),
                    std::stoi(m[8])};
    }
    return out;
}

// The height of the first image of a session that the controls page received (the start's own
// announcement comes before any image, with height 0).
std::optional<int> first_height(const std::string& err, std::uint32_t session) {
    const std::regex line(fmt::format(R"(label=scrolling-update:{}:tracking:([1-9]\d*))", session));
    std::smatch m;
    if (!std::regex_search(err, m, line)) return std::nullopt;
    return std::stoi(m[1]);
}

class ScrollingCaptureEndToEnd : public ::testing::Test {
protected:
    test::TempHome home;
    test::VirtualDisplay* display = nullptr;
    std::unique_ptr<test::DesktopSession> session;
    fs::path app;
    process::Child page_window;
    std::string page_id;
    unsigned long controls = 0;

    void SetUp() override {
#ifndef QUILLO_SCROLL_WINDOW
        GTEST_SKIP() << "the page window is not built";
#else
        auto folder = application_folder(home.home() / "app");
        if (!folder) GTEST_SKIP() << "the program with the end-to-end pages or the capture program is not built";
        app = folder->parent_path();
        auto d = test::VirtualDisplay::shared();
        ASSERT_TRUE(d) << d.error().message;
        display = *d;
        // As on a desktop: the frame's transparent area shows the page, and a window that the
        // frame covers still has its own pixels (without a compositing manager the frame's area
        // is black and the page's pixels under it are lost, and the stitcher loses its place).
        ASSERT_TRUE(display->start_compositor());
        // No watermark, so that the PNG is the page's pixels alone.
        auto settings = screenshot_settings::ScreenshotSettings::defaults();
        settings.include_watermark = false;
        const fs::path data = home.home() / "user/.local/share/Quillo";
        fs::create_directories(data);
        std::ofstream(data / screenshot_settings::kFileName) << screenshot_settings::encode_settings(settings).value();
        auto s = test::DesktopSession::start(*display, {.program = *folder, .home = home.home() / "user"});
        ASSERT_TRUE(s) << s.error().message;
        session = std::move(*s);
        ASSERT_TRUE(session->wait_for_page("main", 90s));
        ASSERT_TRUE(session->wait_for_page("scrolling-capture-controls", 60s));
        auto c = session->window("Quillo Scrolling Capture Controls", 30s);
        ASSERT_TRUE(c) << c.error().message;
        controls = *c;
#endif
    }
    void TearDown() override {
        if (page_window.running()) {
            page_window.close_stdin();
            (void)page_window.terminate(2s);
        }
        if (session) {
            EXPECT_TRUE(session->stop(10s));
        }
        if (display) display->stop_compositor();
    }

    // The page window, mapped and painted: an ordinary window, which the picker covers.
    void open_page() {
#ifdef QUILLO_SCROLL_WINDOW
        const PageLayout l = page_layout();
        process::SpawnOptions o;
        o.program = QUILLO_SCROLL_WINDOW;
        o.args = {"--geometry", fmt::format("{}x{}+{}+{}", l.width, l.height, kX, kY), "--header",
                  std::to_string(l.headerRows), "--footer", std::to_string(l.footerRows), "--page-rows",
                  std::to_string(l.pageRows), "--wheel", std::to_string(kWheel), "--managed"};
        o.stdin_mode = process::Stream::pipe;
        o.env = display->child_environment();
        auto child = process::spawn(o);
        ASSERT_TRUE(child) << child.error().message;
        page_window = std::move(*child);
        pollfd p{page_window.stdout_pipe().get(), POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 30'000), 0) << "the page window did not appear";
        char id[32] = {};
        const ssize_t n = ::read(page_window.stdout_pipe().get(), id, sizeof id - 1);
        page_id = std::string(id, n > 0 ? std::size_t(n) : 0);
#endif
    }
    void close_page() {
        page_window.close_stdin();
        (void)page_window.terminate(5s);
    }

    void xdotool(const std::vector<std::string>& args) {
        auto r = display->run_client("xdotool", args, 30s);
        ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message);
    }

    // The scrolling shortcut until the picker shows (the first press may come before the shortcut
    // is registered), then a drag over the page window until the picker's finish arrives.
    void start_capture(std::size_t finishes_before) {
        // The picker's window may be made on its first show.
        auto shown = [&] {
            auto picker = session->window("Quillo Capture Picker", 0ms);
            auto m = picker ? display->is_mapped(*picker) : Result<bool>(false);
            return m && *m;
        };
        bool up = false;
        for (int attempt = 0; attempt < 10 && !up; ++attempt) {
            xdotool({"key", "ctrl+shift+6"});
            up = test::wait_until(shown, 6s, 50ms);
        }
        ASSERT_TRUE(up) << "the scrolling shortcut showed no picker; output:\n" << session->err();
        ASSERT_TRUE(session->wait_for_page("capture-picker", 60s));
        const int x0 = kX + kInset, y0 = kY + kInset, x1 = kX + kWidth - kInset, y1 = kY + kHeight - kInset;
        // A page that has not taken its session yet ignores the drag (the picker stays up): drag again.
        bool arrived = false;
        for (int attempt = 0; attempt < 6 && !arrived; ++attempt) {
            xdotool({"mousemove", std::to_string(x0), std::to_string(y0), "sleep", "0.1", "mousedown", "1", "sleep",
                     "0.05", "mousemove", std::to_string((x0 + x1) / 2), std::to_string((y0 + y1) / 2), "sleep", "0.05",
                     "mousemove", std::to_string(x1), std::to_string(y1), "sleep", "0.05", "mouseup", "1"});
            arrived = test::wait_until(
                [&] {
                    session->read_for(200ms);
                    return count(session->err(), "Quillo screenshot: picker finish arrived") > finishes_before;
                },
                8s, 0ms);
        }
        if (!arrived) {
            if (auto picker = session->window("Quillo Capture Picker", 0ms))
                (void)session->screenshot(*picker, test::e2e_screenshot_path("scrolling-capture-picker-unfinished"));
        }
        ASSERT_TRUE(arrived) << "the picker finished nothing (shown: " << shown() << "); output:\n" << session->err();
    }

    // The height of the first image of the first session that the controls page received.
    std::optional<int> first_image_height() {
        (void)test::wait_until(
            [&] {
                session->read_for(100ms);
                return first_height(session->err(), 1).has_value();
            },
            60s, 0ms);
        return first_height(session->err(), 1);
    }

    static std::size_t count(const std::string& text, std::string_view needle) {
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
        return n;
    }

    bool controls_shown() {
        auto m = display->is_mapped(controls);
        return m && *m;
    }

    // Presses a button of the controls page where the page drew it, until what it should do is
    // seen. The page may be drawn only once the pointer reaches its window, so the pointer goes
    // there first and the press waits for the button to show as enabled.
    void press(bool done, const std::function<bool()>& pressed) {
        const char* name = done ? "Done" : "Cancel";
        bool seen = false;
        for (int attempt = 0; attempt < 3 && !seen; ++attempt) {
            ASSERT_TRUE(test::wait_until(
                [&] {
                    xdotool({"mousemove", "--window", std::to_string(controls), "116", "60", "sleep", "0.1",
                             "mousemove", "--window", std::to_string(controls), "118", "62"});
                    session->read_for(200ms);
                    auto p = last_panel(session->err());
                    return p && (done ? p->done : p->cancel);
                },
                30s, 0ms))
                << "the controls page shows no enabled " << name << "; output:\n" << session->err();
            const Panel p = *last_panel(session->err());
            xdotool({"mousemove", "--window", std::to_string(controls), std::to_string(done ? p.done_x : p.cancel_x),
                     std::to_string(done ? p.done_y : p.cancel_y), "sleep", "0.1", "click", "1"});
            seen = test::wait_until(
                [&] {
                    session->read_for(100ms);
                    return pressed();
                },
                20s, 0ms);
        }
        ASSERT_TRUE(seen) << name << " pressed on the controls page did nothing; output:\n" << session->err();
    }

    // The controls' heights while they come up: shown at one size and grown after, the panel is
    // cut off at the bottom until its page has asked for its height.
    std::set<int> controls_heights_coming_up() {
        std::set<int> heights;
        (void)test::wait_until(
            [&] {
                if (!controls_shown()) return false;
                if (auto now = test::capture_screen_of_window(display->name(), controls)) heights.insert(now->height);
                return false;
            },
            2s, 20ms);
        return heights;
    }

    // The panel's bottom edge is drawn whole, 8 pixels above the window's: its surface above that
    // edge and, below it, what is under the window (never black, never the panel cut off).
    static std::string bottom_wrong(const test::WindowImage& shot) {
        const int w = shot.width, h = shot.height;
        const auto surface = shot.at(12, h / 2);
        std::string wrong;
        auto show = [&](int x, int y, std::string_view what) {
            const auto p = shot.at(x, y);
            wrong += fmt::format(" ({},{}) is {},{},{}, {}", x, y, int(p.r), int(p.g), int(p.b), what);
        };
        for (int x : {w / 4, w / 2, 3 * w / 4}) {
            for (int y = h - 6; y < h; ++y) {
                if (shot.looks_like(x, y, test::rgb("#000000"), 16)) show(x, y, "black");
                else if (shot.looks_like(x, y, surface, 24)) show(x, y, "the panel past its edge");
            }
        }
        if (!shot.looks_like(w / 2, h - 12, surface, 24)) show(w / 2, h - 12, "not the panel's surface");
        return wrong;
    }

    // The controls as the screen shows them, looked at until check finds nothing wrong or the
    // time is up; the last look is kept as the named screenshot. What is wrong, if anything.
    std::string look_at_controls(const std::function<std::string(const test::WindowImage&)>& check,
                                 std::string_view name, std::chrono::milliseconds limit) {
        std::optional<test::WindowImage> shot;
        std::string wrong = "never on the screen";
        (void)test::wait_until(
            [&] {
                auto now = test::capture_screen_of_window(display->name(), controls);
                if (!now) return false;
                wrong = check(*now);
                shot = std::move(*now);
                return wrong.empty();
            },
            limit, 250ms);
        if (shot) (void)shot->save_png(test::e2e_screenshot_path(name));
        return wrong;
    }

    // Until every one of these programs has ended.
    bool ended(const std::set<pid_t>& programs) {
        return test::wait_until(
            [&] {
                for (pid_t pid : capture_programs())
                    if (programs.contains(pid)) return false;
                return true;
            },
            60s, 50ms);
    }

    // The capture sessions' programs running now from the test's application folder (not the
    // clipboard's owner that a copied capture leaves running).
    std::set<pid_t> capture_programs() const {
        std::set<pid_t> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            std::error_code link;
            const auto exe = fs::read_symlink(e.path() / "exe", link);
            if (link || exe != app / "quillo-screenshot") continue;
            std::ifstream in(e.path() / "cmdline", std::ios::binary);
            const std::string args{std::istreambuf_iterator<char>(in), {}};
            if (args.find("--await-capture-request") != std::string::npos)
                out.insert(std::stoi(e.path().filename().string()));
        }
        return out;
    }

    std::vector<fs::path> temporary() const { return test::temporary_screenshots(home.home() / "user"); }
};

// The screen is read as shown, so the frame's marks must stand outside the region: a mark inside
// shows up in the stitched page.
TEST_F(ScrollingCaptureEndToEnd, DonePressedOnTheControlsGivesTheWholePage) {
    const PageLayout layout = page_layout();
    const ScrollingPage page(layout);
    open_page();
    start_capture(0);
    if (HasFatalFailure()) return;

    // The first image is the area alone.
    const auto first = first_image_height();
    ASSERT_TRUE(first) << session->err();
    const int area_height = *first;
    ASSERT_NEAR(area_height, kHeight - 2 * kInset, kSlack) << session->err();
    ASSERT_TRUE(test::wait_until([&] { return controls_shown(); }, 30s)) << "the controls are not shown";

    // Wheel presses over the page (through the frame that covers the screen), each waited for in
    // the stitched height the page received.
    int offset = 0;
    while (offset < page.maxOffset()) {
        offset = std::min(offset + kWheel, page.maxOffset());
        xdotool({"mousemove", std::to_string(kX + kWidth / 2), std::to_string(kY + kHeight / 2), "click", "5"});
        if (!session->wait_for_line(fmt::format("label=scrolling-update:1:tracking:{}\n", area_height + offset), 60s)) {
            (void)session->screenshot(controls, test::e2e_screenshot_path("scrolling-capture-controls-lost"));
            if (auto w = test::capture_screen_of_window(display->name(), std::stoul(page_id)))
                (void)w->save_png(test::e2e_screenshot_path("scrolling-capture-page-lost"));
            FAIL() << "at offset " << offset << "; output:\n" << session->err();
        }
    }

    const std::set<pid_t> capturing = capture_programs();
    ASSERT_FALSE(capturing.empty());
    press(true, [&] { return session->err().find("label=scrolling-update:1:finishing:") != std::string::npos; });
    if (HasFatalFailure()) return;
    std::vector<fs::path> pngs;
    ASSERT_TRUE(test::wait_until([&] { return (pngs = temporary()).size() == 1; }, 90s)) << session->err();
    ASSERT_TRUE(ended(capturing)) << "the capture program is still running; output:\n" << session->err();
    ASSERT_TRUE(test::wait_until([&] { return !controls_shown(); }, 30s)) << "the controls stayed";

    // The area's inset: the one that makes every row of the PNG the page's.
    const int whole = layout.headerRows + layout.pageRows + layout.footerRows;
    cairo_surface_t* s = cairo_image_surface_create_from_png(pngs[0].c_str());
    const int width = cairo_image_surface_get_width(s), height = cairo_image_surface_get_height(s);
    cairo_surface_destroy(s);
    EXPECT_NEAR(width, kWidth - 2 * kInset, kSlack);
    EXPECT_NEAR(height, whole - 2 * kInset, kSlack) << "header, page and footer, each once";
    int best = -1;
    std::vector<int> unlike;
    for (int left = kInset - kSlack; left <= kInset + kSlack && best != 0; ++left)
        for (int top = kInset - kSlack; top <= kInset + kSlack && best != 0; ++top) {
            std::vector<int> rows;
            const int bad = rows_unlike_the_page(pngs[0], page, width, height, left, top, &rows);
            if (bad >= 0 && (best < 0 || bad < best)) {
                best = bad;
                unlike = std::move(rows);
            }
        }
    std::string rows;
    for (std::size_t i = 0; i < unlike.size(); ++i)
        if (i == 0 || unlike[i] != unlike[i - 1] + 1) rows += fmt::format(" {}", unlike[i]);
        else if (i + 1 == unlike.size() || unlike[i + 1] != unlike[i] + 1) rows += fmt::format("-{}", unlike[i]);
    EXPECT_EQ(best, 0) << pngs[0] << " (" << height << " rows), rows unlike the page:" << rows;
    if (best != 0) {
        std::error_code ec;
        fs::create_directories(test::e2e_screenshot_path("x").parent_path(), ec);
        fs::copy_file(pngs[0], test::e2e_screenshot_path("scrolling-capture-unlike-the-page"),
                      fs::copy_options::overwrite_existing, ec);
    }
}

TEST_F(ScrollingCaptureEndToEnd, CancelPressedOnTheControlsLeavesNothingAndEndsTheProgram) {
    open_page();
    start_capture(0);
    if (HasFatalFailure()) return;
    const std::set<int> heights = controls_heights_coming_up();
    EXPECT_EQ(heights.size(), 1u) << "the controls changed height as they came up: " << fmt::format("{}", heights);
    const auto first = first_image_height();
    ASSERT_TRUE(first) << session->err();
    const int area_height = *first;
    xdotool({"mousemove", std::to_string(kX + kWidth / 2), std::to_string(kY + kHeight / 2), "click", "5"});
    ASSERT_TRUE(session->wait_for_line(fmt::format("label=scrolling-update:1:tracking:{}\n", area_height + kWheel), 60s))
        << session->err();
    const std::set<pid_t> running = capture_programs();
    ASSERT_FALSE(running.empty());
    // Over the compositor the panel's shadow shows under it.
    const std::string wrong = look_at_controls(bottom_wrong, "scrolling-capture-controls-composited", 10s);
    EXPECT_TRUE(wrong.empty()) << "the controls' bottom:" << wrong;
    press(false, [&] { return !controls_shown(); });
    if (HasFatalFailure()) return;
    EXPECT_TRUE(ended(running)) << "the capture program is still running";
    // The clean-up follows the program's end.
    EXPECT_TRUE(test::wait_until([&] { return temporary().empty(); }, 30s)) << temporary().size() << " files in Temporary";
    EXPECT_EQ(session->err().find("Scrolling capture failed"), std::string::npos) << session->err();
}

// Without a compositing manager the frame over the screen could only be drawn black: it shows
// nothing then, so the page stays in sight and the stitcher follows its scrolling, and the
// controls are cut to their panel's rounded outline, so the screen (the root colour here) shows
// at their corners, never black.
TEST_F(ScrollingCaptureEndToEnd, WithoutACompositorThePageStaysInSightAndTheControlsCornersShowTheScreen) {
    constexpr const char* kRoot = "#3a66c4";
    display->stop_compositor();
    ASSERT_TRUE(display->set_root_colour(kRoot));
    struct RestoreRoot {
        test::VirtualDisplay& d;
        ~RestoreRoot() { (void)d.set_root_colour("#000000"); }
    } restore{*display};
    open_page();
    start_capture(0);
    if (HasFatalFailure()) return;
    const auto first = first_image_height();
    ASSERT_TRUE(first) << session->err();
    const int area_height = *first;
    // Made at start for the compositor, the controls' window is made again for the plain screen
    // at this showing: a new X window.
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto c = session->window("Quillo Scrolling Capture Controls", 0ms);
            if (c) controls = *c;
            return c && controls_shown();
        },
        30s))
        << "the controls are not shown";

    // A black frame over the page would leave the stitcher nothing to follow.
    xdotool({"mousemove", std::to_string(kX + kWidth / 2), std::to_string(kY + kHeight / 2), "click", "5"});
    ASSERT_TRUE(session->wait_for_line(fmt::format("label=scrolling-update:1:tracking:{}\n", area_height + kWheel), 60s))
        << "the stitcher lost the page; output:\n" << session->err();

    // The panel lies 8 pixels inside the window, with rounded corners of 16; around it the screen
    // shows (the root or the main window there), neither black nor the panel's own surface.
    const std::string wrong = look_at_controls(
        [&](const test::WindowImage& now) {
            const int w = now.width, h = now.height;
            if (w < 40 || h < 40) return fmt::format(" the window is {}x{}", w, h);
            std::string out;
            const auto surface = now.at(12, h / 2);
            for (auto [x, y] : {std::pair{1, 1}, {w - 2, 1}, {1, h - 2}, {w - 2, h - 2}, {9, 9}, {w - 10, 9}, {9, h - 10},
                                {w - 10, h - 10}}) {
                if (!now.looks_like(x, y, test::rgb("#000000"), 16) && !now.looks_like(x, y, surface, 24)) continue;
                const auto p = now.at(x, y);
                out += fmt::format(" ({},{}) is {},{},{}", x, y, int(p.r), int(p.g), int(p.b));
            }
            // The panel itself is drawn, whole.
            if (now.looks_like(12, h / 2, test::rgb(kRoot), 12)) out += " the panel is not drawn";
            return out + bottom_wrong(now);
        },
        "scrolling-capture-controls-opaque", 20s);
    EXPECT_TRUE(wrong.empty()) << "the controls' corners:" << wrong;
    if (auto page = test::capture_screen_of_window(display->name(), std::stoul(page_id)))
        (void)page->save_png(test::e2e_screenshot_path("scrolling-capture-page-opaque"));

    press(false, [&] { return !controls_shown(); });
}

// The recording shortcut while a scrolling capture runs: no recorder bar, and the main window is
// told why.
TEST_F(ScrollingCaptureEndToEnd, TheRecordingShortcutDuringTheCaptureSaysOneIsInProgress) {
    open_page();
    start_capture(0);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(first_image_height()) << session->err();
    constexpr std::string_view kSaid = "A scrolling capture is in progress.";
    bool told = false;
    for (int attempt = 0; attempt < 3 && !told; ++attempt) {
        xdotool({"key", "ctrl+shift+5"});
        told = test::wait_until(
            [&] {
                session->read_for(100ms);
                return test::page_debug_log(home.home() / "user").find(kSaid) != std::string::npos;
            },
            10s, 0ms);
    }
    EXPECT_TRUE(told) << "debug log:\n" << test::page_debug_log(home.home() / "user") << "\noutput:\n" << session->err();
    auto recorder = session->window("Quillo Recorder", 0ms);
    if (recorder) {
        auto m = display->is_mapped(*recorder);
        EXPECT_FALSE(m && *m) << "the recorder bar came up during the scrolling capture";
    }
    EXPECT_TRUE(controls_shown()) << "the scrolling capture went on";
    press(false, [&] { return !controls_shown(); });
}

}  // namespace
}  // namespace quillo::desktop::screenshot_test
