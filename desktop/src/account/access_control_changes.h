// Changes to one recording of the cloud library: its title, its visibility, and its deletion
// (in the cloud, then its local take).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillo/common/json.h"
#include "quillo/common/result.h"

namespace quillo::desktop::access_control {

inline constexpr std::uint32_t kRecordingChangeTimeoutSecs = 20;
inline constexpr std::size_t kMaxRecordingTitleUnits = 120;  // UTF-16 code units
inline constexpr std::string_view kRenameLabel = "Recording rename";
inline constexpr std::string_view kRecordingVisibilityLabel = "Recording visibility update";
inline constexpr std::string_view kRecordingDeleteLabel = "Recording delete request";

struct RecordingRenameRequest {
    std::optional<std::string> access_key;
    std::string api_base_url;
    std::string recording_id;
    std::optional<std::string> title;
};

struct RecordingVisibilityRequest {
    std::optional<std::string> access_key;
    std::string api_base_url;
    bool is_public = false;
    std::string recording_id;
};

struct RecordingDeleteRequest {
    std::optional<std::string> access_key;
    std::string api_base_url;
    std::string recording_id;
};

struct RecordingRenameResult {
    std::optional<std::string> title;
};
struct MediaVisibilityResult {
    bool is_public = false;
};
struct RecordingDeleteResult {
    bool deleted = false;
};

nlohmann::ordered_json to_json(const RecordingRenameResult& r);
nlohmann::ordered_json to_json(const MediaVisibilityResult& r);
nlohmann::ordered_json to_json(const RecordingDeleteResult& r);

// The {"isPublic": bool} member of both visibility answers ("struct VisibilityFields").
Result<MediaVisibilityResult> read_visibility_fields(const json::Value& v);

// None for no title or blanks; the trimmed title; or "Recording name must be 120 characters or fewer.".
Result<std::optional<std::string>> validate_recording_title(std::optional<std::string_view> title);

// Base URL, key, id, title; one PATCH; the server's title.
Result<RecordingRenameResult> rename_recording_process(const RecordingRenameRequest& request);
// Base URL, key, id; one PATCH; the server's visibility, which may differ from the one asked for.
Result<MediaVisibilityResult> set_recording_visibility_process(const RecordingVisibilityRequest& request);

// Deletes the recording in the cloud only; never touches local files. access_key is a raw key or
// a credential reference. Refuses an answer that does not say {"deleted": true}.
Result<RecordingDeleteResult> delete_remote_recording(std::string_view api_base_url,
                                                      std::optional<std::string_view> access_key,
                                                      std::string_view recording_id);

// Removes a recording's local take folder and its search data; it reports nothing back.
using LocalTakeRemover = std::function<void(std::string_view recording_id)>;

// The id first, then the cloud delete; the local take goes only once the cloud has deleted it.
Result<RecordingDeleteResult> delete_recording_process(const RecordingDeleteRequest& request,
                                                       const LocalTakeRemover& remove_local_take);

}  // namespace quillo::desktop::access_control

template <>
struct quillo::json::Decode<quillo::desktop::access_control::RecordingRenameRequest> {
    static quillo::Result<quillo::desktop::access_control::RecordingRenameRequest> read(const quillo::json::Value& v);
};
template <>
struct quillo::json::Decode<quillo::desktop::access_control::RecordingVisibilityRequest> {
    static quillo::Result<quillo::desktop::access_control::RecordingVisibilityRequest> read(const quillo::json::Value& v);
};
template <>
struct quillo::json::Decode<quillo::desktop::access_control::RecordingDeleteRequest> {
    static quillo::Result<quillo::desktop::access_control::RecordingDeleteRequest> read(const quillo::json::Value& v);
};
