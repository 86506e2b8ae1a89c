// The credential frame: a length-prefixed access key on standard input, read once, after
// which standard input is the parent's lease on this process.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/CLI.h"
#include "quillo/common/result.h"

namespace quillo::capture {

inline constexpr std::string_view kMissingCredentialFrame = "Missing helper credential frame.";
inline constexpr std::string_view kInvalidCredentialFrame = "Invalid helper credential frame.";
inline constexpr std::size_t kMaxCredentialBytes = 256;

namespace HelperCredential {

// Exactly n bytes from fd, or "Missing helper credential frame.".
Result<std::string> readExactly(int fd, std::size_t n);

// Whether the key text is acceptable: UTF-8 without white space, line breaks or control or
// format characters.
bool isValidKeyText(std::string_view text);

// Reads and checks one frame; none for an empty frame. With startWatcher, a detached thread
// then reads fd and ends the process with status 1 as soon as anything happens on it.
Result<std::optional<std::string>> readCredential(int fd = 0, bool startWatcher = true);

// Which commands read a frame: record, upload and recover.
bool needsCredential(const Command& command);

// Puts the key into the command's upload options (record with upload options, upload); the
// key of recover, and of a record without upload options, is dropped.
Command applyKey(Command command, const std::optional<std::string>& key);

// readCredential + applyKey for the commands that need a frame; others are left alone and
// standard input is not touched.
Result<Command> apply(Command command, bool credentialPipeInUse, int fd = 0, bool startWatcher = true);

}  // namespace HelperCredential

}  // namespace quillo::capture
