// The "zoom-editor" window: created on demand or brought forward, told which take to show through
// a pending open request the page collects once, and the pin of the take it shows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quillo/common/result.h"

namespace quillo::shell {
class Application;
}

namespace quillo::desktop::zoom {

inline constexpr std::string_view kEditorLabel = "zoom-editor";
inline constexpr std::string_view kOpenRecordingEvent = "quillo-zoom-editor-open-recording";
inline constexpr std::string_view kRequestUnavailable = "The editor request is unavailable.";

struct ZoomEditorOpenRequest {
    std::uint64_t request_id = 0;
    std::string recording_id;
    std::optional<double> timestamp_seconds;
};
nlohmann::ordered_json to_json(const ZoomEditorOpenRequest& r);

// The page address of a new editor window.
std::string editor_window_url(const std::optional<std::string>& recording_id);

// Creates or shows the editor window, on the take when an id is given. on_created runs when this
// call made the window.
Status open_zoom_editor_window(shell::Application& app, const std::optional<std::string>& recording_id,
                               std::optional<double> timestamp_seconds, const std::function<void()>& on_created = {});
Status open_zoom_editor_window(shell::Application& app, const std::optional<std::string>& recording_id,
                               const std::function<void()>& on_created = {});
// Checks the second and the take first.
Status open_zoom_editor_at(shell::Application& app, std::string_view recording_id, double timestamp_seconds);

// The pending request, emptied; none when nothing is pending.
Result<std::optional<ZoomEditorOpenRequest>> take_zoom_editor_open_request();

Status zoom_set_active_take(const std::optional<std::string>& recording_id,
                            const std::optional<std::string>& only_if_current, std::uint64_t epoch);

}  // namespace quillo::desktop::zoom
