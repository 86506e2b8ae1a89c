/*
 * Fetches one page of the cloud recordings list and turns it into records that can be written back
 * out as JSON. A request decoded at the bottom goes to list_recordings_process, which checks it,
 * builds the query, sends one GET through api_transport and hands the body to read_recording_list.
 * The limit, cursor, query and body helpers also serve the screenshots list, so a change to them
 * alters both. Failures travel as Result errors, and the first failing step ends the work.
 */
#include "account/access_control_lists.h"

#include <fmt/format.h>

#include "account/access_control.h"
#include "account/desktop_credentials.h"
#include "quillo/common/utf8.h"

namespace quillo::desktop::access_control {

namespace {

using json::Record;
using json::Value;

// Both arms build the JSON type by hand because the conditional needs one common type. The null
// keeps the key in the output when there is no text.
nlohmann::ordered_json optional_text(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

// A one-number sub-record ({key: number}) or null.
nlohmann::ordered_json optional_number_record(std::string_view key, const std::optional<double>& n) {
    // The whole sub-record becomes null, not a record with a null inside; 12.5 under totalDuration
    // gives {"totalDuration":12.5}.
    if (!n) return nullptr;
    nlohmann::ordered_json j;
    j[std::string(key)] = *n;
    return j;
}

// Makes a reader to hand to Record::optional. It captures two views, not copies, so both texts
// must outlive the reader; the callers pass string literals.
auto number_record(std::string_view expecting, std::string_view key) {
    return [expecting, key](const Value& v) -> Result<double> {
        Record o = TRY(v.object(expecting));
        return o.required<double>(key);
    };
}

Result<std::string> text_record(const Value& v, std::string_view expecting, std::string_view key) {
    Record o = TRY(v.object(expecting));
    return o.required<std::string>(key);
}

// Flattens three sub-records into plain optional fields; to_json for a DesktopRecording nests them
// again under the same keys, so the two must change together.
Result<DesktopRecording> read_recording(const Value& v) {
    Record o = TRY(v.object("struct DesktopRecording"));
    DesktopRecording r;
    r.created_at = TRY(o.required<std::string>("createdAt"));
    // Absent means private; null is no truth value.
    if (const Value* p = TRY(o.find("isPublic"))) r.is_public = TRY(p->as<bool>());
    // The sub-record may be left out, but once it is there its number is required. An empty record
    // is therefore an error and not a missing duration.
    r.manifest_total_duration =
        TRY(o.optional("manifestSummary", number_record("struct DesktopRecordingManifestSummary", "totalDuration")));
    r.finalization_duration_secs = TRY(
        o.optional("finalizationProof", number_record("struct DesktopRecordingFinalizationProof", "durationSeconds")));
    r.modal_job_status = TRY(o.optional<std::string>("modalJobStatus"));
    r.recording_id = TRY(o.required<std::string>("recordingId"));
    r.source_video_file_name = TRY(o.optional("sourceVideo", [](const Value& s) {
        return text_record(s, "struct DesktopRecordingSourceVideo", "fileName");
    }));
    r.state = TRY(o.required<std::string>("state"));
    r.thumbnail_url = TRY(o.optional<std::string>("thumbnailUrl"));
    r.title = TRY(o.optional<std::string>("title"));
    r.updated_at = TRY(o.required<std::string>("updatedAt"));
    r.workflow_status = TRY(o.optional<std::string>("workflowStatus"));
    return r;
}

}  // namespace

// Also passed as the reader of the organization key in read_screenshot_list, so a field made
// required here becomes required of both answers.
Result<RecordingListOrganization> read_organization(const json::Value& v) {
    Record o = TRY(v.object("struct RecordingListOrganization"));
    RecordingListOrganization org;
    org.id = TRY(o.required<std::string>("id"));
    org.name = TRY(o.required<std::string>("name"));
    org.slug = TRY(o.required<std::string>("slug"));
    return org;
}

nlohmann::ordered_json to_json(const RecordingListOrganization& org) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the output.
    nlohmann::ordered_json j;
    j["id"] = org.id;
    j["name"] = org.name;
    j["slug"] = org.slug;
    return j;
}

nlohmann::ordered_json to_json(const DesktopRecording& r) {
    nlohmann::ordered_json j;
    j["createdAt"] = r.created_at;
    j["isPublic"] = r.is_public;
    j["manifestSummary"] = optional_number_record("totalDuration", r.manifest_total_duration);
    j["finalizationProof"] = optional_number_record("durationSeconds", r.finalization_duration_secs);
    j["modalJobStatus"] = optional_text(r.modal_job_status);
    j["recordingId"] = r.recording_id;
    // nlohmann reads a list of pairs that start with a text as an object. With single braces this
    // would become an array of two texts.
    if (r.source_video_file_name) j["sourceVideo"] = {{"fileName", *r.source_video_file_name}};
    else j["sourceVideo"] = nullptr;
    j["state"] = r.state;
    j["thumbnailUrl"] = optional_text(r.thumbnail_url);
    j["title"] = optional_text(r.title);
    j["updatedAt"] = r.updated_at;
    j["workflowStatus"] = optional_text(r.workflow_status);
    return j;
}

nlohmann::ordered_json to_json(const RecordingListResult& result) {
    // Started as an explicit array: with no recordings push_back never runs, and a default value
    // would go out as null instead of [].
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : result.recordings) list.push_back(to_json(r));
    nlohmann::ordered_json j;
    j["nextCursor"] = optional_text(result.next_cursor);
    j["organization"] = to_json(result.organization);
    j["recordings"] = std::move(list);
    return j;
}

