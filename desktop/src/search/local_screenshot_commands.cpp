/*
 * Carries out user commands on one library image, or on the whole index, through the search object
 * and its dependencies. The image commands first resolve the id to a path and pass failures
 * straight back. Deletion instead runs in a fixed order: upload, library entry, artifact, file.
 */
#include "search/local_screenshot_commands.h"

#include <system_error>

#include "account/screenshot_upload_job.h"
#include "quillo/common/ids.h"
#include "quillo/common/utf8.h"

namespace quillo::desktop::local_screenshots {

Status request_indexing(screenshot_search::ScreenshotSearch& search) {
    auto session = TRY(search.session());
    if (!session) return fail(std::string(screenshot_search::kSearchOff));
    return search.request_work(*session, screenshot_search::RequestedWork::all());
}

Result<std::string> path_text(screenshot_search::ScreenshotSearch& search, std::string_view id) {
    const std::string path = TRY(search.capture_path(id)).native();
    // The replaced text is for showing: it may no longer name the file on disk.
    return utf8::is_valid(path) ? path : utf8::encode(utf8::decode_lossy(path));
}

Result<std::string> copy_text(screenshot_search::ScreenshotSearch& search, std::string_view id) {
    const auto path = TRY(search.capture_path(id));
    // Nothing sets this flag, so the extraction cannot be cancelled from here.
    const std::atomic<bool> never{false};
    std::string text = TRY(search.dependencies().text->extract_text(path, never));
    if (text.empty()) return text;
    TRY(search.dependencies().text_clipboard->copy_text(text));
    return text;
}

Status copy_image(screenshot_search::ScreenshotSearch& search, std::string_view id) {
    const auto path = TRY(search.capture_path(id));
    return search.dependencies().image_clipboard->copy_image(path);
}

Status delete_screenshot(screenshot_search::ScreenshotSearch& search, std::string_view id) {
    // The upload is withdrawn first; when that fails the screenshot stays.
    if (ids::is_screenshot_id(id)) TRY(screenshot_upload_job::cancel(id));
    TRY(search.remove_capture(id));
    // This dependency may be unset, and deletion then ends with the library entry.
    auto& remove_artifact = search.dependencies().remove_artifact;
    if (!remove_artifact) return {};
    auto removed = TRY(remove_artifact(id));
    if (removed) {
        std::error_code ignored;
        // The entries are already gone, so a file that cannot be removed does not fail the
        // command.
        std::filesystem::remove(*removed, ignored);
    }
    return {};
}

}  // namespace quillo::desktop::local_screenshots
