// Which screenshots of a cloud library page have a copy on this computer: an artifact of this
// run uploaded as that screenshot, or else a PNG in the offline folder whose name holds its id.
#pragma once

#include <string>
#include <vector>

#include "quillo/common/result.h"
#include "screenshots/screenshot_artifacts.h"
#include "screenshots/screenshot_settings.h"
#include "search/screenshot_search_store.h"

namespace quillo::desktop::screenshot_files {

// A file of the offline folder matched to one listed screenshot.
struct LocalScreenshotFile {
    std::string path;
    std::string screenshot_id;
};

// Sets localArtifactId and localFilePath of every record (clearing what they held). Only the
// artifact store's error is reported, and then no record has changed.
Status enrich_screenshots(std::vector<screenshot_search_store::DesktopScreenshot>& page,
                          const screenshot_artifacts::ScreenshotArtifactStore& artifacts,
                          screenshot_settings::ScreenshotSettingsStore& settings);

}  // namespace quillo::desktop::screenshot_files
