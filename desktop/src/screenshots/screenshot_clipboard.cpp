/*
 * Puts a PNG file on the clipboard from within this process. The file is read and fully decoded as
 * a check, its bytes go into shared immutable storage, and a step on the main thread hands them to
 * the clipboard owner. The copy can run in one go, or the read can start early on a detached
 * thread while the caller keeps a function that waits for it and then does the main-thread step.
 */
#include "screenshots/screenshot_clipboard.h"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "quillo/common/diagnostic.h"
#include "quillo/common/files.h"
#include "quillo/common/threads.h"
#include "screenshots/screenshot_editor.h"
#include "windows/main_thread.h"

namespace quillo::desktop::screenshot {

namespace {

// The capture program's largest clipboard file.
constexpr std::size_t kMaxClipboardFileBytes = std::size_t(1) << 30;
// The texts carry the "error: " of the capture program's error output, which the road passed on
// unchanged when that program made the copy.
constexpr std::string_view kNotWritten = "error: Could not write PNG image data to the clipboard.";

using PngBytes = std::shared_ptr<const std::string>;

}  // namespace

Result<PngBytes> read_clipboard_png(const std::filesystem::path& png) {
    // This works on the text alone: dot segments go, links stay. The stat below follows links, so
    // a link to a file passes it.
    const std::filesystem::path standardized = png.lexically_normal();
    const std::string path = standardized.string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return fail("error: PNG file does not exist at {}.", path);
    auto data = files::read_file(standardized, kMaxClipboardFileBytes);
    if (!data) return fail("error: {}", data.error().message);
    if (!validate_png(*data)) return fail("error: clipboard-image requires a readable PNG image at {}.", path);
    return std::make_shared<const std::string>(std::move(*data));
}

Status own_clipboard_png(shell::Application& app, shell::PngClipboard& clipboard, PngBytes png) {
    // The step owns what it uses: after a time-out it still runs once the main thread is free.
    shell::PngClipboard* owner = &clipboard;
    auto owned = window_management::on_main_thread(app, "the clipboard",
                                                   [owner, png]() -> Status { return owner->own_clipboard_png(png); });
    if (!owned) {
        // The detailed cause goes to the log; the caller gets the fixed text.
        native_diagnostic::write_line("Quillo screenshot: the clipboard was not taken: {}", owned.error().message);
        return fail(std::string(kNotWritten));
    }
    return {};
}

Status copy_png_to_own_clipboard(shell::Application& app, shell::PngClipboard& clipboard, const std::filesystem::path& png) {
    auto bytes = TRY(read_clipboard_png(png));
    return own_clipboard_png(app, clipboard, std::move(bytes));
}

std::function<Status()> prepare_png_copy(shell::Application& app, shell::PngClipboard& clipboard,
                                         const std::filesystem::path& png, std::chrono::milliseconds read_limit) {
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result<PngBytes>> read;
    };
    // Shared by the reader and the returned function, so it lasts until both are done with it,
    // even if the function is never run.
    auto pending = std::make_shared<Pending>();
    auto reader = start_thread("quillo-clipboard-read", [pending, png] {
        // Read before locking, so a waiting copy can still time out while a slow read goes on.
        Result<PngBytes> read = read_clipboard_png(png);
        std::lock_guard lock(pending->mutex);
        pending->read.emplace(std::move(read));
        pending->done.notify_all();
    });
    if (!reader) {
        // No thread: the copy reads the file itself.
        return [&app, &clipboard, png] { return copy_png_to_own_clipboard(app, clipboard, png); };
    }
    reader->detach();
    // app and clipboard are held by reference and must outlive this function. read_limit counts
    // from its call, not from the start of the read.
    return [&app, &clipboard, pending, read_limit]() -> Status {
        std::unique_lock lock(pending->mutex);
        if (!pending->done.wait_for(lock, read_limit, [&] { return pending->read.has_value(); })) {
            native_diagnostic::write_line("Quillo screenshot: the clipboard image was not read in time.");
            return fail(std::string(kNotWritten));
        }
        // Copied and not moved out, so a second run finds the result too; the bytes themselves are
        // shared.
        Result<PngBytes> read = *pending->read;
        lock.unlock();
        if (!read) return std::unexpected(read.error());
        return own_clipboard_png(app, clipboard, std::move(*read));
    };
}

}  // namespace quillo::desktop::screenshot
