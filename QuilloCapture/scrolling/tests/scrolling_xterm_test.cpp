// A scrolling capture of a real xterm showing `seq`, run through the shipped quillo-screenshot on a
// private X server and scrolled with the wheel. Terminal lines are short and alike, which is where
// a shift search goes wrong; the stitched image is checked line by line against the terminal's
// own rendering of the same lines (tall xterms showing every line at once).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillo/common/files.h"
#include "quillo/common/process.h"
#include "still/PngEncoder.h"
#include "support/program_runner.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "tests/support/capture_process.h"
#include "tests/support/helpers/capture_app.h"
#include "tests/support/line_reader.h"

// Xlib last: its macros (Status, None, Bool) would rename the project's types.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool
#undef None

namespace quillo::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_lines::LineReader;

struct TerminalFont {
    const char* name;
    std::vector<std::string> args;  // xterm's font switches
};

// How a finished capture came out.
struct XtermOutcome {
    enum class Kind { everyLine, lost, limit, gap } kind = Kind::gap;
    std::string detail;
};

class ScrollingXterm : public quillo::test::TempHomeTest {
protected:
    // The screen the captures run on, and one of the same size for the reference terminals. Its
    // size must be the same: Xft takes its dots per inch from the screen's pixels and millimetres,
    // and a screen of another height draws an anti-aliased font a little differently.
    void startDisplays(int width, int height) {
        for (auto* target : {&display_, &referenceDisplay_}) {
            quillo::test::VirtualDisplayOptions options;
            options.width = width;
            options.height = height;
            options.set_display_env = false;
            auto display = quillo::test::VirtualDisplay::start(options);
            ASSERT_TRUE(display) << display.error().message;
            *target = std::move(*display);
        }
        on_ = display_.get();
        app_ = testapp::installCaptureApp(temp_home_.home() / "app", {"quillo-screenshot"});
    }

    void TearDown() override {
        if (capture_.running()) (void)capture_.terminate(2s);
        for (auto& t : terminals_)
            if (t.running()) (void)t.terminate(2s);
    }

    std::string tool(const std::vector<std::string>& args) {
        quillo::test::RunOptions options;
        options.args = args;
        options.env = on_->child_environment();
        options.time_limit = 120s;
        auto run = quillo::test::run_program("/usr/bin/xdotool", options);
        EXPECT_TRUE(run && run->exit_code() == 0) << args.front() << (run ? run->err : run.error().message);
        return run ? run->out : std::string();
    }

    struct Window {
        int x = 0, y = 0, width = 0, height = 0;
    };

