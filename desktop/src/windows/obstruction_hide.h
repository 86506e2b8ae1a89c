// Before the capture program reads the screen, every window of the program that would show in
// the image and was not open when the capture began goes out of the way.
#pragma once

#include "quillo/common/result.h"
#include "shell/application.h"
#include "windows/screenshot_window_snapshot.h"

namespace quillo::desktop::window_management {

// One pass over a fixed label order; the first error ends it. Windows recorded in the snapshot
// stay; visible screenshot editors that go are remembered for the restore after the capture.
// Callers hold the actions state's hud_show_serial.
Status hide_screenshot_obstructing_windows(shell::Application& app, ScreenshotWindowSnapshot snapshot);

}  // namespace quillo::desktop::window_management
