// The shipped quillo-screenshot running a scrolling capture on a private X server while a fixture
// window scrolls a known page under the region: finish gives the page as one PNG, and every way of
// cancelling ends with one canceled line and no file.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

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
#include "tests/support/scrolling_page.h"

namespace quillo::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using scrolling_fixture::PageLayout;
using scrolling_fixture::plainPage;
using scrolling_fixture::ScrollingPage;

using testapp::helperProgram;
using test_lines::LineReader;

// Drives the real program end to end against a window whose content the test controls. SetUp
// starts a display, then the window on it, and returns only once the window has reported itself. A
// test then calls startCapture and alternates scrollTo with expectProgressHeight, so one offset
// has been stitched before the next is shown. The two children and their line readers are shared
// state: startCapture replaces the capture and its reader, while the window lasts for the whole
// test. The helpers assert fatally, which leaves only the helper, so a caller that must stop
// checks HasFatalFailure itself.
class ScrollingCaptureProcess : public quillo::test::TempHomeTest {
protected:
    // Serves both as the window's position and as the region's origin, so the region covers
    // exactly the window. With a 480 by 360 layout it ends at 530, 400, inside the 800 by 600
    // display.
    static constexpr int kX = 50, kY = 40;

    void SetUp() override {
        quillo::test::VirtualDisplayOptions options;
        options.width = 800;
        options.height = 600;
        options.set_display_env = false;
        auto display = quillo::test::VirtualDisplay::start(options);
        ASSERT_TRUE(display) << display.error().message;
        display_ = std::move(*display);
        app_ = testapp::installCaptureApp(temp_home_.home() / "app", {"quillo-screenshot"});
        // Only named here, not created: the cancel test takes the absence of this folder as proof
        // that nothing was written.
        shots_ = temp_home_.home() / "shots";

        process::SpawnOptions window;
        window.program = helperProgram("capture_scroll_window").string();
        window.args = {"--geometry", fmt::format("{}x{}+{}+{}", layout_.width, layout_.height, kX, kY), "--header",
                       std::to_string(layout_.headerRows), "--footer", std::to_string(layout_.footerRows)};
        // The pipe carries the offsets from scrollTo, and closing it in TearDown is how the window
        // is asked to end.
        window.stdin_mode = process::Stream::pipe;
        window.stderr_mode = process::Stream::inherit;
        window.env = display_->child_environment();
        auto child = process::spawn(window);
        ASSERT_TRUE(child) << child.error().message;
        window_ = std::move(*child);
        windowOut_.emplace(window_.stdout_pipe().get());
        // Waiting also consumes this first line; left unread, it would be taken for the echo in
        // the first scrollTo.
        ASSERT_TRUE(windowOut_->next()) << "the window did not appear";
    }

    void TearDown() override {
        window_.close_stdin();
        (void)window_.wait_for(5s);
        // Still running only when a test stopped early, for example after a failed assertion.
        if (capture_.running()) (void)capture_.terminate(2s);
    }

