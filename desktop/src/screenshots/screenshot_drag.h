// Files handed out for dragging: fresh copies in the drag cache, made from an artifact's own
// temporary PNG (after strict checks that the path really is that file) or downloaded as the
// original of an uploaded screenshot; and the uploaded original copied to the clipboard as an
// image or as its recognised text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillo/common/clock.h"
#include "quillo/common/json.h"
#include "quillo/common/result.h"
#include "screenshots/screenshot_artifacts.h"
#include "shell/application.h"

namespace quillo::desktop::screenshot {

inline constexpr int kDragAttempts = 100;
inline constexpr std::string_view kDownloadLabel = "Screenshot download";
inline constexpr std::uint32_t kDownloadTimeoutSecs = 30;

// The uploaded screenshot a drag, text or clipboard request names (the three records share it).
struct ScreenshotOriginalRequest {
    std::optional<std::string> access_key;
    std::string api_base_url;
    std::string screenshot_id;
};
// An object with accessKey, apiBaseUrl and screenshotId, or an array of the three in that order.
Result<ScreenshotOriginalRequest> decode_original_request(const json::Value& v);

// The canonical path of the artifact's temporary PNG, or why it may not be dragged.
Result<std::filesystem::path> validate_screenshot_drag_source(const screenshot_artifacts::ScreenshotArtifact& artifact);

// "<ms + attempt>-<name>" in the sub-folder of id in the drag cache.
Result<std::string> prepare_screenshot_drag_file_process(const screenshot_artifacts::ScreenshotArtifact& artifact,
                                                         const Clock& clock = system_clock());
// The base URL passes the credentialed-origin check and the key is resolved before anything else.
Result<std::string> prepare_uploaded_screenshot_drag_file_process(const ScreenshotOriginalRequest& request,
                                                                  const Clock& clock = system_clock());
Result<std::string> copy_uploaded_screenshot_text_to_clipboard_process(shell::Application& app,
                                                                       const ScreenshotOriginalRequest& request);
Status copy_uploaded_screenshot_image_to_clipboard_process(const ScreenshotOriginalRequest& request);

// GET {base}/api/screenshots/{id}/original into destination through curl; the key travels only
// in curl's configuration on its standard input.
Status download_screenshot_original(std::string_view api_base_url, const std::optional<std::string>& access_key,
                                    std::string_view screenshot_id, const std::filesystem::path& destination);

// The command bodies, on the blocking pool.
Result<std::string> prepare_screenshot_drag_file(shell::Application& app, std::string artifact_id);
Result<std::string> prepare_uploaded_screenshot_drag_file(shell::Application& app, ScreenshotOriginalRequest request);
Result<std::string> copy_uploaded_screenshot_text_to_clipboard(shell::Application& app, ScreenshotOriginalRequest request);
Status copy_uploaded_screenshot_image_to_clipboard(shell::Application& app, ScreenshotOriginalRequest request);

}  // namespace quillo::desktop::screenshot

template <>
struct quillo::json::Decode<quillo::desktop::screenshot::ScreenshotOriginalRequest> {
    static quillo::Result<quillo::desktop::screenshot::ScreenshotOriginalRequest> read(const Value& v) {
        return quillo::desktop::screenshot::decode_original_request(v);
    }
};
