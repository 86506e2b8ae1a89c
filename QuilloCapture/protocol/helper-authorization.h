// The caller check: the capture program serves only the desktop program of its own
// application folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "quillo/common/result.h"

namespace quillo::capture {

inline constexpr std::string_view kCallerCheckMessage =
    "This helper requires an authenticated Quillo application caller.";
inline constexpr std::string_view kDesktopProgramName = "quillo-desktop";

namespace HelperAuthorization {

// Passes when the parent process is the quillo-desktop beside this executable (both resolved
// through /proc), runs as our user and is not traced, and is still our parent afterwards.
// true means the credential pipe is in use.
Result<bool> validateCaller();

// The same check for an explicit pair (tests): parent pid, and the folder our executable is in.
Status checkParent(pid_t parent, const std::filesystem::path& applicationFolder);

}  // namespace HelperAuthorization

}  // namespace quillo::capture
