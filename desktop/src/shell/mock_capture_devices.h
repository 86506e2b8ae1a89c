// The web views' mock camera: end-to-end runs on machines without a camera turn it on with
// QUILLO_TEST_MOCK_CAPTURE_DEVICES=1 to get a moving picture. Like every test switch it counts only
// for a test build's own program files (quillo/common/test_hooks.h): a shipped program must never
// offer a fake camera.
#pragma once

namespace quillo::shell::mock_capture_devices {

inline constexpr const char* kVariable = "QUILLO_TEST_MOCK_CAPTURE_DEVICES";

// Whether this process's environment asks for the mock devices ("1").
bool requested();
// requested(), and the running program is a test build's own.
bool enabled();

}  // namespace quillo::shell::mock_capture_devices
