// The command surface in the real program under a virtual display: a page calls commands through
// the generated bindings and gets their answers, and an event sent to one label reaches only
// that window.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "quillo/common/process.h"
#include "support/program_runner.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"

namespace quillo::desktop {
namespace {

using namespace std::chrono_literals;

// The probe sits in a folder beside test::app_dir(), so the path goes up one level before going
// down. The test below skips itself when nothing exists there.
std::filesystem::path commands_probe_program() {
    return test::app_dir().parent_path() / "commands-probe-app" / "quillo-desktop";
}

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Reads the child's standard error into err until pred holds or the limit passes.
bool read_until(process::Child& child, std::string& err, const std::function<bool(const std::string&)>& pred,
                std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // pred sees all the text gathered so far and is asked before the first wait, so lines read by
    // an earlier call with the same err still count.
    while (!pred(err)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // One wait lasts at most 200 ms, or less near the deadline: with 50 ms left, poll gets 50.
        pollfd p{child.stderr_pipe().get(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200)));
        auto got = process::read_available(child.stderr_pipe().get(), err);
        // An error or a count of zero ends the loop early, and pred has the last word on the text
        // gathered. An empty optional goes round again until the deadline.
        if (!got || (*got && **got == 0)) return pred(err);
    }
    return true;
}

TEST(CommandSurfaceApp, PagesCallCommandsThroughTheBindingsAndALabelledEventReachesOneWindow) {
    if (!std::filesystem::exists(commands_probe_program())) GTEST_SKIP() << "the probe program was not built";
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    process::SpawnOptions o;
    o.program = commands_probe_program().string();
    o.env = (*display)->child_environment();
    o.stdout_mode = process::Stream::null;
    o.stderr_mode = process::Stream::pipe;
    auto child = process::spawn(o);
    ASSERT_TRUE(child) << child.error().message;
    // read_until reads even after a poll that timed out, so a blocking pipe could hold it past its
    // limit.
    ASSERT_TRUE(set_nonblocking(child->stderr_pipe().get()));
    std::string err;
    const std::string p = "Quillo shell: page ready window=";
    // The two reports come from different windows and may arrive in either order, so both must be
    // present. The outcome is only asserted after the child has been terminated, so a timeout does
    // not leave it running.
    bool done = read_until(*child, err, [&](const std::string& e) {
        return contains(e, p + "main label=main-done") && contains(e, p + "recorder label=event:recorder:");
    }, 90s);
    // Give a stray delivery to another window time to show up.
    (void)read_until(*child, err, [](const std::string&) { return false; }, 1500ms);
    (void)child->terminate(2s);
    ASSERT_TRUE(done) << err;
    EXPECT_FALSE(contains(err, "probe-failed")) << err;
    // The closing newline pins the whole answer: a report that merely starts with claim:null does
    // not match.
    EXPECT_TRUE(contains(err, p + "main label=claim:null\n")) << err;
    EXPECT_TRUE(contains(err, p + "main label=complete:{\"status\":\"error\",\"error\":\"No app-control request is in flight.\"}\n")) << err;
    EXPECT_TRUE(contains(err, p + "main label=status:{\"status\":\"error\",\"error\":\"Command get_recording_status is not available yet.\"}\n")) << err;
    EXPECT_TRUE(contains(err, p + "main label=layout:{\"status\":\"error\",\"error\":\"invalid args `cardCount` for command `set_screenshot_stack_layout`: invalid value: integer `-1`, expected u32\"}\n")) << err;
    EXPECT_TRUE(contains(err, p + "main label=unknown:Command Quit_quillo not found\n")) << err;
    EXPECT_TRUE(contains(err, p + "recorder label=event:recorder:{\"n\":1}\n")) << err;
    // The search stops at "label=event:", so a delivery to one of these windows is caught whatever
    // name or payload it reports.
    for (const char* other : {"main", "capture-picker", "recording-overlay", "screenshot-actions",
                              "scrolling-capture-frame", "scrolling-capture-controls"}) {
        EXPECT_FALSE(contains(err, p + other + " label=event:")) << other << "\n" << err;
    }
}

}  // namespace
}  // namespace quillo::desktop
