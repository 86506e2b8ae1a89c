// One screen-using command per installed executable at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "protocol/CLI.h"
#include "quillo/common/file_lock.h"
#include "quillo/common/paths.h"
#include "quillo/common/result.h"

namespace quillo::capture {

inline constexpr std::string_view kCaptureBusyMessage =
    "Screen capture is in use. Finish the active capture before starting another capture command.";

std::string_view captureBundleIdentifier();

namespace ScreenCaptureProcessLock {

// windows-json, screenshot, record and sources.
bool needsLock(const Command& command);

// ${XDG_DATA_HOME:-$HOME/.local/share}/<capture bundle id>/locks
Result<std::filesystem::path> lockFolder(const paths::EnvLookup& env = paths::process_env());

// The SHA-256 of the resolved executable path, in hex, then ".lock".
std::string lockFileName(const std::filesystem::path& resolvedExecutable);

// Takes the lock of this executable for the command and keeps it until the process ends.
// Busy: the lifecycle error "capture_busy".
Status acquire(const Command& command);

// The lock for an explicit executable path (symbolic links resolved here) in an explicit
// folder (created when missing). Busy is the same "capture_busy" error.
Result<FileLock> acquireFor(const std::filesystem::path& executable, const std::filesystem::path& folder);

}  // namespace ScreenCaptureProcessLock

}  // namespace quillo::capture
