// The camera bubble's camera in WebKitGTK under the test display: the end-to-end pages open a
// camera in the bubble's window and report what came of it. A machine without a camera gives the
// "no camera" sign; the web view's mock camera (a test switch of the shell) gives a moving picture.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/desktop_session.h"
#include "support/program_runner.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"

namespace quillo::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::filesystem::path kPagesApp = std::filesystem::path(QUILLO_PAGES_E2E_APP) / "quillo-desktop";

const std::filesystem::path kProbeApp = test::app_dir().parent_path() / "probe-app" / "quillo-desktop";

json camera_report(std::vector<std::pair<std::string, std::string>> env) {
    auto display = test::VirtualDisplay::shared();
    EXPECT_TRUE(display) << display.error().message;
    if (!display) return {};
    test::TempHome home;
    auto session = test::DesktopSession::start(**display, {.program = kPagesApp, .home = home.home() / "user", .env = std::move(env)});
    EXPECT_TRUE(session) << session.error().message;
    if (!session) return {};
    auto text = (*session)->page_report("recorder-camera", "camera:", 90s);
    EXPECT_TRUE(text) << text.error().message << "\n" << (*session)->err();
    EXPECT_TRUE((*session)->stop());
    return text ? json::parse(*text, nullptr, false) : json();
}

TEST(CameraPreviewEndToEnd, WithoutACameraTheBubbleSaysNoCameraWasFound) {
    if (!std::filesystem::exists(kPagesApp)) GTEST_SKIP() << kPagesApp << " is not built";
    if (std::filesystem::exists("/dev/video0")) GTEST_SKIP() << "this machine has a camera";
    json report = camera_report({});
    EXPECT_EQ(report.value("camera", ""), "Camera not found") << report.dump();
}

TEST(CameraPreviewEndToEnd, TheMockCameraGivesAMovingPicture) {
    if (!std::filesystem::exists(kPagesApp)) GTEST_SKIP() << kPagesApp << " is not built";
    json report = camera_report({{"QUILLO_TEST_MOCK_CAPTURE_DEVICES", "1"}});
    ASSERT_EQ(report.value("camera", ""), "live") << report.dump();
    EXPECT_GT(report.value("width", 0), 0) << report.dump();
    EXPECT_GT(report.value("change", 0.0), 1.0) << "the picture did not move: " << report.dump();
}

// The web process starts GStreamer at the bubble's first camera request; without a plugin
// registry that start scans every plugin while every page waits. The program builds the registry
// itself at start-up, so it is there although the probe pages never touch media.
TEST(CameraPreviewEndToEnd, TheMediaRegistryIsBuiltAtStartUpBeforeAnyPageUsesMedia) {
    if (!std::filesystem::exists(kProbeApp)) GTEST_SKIP() << kProbeApp << " is not built";
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    const auto user = home.home() / "user";
    auto session = test::DesktopSession::start(**display, {.program = kProbeApp, .home = user});
    ASSERT_TRUE(session) << session.error().message;
    const auto registry = user / ".cache/gstreamer-1.0";
    auto has_registry = [&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(registry, ec)) {
            // Written to a temporary name first, then renamed to registry.<arch>.bin.
            const std::string name = entry.path().filename().string();
            if (name.starts_with("registry.") && name.ends_with(".bin") && entry.file_size(ec) > 0) return true;
        }
        return false;
    };
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!has_registry() && std::chrono::steady_clock::now() < deadline) (*session)->read_for(200ms);
    EXPECT_TRUE(has_registry()) << "no GStreamer registry under " << registry << "\n" << (*session)->err();
    EXPECT_TRUE((*session)->running()) << (*session)->err();
    EXPECT_TRUE((*session)->stop());
}

}  // namespace
}  // namespace quillo::shell
