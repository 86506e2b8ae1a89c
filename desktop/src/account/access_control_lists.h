// The cloud library's lists: the request rules both lists share (page size, cursor, query, how a
// list answer becomes a body or one sentence) and the recordings list itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/api_transport.h"
#include "quillo/common/json.h"
#include "quillo/common/result.h"

namespace quillo::desktop::access_control {

inline constexpr std::uint32_t kListTimeoutSecs = 20;
inline constexpr std::uint32_t kMaxListLimit = 100;
inline constexpr std::size_t kMaxListCursorBytes = 300;
inline constexpr std::string_view kRecordingsPath = "/api/recordings";
inline constexpr std::string_view kRecordingsLabel = "Recordings request";

struct RecordingListRequest {
    std::optional<std::string> access_key;
    std::string api_base_url;
    std::optional<std::string> cursor;
    std::optional<std::uint32_t> limit;
};

struct RecordingListOrganization {
    std::string id;
    std::string name;
    std::string slug;
};

struct DesktopRecording {
    std::string created_at;
    bool is_public = false;
    std::optional<double> manifest_total_duration;      // manifestSummary.totalDuration
    std::optional<double> finalization_duration_secs;  // finalizationProof.durationSeconds
    std::optional<std::string> modal_job_status;
    std::string recording_id;
    std::optional<std::string> source_video_file_name;  // sourceVideo.fileName
    std::string state;
    std::optional<std::string> thumbnail_url;
    std::optional<std::string> title;
    std::string updated_at;
    std::optional<std::string> workflow_status;
};

struct RecordingListResult {
    std::optional<std::string> next_cursor;
    RecordingListOrganization organization;
    std::vector<DesktopRecording> recordings;
};

// Every key of the record in the page's order, absent optional values as null.
nlohmann::ordered_json to_json(const RecordingListOrganization& organization);
nlohmann::ordered_json to_json(const DesktopRecording& recording);
nlohmann::ordered_json to_json(const RecordingListResult& result);

Result<RecordingListOrganization> read_organization(const json::Value& v);

// None for no page size; 1 to 100 pass, anything else "List limit must be between 1 and 100.".
Status validate_list_limit(std::optional<std::uint32_t> limit);
// The trimmed cursor to send, none for no text or blanks, or "List cursor is invalid.".
Result<std::optional<std::string>> validate_list_cursor(std::optional<std::string_view> cursor);
// "" or "?limit=N&cursor=C" (each part only when given).
std::string list_query_string(std::optional<std::uint32_t> limit, std::optional<std::string_view> cursor);
// One list request: the body of a 2xx answer, else one sentence. Gateway errors and bodies that
// look like HTML pages never show the server's text.
Result<std::string> media_list_body(const api_transport::ApiJsonRequest& request);

// Reads a list answer body ("Recordings request returned invalid JSON: ..." on any fault).
Result<RecordingListResult> read_recording_list(std::string_view body);

// Base URL, key, page size, cursor, then one GET of the page.
Result<RecordingListResult> list_recordings_process(const RecordingListRequest& request);

}  // namespace quillo::desktop::access_control

template <>
struct quillo::json::Decode<quillo::desktop::access_control::RecordingListRequest> {
    static quillo::Result<quillo::desktop::access_control::RecordingListRequest> read(const quillo::json::Value& v);
};
