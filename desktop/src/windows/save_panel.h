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

enum class MediaFolder { videos, pictures };
// The user's videos or pictures folder from the XDG user directories when it exists, else HOME.
std::optional<std::string> media_folder(MediaFolder kind);

// Blocks until the user answers, with no time limit: run it on a blocking worker, never on the
// main thread (the dialog itself runs there). The dialog opens in start_folder, or where the
// toolkit chooses without one. The chosen path, or none when the user cancelled.
Result<std::optional<std::string>> choose_save_path(shell::Application& app, std::string_view prompt,
                                                    std::string_view default_name,
                                                    std::optional<std::string> start_folder);

}  // namespace quillo::desktop::save_panel
