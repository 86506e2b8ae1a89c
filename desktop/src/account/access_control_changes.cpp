/*
 * Renames a cloud recording, changes its visibility or deletes it, with one HTTP request per
 * change. The three share a path: check validates the inputs, send issues the request for the
 * recording's URL, and read_answer decodes the body under the operation's label. Any failure
 * returns at once, so nothing is sent for bad input. Deletion has a second stage, in which a
 * callback removes the local take once the cloud has confirmed. The decoders at the end read the
 * request records from JSON.
 */
#include "account/access_control_changes.h"

#include <fmt/format.h>

#include "account/access_control.h"
#include "account/api_transport.h"
#include "account/desktop_credentials.h"
#include "quillo/common/utf8.h"

namespace quillo::desktop::access_control {

namespace {

using json::Record;
using json::Value;

// What every change checks first, in this order.
struct Checked {
    std::string base;
    std::optional<std::string> key;
    std::string id;
};

// The order decides which error is reported when several inputs are bad: base URL, then key, then
// id. The returned id is the trimmed one, and send relies on it having been validated.
Result<Checked> check(std::string_view api_base_url, std::optional<std::string_view> access_key,
                      std::string_view recording_id) {
    Checked c;
    c.base = TRY(api_transport::validate_credentialed_api_base_url(api_base_url));
    c.key = TRY(desktop_credentials::resolve(access_key));
    c.id = TRY(validate_recording_id(recording_id));
    return c;
}

// The view points into the argument, so the string must outlive it. Callers pass members of a
// request or a Checked that stays alive for the whole call.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

Result<api_transport::ApiResponse> send(const Checked& c, std::string_view method, std::string_view label,
                                        std::optional<std::string_view> body) {
    // Encoding keeps the id within one path segment; "a/b" becomes "a%2Fb".
    const std::string path = "/api/recordings/" + encode_path_segment(c.id);
    return api_transport::json_request_for_response({
        .method = method,
        .base_url = c.base,
        .path = path,
        .label = label,
        .body = body,
        .credential = view(c.key),
        .timeout_secs = kRecordingChangeTimeoutSecs,
    });
}

// The trimmed body read by read_doc; any fault is "{label} returned invalid JSON: ...".
template <class T, class F>
Result<T> read_answer(std::string_view body, std::string_view label, F read_doc) {
    // TRY returns from this lambda rather than from read_answer, so parse errors and faults found
    // by read_doc all pass through the labelled message below. Duplicate keys are refused as a
    // parse error.
    auto parsed = [&]() -> Result<T> {
        Value doc = TRY(json::parse(utf8::trim_white_space(body), {.refuse_duplicate_keys = true}));
        return read_doc(doc);
    }();
    if (!parsed) return fail("{} returned invalid JSON: {}", label, parsed.error().message);
    return parsed;
}

}  // namespace

nlohmann::ordered_json to_json(const RecordingRenameResult& r) {
    nlohmann::ordered_json j;
    // A recording without a title is reported as null, not as an empty string or a missing key.
    j["title"] = r.title ? nlohmann::ordered_json(*r.title) : nlohmann::ordered_json(nullptr);
    return j;
}

nlohmann::ordered_json to_json(const MediaVisibilityResult& r) {
    nlohmann::ordered_json j;
    j["isPublic"] = r.is_public;
    return j;
}

nlohmann::ordered_json to_json(const RecordingDeleteResult& r) {
    nlohmann::ordered_json j;
    j["deleted"] = r.deleted;
    return j;
}

Result<MediaVisibilityResult> read_visibility_fields(const json::Value& v) {
    Record o = TRY(v.object("struct VisibilityFields"));
    return MediaVisibilityResult{TRY(o.required<bool>("isPublic"))};
}

// A missing title and a blank one both succeed with an empty optional, which the rename turns into
// a null title. Only excessive length is an error.
Result<std::optional<std::string>> validate_recording_title(std::optional<std::string_view> title) {
    if (!title) return std::optional<std::string>();
    const std::string_view trimmed = utf8::trim_white_space(*title);
    if (trimmed.empty()) return std::optional<std::string>();
    // Length is measured after trimming and in UTF-16 units, so a character outside the basic
    // plane counts twice: 60 emoji of one code point each make 120 and pass, 61 make 122 and are
    // refused.
    if (utf8::to_utf16_lossy(trimmed).size() > kMaxRecordingTitleUnits)
        return fail("Recording name must be {} characters or fewer.", kMaxRecordingTitleUnits);
    return std::optional<std::string>(std::string(trimmed));
}

Result<RecordingRenameResult> rename_recording_process(const RecordingRenameRequest& request) {
    const Checked c = TRY(check(request.api_base_url, view(request.access_key), request.recording_id));
    const std::optional<std::string> title = TRY(validate_recording_title(view(request.title)));
    nlohmann::ordered_json body;
    // The key is sent even without a title, as an explicit null, so a blank name in the request
    // asks for the title to be cleared.
    body["title"] = title ? nlohmann::ordered_json(*title) : nlohmann::ordered_json(nullptr);
    const std::string text = TRY(json::write_compact(body));
    api_transport::ApiResponse response = TRY(send(c, "PATCH", kRenameLabel, text));
    // The status is checked before the body is read, so an error answer is reported as an HTTP
    // failure and not as invalid JSON.
    if (!response.status.starts_with('2')) return fail(response.error_message(kRenameLabel));
    return read_answer<RecordingRenameResult>(response.body, kRenameLabel, [](const Value& doc) -> Result<RecordingRenameResult> {
        Record o = TRY(doc.object("struct RecordingRenameResponse"));
        // The title comes from the server's answer, not from the request, so the caller sees what
        // was stored. It may be absent, but the enclosing recording object may not.
        return o.required("recording", [](const Value& rec) -> Result<RecordingRenameResult> {
            Record fields = TRY(rec.object("struct TitleFields"));
            return RecordingRenameResult{TRY(fields.optional<std::string>("title"))};
        });
    });
}

Result<MediaVisibilityResult> set_recording_visibility_process(const RecordingVisibilityRequest& request) {
    const Checked c = TRY(check(request.api_base_url, view(request.access_key), request.recording_id));
    // The body has just two possible forms and no text from the caller, so fixed literals do
    // without a JSON writer.
    const std::string body = request.is_public ? R"({"isPublic":true})" : R"({"isPublic":false})";
    api_transport::ApiResponse response = TRY(send(c, "PATCH", kRecordingVisibilityLabel, body));
    if (!response.status.starts_with('2')) return fail(response.error_message(kRecordingVisibilityLabel));
    return read_answer<MediaVisibilityResult>(response.body, kRecordingVisibilityLabel, [](const Value& doc) -> Result<MediaVisibilityResult> {
        Record o = TRY(doc.object("struct RecordingVisibilityResponse"));
        return o.required("recording", read_visibility_fields);
    });
}

Result<RecordingDeleteResult> delete_remote_recording(std::string_view api_base_url,
                                                      std::optional<std::string_view> access_key,
                                                      std::string_view recording_id) {
    const Checked c = TRY(check(api_base_url, access_key, recording_id));
    // No body goes with the delete; the recording is identified by the path alone.
    api_transport::ApiResponse response = TRY(send(c, "DELETE", kRecordingDeleteLabel, std::nullopt));
    const std::string body = TRY(std::move(response).into_body(kRecordingDeleteLabel));
    const RecordingDeleteResult result =
        TRY(read_answer<RecordingDeleteResult>(body, kRecordingDeleteLabel, [](const Value& doc) -> Result<RecordingDeleteResult> {
            Record o = TRY(doc.object("struct RecordingDeleteResult"));
            return RecordingDeleteResult{TRY(o.required<bool>("deleted"))};
        }));
    // A well-formed answer with deleted set to false becomes an error. delete_recording_process
    // depends on this: its TRY then returns before the local take is touched.
    if (!result.deleted) return fail("Recording was not deleted.");
    return result;
}

Result<RecordingDeleteResult> delete_recording_process(const RecordingDeleteRequest& request,
                                                       const LocalTakeRemover& remove_local_take) {
    // Validated here although check does it again, because the callback needs the trimmed id as
    // well. For " rec1 " both the cloud request and the local removal get "rec1".
    const std::string id = TRY(validate_recording_id(request.recording_id));
    const RecordingDeleteResult result = TRY(delete_remote_recording(request.api_base_url, view(request.access_key), id));
    // The cloud copy is gone: the delete has succeeded whatever becomes of the local take.
    if (remove_local_take) remove_local_take(id);
    return result;
}

}  // namespace quillo::desktop::access_control

