/*
 * Asks the web API who an access key belongs to, and supplies the recording id and path helpers
 * that build request URLs. check_access validates the base URL, resolves the key, posts an empty
 * JSON object and hands the body to read_access_check_response, which decodes the session through
 * read_session and read_user. Each step returns a Result, and the first failure ends the chain.
 * to_json turns the outcome into the record for the page.
 */
#include "account/access_control.h"

#include <fmt/format.h>

#include "account/api_transport.h"
#include "account/desktop_credentials.h"
#include "quillo/common/utf8.h"

namespace quillo::desktop::access_control {

namespace {

using json::Record;
using json::Value;

// A missing required member fails the whole read, so a caller never gets a half-filled session.
Result<AccessCheckResult> read_session(const Value& v) {
    Record o = TRY(v.object("struct AccessCheckSession"));
    AccessCheckResult r;
    r.authenticated = TRY(o.required<bool>("authenticated"));
    // The answer nests the id inside an organization object; only that id is kept, flattened into
    // the result.
    r.organization_id = TRY(o.required("organization", [](const Value& org) -> Result<std::string> {
        Record rec = TRY(org.object("struct AccessCheckOrganization"));
        return rec.required<std::string>("id");
    }));
    r.source = TRY(o.required<std::string>("source"));
    r.user = TRY(o.required("user", read_user));
    return r;
}

// Writes an absent value as an explicit null, so the key is present in the output either way.
nlohmann::ordered_json optional_text(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Result<AccessCheckUser> read_user(const json::Value& v) {
    json::Record o = TRY(v.object("struct AccessCheckUser"));
    AccessCheckUser u;
    u.vantrel_subject = TRY(o.optional<std::string>("vantrelSubject"));
    u.created_at = TRY(o.optional<std::string>("createdAt"));
    u.email = TRY(o.required<std::string>("email"));
    u.id = TRY(o.required<std::string>("id"));
    u.image_url = TRY(o.optional<std::string>("imageUrl"));
    u.name = TRY(o.required<std::string>("name"));
    return u;
}

// Keys come out in the order of these assignments, because ordered_json keeps insertion order;
// moving a line changes the output.
nlohmann::ordered_json to_json(const AccessCheckResult& r) {
    nlohmann::ordered_json user;
    user["vantrelSubject"] = optional_text(r.user.vantrel_subject);
    user["createdAt"] = optional_text(r.user.created_at);
    user["email"] = r.user.email;
    user["id"] = r.user.id;
    user["imageUrl"] = optional_text(r.user.image_url);
    user["name"] = r.user.name;
    nlohmann::ordered_json out;
    out["authenticated"] = r.authenticated;
    out["organizationId"] = r.organization_id;
    out["source"] = r.source;
    out["user"] = std::move(user);
    return out;
}

Result<AccessCheckResult> read_access_check_response(std::string_view body) {
    // The lambda gives the TRY steps a function of their own to return from. Parse errors and
    // missing members thus all land in parsed and get the same label below, instead of leaving the
    // outer function unlabelled.
    auto parsed = [&]() -> Result<AccessCheckResult> {
        Value doc = TRY(json::parse(utf8::trim_white_space(body), {.refuse_duplicate_keys = true}));
        Record o = TRY(doc.object("struct AccessCheckResponse"));
        return o.required("session", read_session);
    }();
    if (!parsed) return fail("{} returned invalid JSON: {}", kAccessCheckLabel, parsed.error().message);
    return parsed;
}

Result<AccessCheckResult> check_access(const AccessCheckRequest& request) {
    const std::string base = TRY(api_transport::validate_credentialed_api_base_url(request.api_base_url));
    // The key is resolved only after the base URL has been accepted. This local must outlive the
    // request, since the credential below is a view into it.
    const std::optional<std::string> key = TRY(desktop_credentials::resolve(request.access_key));
    api_transport::ApiJsonRequest call{
        .method = "POST",
        .base_url = base,
        .path = kAccessCheckPath,
        .label = kAccessCheckLabel,
        .body = "{}",
        .credential = key ? std::optional<std::string_view>(*key) : std::nullopt,
        .timeout_secs = kAccessCheckTimeoutSecs,
    };
    api_transport::ApiResponse response = TRY(api_transport::json_request_for_response(call));
    const std::string body = TRY(std::move(response).into_body(kAccessCheckLabel));
    AccessCheckResult result = TRY(read_access_check_response(body));
    // A 2xx answer that says the session is not authenticated is a refused key, not a sign-in.
    if (!result.authenticated)
        return fail("{} failed with HTTP 401: The access key is not authenticated.", kAccessCheckLabel);
    return result;
}

}  // namespace quillo::desktop::access_control

quillo::Result<quillo::desktop::access_control::AccessCheckRequest>
quillo::json::Decode<quillo::desktop::access_control::AccessCheckRequest>::read(const quillo::json::Value& v) {
    auto o = TRY(v.object("struct AccessCheckRequest"));
    quillo::desktop::access_control::AccessCheckRequest r;
    r.access_key = TRY(o.optional<std::string>("accessKey"));
    r.api_base_url = TRY(o.required<std::string>("apiBaseUrl"));
    return r;
}

namespace quillo::desktop::access_control {

// Returns the trimmed id, and callers should use that rather than their input. Blanks at the ends
// are therefore accepted, but "a b" is refused for the one inside.
Result<std::string> validate_recording_id(std::string_view text) {
    std::string id(utf8::trim_white_space(text));
    if (id.empty()) return fail("Recording ID is required.");
    if (id.size() > 256) return fail("Recording ID must be 256 characters or fewer.");
    // Dots pass through encode_path_segment unchanged, so an id of ".." would otherwise act as a
    // step up in the URL path and address another resource.
    if (id == "." || id == "..") return fail("Recording ID cannot be a dot segment.");
    for (char32_t c : utf8::decode_lossy(id)) {
        if (utf8::is_white_space(c) || api_transport::is_control(c))
            return fail("Recording ID cannot contain whitespace or control characters.");
    }
    return id;
}

// Works on bytes, so a character outside ASCII becomes several escapes: "é" is C3 A9 and gives
// "%C3%A9". A slash becomes "%2F" and cannot start a new segment. A "%" is escaped too, so
// encoding twice changes the text again.
std::string encode_path_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: as a negative char, a byte from 0x80 up would index kHex out of
    // range after the shift.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace quillo::desktop::access_control
