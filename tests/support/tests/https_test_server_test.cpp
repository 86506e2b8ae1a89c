/*
 * Runs real libcurl transfers, and the curl program once, against a test server on loopback, to
 * check certificate trust, routing, request logging and shutdown. A test starts a server,
 * registers routes, then passes a request description to a helper that performs one blocking
 * transfer and returns the result. Trust comes from the CA file that the server provides while it
 * lives, so a request must name that file to get past verification.
 */
#include "support/https_test_server.h"

#include <curl/curl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillo/common/process.h"

namespace quillo::test {
namespace {

// What one transfer gave. The code tells whether the transfer worked and the status what the
// server answered: a refused certificate leaves the status at 0, while a 404 still has CURLE_OK.
struct CurlReply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string error;
};

// Describes one transfer. The defaults make a plain GET, so tests name just the fields they care
// about with designated initialisers, which must keep the order of declaration.
struct CurlRequest {
    std::string url;
    std::string ca_file;  // empty: the system's trust store
    std::string method = "GET";
    std::optional<std::string> body;
    std::vector<std::string> headers;
    // Changes only where the connection goes. The host name in the URL is still the one checked
    // against the certificate and sent as Host.
    std::optional<std::string> connect_to;  // "host:port:127.0.0.1:port"
};

// May run several times for one reply, so it appends. Returning any number other than the bytes
// received would make libcurl abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Uses a fresh handle for each call, so no connection, option or trust setting carries over from
// one request to the next. This matters where the same server is tried with different CA files.
CurlReply perform(const CurlRequest& r) {
    CurlReply reply;
    CURL* curl = curl_easy_init();
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    curl_slist* connect_to = nullptr;
    // The append call returns the head of the list, which has to be stored again each time.
    // libcurl does not copy these lists, so they are freed only after the transfer.
    for (const auto& h : r.headers) headers = curl_slist_append(headers, h.c_str());
    if (r.connect_to) connect_to = curl_slist_append(connect_to, r.connect_to->c_str());
    curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10'000L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    // Sets just the method word. With a body, POSTFIELDS would otherwise make the request a POST,
    // and the PUT in the routing test relies on this override.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (!r.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, r.ca_file.c_str());
    if (r.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body->data());
        // The explicit size lets a body contain zero bytes; without it libcurl would measure the
        // data with strlen. The data is not copied either, so the request must outlive the
        // transfer.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body->size()));
    }
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // Copies the text out of the local buffer, which libcurl may write to until the handle is
    // cleaned up. It stays empty if no error was reported.
    reply.error = error;
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
    curl_easy_cleanup(curl);
    return reply;
}

// Records a failure but does not end the test, since the fatal ASSERT macros cannot be used in a
// function that returns a value. It returns null in that case, so callers must assert the pointer
// before using it.
std::unique_ptr<HttpsTestServer> start_or_die(HttpsTestServerOptions options = {}) {
    auto server = HttpsTestServer::start(std::move(options));
    if (!server) ADD_FAILURE() << server.error().message;
    return server ? std::move(*server) : nullptr;
}

TEST(HttpsTestServer, AnswersClientsThatTrustItsCaUnderEitherName) {
    auto server = start_or_die();
    ASSERT_TRUE(server);
    server->respond("GET", "/hello", 200, R"({"ok":true})");
    ASSERT_TRUE(std::filesystem::is_regular_file(server->ca_file()));
    EXPECT_NE(server->ca_pem().find("BEGIN CERTIFICATE"), std::string::npos);

    for (const std::string& url : {server->url("/hello"), server->localhost_url("/hello")}) {
        auto reply = perform({.url = url, .ca_file = server->ca_file().string()});
        EXPECT_EQ(reply.code, CURLE_OK) << url << ": " << reply.error;
        EXPECT_EQ(reply.status, 200) << url;
        EXPECT_EQ(reply.body, R"({"ok":true})") << url;
    }
}

