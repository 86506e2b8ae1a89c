/*
 * Lists cloud screenshots a page at a time, and changes the visibility of a single one or deletes
 * it. The list path reuses the limit, cursor, query and body rules of the recordings list, then
 * lets the caller's join edit the parsed page. The two single-item calls go through check, which
 * validates the inputs, and then send, which relies on that result to build the URL. Requests
 * enter through the JSON decoders at the end, and failures come back as error sentences.
 */
#include "account/access_control_screenshots.h"

#include <fmt/format.h>

#include "account/access_control.h"
#include "account/api_transport.h"
#include "account/desktop_credentials.h"
#include "quillo/common/utf8.h"

namespace quillo::desktop::access_control {

namespace {

using json::Record;
using json::Value;

nlohmann::ordered_json optional_text(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

// Copies no text, so the optional passed in must outlive the returned view.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

Result<DesktopScreenshot> read_screenshot(const Value& v) {
    Record o = TRY(v.object("struct DesktopScreenshot"));
    DesktopScreenshot s;
    s.created_at = TRY(o.required<std::string>("createdAt"));
    // Required here, unlike in read_recording, so an answer without it is refused and not taken as
    // private.
    s.is_public = TRY(o.required<bool>("isPublic"));
    // Read like the rest so a malformed answer is refused, then left to the join.
    (void)TRY(o.optional<std::string>("localArtifactId"));
    (void)TRY(o.optional<std::string>("localFilePath"));
    s.original_bytes = TRY(o.optional<double>("originalBytes"));
    s.preview_url = TRY(o.optional<std::string>("previewUrl"));
    s.screenshot_id = TRY(o.required<std::string>("screenshotId"));
    s.state = TRY(o.required<std::string>("state"));
    s.updated_at = TRY(o.required<std::string>("updatedAt"));
    s.uploaded_at = TRY(o.optional<std::string>("uploadedAt"));
    return s;
}

// The inputs of a single-screenshot call once they have passed check. It owns its texts, so send
// can take views into it while the request runs.
struct Checked {
    std::string base;
    std::optional<std::string> key;
    std::string id;
};

Result<Checked> check(std::string_view api_base_url, const std::optional<std::string>& access_key,
                      std::string_view screenshot_id) {
    // When several inputs are bad, the order base URL, key, id decides which error shows. Nothing
    // is sent until all three pass.
    Checked c;
    c.base = TRY(api_transport::validate_credentialed_api_base_url(api_base_url));
    c.key = TRY(desktop_credentials::resolve(view(access_key)));
    c.id = TRY(validate_screenshot_id(screenshot_id));
    return c;
}

Result<api_transport::ApiResponse> send(const Checked& c, std::string_view method, std::string_view label,
                                        std::optional<std::string_view> body) {
    // The id is one path segment below the list path: id ab1 gives /api/screenshots/ab1.
    const std::string path = std::string(kScreenshotsPath) + "/" + encode_path_segment(c.id);
    // Returns the answer whatever its HTTP status; the callers turn anything but 2xx into an error
    // with into_body.
    return api_transport::json_request_for_response({
        .method = method,
        .base_url = c.base,
        .path = path,
        .label = label,
        .body = body,
        .credential = view(c.key),
        .timeout_secs = kListTimeoutSecs,
    });
}

}  // namespace

nlohmann::ordered_json to_json(const DesktopScreenshot& s) {
    nlohmann::ordered_json j;
    j["createdAt"] = s.created_at;
    j["isPublic"] = s.is_public;
    // This and the next key stay null for a page read from the API until a join sets them.
    j["localArtifactId"] = optional_text(s.local_artifact_id);
    j["localFilePath"] = optional_text(s.local_file_path);
    // The value is a double, so nlohmann writes a whole number with a decimal point: 2048 goes out
    // as 2048.0.
    j["originalBytes"] = s.original_bytes ? nlohmann::ordered_json(*s.original_bytes) : nlohmann::ordered_json(nullptr);
    j["previewUrl"] = optional_text(s.preview_url);
    j["screenshotId"] = s.screenshot_id;
    j["state"] = s.state;
    j["updatedAt"] = s.updated_at;
    j["uploadedAt"] = optional_text(s.uploaded_at);
    return j;
}

nlohmann::ordered_json to_json(const ScreenshotListResult& r) {
    // An explicit array makes a page without screenshots go out as [] and not as null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : r.screenshots) list.push_back(to_json(s));
    nlohmann::ordered_json j;
    j["nextCursor"] = optional_text(r.next_cursor);
    j["organization"] = to_json(r.organization);
    j["screenshots"] = std::move(list);
    return j;
}

Result<std::string> validate_screenshot_id(std::string_view text) {
    const std::string_view id = utf8::trim_white_space(text);
    // Blank input has its own sentence, which tells a field left empty from a malformed id. The
    // length below counts trimmed bytes: 128 pass, 129 fail.
    if (id.empty()) return fail("Screenshot id is required.");
    if (id.size() > kMaxScreenshotIdBytes) return fail("Screenshot id is invalid.");
    for (char c : id) {
        // Stricter than the list cursor, as a dot is refused too. An id like ../x therefore fails
        // here and cannot change the path that send builds.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return fail("Screenshot id is invalid.");
    }
    return std::string(id);
}

Result<ScreenshotListResult> read_screenshot_list(std::string_view body) {
    // Bad syntax, a repeated key or a wrong shape all leave the lambda as an error, which then
    // gets the label in front.
    auto parsed = [&]() -> Result<ScreenshotListResult> {
        Value doc = TRY(json::parse(utf8::trim_white_space(body), {.refuse_duplicate_keys = true}));
        Record o = TRY(doc.object("struct ScreenshotListResult"));
        ScreenshotListResult r;
        r.next_cursor = TRY(o.optional<std::string>("nextCursor"));
        r.organization = TRY(o.required("organization", read_organization));
        r.screenshots = TRY(o.required("screenshots", [](const Value& a) { return a.items(read_screenshot); }));
        return r;
    }();
    if (!parsed) return fail("{} returned invalid JSON: {}", kScreenshotsLabel, parsed.error().message);
    return parsed;
}

Result<ScreenshotListResult> list_screenshots_process(const ScreenshotListRequest& request, const ScreenshotJoin& join) {
    // The checks run in the same order as in list_recordings_process, so equal mistakes give equal
    // errors in both lists.
    const std::string base = TRY(api_transport::validate_credentialed_api_base_url(request.api_base_url));
    const std::optional<std::string> key = TRY(desktop_credentials::resolve(view(request.access_key)));
    TRY(validate_list_limit(request.limit));
    const std::optional<std::string> cursor = TRY(validate_list_cursor(view(request.cursor)));
    const std::string path = std::string(kScreenshotsPath) + list_query_string(request.limit, cursor);
    // media_list_body withholds the server's text for gateway errors and for messages that look
    // like markup. The single-item calls below use into_body instead, whose error can quote the
    // start of the body.
    const std::string body = TRY(media_list_body({
        .method = "GET",
        .base_url = base,
        .path = path,
        .label = kScreenshotsLabel,
        .body = std::nullopt,
        .credential = view(key),
        .timeout_secs = kListTimeoutSecs,
    }));
    ScreenshotListResult result = TRY(read_screenshot_list(body));
    // An empty std::function tests false, so a caller with nothing to join may pass none. The join
    // edits the vector in place before the page is returned.
    if (join) TRY(join(result.screenshots));
    return result;
}

Result<MediaVisibilityResult> set_screenshot_visibility_process(const ScreenshotVisibilityRequest& request) {
    const Checked c = TRY(check(request.api_base_url, request.access_key, request.screenshot_id));
    // The flag is the only field, so two fixed texts do and nothing needs escaping. Being
    // literals, they outlive the view.
    const std::string_view body = request.is_public ? R"({"isPublic":true})" : R"({"isPublic":false})";
    api_transport::ApiResponse response = TRY(send(c, "PATCH", kScreenshotVisibilityLabel, body));
    // into_body moves the text out of response, so response must not be read after this.
    const std::string answer = TRY(std::move(response).into_body(kScreenshotVisibilityLabel));
    // The result is read from the server's screenshot record, not copied from the request. If a
    // 2xx answer cannot be read, the caller gets an error although the server may already have
    // made the change.
    auto parsed = [&]() -> Result<MediaVisibilityResult> {
        Value doc = TRY(json::parse(utf8::trim_white_space(answer), {.refuse_duplicate_keys = true}));
        Record o = TRY(doc.object("struct ScreenshotVisibilityResponse"));
        return o.required("screenshot", read_visibility_fields);
    }();
    if (!parsed) return fail("{} returned invalid JSON: {}", kScreenshotVisibilityLabel, parsed.error().message);
    return parsed;
}

Result<RecordingDeleteResult> delete_screenshot_process(const ScreenshotDeleteRequest& request) {
    const Checked c = TRY(check(request.api_base_url, request.access_key, request.screenshot_id));
    api_transport::ApiResponse response = TRY(send(c, "DELETE", kScreenshotDeleteLabel, std::nullopt));
    // Called for its status check alone; the text is dropped unread, so an empty 204 answer
    // succeeds.
    TRY(std::move(response).into_body(kScreenshotDeleteLabel));
    // The true is set here and not read from the answer.
    return RecordingDeleteResult{true};
}

}  // namespace quillo::desktop::access_control

namespace ac = quillo::desktop::access_control;

// Value needs no prefix although this stands outside the namespace: parameters are looked up in
// the scope of the Decode class, which lies in quillo::json. The return type comes before that
// name and must be spelled out.
quillo::Result<ac::ScreenshotListRequest> quillo::json::Decode<ac::ScreenshotListRequest>::read(const Value& v) {
    auto o = TRY(v.record("struct ScreenshotListRequest", {"accessKey", "apiBaseUrl", "cursor", "limit"}));
    ac::ScreenshotListRequest r;
    r.access_key = TRY(o.optional<std::string>("accessKey"));
    r.api_base_url = TRY(o.required<std::string>("apiBaseUrl"));
    r.cursor = TRY(o.optional<std::string>("cursor"));
    r.limit = TRY(o.optional<std::uint32_t>("limit"));
    return r;
}

quillo::Result<ac::ScreenshotVisibilityRequest> quillo::json::Decode<ac::ScreenshotVisibilityRequest>::read(const Value& v) {
    auto o = TRY(v.record("struct ScreenshotVisibilityRequest", {"accessKey", "apiBaseUrl", "isPublic", "screenshotId"}));
    ac::ScreenshotVisibilityRequest r;
    r.access_key = TRY(o.optional<std::string>("accessKey"));
    r.api_base_url = TRY(o.required<std::string>("apiBaseUrl"));
    // Required, so a request that leaves it out is refused and does not fall back on the struct's
    // default of false, which would make the screenshot private.
    r.is_public = TRY(o.required<bool>("isPublic"));
    r.screenshot_id = TRY(o.required<std::string>("screenshotId"));
    return r;
}

quillo::Result<ac::ScreenshotDeleteRequest> quillo::json::Decode<ac::ScreenshotDeleteRequest>::read(const Value& v) {
    auto o = TRY(v.record("struct ScreenshotDeleteRequest", {"accessKey", "apiBaseUrl", "screenshotId"}));
    ac::ScreenshotDeleteRequest r;
    r.access_key = TRY(o.optional<std::string>("accessKey"));
    r.api_base_url = TRY(o.required<std::string>("apiBaseUrl"));
    // Taken over as sent; validate_screenshot_id trims and checks it when the process runs.
    r.screenshot_id = TRY(o.required<std::string>("screenshotId"));
    return r;
}
