/*
 * Talks to the recordings API with JSON POST requests and sends local files to upload URLs. An API
 * call runs prepare for the base URL and key, then post, whose reader picks the wanted fields out
 * of the answer. The two upload functions take no access key; they resolve the local path inside
 * the storage roots and pass it to media_upload. The id from zoom_create_recording is what the
 * plan and completion calls take, and the plan's URLs are what the uploads take, so the caller has
 * to carry these values from step to step.
 */
#include "zoom/zoom_publish.h"

#include <sys/stat.h>

#include <cmath>

#include <fmt/format.h>

#include "account/access_control.h"
#include "account/api_transport.h"
#include "account/desktop_credentials.h"
#include "quillo/common/json.h"
#include "quillo/common/utf8.h"
#include "zoom/zoom_paths.h"

namespace quillo::desktop::zoom {

namespace {

constexpr std::string_view kCreateLabel = "Create recording";
constexpr std::string_view kPlanLabel = "Rendered upload URLs";
constexpr std::string_view kCompleteLabel = "Rendered complete";

// One POST; the body of a 2xx answer, read as a record by read.
template <class F>
auto post(std::string_view base, const std::optional<std::string>& key, std::string path, std::string_view label,
          std::string body, std::uint32_t timeout, F read) -> decltype(read(std::declval<const json::Value&>())) {
    // The credential is a view into key, so key has to outlive the request; callers keep it in
    // their Prepared.
    api_transport::ApiJsonRequest request{
        .method = "POST",
        .base_url = base,
        .path = path,
        .label = label,
        .body = body,
        .credential = key ? std::optional<std::string_view>(*key) : std::nullopt,
        .timeout_secs = timeout,
    };
    // Transport and status errors return from here unchanged; only parsing and reading errors get
    // the "returned invalid JSON" text below.
    auto response = TRY(api_transport::json_request_for_response(request));
    const std::string text = TRY(std::move(response).into_body(label));
    // The lambda gives TRY a scope of its own: a failure inside lands in parsed instead of leaving
    // post, so the label can be put before it. An answer without recordingId thus fails with
    // "Create recording returned invalid JSON: ...".
    auto parsed = [&]() -> decltype(read(std::declval<const json::Value&>())) {
        // Duplicate keys are refused, so an answer cannot carry two values for one field. doc ends
        // with this lambda, so read must return values that own their data, not views into it.
        json::Value doc = TRY(json::parse(utf8::trim_white_space(text), {.refuse_duplicate_keys = true}));
        return read(doc);
    }();
    if (!parsed) return fail("{} returned invalid JSON: {}", label, parsed.error().message);
    return parsed;
}

// Owns both strings for the length of a call, since post receives the base as a view.
struct Prepared {
    std::string base;
    std::optional<std::string> key;
};

Result<Prepared> prepare(std::string_view api_base_url, std::optional<std::string_view> access_key) {
    Prepared p;
    // The base URL is checked first, so a refused one ends the call before a credential is looked
    // up.
    p.base = TRY(api_transport::validate_credentialed_api_base_url(api_base_url));
    p.key = TRY(desktop_credentials::resolve(access_key));
    return p;
}

}  // namespace

nlohmann::ordered_json to_json(const ZoomRenderedUploadPlan& plan) {
    nlohmann::ordered_json parts = nlohmann::ordered_json::array();
    for (const auto& p : plan.result_parts) parts.push_back(media_upload::to_json(p));
    // ordered_json keeps the order of insertion, so thumbnailUrl is written before resultParts.
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["thumbnailUrl"] = plan.thumbnail_url;
    o["resultParts"] = std::move(parts);
    return o;
}

bool object_upload_succeeded(std::string_view status, const std::vector<std::string>& headers) {
    // The status is text and its first character decides: "200" and "204" both pass.
    if (status.starts_with('2')) return true;
    if (status != "412") return false;
    for (const auto& h : headers) {
        // Split at the first colon; a line without one is skipped. The name is compared in lower
        // case and the value without outer white space, so "IF-NONE-MATCH:  * " matches, while a
        // quoted tag as the value does not.
        const auto colon = h.find(':');
        if (colon == std::string::npos) continue;
        std::string name = h.substr(0, colon);
        // The cast to unsigned char is required: tolower is undefined for a negative char, which a
        // byte above 127 can be.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "if-none-match" && utf8::trim_white_space(std::string_view(h).substr(colon + 1)) == "*") return true;
    }
    return false;
}

Result<std::string> zoom_create_recording(std::string_view api_base_url, std::optional<std::string_view> access_key) {
    Prepared p = TRY(prepare(api_base_url, access_key));
    // Sends an empty object and reads the id from an answer shaped like
    // {"recording":{"recordingId":"..."}}. A missing or wrongly typed level fails the call.
    return post(p.base, p.key, "/api/recordings", kCreateLabel, "{}", 20, [](const json::Value& doc) -> Result<std::string> {
        json::Record o = TRY(doc.object("struct CreateRecordingResponse"));
        return o.required("recording", [](const json::Value& v) -> Result<std::string> {
            json::Record r = TRY(v.object("struct CreateRecordingSession"));
            return r.required<std::string>("recordingId");
        });
    });
}

Result<ZoomRenderedUploadPlan> zoom_rendered_upload_plan(std::string_view api_base_url,
                                                         std::optional<std::string_view> access_key,
                                                         std::string_view recording_id, std::uint64_t final_mp4_bytes,
                                                         std::uint64_t thumbnail_bytes) {
    Prepared p = TRY(prepare(api_base_url, access_key));
    // Checked before the id becomes part of a request path; it is percent-encoded as one segment
    // there as well.
    const std::string id = TRY(access_control::validate_recording_id(recording_id));
    struct Thumbnail {
        std::string url;
        std::uint64_t bytes = 0;
        std::string method;
    };
    struct Reply {
        Thumbnail thumbnail;
        media_upload::PartPlan mp4;
    };
    // Doubled braces are fmt's escape for single ones. For 5000 and 300 bytes this gives
    // {"finalMp4Bytes":5000,"thumbnailBytes":300,"uploadContract":2}. Only integers are inserted,
    // so no JSON escaping is needed.
    const std::string body = fmt::format(R"({{"finalMp4Bytes":{},"thumbnailBytes":{},"uploadContract":2}})",
                                         final_mp4_bytes, thumbnail_bytes);
    Reply reply = TRY(post(p.base, p.key, fmt::format("/api/recordings/{}/rendered-upload-urls", access_control::encode_path_segment(id)),
                           kPlanLabel, body, 20, [](const json::Value& doc) -> Result<Reply> {
                               json::Record o = TRY(doc.object("struct RenderedUploadPlanResponse"));
                               Reply r;
                               r.thumbnail = TRY(o.required("thumbnail", [](const json::Value& v) -> Result<Thumbnail> {
                                   json::Record t = TRY(v.object("struct RenderedObjectUpload"));
                                   Thumbnail out;
                                   out.url = TRY(t.required<std::string>("url"));
                                   out.bytes = TRY(t.required<std::uint64_t>("bytes"));
                                   out.method = TRY(t.required<std::string>("method"));
                                   return out;
                               }));
                               r.mp4 = TRY(o.required("resultMp4", media_upload::read_part_plan));
                               return r;
                           }));
    // The answer has to repeat the size that was sent: for 300 bytes asked, a reply of 299 fails
    // here, before a URL is handed out.
    if (reply.thumbnail.method != "PUT" || reply.thumbnail.bytes != thumbnail_bytes)
        return fail("Upload API returned an invalid thumbnail upload.");
    if (!media_upload::is_trusted_upload_url(reply.thumbnail.url)) return fail("{}", media_upload::kUntrustedUrl);
    ZoomRenderedUploadPlan plan;
    plan.thumbnail_url = reply.thumbnail.url;
    // The requested MP4 size goes in with the server's part plan. An error here drops the whole
    // plan, so the thumbnail URL is not returned alone.
    plan.result_parts = TRY(media_upload::into_parts(reply.mp4, final_mp4_bytes));
    return plan;
}

Status zoom_put_object(std::string_view local_path, std::string_view url) {
    // Comes first, so a path outside the roots, or a missing file, fails before a request is made.
    const auto file = TRY(resolve_existing_within_roots(local_path));
    struct stat st {};
    // The size at this moment becomes expected_size of the upload, so the file should be finished
    // before this call.
    if (::stat(file.c_str(), &st) != 0) return fail("Could not stat upload file {}: {}", local_path, errno_text());
    media_upload::ObjectUpload upload{
        .file = file,
        .url = std::string(url),
        .headers = {},
        .label = "Object upload",
        .expected_size = static_cast<std::uint64_t>(st.st_size),
        .inactivity_secs = 120,
    };
    auto response = TRY(media_upload::put_object(upload));
    // Judged with the request's own headers. The list above is empty, so a 412 counts as a failure
    // here.
    if (object_upload_succeeded(response.status, upload.headers)) return {};
    return fail("{}", response.error_message(upload.label));
}

Status zoom_put_part(std::string_view local_path, std::string_view url, std::uint64_t offset, std::uint64_t bytes,
                     const std::vector<std::chrono::milliseconds>& retry_waits) {
    const auto file = TRY(resolve_existing_within_roots(local_path));
    // Range and waits pass through unchanged, and put_part's own Status is the result; unlike
    // zoom_put_object, no response is judged here. Leaving out retry_waits gives the header's
    // default of one second, then two.
    media_upload::PartUpload upload;
    upload.file = file;
    upload.url = std::string(url);
    upload.label = "Video upload";
    upload.offset = offset;
    upload.bytes = bytes;
    upload.retry_waits = retry_waits;
    return media_upload::put_part(upload);
}

Result<std::string> zoom_rendered_complete(std::string_view api_base_url, std::optional<std::string_view> access_key,
                                           std::string_view recording_id, std::uint64_t final_mp4_bytes,
                                           std::uint64_t thumbnail_bytes, double duration_seconds,
                                           std::optional<std::string_view> audio_codec) {
    Prepared p = TRY(prepare(api_base_url, access_key));
    const std::string id = TRY(access_control::validate_recording_id(recording_id));
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    // An absent codec is sent as null, so the key is there in both cases.
    body["audioCodec"] = audio_codec ? nlohmann::ordered_json(std::string(*audio_codec)) : nlohmann::ordered_json(nullptr);
    // JSON has no form for NaN or infinity, so a duration that is not finite is sent as null.
    body["durationSeconds"] = std::isfinite(duration_seconds) ? nlohmann::ordered_json(duration_seconds)
                                                               : nlohmann::ordered_json(nullptr);
    body["finalMp4Bytes"] = final_mp4_bytes;
    body["thumbnailBytes"] = thumbnail_bytes;
    body["videoCodec"] = "h264";
    // The codec is free text from the caller, so this body goes through the JSON writer, which
    // escapes it, and not through a format string. A writing error ends the call before the
    // request.
    const std::string text = TRY(json::write_compact(body));
    return post(p.base, p.key, fmt::format("/api/recordings/{}/rendered-complete", access_control::encode_path_segment(id)),
                kCompleteLabel, text, 30, [](const json::Value& doc) -> Result<std::string> {
                    json::Record o = TRY(doc.object("struct RenderedCompleteResponse"));
                    return o.required("recording", [](const json::Value& v) -> Result<std::string> {
                        json::Record r = TRY(v.object("struct RenderedCompleteRecording"));
                        return r.required<std::string>("state");
                    });
                });
}

}  // namespace quillo::desktop::zoom
