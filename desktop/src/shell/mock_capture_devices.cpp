/*
 * Reads the environment on each call and asks the test-build check only when the variable is
 * exactly "1".
 */
#include "shell/mock_capture_devices.h"

#include <cstdlib>
#include <string_view>

#include "quillo/common/test_hooks.h"

namespace quillo::shell::mock_capture_devices {

bool requested() {
    const char* v = std::getenv(kVariable);
    return v && std::string_view(v) == "1";
}

bool enabled() { return requested() && test_hooks::allowed(); }

}  // namespace quillo::shell::mock_capture_devices
