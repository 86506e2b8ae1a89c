// The work behind the local screenshot commands of the main window: requesting indexing, the
// path of a library image, copying its text or image, and deleting it.
#pragma once

#include <string>
#include <string_view>

#include "quillo/common/result.h"
#include "search/screenshot_search.h"

namespace quillo::desktop::local_screenshots {

// reindex_local_screenshots and prepare_screenshot_search: all four kinds of work posted.
Status request_indexing(screenshot_search::ScreenshotSearch& search);
// The library image's path as text (bytes that are not UTF-8 replaced).
Result<std::string> path_text(screenshot_search::ScreenshotSearch& search, std::string_view id);
// The text recognised afresh from the image, copied to the clipboard unless it is empty.
Result<std::string> copy_text(screenshot_search::ScreenshotSearch& search, std::string_view id);
Status copy_image(screenshot_search::ScreenshotSearch& search, std::string_view id);
// Out of the library (a tombstone) and out of the artifact store with its temporary file.
Status delete_screenshot(screenshot_search::ScreenshotSearch& search, std::string_view id);

}  // namespace quillo::desktop::local_screenshots
