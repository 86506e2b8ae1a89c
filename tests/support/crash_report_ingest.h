// A loopback stand-in for the crash-report service: takes envelopes on the service's ingest
// routes, answers as the service does, and keeps every envelope it got for assertions. Pages post
// to it across origins, so it answers the CORS preflight too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/result.h"
#include "support/https_test_server.h"

namespace quillo::test {

struct EnvelopeItem {
    std::string type;         // "event", "log", "span", "session", "client_report", ...
    nlohmann::json header;
    nlohmann::json payload;   // parsed JSON, or a string when the payload is not JSON
};

struct Envelope {
    std::string project;      // the project id of the route
    std::string public_key;   // from the auth header or the sentry_key parameter
    nlohmann::json header;
    std::vector<EnvelopeItem> items;
    std::string body;

    nlohmann::json to_json() const;
};

// Parses one envelope body (header line, then item header and payload pairs). Fails on a body
// whose header line is not a JSON object.
Result<Envelope> parse_envelope(std::string_view body);

class CrashReportIngest {
public:
    // Plain HTTP on 127.0.0.1 (tls = false) or HTTPS with the test CA.
    static Result<std::unique_ptr<CrashReportIngest>> start(bool tls = false);

    // A DSN that points here: "{scheme}://{key}@127.0.0.1:{port}/{project}".
    std::string dsn(std::string_view public_key = "quillotestkey", std::string_view project = "1") const;
    int port() const { return server_->port(); }
    const HttpsTestServer& server() const { return *server_; }

    std::vector<Envelope> envelopes() const;
    bool wait_for_envelopes(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds{5'000}) const;
    // Called on the server thread for every envelope, after it was recorded.
    void on_envelope(std::function<void(const Envelope&)> callback);
    void clear();

private:
    CrashReportIngest() = default;
    void take(const httplib::Request& req, httplib::Response& res);

    std::unique_ptr<HttpsTestServer> server_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Envelope> envelopes_;
    std::function<void(const Envelope&)> callback_;
};

}  // namespace quillo::test
