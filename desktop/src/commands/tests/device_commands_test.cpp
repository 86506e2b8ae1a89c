// The permission and device commands as the pages call them, on the headless shell.
#include <gtest/gtest.h>

#include <future>

#include "commands/command_table.h"
#include "shell/headless/headless_backend.h"
#include "support/temp_home.h"
#include "windows/linux_capture_devices.h"

namespace quillo::desktop::command_table {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A machine with nothing to capture: no display, no sound server, no video node.
class DeviceCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // No value removes the variable, so a display of the machine running the test is not
        // picked up.
        home_.set_env("DISPLAY", std::nullopt);
        // Names a socket that is not created, so there is no sound server to reach.
        home_.set_env("PULSE_SERVER", "unix:" + (home_.home() / "no-server").string());
        // The folder exists but holds no nodes, and the variable below points the device listing
        // at it in place of the machine's own devices.
        std::filesystem::create_directories(home_.home() / "v4l2/dev");
        home_.set_env(linux_capture_devices::kV4l2RootVariable, (home_.home() / "v4l2").string());
        // This folder is not created either, so installed settings panels stay out of sight; the
        // privacy pane test relies on that for its "no panel" text.
        home_.set_env("XDG_DATA_DIRS", (home_.home() / "none").string());
        shell::Builder b;
        b.on_command(table_.dispatch);
        auto built = b.build(backend_, shell::AppContext{});
        ASSERT_TRUE(built);
        app_ = std::move(built->app);
        shell::WindowConfig w;
        w.label = "main";
        w.url = "index.html";
        // answer() takes the document address from this window, so it has to exist before the
        // first call.
        ASSERT_TRUE(backend_.create_window(w));
    }

    // Sends a call as the main window's page would and waits up to 20 seconds. The promise is
    // shared with the callback, so an answer that comes after the timeout still has somewhere to
    // go.
    shell::CommandResult answer(const std::string& command, json args = json::object()) {
        auto promise = std::make_shared<std::promise<shell::CommandResult>>();
        auto f = promise->get_future();
        app_->handle_page_call(shell::PageCall{{"main", backend_.window("main")->document_uri}, command, std::move(args)},
                               [promise](shell::CommandResult r) { promise->set_value(std::move(r)); });
        if (f.wait_for(20s) != std::future_status::ready) return std::unexpected(json("no answer in time"));
        return f.get();
    }

    // Members are destroyed in reverse order: the app goes first, then the backend and the table
    // it was built on, and the temporary home last.
    test::TempHome home_;
    CommandTable table_ = build();
    shell::HeadlessBackend backend_;
    std::unique_ptr<shell::Application> app_;
};

// Expects errors to be JSON strings; get<std::string>() throws on any other type.
std::string text(const shell::CommandResult& r) { return r ? "(ok) " + r->dump() : r.error().get<std::string>(); }

// Missing hardware gives empty lists, and the access requests still succeed: null for camera and
// microphone, false for the screen.
TEST_F(DeviceCommands, NothingToCaptureIsAnAnswerNotAnError) {
    EXPECT_EQ(text(answer("get_capture_permissions")),
              R"((ok) {"camera":"notDetermined","microphone":"notDetermined","screenRecording":false})");
    EXPECT_EQ(text(answer("list_capture_devices")), R"((ok) {"audioInputs":[],"videoInputs":[]})");
    EXPECT_EQ(text(answer("request_camera_access")), "(ok) null");
    EXPECT_EQ(text(answer("request_microphone_access")), "(ok) null");
    EXPECT_EQ(text(answer("request_screen_recording_access")), "(ok) false");
}

TEST_F(DeviceCommands, PrivacyPanesAsStringsOrUnitObjects) {
    const std::string no_panel = "Could not open Settings: this desktop has no gnome-camera-panel.desktop settings panel";
    struct Case {
        json pane;
        std::string expected;
    };
    // The first two rows are the accepted spellings, "camera" and {"camera":null}, and get as far
    // as looking for the panel. The other three fail while the argument is decoded: an unknown
    // name, an object with two keys, and a number.
    const std::vector<Case> cases = {
        {"camera", no_panel},
        {{{"camera", nullptr}}, no_panel},
        {"faceTime",
         "invalid args `pane` for command `open_privacy_settings`: unknown variant `faceTime`, expected one of "
         "`camera`, `microphone`, `screenRecording`"},
        {{{"camera", nullptr}, {"microphone", nullptr}},
         "invalid args `pane` for command `open_privacy_settings`: invalid value: map, expected map with a single key"},
        {7, "invalid args `pane` for command `open_privacy_settings`: invalid type: integer `7`, expected string or map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pane.dump());
        EXPECT_EQ(text(answer("open_privacy_settings", {{"pane", c.pane}})), c.expected);
    }
}

}  // namespace
}  // namespace quillo::desktop::command_table
