#include "screenshots/screenshot_clipboard.h"

#include <sys/stat.h>

#include <memory>
#include <string>

#include "quillo/common/diagnostic.h"
#include "quillo/common/files.h"
#include "screenshots/screenshot_editor.h"
#include "windows/main_thread.h"

namespace quillo::desktop::screenshot {

namespace {

// The capture program's largest clipboard file.
constexpr std::size_t kMaxClipboardFileBytes = std::size_t(1) << 30;

}  // namespace

Status copy_png_to_own_clipboard(shell::Application& app, shell::PngClipboard& clipboard, const std::filesystem::path& png) {
    // The texts carry the "error: " of the capture program's error output, which the road used
    // to pass on unchanged.
    const std::filesystem::path standardized = png.lexically_normal();
    const std::string path = standardized.string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return fail("error: PNG file does not exist at {}.", path);
    auto data = files::read_file(standardized, kMaxClipboardFileBytes);
    if (!data) return fail("error: {}", data.error().message);
    if (!validate_png(*data)) return fail("error: clipboard-image requires a readable PNG image at {}.", path);
    auto bytes = std::make_shared<const std::string>(std::move(*data));
    // The step owns what it uses: after a time-out it still runs once the main thread is free.
    shell::PngClipboard* owner = &clipboard;
    auto owned = window_management::on_main_thread(app, "the clipboard",
                                                   [owner, bytes]() -> Status { return owner->own_clipboard_png(bytes); });
    if (!owned) {
        native_diagnostic::write_line("Quillo screenshot: the clipboard was not taken: {}", owned.error().message);
        return fail("error: Could not write PNG image data to the clipboard.");
    }
    return {};
}

}  // namespace quillo::desktop::screenshot
