// The capture program's error kinds, carried in quillo::Error:
//
//   CLIError                     no code; the message is the description.
//   QuilloCaptureLifecycleError  code is one of the lifecycle codes below ("capture_busy", ...).
//   a system error               code "<domain>:<number>" ("curl:7", "errno:2"); the event
//                                lines report that domain and number.
//
// Anything else with a code (common helpers use a few, such as "would_block") is a program
// error that no event treats specially.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quillo/common/result.h"

namespace quillo::capture {

inline constexpr std::string_view kCaptureBusy = "capture_busy";
inline constexpr std::string_view kScreenPermissionDenied = "screen_permission_denied";
inline constexpr std::string_view kWindowNotFound = "window_not_found";

inline constexpr std::string_view kScreenPermissionDeniedMessage =
    "Screen Recording permission is not granted for quillo-capture.";

// Domain of libcurl transfer errors (the number is the CURLcode).
inline constexpr std::string_view kCurlDomain = "curl";
// Domain of errno values.
inline constexpr std::string_view kErrnoDomain = "errno";

inline Error cliError(std::string message) { return Error(std::move(message)); }
inline Error lifecycleError(std::string_view code, std::string message) {
    return Error(std::string(code), std::move(message));
}
inline Error systemError(std::string_view domain, long number, std::string message) {
    return Error(std::string(domain) + ":" + std::to_string(number), std::move(message));
}

// The lifecycle code of err, when it is a QuilloCaptureLifecycleError.
std::optional<std::string> lifecycleCode(const Error& err);

// How an error presents itself in an event's error record.
struct ErrorIdentity {
    std::string type;    // "CLIError", "QuilloCaptureLifecycleError", "CurlError", ...
    std::string domain;  // "QuilloCapture.CLIError", "curl", ...
    long code = 0;
};
ErrorIdentity errorIdentity(const Error& err);

}  // namespace quillo::capture
