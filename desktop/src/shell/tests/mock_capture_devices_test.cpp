#include "shell/mock_capture_devices.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_home.h"

namespace quillo::shell::mock_capture_devices {
namespace {

// This test program's folder carries no test-build marker, like an installed program's.
TEST(MockCaptureDevices, AreIgnoredOutsideATestBuildsProgramFolder) {
    test::TempHome home;
    home.set_env(kVariable, std::string("1"));
    ASSERT_TRUE(requested());
    EXPECT_FALSE(enabled());
}

}  // namespace
}  // namespace quillo::shell::mock_capture_devices