Status validate_list_limit(std::optional<std::uint32_t> limit) {
    // No limit passes, and list_query_string then leaves the parameter out. The type is unsigned,
    // so the lower bound only refuses 0; 1 and 100 pass, 101 fails.
    if (limit && (*limit < 1 || *limit > kMaxListLimit)) return fail("List limit must be between 1 and 100.");
    return {};
}

Result<std::optional<std::string>> validate_list_cursor(std::optional<std::string_view> cursor) {
    if (!cursor) return std::optional<std::string>();
    const std::string_view trimmed = utf8::trim_white_space(*cursor);
    if (trimmed.empty()) return std::optional<std::string>();
    // Counted in bytes after trimming, so blanks around a cursor of 300 bytes do no harm, while
    // 301 bytes are refused before the loop runs.
    if (trimmed.size() > kMaxListCursorBytes) return fail("List cursor is invalid.");
    for (char c : trimmed) {
        // The accepted set holds no &, =, % or ?, so a checked cursor cannot add a parameter to
        // the query. Bytes of multi-byte characters lie outside these ranges and are refused.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return fail("List cursor is invalid.");
    }
    // trimmed is only a view of the caller's text, so the result gets a string of its own.
    return std::optional<std::string>(std::string(trimmed));
}

std::string list_query_string(std::optional<std::uint32_t> limit, std::optional<std::string_view> cursor) {
    std::string query;
    if (limit) query += fmt::format("limit={}", *limit);
    if (cursor) {
        // The separator depends on whether a limit was written: limit 50 with cursor abc gives
        // ?limit=50&cursor=abc, the cursor alone ?cursor=abc.
        if (!query.empty()) query += '&';
        query += "cursor=" + encode_path_segment(*cursor);
    }
    return query.empty() ? query : "?" + query;
}

Result<std::string> media_list_body(const api_transport::ApiJsonRequest& request) {
    // An error here means that no usable HTTP answer came back, as when the base URL is refused or
    // curl fails. An HTTP error status still arrives as a response and is judged below.
    api_transport::ApiResponse response = TRY(api_transport::json_request_for_response(request));
    // status is text of three digits, checked by parse_response, so its first character tells the
    // class. into_body tests the same prefix and so cannot fail here.
    if (response.status.starts_with('2')) return std::move(response).into_body(request.label);
    const std::string& status = response.status;
    // A gateway's answer says nothing about the request, and a message that starts like markup is
    // a page of the proxy or server, not the API's sentence.
    if (status != "502" && status != "503" && status != "504") {
        if (auto message = api_transport::api_error_message(response.body); message && !message->starts_with('<'))
            return fail(std::move(*message));
    }
    return fail("{} failed with HTTP {}.", request.label, status);
}

Result<RecordingListResult> read_recording_list(std::string_view body) {
    // The lambda gives the TRYs something to return from, so syntax faults and shape faults meet
    // in one place and get the same prefix.
    auto parsed = [&]() -> Result<RecordingListResult> {
        Value doc = TRY(json::parse(utf8::trim_white_space(body), {.refuse_duplicate_keys = true}));
        Record o = TRY(doc.object("struct RecordingListResult"));
        RecordingListResult r;
        r.next_cursor = TRY(o.optional<std::string>("nextCursor"));
        r.organization = TRY(o.required("organization", read_organization));
        r.recordings = TRY(o.required("recordings", [](const Value& a) { return a.items(read_recording); }));
        return r;
    }();
    if (!parsed) return fail("{} returned invalid JSON: {}", kRecordingsLabel, parsed.error().message);
    return parsed;
}

Result<RecordingListResult> list_recordings_process(const RecordingListRequest& request) {
    // The checks come before the request, so a bad limit or cursor costs no network call. Their
    // order decides which error shows when several inputs are bad.
    const std::string base = TRY(api_transport::validate_credentialed_api_base_url(request.api_base_url));
    const std::optional<std::string> key = TRY(desktop_credentials::resolve(request.access_key));
    TRY(validate_list_limit(request.limit));
    const std::optional<std::string> cursor = TRY(validate_list_cursor(request.cursor));
    const std::string path = std::string(kRecordingsPath) + list_query_string(request.limit, cursor);
    // credential is a view into key, so key has to stay alive until media_list_body returns.
    const api_transport::ApiJsonRequest call{
        .method = "GET",
        .base_url = base,
        .path = path,
        .label = kRecordingsLabel,
        .body = std::nullopt,
        .credential = key ? std::optional<std::string_view>(*key) : std::nullopt,
        .timeout_secs = kListTimeoutSecs,
    };
    const std::string body = TRY(media_list_body(call));
    return read_recording_list(body);
}

}  // namespace quillo::desktop::access_control

quillo::Result<quillo::desktop::access_control::RecordingListRequest>
quillo::json::Decode<quillo::desktop::access_control::RecordingListRequest>::read(const quillo::json::Value& v) {
    // These names and the reads below hold the same four keys and must be kept in step. Range and
    // character checks are left to the validate functions.
    auto o = TRY(v.record("struct RecordingListRequest", {"accessKey", "apiBaseUrl", "cursor", "limit"}));
    quillo::desktop::access_control::RecordingListRequest r;
    r.access_key = TRY(o.optional<std::string>("accessKey"));
    r.api_base_url = TRY(o.required<std::string>("apiBaseUrl"));
    r.cursor = TRY(o.optional<std::string>("cursor"));
    r.limit = TRY(o.optional<std::uint32_t>("limit"));
    return r;
}
