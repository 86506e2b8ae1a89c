// The cloud screenshot library: one page of the user's uploaded screenshots joined with the copies
// this computer holds, and the visibility change and delete of one screenshot.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/access_control_changes.h"
#include "account/access_control_lists.h"
#include "quillo/common/json.h"
#include "quillo/common/result.h"

namespace quillo::desktop::access_control {

inline constexpr std::string_view kScreenshotsPath = "/api/screenshots";
inline constexpr std::string_view kScreenshotsLabel = "Screenshots request";
inline constexpr std::string_view kScreenshotVisibilityLabel = "Screenshot visibility update";
inline constexpr std::string_view kScreenshotDeleteLabel = "Screenshot delete request";
inline constexpr std::size_t kMaxScreenshotIdBytes = 128;

// One screenshot as the pages show it: a cloud one, or one of the local library (state "local").
struct DesktopScreenshot {
    std::string created_at;
    bool is_public = false;
    // Set on this computer, never taken from the API.
    std::optional<std::string> local_artifact_id;
    std::optional<std::string> local_file_path;
    std::optional<double> original_bytes;
    std::optional<std::string> preview_url;
    std::string screenshot_id;
    std::string state;
    std::string updated_at;
    std::optional<std::string> uploaded_at;
};
// Every key in the page's order, absent optional values as null.
nlohmann::ordered_json to_json(const DesktopScreenshot& s);

struct ScreenshotListResult {
    std::optional<std::string> next_cursor;
    RecordingListOrganization organization;
    std::vector<DesktopScreenshot> screenshots;
};
nlohmann::ordered_json to_json(const ScreenshotListResult& r);

struct ScreenshotListRequest {
    std::optional<std::string> access_key;
    std::string api_base_url;
    std::optional<std::string> cursor;
    std::optional<std::uint32_t> limit;
};

struct ScreenshotVisibilityRequest {
    std::optional<std::string> access_key;
    std::string api_base_url;
    bool is_public = false;
    std::string screenshot_id;
};

struct ScreenshotDeleteRequest {
    std::optional<std::string> access_key;
    std::string api_base_url;
    std::string screenshot_id;
};

// The trimmed id: 1 to 128 of A-Z, a-z, 0-9, "_" and "-".
Result<std::string> validate_screenshot_id(std::string_view text);

// Reads a list answer body ("Screenshots request returned invalid JSON: ..." on any fault); the
// local fields are left unset whatever the API sent.
Result<ScreenshotListResult> read_screenshot_list(std::string_view body);

// Sets the local fields of a fetched page from this computer's copies; its error drops the page.
using ScreenshotJoin = std::function<Status(std::vector<DesktopScreenshot>& page)>;

// Base URL, key, page size, cursor, one GET of the page, then the join.
Result<ScreenshotListResult> list_screenshots_process(const ScreenshotListRequest& request, const ScreenshotJoin& join);
// Base URL, key, id; one PATCH; the server's visibility.
Result<MediaVisibilityResult> set_screenshot_visibility_process(const ScreenshotVisibilityRequest& request);
// Base URL, key, id; one DELETE. Any 2xx answer is a delete, whatever its body; nothing local changes.
Result<RecordingDeleteResult> delete_screenshot_process(const ScreenshotDeleteRequest& request);

}  // namespace quillo::desktop::access_control

template <>
struct quillo::json::Decode<quillo::desktop::access_control::ScreenshotListRequest> {
    static quillo::Result<quillo::desktop::access_control::ScreenshotListRequest> read(const quillo::json::Value& v);
};
template <>
struct quillo::json::Decode<quillo::desktop::access_control::ScreenshotVisibilityRequest> {
    static quillo::Result<quillo::desktop::access_control::ScreenshotVisibilityRequest> read(const quillo::json::Value& v);
};
template <>
struct quillo::json::Decode<quillo::desktop::access_control::ScreenshotDeleteRequest> {
    static quillo::Result<quillo::desktop::access_control::ScreenshotDeleteRequest> read(const quillo::json::Value& v);
};