namespace ac = quillo::desktop::access_control;

// The key list matches the members read below; keep the two in step when adding a field. A request
// without a title decodes successfully and leaves the optional empty.
quillo::Result<ac::RecordingRenameRequest> quillo::json::Decode<ac::RecordingRenameRequest>::read(const Value& v) {
    auto o = TRY(v.record("struct RecordingRenameRequest", {"accessKey", "apiBaseUrl", "recordingId", "title"}));
    ac::RecordingRenameRequest r;
    r.access_key = TRY(o.optional<std::string>("accessKey"));
    r.api_base_url = TRY(o.required<std::string>("apiBaseUrl"));
    r.recording_id = TRY(o.required<std::string>("recordingId"));
    r.title = TRY(o.optional<std::string>("title"));
    return r;
}

quillo::Result<ac::RecordingVisibilityRequest> quillo::json::Decode<ac::RecordingVisibilityRequest>::read(const Value& v) {
    auto o = TRY(v.record("struct RecordingVisibilityRequest", {"accessKey", "apiBaseUrl", "isPublic", "recordingId"}));
    ac::RecordingVisibilityRequest r;
    r.access_key = TRY(o.optional<std::string>("accessKey"));
    r.api_base_url = TRY(o.required<std::string>("apiBaseUrl"));
    // Required despite the struct's default of false, so a request that leaves it out is refused
    // instead of making the recording private.
    r.is_public = TRY(o.required<bool>("isPublic"));
    r.recording_id = TRY(o.required<std::string>("recordingId"));
    return r;
}

// Only the key may be missing. The id is taken as it stands, since trimming and validation happen
// when the delete runs.
quillo::Result<ac::RecordingDeleteRequest> quillo::json::Decode<ac::RecordingDeleteRequest>::read(const Value& v) {
    auto o = TRY(v.record("struct RecordingDeleteRequest", {"accessKey", "apiBaseUrl", "recordingId"}));
    ac::RecordingDeleteRequest r;
    r.access_key = TRY(o.optional<std::string>("accessKey"));
    r.api_base_url = TRY(o.required<std::string>("apiBaseUrl"));
    r.recording_id = TRY(o.required<std::string>("recordingId"));
    return r;
}
