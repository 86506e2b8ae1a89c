// A screenshot's PNG on the clipboard without a second process: the program's own clipboard owner
// (the shell's PngClipboard) serves the file's bytes. The file is read and checked here, off the
// main thread; only taking the selection runs on it.
#pragma once

#include <filesystem>

#include "quillo/common/result.h"
#include "shell/application.h"
#include "shell/png_clipboard.h"

namespace quillo::desktop::screenshot {

// Fails with the texts the capture program's clipboard-image gives for the same faults: a missing
// file, one that does not decode as PNG, or a clipboard that could not be taken.
Status copy_png_to_own_clipboard(shell::Application& app, shell::PngClipboard& clipboard,
                                 const std::filesystem::path& png);

}  // namespace quillo::desktop::screenshot
