// The native file drag in the real program under the test display: a press moved on the probe
// page prepares a drag copy of a screenshot artifact and drags it out; a GTK window of another
// process receives the file's URI as text/uri-list.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "support/program_runner.h"
#include "support/temp_home.h"
#include "support/text_png.h"
#include "support/virtual_display.h"
#include "support/wait.h"

namespace quillo::desktop {
namespace {

using namespace std::chrono_literals;
using test::RunningProgram;

std::filesystem::path setup_probe() { return test::app_dir().parent_path() / "setup-probe-app" / "quillo-desktop"; }

bool contains(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

// The text after needle up to the end of its line.
std::string rest_of_line(const std::string& text, std::string_view needle) {
    auto at = text.find(needle);
    if (at == std::string::npos) return {};
    at += needle.size();
    return text.substr(at, text.find('\n', at) - at);
}

std::string file_uri(const std::string& path) {
    std::string uri = "file://";
    for (char c : path) uri += c == ' ' ? std::string("%20") : std::string(1, c);
    return uri;
}

TEST(FileDragX11, AFileDraggedFromThePageIsDroppedInAnotherProgram) {
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    const auto png = home.home() / "drag.png";
    ASSERT_TRUE(test::write_text_png(png, {"Drag me out"}, 400, 160));

    // The drop target on the right of the screen, the program's main window on the left.
    auto target = RunningProgram::start(QUILLO_DROP_TARGET, (*display)->child_environment(), {"2600", "300", "600", "400"});
    ASSERT_TRUE(target) << target.error().message;
    ASSERT_TRUE(target->wait_for([](const std::string& e) { return contains(e, "ready\n"); }, 20s)) << target->err();

    auto env = (*display)->child_environment();
    env.set("QUILLO_SETUP_PROBE_ARTIFACT", png.string());
    auto app = RunningProgram::start(setup_probe(), env, {});
    ASSERT_TRUE(app) << app.error().message;
    const std::string shown = "Quillo window: showing main window";
    ASSERT_TRUE(app->wait_for(
        [&](const std::string& e) {
            return contains(e, "setup probe: artifact stored") && contains(e, "page ready window=main label=(none)") &&
                   contains(e, shown);
        },
        60s))
        << app->err();
    auto windows = (*display)->windows_titled("Quillo");
    ASSERT_TRUE(windows && windows->count("Quillo")) << "no main window";
    // A window cut away until its page drew lets a press through to the screen under it.
    ASSERT_TRUE(test::wait_until([&] { return (*display)->is_unshaped(windows->at("Quillo")).value_or(false); }, 30s, 100ms))
        << "the main window was not shown whole";
    auto geometry = (*display)->run_client("xdotool", {"getwindowgeometry", "--shell", std::to_string(windows->at("Quillo"))});
    ASSERT_TRUE(geometry && geometry->status.success());
    auto value = [&](const char* key) { return std::stoi(rest_of_line(geometry->out, key)); };
    const int x = value("X=") + value("WIDTH=") / 2, y = value("Y=") + value("HEIGHT=") / 2;

    // Press, then move past the 6-pixel threshold with the button held.
    auto pressed = (*display)->run_client(
        "xdotool", {"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.3", "mousedown", "1", "sleep", "0.2",
                    "mousemove", std::to_string(x + 4), std::to_string(y), "sleep", "0.1", "mousemove",
                    std::to_string(x + 12), std::to_string(y), "sleep", "0.1", "mousemove", std::to_string(x + 20),
                    std::to_string(y)});
    ASSERT_TRUE(pressed && pressed->status.success());
    ASSERT_TRUE(app->wait_for([](const std::string& e) { return contains(e, "file drag started from main"); }, 20s))
        << app->err();
    const std::string path = rest_of_line(app->err(), "label=drag-path:");
    ASSERT_FALSE(path.empty()) << app->err();
    EXPECT_TRUE(path.ends_with("-Probe drag.png")) << path;

    // Over the drop target in steps (the drag follows the motion), then release.
    auto dropped = (*display)->run_client(
        "xdotool", {"mousemove", "1500", "500", "sleep", "0.2", "mousemove", "2700", "450", "sleep", "0.2", "mousemove",
                    "2900", "500", "sleep", "0.5", "mouseup", "1"});
    ASSERT_TRUE(dropped && dropped->status.success());
    ASSERT_TRUE(target->wait_for([](const std::string& e) { return contains(e, "uri-list "); }, 20s)) << target->err();
    EXPECT_EQ(rest_of_line(target->err(), "uri-list "), file_uri(path));
    ASSERT_TRUE(app->wait_for([](const std::string& e) { return contains(e, "label=drag-ended:"); }, 20s)) << app->err();
    // The answer as the page has it (the order of its keys is WebKit's).
    EXPECT_EQ(nlohmann::json::parse(rest_of_line(app->err(), "label=drag-ended:"), nullptr, false),
              nlohmann::json::parse(R"({"ok":true,"value":{"result":"dropped"}})"));

    (void)app->child().terminate(5s);
    (void)target->child().terminate(2s);
}

}  // namespace
}  // namespace quillo::desktop
