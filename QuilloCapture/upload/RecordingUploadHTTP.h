// The recording upload's HTTP layer on libcurl: web API endpoints, the access-key header, JSON
// calls, the error texts of unsuccessful answers, and the PUT of one object to a signed
// storage URL. Only https is spoken, plain http only to a loopback host, on every redirect
// hop too; the access key goes only to the API's own origin. Holds no mutable state: calls
// may run on several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/CLI.h"
#include "quillo/common/json.h"
#include "quillo/common/result.h"
#include "upload/RecordingUploadRecords.h"

namespace quillo::capture {

inline constexpr std::string_view kAccessKeyHeader = "x-quillo-access-key";

// The connections of one upload, reused by every request of the take: one per origin where the
// server speaks HTTP/2 (the transfers in flight are streams on it), else one per transfer in
// flight, kept open for the next. Shared by copies of the settings; made by the first
// RecordingUploadHTTP that has none.
class HTTPConnections;
std::shared_ptr<HTTPConnections> makeHTTPConnections();

struct RecordingUploadHTTPSettings {
    // A request ends with curl's time-out (28) once no byte has moved for this long, connecting
    // included; a slow line that keeps moving never ends it. Test builds may shorten it through
    // QUILLO_TEST_UPLOAD_INACTIVITY_SECONDS.
    std::chrono::seconds inactivityLimit{60};
    std::shared_ptr<HTTPConnections> connections;
    // Trust anchors to use instead of the system's (tests point this at their CA).
    std::optional<std::filesystem::path> caFile;
    int maxRedirects = 5;
    // Answer bodies larger than this fail the request.
    std::size_t maxResponseBytes = 16 * 1024 * 1024;
    // Polled at least every pollInterval while a request runs (a silent peer included); true
    // ends the request with curl's abort error. Called on the request's own thread.
    std::function<bool()> cancelled;
    std::chrono::milliseconds pollInterval{100};
};

// What came back: status 0 means no HTTP response.
struct HTTPAnswer {
    long status = 0;
    std::string body;
};

class RecordingUploadHTTP {
public:
    explicit RecordingUploadHTTP(RecordingUploadOptions options, RecordingUploadHTTPSettings settings = {});

    const RecordingUploadOptions& options() const { return options_; }

    // The API base URL with each component appended as one percent-encoded path component.
    std::string endpoint(const std::vector<std::string>& components) const;

    // One POST with a JSON body (pretty-printed, keys sorted, "/" escaped); the answer decoded.
    template <class Response>
    Result<Response> postJSON(const std::string& url, const nlohmann::ordered_json& body) const {
        auto answer = TRY(postJSONRaw(url, body));
        return decode<Response>(answer);
    }
    // One GET; no value when the API answers 404.
    template <class Response>
    Result<std::optional<Response>> getJSON(const std::string& url) const {
        auto answer = TRY(getJSONRaw(url));
        if (!answer) return std::optional<Response>{};
        return std::optional<Response>(TRY(decode<Response>(*answer)));
    }

    // Succeeds for 200 to 299; else "HTTP {status} for {context}: {detail}" or
    // "No HTTP response for {context}.".
    static Status validateHTTPResponse(const HTTPAnswer& answer, std::string_view context);

    // PUTs the artifact to its signed URL; 412 counts as done.
    Status uploadArtifact(const UploadArtifact& artifact, const SignedUpload& signedUpload) const;

    // The trimmed access key when it is not empty.
    std::optional<std::string> accessKey() const;

    // Body text of a successful JSON call (exposed for callers that decode themselves).
    Result<std::string> postJSONRaw(const std::string& url, const nlohmann::ordered_json& body) const;
    Result<std::optional<std::string>> getJSONRaw(const std::string& url) const;

    // https, or http to a loopback host.
    static bool allowedURL(std::string_view url);

private:
    template <class Response>
    static Result<Response> decode(const std::string& text) {
        auto doc = TRY(json::parse(text));
        return json::Decode<Response>::read(doc);
    }

    RecordingUploadOptions options_;
    RecordingUploadHTTPSettings settings_;
};

}  // namespace quillo::capture
