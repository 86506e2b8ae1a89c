// The "zoom-editor" window: created on demand with the take to open in its address, or shown again
// and told which take to open.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "quillo/common/result.h"

namespace quillo::shell {
class Application;
}

namespace quillo::desktop::zoom {

inline constexpr std::string_view kEditorLabel = "zoom-editor";
inline constexpr std::string_view kOpenRecordingEvent = "quillo-zoom-editor-open-recording";

// The page address of a new editor window.
std::string editor_window_url(const std::optional<std::string>& recording_id);

// Creates or shows the editor window. on_created runs when this call made the window.
Status open_zoom_editor_window(shell::Application& app, const std::optional<std::string>& recording_id,
                               const std::function<void()>& on_created = {});

}  // namespace quillo::desktop::zoom
