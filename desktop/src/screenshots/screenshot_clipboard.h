// A screenshot's PNG on the clipboard without a second process: the program's own clipboard owner
// (the shell's PngClipboard) serves the file's bytes. The file is read and checked off the main
// thread, possibly ahead of the copy; only taking the selection runs on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "quillo/common/result.h"
#include "shell/application.h"
#include "shell/png_clipboard.h"

namespace quillo::desktop::screenshot {

// The file's bytes once they decode as PNG. Fails with the texts the capture program's
// clipboard-image gives for the same faults: a missing file or one that is no PNG.
Result<std::shared_ptr<const std::string>> read_clipboard_png(const std::filesystem::path& png);

// Takes the clipboard with the bytes on the main thread (within its usual limit).
Status own_clipboard_png(shell::Application& app, shell::PngClipboard& clipboard,
                         std::shared_ptr<const std::string> png);

// Both steps in turn.
Status copy_png_to_own_clipboard(shell::Application& app, shell::PngClipboard& clipboard,
                                 const std::filesystem::path& png);

// Starts reading and checking the file on a thread of its own and gives the copy to run later:
// it waits (at most read_limit) for that read, then takes the clipboard. The read is dropped
// when the copy is never run.
std::function<Status()> prepare_png_copy(shell::Application& app, shell::PngClipboard& clipboard,
                                         const std::filesystem::path& png,
                                         std::chrono::milliseconds read_limit = std::chrono::milliseconds(30'000));

}  // namespace quillo::desktop::screenshot
