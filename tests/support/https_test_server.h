// A loopback HTTPS (or plain HTTP) server for tests: handlers registered at any time, every
// request logged for assertions, a throw-away CA that clients are told to trust.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "quillo/common/result.h"
#include "support/test_certificates.h"

namespace quillo::test {

struct RecordedRequest {
    std::string method;
    std::string path;                              // without the query
    std::multimap<std::string, std::string> query;  // decoded query parameters
    // Headers sorted by name (case-insensitively); look them up with header().
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The client's port: requests with the same one came over the same connection.
    int remote_port = -1;

    // The first header of that name (case-insensitive), or "" when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

struct HttpsTestServerOptions {
    bool tls = true;
    // Names the server certificate carries, for clients that map a real host name to this server
    // (curl --connect-to, CURLOPT_CONNECT_TO).
    ServerCertificateNames certificate_names;
    // Called after each piece of a PUT body the server reads, with the bytes read so far: a
    // handler that sleeps here reads the body slowly, or stops reading, as a stuck storage does.
    // The socket's receive buffer is kept small then, so that the client feels the pace.
    std::function<void(const httplib::Request&, std::uint64_t read)> pace_put_body;
};

// A pace_put_body that reads every body at bytes_per_second, except that a body for stall_path
// stops being read after stall_after bytes until *release is set (or 30 s pass).
std::function<void(const httplib::Request&, std::uint64_t)> read_at(std::uint64_t bytes_per_second,
                                                                    std::string stall_path, std::uint64_t stall_after,
                                                                    std::shared_ptr<std::atomic<bool>> release);

class HttpsTestServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Binds 127.0.0.1 on a port the system picks and serves on its own thread.
    static Result<std::unique_ptr<HttpsTestServer>> start(HttpsTestServerOptions options = {});
    // The plain-HTTP variant (no CA, no certificate).
    static Result<std::unique_ptr<HttpsTestServer>> start_http();

    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    int port() const { return port_; }
    bool tls() const { return tls_; }
    std::string scheme() const { return tls_ ? "https" : "http"; }
    // "https://127.0.0.1:PORT" + path; localhost_url() uses the name "localhost".
    std::string url(std::string_view path = "/") const;
    std::string localhost_url(std::string_view path = "/") const;

    // The test CA (PEM) and a file holding it, for curl --cacert or CURLOPT_CAINFO. Empty for
    // the plain-HTTP variant. The file is removed with the server.
    const std::string& ca_pem() const { return ca_pem_; }
    const std::filesystem::path& ca_file() const { return ca_file_; }

    // Routes: method ("GET", "POST", ...; "*" for any) and a regular expression over the whole
    // path, as httplib matches them (captures land in req.matches). A route registered later wins
    // over an earlier one that matches too, so a test can override a default. Unmatched requests
    // get 404 and are logged like the others. GET routes also answer HEAD.
    void on(std::string method, std::string path_pattern, Handler handler);
    void on_get(std::string path_pattern, Handler h) { on("GET", std::move(path_pattern), std::move(h)); }
    void on_post(std::string path_pattern, Handler h) { on("POST", std::move(path_pattern), std::move(h)); }
    void on_put(std::string path_pattern, Handler h) { on("PUT", std::move(path_pattern), std::move(h)); }
    void on_delete(std::string path_pattern, Handler h) { on("DELETE", std::move(path_pattern), std::move(h)); }
    // A fixed answer.
    void respond(std::string method, std::string path_pattern, int status, std::string body,
                 std::string content_type = "application/json");

    // Every request received so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    size_t request_count() const;
    // How many connections the requests so far came over.
    size_t connection_count() const;
    void clear_requests();
    // Waits until at least n requests have arrived; false when the limit passes first.
    bool wait_for_requests(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds{5'000}) const;

    // Stops accepting and joins the server thread. Called by the destructor.
    void stop();

private:
    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
    };
    HttpsTestServer() = default;
    void dispatch(const httplib::Request& req, httplib::Response& res);

    bool tls_ = true;
    int port_ = 0;
    TestCertificate leaf_;
    std::string ca_pem_;
    std::filesystem::path ca_dir_;
    std::filesystem::path ca_file_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Route> routes_;
    std::vector<RecordedRequest> log_;
};

using HttpTestServer = HttpsTestServer;

}  // namespace quillo::test
