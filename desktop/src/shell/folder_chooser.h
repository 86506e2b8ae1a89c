// Asking the user for a folder from a worker thread: the chooser opens on the main thread and the
// worker waits for the answer, never the event loop.
#pragma once

#include <chrono>

#include "shell/application.h"

namespace quillo::shell {

// Error code of a chooser that could not be opened at all (as opposed to one that failed).
inline constexpr std::string_view kFolderChooserUnavailable = "folder_chooser_unavailable";
inline constexpr std::string_view kFileChooserUnavailable = "file_chooser_unavailable";

// The user's folder, none when they cancelled, or an error. Called on the main thread it fails at
// once (the answer could only come from the loop it would block). Once limit has passed the late
// answer is dropped and the wait fails.
FolderChoice choose_folder(Application& app, const FolderChoiceRequest& request,
                           std::chrono::milliseconds limit = std::chrono::minutes(30));
// The user's file, in the same way.
FolderChoice choose_file(Application& app, const FileChoiceRequest& request,
                         std::chrono::milliseconds limit = std::chrono::minutes(30));

}  // namespace quillo::shell