    // The offset is absolute, not a step. The echo shows that the window has handled it, not that
    // the capture has seen it, which is what expectProgressHeight waits for.
    void scrollTo(int offset) {
        const std::string line = std::to_string(offset) + "\n";
        ASSERT_EQ(::write(window_.stdin_pipe().get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
        EXPECT_EQ(windowOut_->next(), std::to_string(offset));
    }

    // quillo-screenshot under its proper parent, waiting for its request.
    void startCapture(const fs::path& output) {
        auto child = process::spawn(awaitingCaptureRequest(app_, display_->child_environment()));
        ASSERT_TRUE(child) << child.error().message;
        capture_ = std::move(*child);
        captureOut_.emplace(capture_.stdout_pipe().get());
        // Doubled braces are literal braces to fmt. The path goes in unescaped, so it must hold no
        // quotes or backslashes.
        send(fmt::format(R"({{"target":{{"kind":"region","x":{},"y":{},"width":{},"height":{}}},"output":"{}",)"
                         R"("includedQuilloWindowIDs":[],"applyWatermark":false,"mode":"scrolling"}})",
                         kX, kY, layout_.width, layout_.height, output.string()));
    }
    void send(const std::string& line) {
        const std::string bytes = line + "\n";
        ASSERT_EQ(::write(capture_.stdin_pipe().get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The progress line that shows the stitched image at this height.
    void expectProgressHeight(int height) {
        // Progress lines with other heights are passed over, so a repeated or intermediate line
        // does not fail the test.
        auto event = captureOut_->until([&](const nlohmann::json& e) {
            return e.value("event", "") == "scrollingProgress" && e.value("height", 0) == height;
        });
        // Cut to 120 characters because a progress line also carries the encoded preview.
        ASSERT_TRUE(event) << "no progress line of height " << height << " after "
                           << (captureOut_->seen().empty() ? "" : captureOut_->seen().back().substr(0, 120));
        EXPECT_EQ(event->value("state", ""), "tracking");
        EXPECT_EQ(event->value("width", 0), layout_.width);
    }

    // Of the 360 rows in a frame, 40 are header and 24 footer, which leaves 296 that scroll.
    PageLayout layout_ = [] {
        PageLayout l = plainPage(480, 360, 4000);
        l.headerRows = 40;
        l.footerRows = 24;
        return l;
    }();
    // Declared before the children and so destroyed after them. The readers come last because they
    // use descriptors that the children own.
    std::unique_ptr<quillo::test::VirtualDisplay> display_;
    fs::path app_, shots_;
    process::Child window_, capture_;
    std::optional<LineReader> windowOut_, captureOut_;
};

TEST_F(ScrollingCaptureProcess, FinishWritesTheWholePageOnce) {
    const fs::path output = shots_ / "page.png";
    startCapture(output);
    expectProgressHeight(layout_.height);
    int offset = 0;
    // The steps are uneven and add up to 860. The largest, 200, is below the 296 scrolling rows,
    // so neighbouring frames still share at least 96 of them.
    for (int step : {30, 45, 55, 60, 70, 90, 120, 150, 40, 200}) {
        offset += step;
        scrollTo(offset);
        // Without this wait two steps could reach the capture as one larger shift.
        expectProgressHeight(layout_.height + offset);
        if (HasFatalFailure()) return;
    }
    send(R"({"command":"finish"})");
    auto finished = captureOut_->until([](const nlohmann::json& e) { return e.value("event", "") != "scrollingProgress"; });
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->value("event", ""), "scrollingFinished");
    EXPECT_EQ(finished->value("path", ""), output.string());
    EXPECT_TRUE(captureOut_->atEnd()) << "the finished line is the last";
    auto status = capture_.wait_for(10s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->describe(), "exit status 0");

    auto png = files::read_file(output, 64 << 20);
    ASSERT_TRUE(png);
    EXPECT_EQ(finished->value("byteSize", 0), static_cast<std::int64_t>(png->size()));
    auto image = decodePNG(*png);
    ASSERT_TRUE(image) << image.error().message;
    const ScrollingPage page(layout_);
    const int outH = layout_.height + offset;
    ASSERT_EQ(image->width, layout_.width);
    ASSERT_EQ(image->height, outH);
    EXPECT_EQ(finished->value("height", 0), outH);
    // Header once at the top, the page's rows in order, footer once at the bottom.
    int mismatches = 0;
    for (int r = 0; r < outH; ++r)
        for (int x = 0; x < layout_.width; ++x) {
            // With outH = 360 + 860 = 1220, rows 0 to 39 are header, 1196 to 1219 are footer, and
            // row 40 is content row 0, up to content row 1155.
            scrolling_fixture::Bgra want = r < layout_.headerRows ? page.header(r, x, false)
                                           : r >= outH - layout_.footerRows
                                               ? page.footer(r - (outH - layout_.footerRows), x)
                                               : page.content(r - layout_.headerRows, x);
            const std::uint8_t* got = image->row(r) + 4 * x;
            mismatches += got[0] != want.b || got[1] != want.g || got[2] != want.r;
        }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(ScrollingCaptureProcess, EveryCancelEndsWithOneLineAndNoFile) {
    enum class How { command, inputClosed, parentGone };
    for (How how : {How::command, How::inputClosed, How::parentGone}) {
        SCOPED_TRACE(static_cast<int>(how));
        startCapture(shots_ / "canceled.png");
        expectProgressHeight(layout_.height);
        scrollTo(0);  // nothing moved
        switch (how) {
            case How::command: send(R"({"command":"cancel"})"); break;
            case How::inputClosed: capture_.close_stdin(); break;
            // The child here is the parent of the program, so the kill leaves the program itself
            // alive to write its last line into the same pipe.
            case How::parentGone: ASSERT_TRUE(capture_.kill(SIGKILL)); break;
        }
        auto last = captureOut_->until([](const nlohmann::json& e) { return e.value("event", "") != "scrollingProgress"; });
        ASSERT_TRUE(last);
        EXPECT_EQ(captureOut_->seen().back(), R"({"event":"scrollingCanceled"})");
        EXPECT_TRUE(captureOut_->atEnd()) << "the program exits after the line";
        auto status = capture_.wait_for(10s);
        ASSERT_TRUE(status && *status);
        // After the kill the status is that of the killed parent, which says nothing about how the
        // program ended.
        if (how != How::parentGone) {
            EXPECT_EQ((*status)->describe(), "exit status 0");
        }
        EXPECT_FALSE(fs::exists(shots_));
    }
}

}  // namespace
}  // namespace quillo::capture
