// Capture devices and permissions against a private sound server, stand-in video nodes and a
// virtual display.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/pulse_server.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "windows/devices.h"
#include "windows/linux_capture_devices.h"
#include "windows/permissions.h"

namespace quillo::desktop {
namespace {

namespace fs = std::filesystem;
using devices::CaptureDevice;
using permissions::MediaPermissionStatus;

// A folder of stand-in video nodes: dev/videoN files and dev/v4l/by-id links.
struct Node {
    // Lines of key=value: card gives the label, bus an id and caps the abilities, while a lone
    // error line stands for a node that refuses to open.
    std::string text;  // the stand-in answer
    std::string by_id;  // link name, empty for none
};

// The position in the list is the node number. Links are relative: from dev/v4l/by-id,
// "../../video1" leads to dev/video1. Setting the root variable at the end points the device
// listing at this tree and away from the machine's own nodes.
fs::path write_nodes(test::TempHome& home, const std::vector<Node>& nodes) {
    fs::path root = home.home() / "v4l2";
    fs::create_directories(root / "dev/v4l/by-id");
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        std::string name = "video" + std::to_string(i);
        std::ofstream(root / "dev" / name) << nodes[i].text;
        if (!nodes[i].by_id.empty()) fs::create_symlink("../../" + name, root / "dev/v4l/by-id" / nodes[i].by_id);
    }
    home.set_env(linux_capture_devices::kV4l2RootVariable, root.string());
    return root;
}

// The ability that makes a node count as a camera in the cases below; metadata_capture or
// video_m2m alone does not.
const char* kCapture = "caps=video_capture,streaming\n";

TEST(CaptureDevices, CamerasFromVideoNodes) {
    struct Case {
        const char* name;
        std::vector<Node> nodes;
        std::vector<CaptureDevice> expected;
        MediaPermissionStatus permission;
    };
    // The by-id link name is expected as the device id where there is one; a node without a link
    // is known by its bus string.
    const std::string webcam = "usb-Logi_C920_ABC-video-index0";
    // Expected devices read as id, default flag, label. A usb bus stands for an external camera
    // and a platform bus for a built-in one, so in the second case the webcam becomes the default
    // although it is video1. In the duplicate case video0 and video2 share a bus, and only the
    // first, with label "C920", is kept.
    const std::vector<Case> cases = {
        {"none", {}, {}, MediaPermissionStatus::not_determined},
        {"an external camera is the default even after a built-in one",
         {{std::string("card=Integrated Camera\nbus=platform:ipu6\n") + kCapture, ""},
          {std::string("card=HD Pro Webcam C920\nbus=usb-0000:00:14.0-1\n") + kCapture, webcam}},
         {{"platform:ipu6", false, "Integrated Camera"}, {webcam, true, "HD Pro Webcam C920"}},
         MediaPermissionStatus::granted},
        {"without an external camera the first built-in one",
         {{std::string("card=Front\nbus=platform:a\n") + kCapture, ""},
          {std::string("card=Back\nbus=platform:b\n") + kCapture, ""}},
         {{"platform:a", true, "Front"}, {"platform:b", false, "Back"}},
         MediaPermissionStatus::granted},
        {"metadata nodes are left out; a camera listed twice is answered once, where it came first",
         {{std::string("card=C920\nbus=usb-0000:00:14.0-1\n") + kCapture, ""},
          {"card=C920\nbus=usb-0000:00:14.0-1\ncaps=metadata_capture\n", ""},
          {std::string("card=C920 again\nbus=usb-0000:00:14.0-1\n") + kCapture, ""}},
         {{"usb-0000:00:14.0-1", true, "C920"}},
         MediaPermissionStatus::granted},
        {"a refused node is denied", {{"error=EACCES\n", ""}}, {}, MediaPermissionStatus::denied},
        {"a node that is no camera", {{"card=Codec\ncaps=video_m2m\n", ""}}, {}, MediaPermissionStatus::not_determined},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case, so nodes written for one case cannot show up in the next.
        test::TempHome home;
        write_nodes(home, c.nodes);
        auto listed = devices::list_capture_devices_process();
        ASSERT_TRUE(listed) << listed.error().message;
        EXPECT_EQ(listed->video_inputs, c.expected);
        // The permission is read from the same nodes: granted where a camera was listed, denied
        // where a node refused with EACCES, and undetermined where there was nothing to ask.
        EXPECT_EQ(permissions::camera_status(), c.permission);
    }
}

TEST(CaptureDevices, JsonKeysInTheirOrder) {
    devices::CaptureDevicesResult r;
    r.audio_inputs = {{"mic", true, "Mic"}};
    // Compared as text, not as parsed JSON, because parsed objects would be equal whatever the key
    // order. An empty list must still appear as [].
    EXPECT_EQ(devices::to_json(r).dump(),
              R"({"audioInputs":[{"deviceId":"mic","isDefault":true,"label":"Mic"}],"videoInputs":[]})");
}

// Starts a private sound server with two null sources as microphones, "desk" and "headset", whose
// labels are "desk-mic" and "headset-mic".
class SoundServer : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = test::PulseServer::start(home_.home());
        ASSERT_TRUE(s) << s.error().message;
        server_ = std::move(*s);
        for (const char* name : {"desk", "headset"}) {
            auto loaded = server_->pactl({"load-module", "module-null-source", std::string("source_name=") + name,
                                          std::string("description=") + name + "-mic"});
            ASSERT_TRUE(loaded) << loaded.error().message;
        }
        // An output's monitor is a source too, and must not be offered as a microphone.
        ASSERT_TRUE(server_->pactl({"load-module", "module-null-sink", "sink_name=speakers"}));
        // An empty node tree keeps the machine's own cameras out of the listing.
        write_nodes(home_, {});
    }
    // Declared before the server, so the server is destroyed first, while its folder still exists.
    test::TempHome home_;
    std::unique_ptr<test::PulseServer> server_;
};

