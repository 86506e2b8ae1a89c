/*
 * Builds the local path of a file to upload, turns the request records into JSON objects and
 * decodes the API's answers into records. Each read() takes its value as an object and then pulls
 * the keys out one at a time. TRY leaves at the first key that cannot be read, so a half-filled
 * record is not handed back, and a fault in a nested record fails the whole answer. What the
 * strings contain is not judged here; the artifact builder and the validator do that later.
 */
#include "upload/RecordingUploadRecords.h"

namespace quillo::capture {

// Appends the key part by part, because operator/= with an operand that starts with "/" would
// replace root instead of extending it. Empty parts are dropped: with root take and key
// "/segments//a.m4s" the parts are "", "segments", "" and "a.m4s", and the result is
// take/segments/a.m4s. An empty key gives root itself.
std::filesystem::path UploadArtifact::File::url() const {
    std::filesystem::path p = root;
    std::string_view rest = relativeKey;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        // For the last part slash is npos, and substr then takes all that is left.
        std::string_view part = rest.substr(0, slash);
        if (!part.empty()) p /= std::string(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return p;
}

// An unset recordingId leaves the key out instead of sending null. Starting from object() matters:
// a default-constructed json value is null, so without it the body would be null and not {}.
nlohmann::ordered_json toJSON(const CreateRecordingRequest& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (r.recordingId) j["recordingId"] = *r.recordingId;
    return j;
}

nlohmann::ordered_json toJSON(const UploadURLsRequest& r) {
    // Made an object explicitly so that an empty map is sent as {} and not as null.
    nlohmann::ordered_json lengths = nlohmann::ordered_json::object();
    for (const auto& [k, n] : r.contentLengths) lengths[k] = n;
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["contentLengths"] = std::move(lengths);
    j["expiresIn"] = r.expiresIn;
    j["keys"] = r.keys;
    return j;
}

nlohmann::ordered_json toJSON(const EmptyRequest&) { return nlohmann::ordered_json::object(); }

}  // namespace quillo::capture

namespace quillo::json {

using namespace quillo::capture;

Result<APIRecording> Decode<APIRecording>::read(const Value& v) {
    auto o = TRY(v.object("struct APIRecording"));
    APIRecording r;
    r.manifestKey = TRY(o.required<std::string>("manifestKey"));
    r.organizationId = TRY(o.required<std::string>("organizationId"));
    r.prefix = TRY(o.required<std::string>("prefix"));
    r.recordingId = TRY(o.required<std::string>("recordingId"));
    r.state = TRY(o.required<std::string>("state"));
    return r;
}

// The pattern stays plain text. One that is not a valid regular expression passes here and is
// refused when UploadInstructionsValidator::make compiles it.
Result<SegmentKeyPattern> Decode<SegmentKeyPattern>::read(const Value& v) {
    auto o = TRY(v.object("struct SegmentKeyPattern"));
    return SegmentKeyPattern{TRY(o.required<std::string>("regex"))};
}

Result<AllowedSegmentKeyPatterns> Decode<AllowedSegmentKeyPatterns>::read(const Value& v) {
    auto o = TRY(v.object("struct AllowedSegmentKeyPatterns"));
    AllowedSegmentKeyPatterns r;
    r.audio = TRY(o.required<SegmentKeyPattern>("audio"));
    r.video = TRY(o.required<SegmentKeyPattern>("video"));
    return r;
}

Result<PlannedUpload> Decode<PlannedUpload>::read(const Value& v) {
    auto o = TRY(v.object("struct PlannedUpload"));
    return PlannedUpload{TRY(o.required<std::string>("key"))};
}

// The two lists are kept apart because buildUploadArtifacts insists that each required key is
// covered and makes no such demand for the optional ones.
Result<PlannedUploads> Decode<PlannedUploads>::read(const Value& v) {
    auto o = TRY(v.object("struct PlannedUploads"));
    PlannedUploads r;
    r.optional = TRY(o.required<std::vector<PlannedUpload>>("optional"));
    r.required = TRY(o.required<std::vector<PlannedUpload>>("required"));
    return r;
}

// The manifest key also arrives in APIRecording. The two are decoded independently, and
// buildUploadArtifacts compares them.
Result<UploadInstructions> Decode<UploadInstructions>::read(const Value& v) {
    auto o = TRY(v.object("struct UploadInstructions"));
    UploadInstructions r;
    r.allowedSegmentKeyPatterns = TRY(o.required<AllowedSegmentKeyPatterns>("allowedSegmentKeyPatterns"));
    r.manifestKey = TRY(o.required<std::string>("manifestKey"));
    r.objectPrefix = TRY(o.required<std::string>("objectPrefix"));
    r.plannedUploads = TRY(o.required<PlannedUploads>("plannedUploads"));
    return r;
}

Result<CreateRecordingResponse> Decode<CreateRecordingResponse>::read(const Value& v) {
    auto o = TRY(v.object("struct CreateRecordingResponse"));
    CreateRecordingResponse r;
    r.recording = TRY(o.required<APIRecording>("recording"));
    r.uploadInstructions = TRY(o.required<UploadInstructions>("uploadInstructions"));
    return r;
}

Result<SignedUpload> Decode<SignedUpload>::read(const Value& v) {
    auto o = TRY(v.object("struct SignedUpload"));
    SignedUpload r;
    r.contentType = TRY(o.required<std::string>("contentType"));
    r.headers = TRY(o.required<std::map<std::string, std::string>>("headers"));
    r.key = TRY(o.required<std::string>("key"));
    r.method = TRY(o.required<std::string>("method"));
    r.url = TRY(o.required<std::string>("url"));
    return r;
}

Result<UploadURLsResponse> Decode<UploadURLsResponse>::read(const Value& v) {
    auto o = TRY(v.object("struct UploadURLsResponse"));
    return UploadURLsResponse{TRY(o.required<std::vector<SignedUpload>>("uploads"))};
}

Result<RecordingCompleteResponse> Decode<RecordingCompleteResponse>::read(const Value& v) {
    auto o = TRY(v.object("struct RecordingCompleteResponse"));
    RecordingCompleteResponse r;
    r.checkedObjectCount = TRY(o.required<std::int64_t>("checkedObjectCount"));
    r.recording = TRY(o.required<APIRecording>("recording"));
    return r;
}

Result<ExistingRecordingResponse> Decode<ExistingRecordingResponse>::read(const Value& v) {
    auto o = TRY(v.object("struct ExistingRecordingResponse"));
    return ExistingRecordingResponse{TRY(o.required<APIRecording>("recording"))};
}

// The record is flatter than the JSON: "error" is opened as an object of its own and the message
// is read from inside it. An answer whose "error" is a plain string therefore fails to decode.
Result<APIErrorResponse> Decode<APIErrorResponse>::read(const Value& v) {
    auto o = TRY(v.object("struct APIErrorResponse"));
    auto payload = TRY(o.value("error"));
    auto p = TRY(payload->object("struct ErrorPayload"));
    return APIErrorResponse{TRY(p.required<std::string>("message"))};
}

}  // namespace quillo::json
