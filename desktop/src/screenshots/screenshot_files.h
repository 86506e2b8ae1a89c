// Where the screenshot files that no one has kept yet live, and what they are called: ids, the
// temporary and clipboard PNGs, the drag cache, names from the filename template, sanitised
// names from outside, and the sweeps that remove such files after a day.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillo/common/clock.h"
#include "quillo/common/result.h"

namespace quillo::desktop::screenshot {

enum class ScreenshotCaptureKind { display, region, window, scrolling };
std::string_view kind_name(ScreenshotCaptureKind kind);

// Files older than this are swept.
inline constexpr std::chrono::seconds kSweepAge{86'400};
// An old file the library could not keep is looked at again after this.
inline constexpr std::chrono::seconds kSweepRetry{60};
// A folder is listed again at least this often while captures are made.
inline constexpr std::chrono::seconds kSweepRecheck{3'600};

// The local screenshot library keeps an old capture before its temporary file goes.
class LibraryKeeper {
public:
    virtual ~LibraryKeeper() = default;
    // Whether local indexing runs now (the error keeps every file).
    virtual Result<bool> indexing_is_running() { return false; }
    // Keeps the screenshot in the library; success lets the sweep remove the file.
    virtual Status keep(std::string_view id, std::string_view file_name, const std::filesystem::path& path) {
        (void)id, (void)file_name, (void)path;
        return fail("The local screenshot library is not available yet.");
    }
};

struct SweepContext {
    const Clock* clock = &system_clock();
    LibraryKeeper* library = nullptr;  // none: local indexing does not run
    // Where a due sweep of a reservation runs (the blocking pool, say) so that the capture does
    // not wait for it; none runs it at once. The clock and library must outlive the deferred work.
    std::function<void(std::function<void()>)> defer;
};

Result<std::filesystem::path> screenshot_temp_dir();
Result<std::filesystem::path> screenshot_clipboard_dir();
Result<std::string> create_screenshot_id();
// The template's tokens expanded with the local time of now, the kind and the id, ending ".png".
Result<std::string> screenshot_file_name(std::string_view filename_template, ScreenshotCaptureKind kind,
                                         std::string_view id, WallTime now = std::chrono::system_clock::now());
// Both reservations sweep their folder first, when its last sweep saw a file that has turned old
// since (or one the library kept back); files written there since are newer and cannot be.
Result<std::filesystem::path> temp_screenshot_path(std::string_view id, const SweepContext& sweep = {});
Result<std::filesystem::path> temp_clipboard_screenshot_path(std::string_view id, const SweepContext& sweep = {});
std::string sanitize_path_component(std::string_view value, std::string_view fallback);
std::string sanitize_png_file_name(std::string_view name);
// The drag cache folder inside the application's cache folder.
Result<std::filesystem::path> screenshot_drag_cache_dir();
void cleanup_old_files_under(const std::filesystem::path& folder, WallTime cutoff);
// The full sweep of a temporary or clipboard folder; it also notes when the folder is next due.
void cleanup_old_temp_screenshots(const std::filesystem::path& folder, const SweepContext& sweep = {});
// The first screenshot id anywhere in a file name.
std::optional<std::string> id_in_filename(std::string_view name);
// now minus a day, or the epoch for a clock before it.
WallTime sweep_cutoff(WallTime now);

}  // namespace quillo::desktop::screenshot
