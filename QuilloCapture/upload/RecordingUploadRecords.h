// Records of the recording upload: one object to upload, and the JSON records of the web API's
// recording calls (create, status, upload URLs, completion).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillo/common/json.h"
#include "quillo/common/result.h"

namespace quillo::capture {

// One object to upload.
struct UploadArtifact {
    // A file below a take folder, named by its relative key; opened through the take-folder
    // checks (no symbolic link on any component) when it is sent.
    struct File {
        std::filesystem::path root;
        std::string relativeKey;
        std::filesystem::path url() const;
        bool operator==(const File&) const = default;
    };
    using Body = std::variant<std::string, File>;  // bytes in memory, or a file

    Body body;
    std::string key;                // full object key
    std::string sourceDescription;  // relative key, or "rewritten manifest.json"

    bool isData() const { return std::holds_alternative<std::string>(body); }
    bool operator==(const UploadArtifact&) const = default;
};

struct APIRecording {
    std::string manifestKey;
    std::string organizationId;
    std::string prefix;
    std::string recordingId;
    std::string state;
    bool operator==(const APIRecording&) const = default;
};

struct SegmentKeyPattern {
    std::string regex;
    bool operator==(const SegmentKeyPattern&) const = default;
};

struct AllowedSegmentKeyPatterns {
    SegmentKeyPattern audio;
    SegmentKeyPattern video;
    bool operator==(const AllowedSegmentKeyPatterns&) const = default;
};

struct PlannedUpload {
    std::string key;
    bool operator==(const PlannedUpload&) const = default;
};

struct PlannedUploads {
    std::vector<PlannedUpload> optional;
    std::vector<PlannedUpload> required;
    bool operator==(const PlannedUploads&) const = default;
};

struct UploadInstructions {
    AllowedSegmentKeyPatterns allowedSegmentKeyPatterns;
    std::string manifestKey;
    std::string objectPrefix;
    PlannedUploads plannedUploads;
    bool operator==(const UploadInstructions&) const = default;
};

struct CreateRecordingRequest {
    std::optional<std::string> recordingId;
};

struct CreateRecordingResponse {
    APIRecording recording;
    UploadInstructions uploadInstructions;
};

struct UploadURLsRequest {
    std::map<std::string, std::int64_t> contentLengths;
    std::int64_t expiresIn = 300;
    std::vector<std::string> keys;
};

struct SignedUpload {
    std::string contentType;
    std::map<std::string, std::string> headers;
    std::string key;
    std::string method;
    std::string url;
    bool operator==(const SignedUpload&) const = default;
};

struct UploadURLsResponse {
    std::vector<SignedUpload> uploads;
};

struct RecordingCompleteResponse {
    std::int64_t checkedObjectCount = 0;
    APIRecording recording;
};

struct ExistingRecordingResponse {
    APIRecording recording;
};

struct EmptyRequest {};

// The error body of an unsuccessful API answer: {"error": {"message": "..."}}.
struct APIErrorResponse {
    std::string message;
};

// Request bodies: JSON objects (sorted and pretty-printed by the transport's writer).
nlohmann::ordered_json toJSON(const CreateRecordingRequest& r);
nlohmann::ordered_json toJSON(const UploadURLsRequest& r);
nlohmann::ordered_json toJSON(const EmptyRequest& r);

}  // namespace quillo::capture

// Answer records: every listed key required with its JSON type; unknown keys are skipped.
#define QUILLO_UPLOAD_DECODE(T)                                          \
    template <>                                                          \
    struct quillo::json::Decode<quillo::capture::T> {                    \
        static quillo::Result<quillo::capture::T> read(const Value& v); \
    };
QUILLO_UPLOAD_DECODE(APIRecording)
QUILLO_UPLOAD_DECODE(SegmentKeyPattern)
QUILLO_UPLOAD_DECODE(AllowedSegmentKeyPatterns)
QUILLO_UPLOAD_DECODE(PlannedUpload)
QUILLO_UPLOAD_DECODE(PlannedUploads)
QUILLO_UPLOAD_DECODE(UploadInstructions)
QUILLO_UPLOAD_DECODE(CreateRecordingResponse)
QUILLO_UPLOAD_DECODE(SignedUpload)
QUILLO_UPLOAD_DECODE(UploadURLsResponse)
QUILLO_UPLOAD_DECODE(RecordingCompleteResponse)
QUILLO_UPLOAD_DECODE(ExistingRecordingResponse)
QUILLO_UPLOAD_DECODE(APIErrorResponse)
#undef QUILLO_UPLOAD_DECODE
