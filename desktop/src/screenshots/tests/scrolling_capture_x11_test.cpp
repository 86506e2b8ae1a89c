// Scrolling capture end to end under Xvfb with a window manager: the real command table and
// capture program (behind the stand-in parent it takes for the desktop program), and a window
// that shows a long page with a sticky header and footer and scrolls it on wheel presses sent
// with xdotool. Done gives the whole page as one PNG, Cancel leaves nothing, and a finish the
// program never completes is ended by its limit.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "tests/support/scrolling_page.h"

#include "screenshots/screenshot_files.h"
#include "screenshots/screenshot_flow.h"
#include "screenshots/screenshot_scrolling.h"
#include "screenshots/scrolling_capture.h"
#include "screenshots/tests/road_test_app.h"
#include "screenshots/tests/scrolling_page_png.h"
#include "support/virtual_display.h"
#include "windows/capture_picker.h"
#include "windows/reopen_gates.h"

namespace quillo::desktop::screenshot_test {
namespace {

namespace helper = screenshot_helper;
using capture::scrolling_fixture::PageLayout;
using capture::scrolling_fixture::plainPage;
using capture::scrolling_fixture::ScrollingPage;

constexpr int kX = 60, kY = 50, kWheel = 60;

PageLayout page_layout(int screens) {
    PageLayout l = plainPage(480, 360, 0);
    l.headerRows = 40;
    l.footerRows = 24;
    l.pageRows = screens * (l.height - l.headerRows - l.footerRows);
    return l;
}

class ScrollingCaptureOnX11 : public test::TempHomeTest {
protected:
    test::VirtualDisplay* display = nullptr;
    std::optional<helper::HelperProgram> program;
    RoadApp road;
    process::Child window;
    PageLayout layout = page_layout(4);

    void SetUp() override {
#ifndef QUILLO_SCROLL_WINDOW
        GTEST_SKIP() << "the capture program's tests are not built";
#else
        program = real_capture_program(temp_home_.home() / "app");
        if (!program) GTEST_SKIP() << "the capture program's tests are not built";
        helper::set_helper_program(*program);
        auto d = test::VirtualDisplay::shared();
        ASSERT_TRUE(d) << d.error().message;
        display = *d;
        road.build();
        road.add_windows({"capture-picker", "scrolling-capture-frame", "scrolling-capture-controls"});
        road.set_settings([](auto&) {});
#endif
    }
    void TearDown() override {
        if (road.app) {
            (void)scrolling_capture::request_cancel(*road.app, std::nullopt);
            EXPECT_TRUE(settle([&] { return !scrolling_capture::session_is_running(*road.app); }, 20s));
            // Its exit may still be at work on the program's reader thread, which holds the
            // application: it ends before the application goes.
            EXPECT_TRUE(settle([&] { return !scrolling_capture::session_exit_is_running(*road.app); }, 20s));
        }
        if (window.running()) {
            window.close_stdin();
            (void)window.terminate(2s);
        }
        helper::claim_capture_lock();
        helper::set_helper_program({});
    }

    bool settle(const std::function<bool()>& pred, std::chrono::milliseconds limit) { return road.settle(pred, limit); }