    // An xterm of cols x rows at (x, y), without borders, showing `seq first last` and kept open.
    Window terminal(const TerminalFont& font, int cols, int rows, int x, int y, int first, int last) {
        const std::string title = fmt::format("seq-{}-{}-{}", first, last, terminals_.size());
        process::SpawnOptions spawn;
        spawn.program = "/usr/bin/xterm";
        spawn.args = {"-bw", "0", "-b", "0", "-geometry", fmt::format("{}x{}+{}+{}", cols, rows, x, y), "-T", title,
                      "-xrm", "XTerm*saveLines: 4000", "-xrm", "XTerm*cursorBlink: false"};
        spawn.args.insert(spawn.args.end(), font.args.begin(), font.args.end());
        for (const char* a : {"-hold", "-e", "seq"}) spawn.args.push_back(a);
        spawn.args.push_back(std::to_string(first));
        spawn.args.push_back(std::to_string(last));
        spawn.stdin_mode = process::Stream::null;
        spawn.stdout_mode = process::Stream::null;
        spawn.stderr_mode = process::Stream::null;
        spawn.env = on_->child_environment();
        auto child = process::spawn(spawn);
        EXPECT_TRUE(child) << child.error().message;
        if (child) terminals_.push_back(std::move(*child));
        const std::string id = tool({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
        const std::string shell = tool({"getwindowgeometry", "--shell", id.substr(0, id.find('\n'))});
        Window w;
        auto value = [&](const char* key) {
            const auto at = shell.find(std::string(key) + "=");
            return at == std::string::npos ? 0 : std::atoi(shell.c_str() + at + std::strlen(key) + 1);
        };
        w = {value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
        std::this_thread::sleep_for(300ms);  // the text drawn
        return w;
    }

    // The screen's pixels in a rectangle, 4 bytes B, G, R, X each.
    std::vector<std::uint8_t> grab(int x, int y, int w, int h) {
        Display* dpy = XOpenDisplay(on_->name().c_str());
        EXPECT_TRUE(dpy);
        std::vector<std::uint8_t> out(4 * static_cast<std::size_t>(w) * h);
        if (!dpy) return out;
        XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, w, h, AllPlanes, ZPixmap);
        for (int r = 0; image && r < h; ++r)
            for (int c = 0; c < w; ++c) {
                const unsigned long p = XGetPixel(image, c, r);
                std::uint8_t* o = out.data() + 4 * (static_cast<std::size_t>(r) * w + c);
                o[0] = p & 0xFF, o[1] = (p >> 8) & 0xFF, o[2] = (p >> 16) & 0xFF, o[3] = 0;
            }
        if (image) XDestroyImage(image);
        XCloseDisplay(dpy);
        return out;
    }

    static std::uint64_t lineHash(const std::uint8_t* rows, std::size_t stride, int width, int pitch) {
        std::uint64_t h = 1469598103934665603ULL;
        for (int r = 0; r < pitch; ++r)
            for (int x = 0; x < width; ++x)
                for (int b = 0; b < 3; ++b) h = (h ^ rows[r * stride + 4 * x + b]) * 1099511628211ULL;
        return h;
    }

    // The terminal's own rendering of lines first..last: xterms as tall as the screen holds, every
    // line's pixels (the first `width` columns) keyed by their hash.
    void learnLines(const TerminalFont& font, int first, int last, int width) {
        on_ = referenceDisplay_.get();
        const Window probe = terminal(font, 24, 2, 0, 0, 1, 1);
        (void)terminals_.back().terminate(2s);
        terminals_.pop_back();
        const int chunk = std::max(1, referenceDisplay_->height() / std::max(1, probe.height / 2) - 1);
        for (int from = first; from <= last; from += chunk) {
            const int to = std::min(last, from + chunk - 1);
            const int lines = to - from + 1;
            const Window w = terminal(font, 24, lines + 1, 0, 0, from, to);
            pitch_ = w.height / (lines + 1);
            const auto pixels = grab(w.x, w.y, width, lines * pitch_);
            for (int k = 0; k < lines; ++k)
                known_[lineHash(pixels.data() + 4 * static_cast<std::size_t>(width) * k * pitch_, 4 * width, width,
                                pitch_)] = from + k;
            (void)terminals_.back().terminate(2s);
            terminals_.pop_back();
        }
        knownWidth_ = width;
        on_ = display_.get();
    }

    // quillo-screenshot capturing a region scrolled by `clicks` wheel steps `delayMs` apart.
    XtermOutcome capture(const Window& region, int clicks, int delayMs, int last) {
        const fs::path output = temp_home_.home() / "shots" / "xterm.png";
        std::error_code ec;
        fs::remove(output, ec);
        auto child = process::spawn(awaitingCaptureRequest(app_, display_->child_environment()));
        EXPECT_TRUE(child) << child.error().message;
        if (!child) return {};
        capture_ = std::move(*child);
        LineReader out(capture_.stdout_pipe().get());
        send(fmt::format(R"({{"target":{{"kind":"region","x":{},"y":{},"width":{},"height":{}}},"output":"{}",)"
                         R"("includedQuilloWindowIDs":[],"applyWatermark":false,"mode":"scrolling"}})",
                         region.x, region.y, region.width, region.height, output.string()));
        auto isProgress = [](const nlohmann::json& e) { return e.value("event", "") == "scrollingProgress"; };
        EXPECT_TRUE(out.until(isProgress)) << "no first progress line";
        // The steps go out from a child of their own while the capture's lines are read, as the
        // desktop program reads them: a full pipe would hold the capture up.
        process::SpawnOptions clicking;
        clicking.program = "/usr/bin/xdotool";
        clicking.args = {"click", "--repeat", std::to_string(clicks), "--delay", std::to_string(delayMs), "5"};
        clicking.stdin_mode = process::Stream::null;
        clicking.stdout_mode = process::Stream::null;
        clicking.env = on_->child_environment();
        auto clicker = process::spawn(clicking);
        EXPECT_TRUE(clicker) << clicker.error().message;
        for (;;) {
            auto done = clicker ? clicker->wait_for(0ms) : decltype(clicker->wait_for(0ms))();
            if (!clicker || !done || *done) break;
            (void)out.until([](const nlohmann::json&) { return false; }, 200ms);
        }
        // Where the terminal stopped (it drops steps that come too fast).
        last = std::min(last, settledBottomLine(region));
        (void)out.until([](const nlohmann::json&) { return false; }, 200ms);
        std::this_thread::sleep_for(300ms);
        send(R"({"command":"finish"})");
        auto finished = out.until([&](const nlohmann::json& e) { return !isProgress(e); }, 60s);
        std::string state = "tracking";
        for (const auto& line : out.seen())
            if (auto e = nlohmann::json::parse(line, nullptr, false); isProgress(e)) state = e.value("state", "");
        (void)capture_.wait_for(10s);
        if (!finished || finished->value("event", "") != "scrollingFinished") return {XtermOutcome::Kind::gap, "no finished line"};

        if (const char* keep = std::getenv("QUILLO_XTERM_KEEP")) {
            std::error_code copyError;
            fs::copy_file(output, fs::path(keep) / fmt::format("capture-{}.png", kept_++),
                          fs::copy_options::overwrite_existing, copyError);
        }
        auto png = files::read_file(output, 256 << 20);
        auto image = png ? decodePNG(*png) : Result<Image>(std::unexpected(png.error()));
        if (!image) return {XtermOutcome::Kind::gap, image.error().message};
        // Every whole line of the image, in order: the numbers from the first shown on, each once,
        // down to the terminal's last.
        // A capture that said it lost its place, or reached the size limit, may end early.
        const auto early = state == "lost" ? XtermOutcome::Kind::lost
                           : state == "limit" ? XtermOutcome::Kind::limit
                                              : XtermOutcome::Kind::gap;
        int expected = -1, firstShown = -1;
        for (int k = 0; (k + 1) * pitch_ <= image->height; ++k) {
            const auto it = known_.find(lineHash(image->row(k * pitch_), image->stride(), knownWidth_, pitch_));
            const int got = it == known_.end() ? -1 : it->second;
            if (k == 0) expected = firstShown = got;
            if (got == -1 && expected > last) break;  // the cursor's line below the last number
            if (got != expected)
                return {got == -1 && (k + 2) * pitch_ > image->height ? early : XtermOutcome::Kind::gap,
                        fmt::format("image line {} shows {} where {} belongs (state {})", k + 1, got, expected, state)};
            ++expected;
        }
        if (expected <= last || last < 0)
            return {early,
                    fmt::format("the image ends after line {} (state {})", expected - 1, state)};
        return {XtermOutcome::Kind::everyLine, fmt::format("every line from {} to {}", firstShown, last)};
    }

    // A terminal of `rows` lines with seq 1..last, scrolled back to its first line, the pointer on it.
    Window scrolledBack(const TerminalFont& font, int cols, int rows, int x, int last, int regionWidth) {
        const Window w = terminal(font, cols, rows, x, 0, 1, last);
        tool({"mousemove", "--sync", std::to_string(w.x + w.width / 2), std::to_string(w.y + w.height / 2)});
        // Five lines a step; the terminal works through a burst of steps for a while, and drops some.
        const Window region{w.x, w.y, regionWidth, rows * pitch_};
        for (int i = 0; i < 20 && topLine(region) != 1; ++i) {
            tool({"click", "--repeat", std::to_string(last / 4), "--delay", "4", "4"});
            std::this_thread::sleep_for(500ms);
        }
        EXPECT_EQ(topLine(region), 1);
        return region;
    }

    int lineAt(const std::vector<std::uint8_t>& view, int width, int k) const {
        auto it = known_.find(lineHash(view.data() + 4 * static_cast<std::size_t>(width) * k * pitch_, 4 * width,
                                       knownWidth_, pitch_));
        return it == known_.end() ? -1 : it->second;
    }
    int topLine(const Window& region) { return lineAt(grab(region.x, region.y, region.width, pitch_), region.width, 0); }

    // The terminal's bottom line once it has stopped scrolling.
    int settledBottomLine(const Window& region) {
        std::vector<std::uint8_t> before;
        for (int i = 0; i < 40; ++i) {
            auto view = grab(region.x, region.y, region.width, region.height);
            if (view == before) {
                for (int k = region.height / pitch_ - 1; k >= 0; --k)
                    if (const int n = lineAt(view, region.width, k); n > 0) return n;
                return -1;
            }
            before = std::move(view);
            std::this_thread::sleep_for(250ms);
        }
        return -1;
    }

    void send(const std::string& line) {
        const std::string bytes = line + "\n";
        ASSERT_EQ(::write(capture_.stdin_pipe().get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    std::unique_ptr<quillo::test::VirtualDisplay> display_, referenceDisplay_;
    quillo::test::VirtualDisplay* on_ = nullptr;  // where terminals start and grabs read
    fs::path app_;
    process::Child capture_;
    std::vector<process::Child> terminals_;
    std::map<std::uint64_t, int> known_;
    int pitch_ = 0;
    int knownWidth_ = 0;
    int kept_ = 0;
};

const TerminalFont kDefaultFont{"default font", {}};
const TerminalFont kMonospace16{"Monospace 16", {"-fa", "Monospace", "-fs", "16"}};

TEST_F(ScrollingXterm, EveryLineOfSeqOnceInTheTerminalsOwnRendering) {
    startDisplays(1280, 1024);
    if (HasFatalFailure()) return;
    learnLines(kDefaultFont, 1, 150, 60);
    const Window region = scrolledBack(kDefaultFont, 60, 30, 600, 150, 300);
    const XtermOutcome outcome = capture(region, 40, 40, 150);
    EXPECT_EQ(outcome.kind, XtermOutcome::Kind::everyLine) << outcome.detail;
    EXPECT_EQ(outcome.detail, "every line from 1 to 150");
}

// The trial of many captures on both fonts at two wheel speeds (minutes; run by hand with
// --gtest_also_run_disabled_tests): how many keep every line, how many say they lost their place,
// and none may leave a silent gap.
TEST_F(ScrollingXterm, DISABLED_TrialOfSeq2000) {
    const int runs = std::getenv("QUILLO_XTERM_RUNS") ? std::atoi(std::getenv("QUILLO_XTERM_RUNS")) : 10;
    startDisplays(1920, 1080);
    if (HasFatalFailure()) return;
    for (const TerminalFont& font : {kDefaultFont, kMonospace16}) {
        known_.clear();
        learnLines(font, 1, 2000, 120);
        for (int delay : {60, 15}) {
            int every = 0, lost = 0, limit = 0, gaps = 0;
            for (int i = 0; i < runs; ++i) {
                const Window region = scrolledBack(font, 100, 40, 600, 2000, 580);
                const XtermOutcome outcome = capture(region, 460, delay, 2000);
                (outcome.kind == XtermOutcome::Kind::everyLine ? every
                 : outcome.kind == XtermOutcome::Kind::lost    ? lost
                 : outcome.kind == XtermOutcome::Kind::limit   ? limit
                                                               : gaps)++;
                if (!outcome.detail.empty()) std::cout << font.name << ", " << delay << " ms: " << outcome.detail << "\n";
                (void)terminals_.back().terminate(2s);
                terminals_.pop_back();
            }
            std::cout << font.name << ", wheel steps " << delay << " ms apart: " << every << " of " << runs
                      << " kept every line, " << lost << " lost their place, " << limit
                      << " stopped at the size limit with every line to there, " << gaps << " silent gaps\n";
            EXPECT_EQ(gaps, 0);
        }
    }
}

}  // namespace
}  // namespace quillo::capture
