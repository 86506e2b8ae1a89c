// The command surface in the real program under a virtual display: a page calls commands through
// the generated bindings and gets their answers, and an event sent to one label reaches only
// that window.
#include <gtest/gtest.h>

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

std::filesystem::path commands_probe_program() {
    return test::app_dir().parent_path() / "commands-probe-app" / "quillo-desktop";
}

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST(CommandSurfaceApp, PagesCallCommandsThroughTheBindingsAndALabelledEventReachesOneWindow) {
    if (!std::filesystem::exists(commands_probe_program())) GTEST_SKIP() << "the probe program was not built";
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    auto child = test::RunningProgram::start(commands_probe_program(), (*display)->child_environment());
    ASSERT_TRUE(child) << child.error().message;
    const std::string p = "Quillo shell: page ready window=";
    bool done = child->wait_for([&](const std::string& e) {
        return contains(e, p + "main label=main-done") && contains(e, p + "recorder label=event:recorder:");
    }, 90s);
    // Give a stray delivery to another window time to show up.
    child->read_for(1500ms);
    (void)child->child().terminate(2s);
    const std::string& err = child->err();
    ASSERT_TRUE(done) << err;
    EXPECT_FALSE(contains(err, "probe-failed")) << err;
    EXPECT_TRUE(contains(err, p + "main label=claim:null\n")) << err;
    EXPECT_TRUE(contains(err, p + "main label=complete:{\"status\":\"error\",\"error\":\"No app-control request is in flight.\"}\n")) << err;
    // No recording yet: the status is null, not an error.
    EXPECT_TRUE(contains(err, p + "main label=status:{\"status\":\"ok\",\"data\":null}\n")) << err;
    EXPECT_TRUE(contains(err, p + "main label=layout:{\"status\":\"error\",\"error\":\"invalid args `cardCount` for command `set_screenshot_stack_layout`: invalid value: integer `-1`, expected u32\"}\n")) << err;
    EXPECT_TRUE(contains(err, p + "main label=unknown:Command Quit_quillo not found\n")) << err;
    EXPECT_TRUE(contains(err, p + "recorder label=event:recorder:{\"n\":1}\n")) << err;
    for (const char* other : {"main", "capture-picker", "recording-overlay", "screenshot-actions",
                              "scrolling-capture-frame", "scrolling-capture-controls"}) {
        EXPECT_FALSE(contains(err, p + other + " label=event:")) << other << "\n" << err;
    }
}

}  // namespace
}  // namespace quillo::desktop