    // The page window, mapped and painted.
    void open_page(PageLayout l) {
        layout = l;
#ifdef QUILLO_SCROLL_WINDOW
        process::SpawnOptions o;
        o.program = QUILLO_SCROLL_WINDOW;
        o.args = {"--geometry", fmt::format("{}x{}+{}+{}", l.width, l.height, kX, kY), "--header",
                  std::to_string(l.headerRows), "--footer", std::to_string(l.footerRows), "--page-rows",
                  std::to_string(l.pageRows), "--wheel", std::to_string(kWheel)};
        o.stdin_mode = process::Stream::pipe;
        o.env = display->child_environment();
        auto child = process::spawn(o);
        ASSERT_TRUE(child) << child.error().message;
        window = std::move(*child);
        // Its first line is its id, once painted.
        pollfd p{window.stdout_pipe().get(), POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 20'000), 0) << "the page window did not appear";
#endif
    }

    json snapshot() { return road.call("get_scrolling_capture_session", json::object()).value_or(json()); }
    int stitched_height() { return snapshot().value("height", 0); }

    // A scrolling picker over the page window, finished: the session id.
    std::uint32_t start() {
        auto flow = road.app->state<screenshot_flow::ScreenshotFlowState>();
        std::optional<std::uint32_t> flow_id;
        EXPECT_TRUE(settle([&] { return (flow_id = flow->try_begin_region(*road.app, {})).has_value(); }, 5s));
        road.open_scrolling_picker(flow_id.value_or(0));
        json request = {{"target", {{"kind", "region"}, {"x", kX}, {"y", kY}, {"width", layout.width}, {"height", layout.height}}},
                        {"hideObstructingWindows", true},
                        {"pickerFlowId", flow_id.value_or(0)}};
        auto r = road.call("finish_screenshot_picker_selection", {{"request", request}});
        EXPECT_TRUE(r && r->is_null()) << error_of(r);
        EXPECT_TRUE(settle([&] { return stitched_height() == layout.height; }, 20s)) << snapshot().dump().substr(0, 200);
        return snapshot().value("sessionId", 0u);
    }

    // Wheel presses over the page until it shows its end, each waited for in the stitched height.
    void scroll_to_the_end() {
        const ScrollingPage page(layout);
        int offset = 0;
        while (offset < page.maxOffset()) {
            offset = std::min(offset + kWheel, page.maxOffset());
            auto clicked = display->run_client(
                "xdotool", {"mousemove", std::to_string(kX + layout.width / 2), std::to_string(kY + layout.height / 2),
                            "click", "5"});
            ASSERT_TRUE(clicked && clicked->status.success());
            ASSERT_TRUE(settle([&] { return stitched_height() == layout.height + offset; }, 20s))
                << "at offset " << offset << ": " << snapshot().dump().substr(0, 200);
        }
    }

    std::vector<std::string> temporary() const { return names_in(screenshot::screenshot_temp_dir().value()); }
    std::size_t artifacts() const { return road.store()->recent().value().size(); }
    // The capture program's own process (the stand-in parent runs it as its child).
    std::optional<pid_t> capture_pid() const {
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::error_code ec;
            const auto exe = fs::read_symlink(e.path() / "exe", ec);
            if (!ec && exe == program->program) return std::stoi(e.path().filename().string());
        }
        return std::nullopt;
    }
    std::vector<std::string> errors() const { return road.flow_errors(); }
};

TEST_F(ScrollingCaptureOnX11, DoneGivesTheWholePageOnceAndCancelLeavesNothing) {
    open_page(page_layout(4));
    const std::uint32_t id = start();
    ASSERT_NE(id, 0u);
    scroll_to_the_end();
    if (HasFatalFailure()) return;
    // Done, as the controls page presses it.
    ASSERT_TRUE(road.call("finish_scrolling_capture", {{"sessionId", id}}, 30s, "scrolling-capture-controls"));
    ASSERT_TRUE(settle([&] { return artifacts() == 1; }, 30s));
    const auto artifact = road.store()->recent().value().front();
    EXPECT_EQ(artifact.capture_kind, screenshot::ScreenshotCaptureKind::scrolling);
    EXPECT_EQ(artifact.height, static_cast<std::uint32_t>(layout.headerRows + layout.pageRows + layout.footerRows));
    EXPECT_EQ(rows_unlike_the_page(artifact.temp_file(), ScrollingPage(layout), layout.width,
                                   layout.headerRows + layout.pageRows + layout.footerRows),
              0);
    EXPECT_TRUE(errors().empty());

    // A second capture of the same page, canceled after a few presses: no file, no artifact.
    window.close_stdin();
    (void)window.terminate(2s);
    open_page(page_layout(4));
    const std::uint32_t next = start();
    ASSERT_EQ(next, id + 1);
    ASSERT_TRUE(road.call("cancel_scrolling_capture", {{"sessionId", next}}, 30s, "scrolling-capture-controls"));
    ASSERT_TRUE(settle([&] { return !scrolling_capture::session_is_running(*road.app); }, 20s));
    EXPECT_TRUE(settle([&] { return temporary() == std::vector<std::string>{artifact.artifact_id + ".png"}; }, 10s))
        << temporary().size() << " files in Temporary";
    EXPECT_EQ(artifacts(), 1u);
    EXPECT_TRUE(errors().empty());
}

TEST_F(ScrollingCaptureOnX11, AFinishTheProgramNeverCompletesIsEndedByItsLimit) {
    road.app->state<scrolling_capture::ScrollingCaptureSessions>()->set_limits_for_test({3s, 3s});
    open_page(page_layout(2));
    const std::uint32_t id = start();
    ASSERT_NE(id, 0u);
    // The program stops answering (stopped, as a hung program would be).
    const auto pid = capture_pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
    ASSERT_TRUE(road.call("finish_scrolling_capture", {{"sessionId", id}}, 30s, "scrolling-capture-controls"));
    ASSERT_TRUE(settle([&] { return !scrolling_capture::session_is_running(*road.app); }, 30s));
    ASSERT_TRUE(settle([&] { return !errors().empty(); }, 10s));
    EXPECT_EQ(errors().back(), "Scrolling capture timed out while saving.");
    EXPECT_TRUE(settle([&] { return temporary().empty(); }, 10s)) << temporary().size() << " files in Temporary";
    EXPECT_EQ(artifacts(), 0u);
}

// A cancel that arrives while the start is still being prepared, before the program has read a
// frame: the program gets its request and the cancel together and ends by itself (the kill limit is
// far off here), and nothing is left.
TEST_F(ScrollingCaptureOnX11, ACancelWhileTheStartIsPreparedEndsTheProgramAndLeavesNothing) {
    road.app->state<scrolling_capture::ScrollingCaptureSessions>()->set_limits_for_test({120s, 120s});
    open_page(page_layout(2));
    auto flow = road.app->state<screenshot_flow::ScreenshotFlowState>();
    std::optional<std::uint32_t> flow_id;
    ASSERT_TRUE(settle([&] { return (flow_id = flow->try_begin_region(*road.app, {})).has_value(); }, 5s));
    scrolling_capture::begin_start(*road.app, *flow_id);
    ASSERT_TRUE(flow->try_begin_region_scrolling(*road.app, *flow_id));
    ASSERT_TRUE(scrolling_capture::request_cancel(*road.app, std::nullopt));
    screenshot::ScreenshotCaptureRequest request;
    request.target = helper::RegionTarget{kX, kY, double(layout.width), double(layout.height)};
    auto started = screenshot::start_scrolling_capture_session(
        *road.app, request, *flow_id, window_management::begin_screenshot_capture_reopen_gate(*road.app),
        std::make_shared<std::atomic<bool>>(true));
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(settle([&] { return !scrolling_capture::session_is_running(*road.app); }, 30s));
    EXPECT_TRUE(settle([&] { return !capture_pid().has_value(); }, 10s)) << "the capture program still runs";
    EXPECT_TRUE(settle([&] { return temporary().empty(); }, 10s)) << temporary().size() << " files in Temporary";
    EXPECT_EQ(artifacts(), 0u);
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_FALSE(flow->region_is_active());
}

// Not a test: the time from Done to the artifact for a page of ten screens, five times, for the
// report (run with --gtest_also_run_disabled_tests).
TEST_F(ScrollingCaptureOnX11, DISABLED_FinishToArtifactForTenScreens) {
    std::vector<double> ms;
    for (int run = 0; run < 5; ++run) {
        open_page(page_layout(10));
        const std::uint32_t id = start();
        ASSERT_NE(id, 0u);
        scroll_to_the_end();
        if (HasFatalFailure()) return;
        const std::size_t before = artifacts();
        const auto pressed = std::chrono::steady_clock::now();
        ASSERT_TRUE(road.call("finish_scrolling_capture", {{"sessionId", id}}, 30s, "scrolling-capture-controls"));
        ASSERT_TRUE(settle([&] {
            for (const auto& e : road.events())
                if (e["event"] == "screenshot-artifact" && road.store()->recent().value().size() > before) return true;
            return false;
        }, 30s));
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pressed).count());
        window.close_stdin();
        (void)window.terminate(2s);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("finish to artifact, 10 screens: median %.1f ms (min %.1f, max %.1f)\n", ms[2], ms.front(), ms.back());
}

}  // namespace
}  // namespace quillo::desktop::screenshot_test
