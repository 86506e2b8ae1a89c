// Asks the user where to save a file with the desktop's own save dialog.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quillo/common/result.h"
#include "shell/application.h"

namespace quillo::desktop::save_panel {

// The user's downloads folder from the XDG user directories, else ~/Downloads when it exists.
std::optional<std::string> downloads_folder();

// Blocks until the user answers, with no time limit: run it on a blocking worker, never on the
// main thread (the dialog itself runs there). The chosen path, or none when the user cancelled.
Result<std::optional<std::string>> choose_save_path(shell::Application& app, std::string_view prompt,
                                                    std::string_view default_name, bool default_to_downloads);

}  // namespace quillo::desktop::save_panel