// Three ways to fail verification, each with one thing wrong: no CA given, a host name outside the
// certificate, and the CA of a different server.
TEST(HttpsTestServer, ClientsWithoutTheCaOrWithAnotherNameRefuseIt) {
    auto server = start_or_die();
    ASSERT_TRUE(server);
    server->respond("GET", "/", 200, "secret");

    // The system's trust store does not hold a CA made a moment ago.
    auto untrusted = perform({.url = server->url("/")});
    EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION) << untrusted.error;
    EXPECT_NE(untrusted.body, "secret");

    // Trusted CA, but a host name the certificate does not carry.
    auto wrong_name = perform({.url = fmt::format("https://api.quillo.test:{}/", server->port()),
                               .ca_file = server->ca_file().string(),
                               .connect_to = fmt::format("api.quillo.test:{}:127.0.0.1:{}", server->port(),
                                                         server->port())});
    EXPECT_EQ(wrong_name.code, CURLE_PEER_FAILED_VERIFICATION) << wrong_name.error;

    // Each server has its own CA: another server's CA must not be accepted.
    auto other = start_or_die();
    ASSERT_TRUE(other);
    auto crossed = perform({.url = server->url("/"), .ca_file = other->ca_file().string()});
    EXPECT_EQ(crossed.code, CURLE_PEER_FAILED_VERIFICATION) << crossed.error;
}

// The URL has no port, so curl asks for 443 and the mapping sends that to the server's real port.
// Host carries no port for the same reason, as 443 is the default for https.
TEST(HttpsTestServer, ExtraCertificateNamesServeAConnectToMapping) {
    HttpsTestServerOptions options;
    options.certificate_names.dns_names = {"localhost", "api.quillo.test"};
    auto server = start_or_die(options);
    ASSERT_TRUE(server);
    server->respond("GET", "/v1/status", 200, "up", "text/plain");
    auto reply = perform({.url = "https://api.quillo.test/v1/status",
                          .ca_file = server->ca_file().string(),
                          .connect_to = fmt::format("api.quillo.test:443:127.0.0.1:{}", server->port())});
    EXPECT_EQ(reply.code, CURLE_OK) << reply.error;
    EXPECT_EQ(reply.body, "up");
    ASSERT_EQ(server->request_count(), 1u);
    EXPECT_EQ(server->requests()[0].header("Host"), "api.quillo.test");
}

TEST(HttpsTestServer, CurlProgramVerifiesAgainstTheCaFile) {
    auto server = start_or_die();
    ASSERT_TRUE(server);
    server->respond("GET", "/ping", 200, "pong", "text/plain");
    for (bool with_ca : {true, false}) {
        process::SpawnOptions spawn;
        spawn.program = "/usr/bin/curl";
        spawn.args = {"--silent", "--show-error", "--max-time", "10", server->localhost_url("/ping")};
        // Only the presence of --cacert differs between the two rounds, so the failure in the
        // second can only come from the missing CA.
        if (with_ca) spawn.args.insert(spawn.args.begin(), {"--cacert", server->ca_file().string()});
        auto out = process::run(spawn);
        ASSERT_TRUE(out) << out.error().message;
        if (with_ca) {
            EXPECT_TRUE(out->status.success()) << out->err;
            EXPECT_EQ(out->out, "pong");
        } else {
            // 60: the peer certificate cannot be verified.
            EXPECT_EQ(out->status.code, 60) << out->err;
            EXPECT_TRUE(out->out.empty());
        }
    }
}

