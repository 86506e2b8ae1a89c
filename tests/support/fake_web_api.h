// A loopback HTTPS fake of the product's web API: the server certificate names the product host,
// clients reach it through a connect-to mapping and trust the throw-away CA. Routes answer from a
// script (one answer per request, the last one repeating) and every request is recorded.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/https_test_server.h"

namespace quillo::test {

struct FakeAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Held back this long before answering (for clients' time limits).
    std::chrono::milliseconds delay{0};
};

class FakeWebApi {
public:
    // product_host: the host name the product's web origin has ("quillo.app").
    static Result<std::unique_ptr<FakeWebApi>> start(std::string product_host);

    HttpsTestServer& server() { return *server_; }
    const std::string& host() const { return host_; }
    // "host:443:127.0.0.1:PORT", for curl's connect-to.
    std::string connect_to() const;
    const std::filesystem::path& ca_file() const { return server_->ca_file(); }

    // Answers method + path (an exact path) from this script from now on.
    void script(std::string method, std::string path, std::vector<FakeAnswer> answers);
    // Recorded requests to method + path, in arrival order.
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;

    // The access check's answer body for a typical user.
    static std::string access_check_body(bool authenticated = true);

    // The capture program's recording upload calls from now on: status (404 until created),
    // create, upload URLs, completion, and the signed storage behind them. Signed URLs name this
    // server as "localhost", another origin than the API's, so no access key may travel there.
    void serve_recording_uploads();
    // Objects stored through the signed URLs: key -> bytes.
    std::map<std::string, std::string> stored_objects() const;

    // The zoom editor's publish calls from now on: create (answering recording_id; this takes over
    // the create route), the rendered upload plan (the MP4 in `parts` parts of equal size, the
    // last one shorter, and the thumbnail, on signed "/media/" URLs of the product host), their
    // uploads, the completion and the visibility change.
    void serve_rendered_publish(std::string recording_id, int parts);
    struct RenderedPublish {
        std::string thumbnail;
        // Part number -> bytes, as they arrived.
        std::map<int, std::string> parts;
        // The plan's parts: number -> [offset, bytes].
        std::map<int, std::pair<std::uint64_t, std::uint64_t>> planned;
        bool completed = false;
        std::optional<bool> is_public;
    };
    RenderedPublish rendered_publish() const;
    // The uploaded MP4: the parts joined in number order.
    static std::string joined_parts(const RenderedPublish& published);

private:
    struct Storage;
    FakeWebApi() = default;
    std::string host_;
    std::unique_ptr<HttpsTestServer> server_;
    std::shared_ptr<Storage> storage_;
    struct Published;
    std::shared_ptr<Published> published_;
};

}  // namespace quillo::test