TEST_F(SoundServer, MicrophonesWithTheServersDefaultAndNoMonitor) {
    ASSERT_TRUE(server_->pactl({"set-default-source", "headset"}));
    auto listed = devices::list_capture_devices_process();
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->audio_inputs,
              (std::vector<CaptureDevice>{{"desk", false, "desk-mic"}, {"headset", true, "headset-mic"}}));
    EXPECT_EQ(permissions::microphone_status(), MediaPermissionStatus::granted);

    // A monitor as the server's default marks no microphone.
    ASSERT_TRUE(server_->pactl({"set-default-source", "speakers.monitor"}));
    listed = devices::list_capture_devices_process();
    ASSERT_TRUE(listed);
    // Both microphones are still listed, so the monitor neither joins them nor takes the place of
    // one.
    ASSERT_EQ(listed->audio_inputs.size(), 2u);
    for (const auto& d : listed->audio_inputs) EXPECT_FALSE(d.is_default) << d.device_id;
}

TEST_F(SoundServer, AServerThatIsGoneGivesNoMicrophonesAndNoPermission) {
    // The listing must still succeed: a lost server means an empty list of microphones and an
    // undetermined permission, not an error and not a denial.
    server_->stop();
    auto listed = devices::list_capture_devices_process();
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_TRUE(listed->audio_inputs.empty());
    EXPECT_EQ(permissions::microphone_status(), MediaPermissionStatus::not_determined);
}

TEST(CapturePermissions, ScreenFollowsTheDisplay) {
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    // The allowed case is checked first, since the lines below point DISPLAY at a server that does
    // not exist and then remove it.
    EXPECT_TRUE(permissions::screen_recording_allowed());
    home.set_env("DISPLAY", ":9999");
    EXPECT_FALSE(permissions::screen_recording_allowed());
    home.set_env("DISPLAY", std::nullopt);
    EXPECT_FALSE(permissions::screen_recording_allowed());
}

TEST(CapturePermissions, PanesOpenTheDesktopsOwnPanelsOrSayThereIsNone) {
    using P = permissions::PrivacySettingsPane;
    std::vector<std::string> launched;
    // Records the ids it is given in place of starting anything, so the test opens no real
    // settings panel.
    auto launch = [&](std::string_view id) -> Status {
        launched.emplace_back(id);
        return {};
    };
    EXPECT_TRUE(permissions::open_privacy_settings(P::camera, launch));
    EXPECT_TRUE(permissions::open_privacy_settings(P::microphone, launch));
    EXPECT_EQ(launched, (std::vector<std::string>{"gnome-camera-panel.desktop", "gnome-microphone-panel.desktop"}));
    // Screen recording has no panel, so this must fail before the launcher is called; the count of
    // two further down confirms it.
    auto screen = permissions::open_privacy_settings(P::screen_recording, launch);
    ASSERT_FALSE(screen);
    EXPECT_TRUE(screen.error().message.starts_with("Could not open Settings: ")) << screen.error().message;
    EXPECT_EQ(launched.size(), 2u);
    // A launcher's own error is passed on behind the common prefix.
    auto refused = permissions::open_privacy_settings(P::camera, [](std::string_view) -> Status { return fail("gone"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Could not open Settings: gone");
}

TEST(CapturePermissions, APanelIsStartedFromItsDesktopEntry) {
    test::TempHome home;
    fs::path apps = home.data_home() / "applications";
    fs::create_directories(apps);
    fs::path marker = home.home() / "launched";
    std::ofstream(apps / "gnome-camera-panel.desktop")
        << "[Desktop Entry]\nType=Application\nName=Camera\nExec=sh -c 'echo camera > " << marker.string() << "'\n";
    // Leads to a folder that does not exist, so only the entry written above can be found. Without
    // it, a microphone panel installed on the machine could make the last check fail.
    home.set_env("XDG_DATA_DIRS", (home.home() / "none").string());
    ASSERT_TRUE(permissions::open_privacy_settings(permissions::PrivacySettingsPane::camera));
    // The panel's command runs in a process of its own, so the marker may appear late; the loop
    // waits at most 200 times 25 ms, or five seconds.
    for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(fs::exists(marker));
    auto missing = permissions::open_privacy_settings(permissions::PrivacySettingsPane::microphone);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "Could not open Settings: this desktop has no gnome-microphone-panel.desktop settings panel");
}

}  // namespace
}  // namespace quillo::desktop
