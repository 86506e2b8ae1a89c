#pragma once
// Test switches that a program reads from its environment (loopback routes, test keys) are
// honoured only by a test build's own program files: the build writes a marker beside them, and
// the packages, which install the program files one by one, never carry it.
#include <filesystem>
#include <string_view>

namespace quillo::test_hooks {

inline constexpr std::string_view kMarkerName = ".quillo-test-build";

// The marker beside the running program file.
bool allowed();
// The same question for a given program folder.
bool allowed_in(const std::filesystem::path& program_dir);

}  // namespace quillo::test_hooks