TEST(HttpsTestServer, LogsEveryRequestWithMethodPathQueryHeadersAndBody) {
    auto server = start_or_die();
    ASSERT_TRUE(server);
    server->on_post("/items/(\\w+)", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        res.set_content(fmt::format("made {}", req.matches[1].str()), "text/plain");
    });
    // 16 bytes: 9 up to and including the line feed, one zero byte and 6 for the last word. The
    // length must be given, or the string would end at the zero.
    std::string body("line one\n\0binary", 16);
    auto created = perform({.url = server->url("/items/abc?x=1&y=two%20words"),
                            .ca_file = server->ca_file().string(),
                            .method = "POST",
                            .body = body,
                            .headers = {"Content-Type: application/octet-stream", "X-Quillo-Probe: 7"}});
    EXPECT_EQ(created.code, CURLE_OK) << created.error;
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.body, "made abc");

    // No route matches this request, yet it must appear in the log as well as get a 404.
    auto missing = perform({.url = server->url("/nothing/here"), .ca_file = server->ca_file().string(),
                            .method = "DELETE"});
    EXPECT_EQ(missing.status, 404);

    ASSERT_TRUE(server->wait_for_requests(2));
    auto log = server->requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].path, "/items/abc");
    EXPECT_EQ(log[0].body, body);
    // Sent as X-Quillo-Probe and looked up in lower case: header names compare without regard to
    // case.
    EXPECT_EQ(log[0].header("x-quillo-probe"), "7");
    EXPECT_EQ(log[0].header("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(log[0].has_header("Authorization"));
    // The query is stored apart from the path and already decoded, so two%20words reads as two
    // words.
    EXPECT_EQ(log[0].query, (std::multimap<std::string, std::string>{{"x", "1"}, {"y", "two words"}}));
    EXPECT_EQ(log[1].method, "DELETE");
    EXPECT_EQ(log[1].path, "/nothing/here");

    server->clear_requests();
    EXPECT_EQ(server->request_count(), 0u);
    // Nothing arrives after the log is cleared, so the wait runs out its 10 ms and reports false.
    EXPECT_FALSE(server->wait_for_requests(1, std::chrono::milliseconds(10)));
}

TEST(HttpsTestServer, LaterRoutesOverrideEarlierOnesAndThrowingHandlersGive500) {
    auto server = start_or_die();
    ASSERT_TRUE(server);
    // The catch-all is registered first because later routes win. GET /config then reaches the
    // override, while PUT /config falls back to this one, as the override covers GET alone.
    server->respond("*", "/.*", 200, "default", "text/plain");
    server->respond("GET", "/config", 200, "override", "text/plain");
    server->on_get("/boom", [](const httplib::Request&, httplib::Response&) { throw std::runtime_error("bad"); });
    std::string ca = server->ca_file().string();

    EXPECT_EQ(perform({.url = server->url("/config"), .ca_file = ca}).body, "override");
    EXPECT_EQ(perform({.url = server->url("/other"), .ca_file = ca}).body, "default");
    EXPECT_EQ(perform({.url = server->url("/config"), .ca_file = ca, .method = "PUT", .body = "x"}).body, "default");
    auto boom = perform({.url = server->url("/boom"), .ca_file = ca});
    EXPECT_EQ(boom.status, 500);
    // The server keeps serving after a handler threw.
    EXPECT_EQ(perform({.url = server->url("/config"), .ca_file = ca}).status, 200);
}

TEST(HttpsTestServer, PlainHttpVariantServesLoopbackWithoutTls) {
    auto started = HttpsTestServer::start_http();
    ASSERT_TRUE(started) << started.error().message;
    auto& server = *started;
    EXPECT_FALSE(server->tls());
    // Without TLS there is no CA file, and the request below names none.
    EXPECT_TRUE(server->ca_file().empty());
    EXPECT_EQ(server->url("/a"), fmt::format("http://127.0.0.1:{}/a", server->port()));
    server->respond("GET", "/a", 200, "plain", "text/plain");
    auto reply = perform({.url = server->url("/a")});
    EXPECT_EQ(reply.code, CURLE_OK) << reply.error;
    EXPECT_EQ(reply.body, "plain");
}

TEST(HttpsTestServer, StopsPromptlyAndFreesItsPortAndCaFile) {
    auto server = start_or_die();
    ASSERT_TRUE(server);
    // The path and URL are copied out first, because the server they come from is destroyed before
    // they are checked.
    std::filesystem::path ca = server->ca_file();
    std::string url = server->url("/");
    server.reset();
    EXPECT_FALSE(std::filesystem::exists(ca));
    // Destroying the server must have closed the listening socket by the time reset returns, so
    // the connection itself fails, before certificates play any part.
    EXPECT_EQ(perform({.url = url}).code, CURLE_COULDNT_CONNECT);
}

}  // namespace
}  // namespace quillo::test
