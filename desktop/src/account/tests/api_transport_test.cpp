/*
 * Checks the layer that sends credentialed requests to the web API through a curl child process.
 * The plain tests cover its pure steps: judging base URL, port and key, writing curl's
 * configuration, and splitting curl's output into status and body. The ApiTransportRequest tests
 * run the whole path against the loopback fake, from those checks through the child to the
 * response or error text. Some of them replace the test route to provoke a curl failure, and the
 * fixture's TearDown clears it. A scripted answer must be in place before its request.
 */
#include "account/api_transport.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "account/tests/account_fixture.h"

namespace quillo::desktop::api_transport {
namespace {

using namespace std::chrono_literals;
using account_test::product_origin;

std::string refusal() { return fmt::format("Quillo can only send desktop access credentials to {}.", product_origin()); }

// The mark keeps an accepted URL apart from an error message in the same column of a table.
std::string message_of(const Result<std::string>& r) { return r ? "(ok) " + *r : r.error().message; }

TEST(ApiTransport, BaseUrlRule) {
    const std::string host = account_test::product_host();
    std::string upper_host = host;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& c : upper_host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string input;
        std::string want;  // "(ok) ..." or the message
    };
    // Blanks and trailing slashes go first, which is why " / " counts as empty. The host matches
    // in either case and is returned as typed, but the scheme must be lower case. Ports 0443 and
    // +443 are valid numbers under PortRule, yet only the spelling 443 is accepted here. With
    // several faults the order shows: "[]" alone lacks a host, while "[]:x" is reported for its
    // port.
    const Case cases[] = {
        {"  https://" + host + "///  ", "(ok) https://" + host},
        {"https://" + host + ":443", "(ok) https://" + host + ":443"},
        {"https://" + upper_host, "(ok) https://" + upper_host},
        {"https://" + host + ":8443", refusal()},
        {"https://" + host + ":0443", refusal()},
        {"https://" + host + ":+443", refusal()},
        {"http://" + host, refusal()},
        {"HTTPS://" + host, "API/web base URL must start with http:// or https://."},
        {"https://" + host + "/api", "API/web base URL must be an origin without a path, query, or fragment."},
        {"https://" + host + "?a", "API/web base URL must be an origin without a path, query, or fragment."},
        {"https://user@" + host, "API/web base URL cannot include credentials."},
        {"", "API/web base URL is required."},
        {" / ", "API/web base URL is required."},
        {"https://quillo .app", "API/web base URL cannot contain whitespace."},
        {"https://quillo\u00a0.app", "API/web base URL cannot contain whitespace."},
        {"ftp://" + host, "API/web base URL must start with http:// or https://."},
        {"https://", "API/web base URL must start with http:// or https://."},  // "https:" once the "/" are gone
        {"https://:443", "API/web base URL host is required."},
        {"https://" + host + ":", "API/web base URL port is invalid."},
        {"https://" + host + ":70000", "API/web base URL port is invalid."},
        {"https://" + host + ":0", "API/web base URL port is invalid."},
        {"https://[::1]:443", refusal()},
        {"https://::1", "API/web base URL IPv6 hosts must be bracketed."},
        {"https://[::1", "API/web base URL has an invalid IPv6 host."},
        {"https://[::1]x", "API/web base URL has an invalid IPv6 host."},
        {"https://[]", "API/web base URL host is required."},
        {"https://[]:x", "API/web base URL port is invalid."},
        {"https://a]b", "API/web base URL has an invalid host."},
        {"https://localhost", refusal()},
        {"https://127.0.0.1", refusal()},
        {"https://quillo.localhost", refusal()},
        {"https://evil.example", refusal()},
    };
    for (const Case& c : cases) EXPECT_EQ(message_of(validate_credentialed_api_base_url(c.input)), c.want) << c.input;
}

// The range is 1 to 65535, and a leading plus or zero is allowed. The twenty nines do not fit in
// 64 bits and must be refused, not wrapped round to some valid port.
TEST(ApiTransport, PortRule) {
    for (const char* good : {"1", "443", "+443", "0443", "65535"}) EXPECT_TRUE(validate_port(good)) << good;
    for (const char* bad : {"", "+", "-", "-1", "0", "65536", "70000", "4 3", "44a", "99999999999999999999"}) {
        auto r = validate_port(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "API/web base URL port is invalid.");
    }
}

TEST(ApiTransport, RawAccessKeyRule) {
    const std::string k256(256, 'k');
    struct Case {
        std::optional<std::string> input;
        std::string want;  // "none", "key:...", or the message
    };
    // Trimming and refusal both know Unicode blanks: U+3000 at the edge is trimmed, U+00A0 inside
    // is refused. Quotes and backslashes are allowed because the configuration line escapes them.
    // The literal after \x01 is split so that the letters ab are not read as further hex digits.
    const Case cases[] = {
        {std::nullopt, "none"},
        {"   ", "none"},
        {"\u3000\t", "none"},
        {"  qk_abc  ", "key:qk_abc"},
        {k256, "key:" + k256},
        {k256 + "k", "Access key must be 256 characters or fewer."},
        {"qk ab", "Access key cannot contain whitespace or control characters."},
        {"qk\u00a0ab", "Access key cannot contain whitespace or control characters."},
        {"qk\x01" "ab", "Access key cannot contain whitespace or control characters."},
        {"qk\u0085ab", "Access key cannot contain whitespace or control characters."},
        {"qk\"a\\b", "key:qk\"a\\b"},
    };
    for (const Case& c : cases) {
        auto r = validate_raw_access_key(c.input ? std::optional<std::string_view>(*c.input) : std::nullopt);
        // Three outcomes: an error, success with no key, and success with a key. Hence the double
        // dereference for the last.
        std::string got = !r ? r.error().message : !*r ? "none" : "key:" + **r;
        EXPECT_EQ(got, c.want) << c.input.value_or("(none)");
    }
}

// An unescaped quote would end the value early, and a raw newline would start a new line of
// configuration, so both are escaped along with backslash, carriage return and tab. With no key
// the configuration is empty, not a header without a value.
TEST(ApiTransport, ConfigurationLines) {
    EXPECT_EQ(curl_config_line("header", "a\\b\"c\nd\re\tf"), "header = \"a\\\\b\\\"c\\nd\\re\\tf\"\n");
    EXPECT_EQ(curl_config(std::nullopt), "");
    EXPECT_EQ(curl_config("k\"1"), "header = \"x-quillo-access-key: k\\\"1\"\n");
}

TEST(ApiTransport, ParsingCurlOutputAndErrorTexts) {
    struct Case {
        std::string out;
        std::string want;  // "status|body" or the message
    };
    // The status is what follows the last newline, and must be three digits after trimming. So
    // "{}\n200\n" fails, as nothing follows its last newline, while text with no newline at all is
    // unreadable. 000 passes here and is turned into a failure later. A byte that is not UTF-8
    // becomes U+FFFD in the body.
    const Case cases[] = {
        {"\n204", "204|"},
        {"  {\"a\":1} \n 200 ", "200|{\"a\":1}"},  // the status line is trimmed too
        {"{}\n200\n", "Probe returned an invalid HTTP status."},
        {"\n000", "000|"},
        {"no status", "Probe returned an unreadable response."},
        {"body\n20", "Probe returned an invalid HTTP status."},
        {"body\n2000", "Probe returned an invalid HTTP status."},
        {std::string("\xff\n200", 5), "200|\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        auto r = parse_response(c.out, "Probe");
        EXPECT_EQ(r ? r->status + "|" + r->body : r.error().message, c.want) << c.out;
    }

    const std::string b320(320, 'x'), b321(321, 'y');
    struct ErrorCase {
        ApiResponse response;
        std::string want;
    };
    // The server's message is used, trimmed, when it is a string with something in it. A blank or
    // non-string message falls back to the raw body, which is quoted whole up to 320 characters
    // and cut with dots from 321.
    const ErrorCase errors[] = {
        {{"500", R"({"error":{"message":"  Quota reached.  "}})"}, "Quota reached."},
        {{"500", R"({"error":{"message":"   "}})"}, R"(Probe failed with HTTP 500: {"error":{"message":"   "}})"},
        {{"500", R"({"error":{"message":3}})"}, R"(Probe failed with HTTP 500: {"error":{"message":3}})"},
        {{"404", ""}, "Probe failed with HTTP 404: No response body."},
        {{"000", ""}, "Probe failed with HTTP 000: No response body."},
        {{"502", b320}, "Probe failed with HTTP 502: " + b320},
        {{"502", b321}, "Probe failed with HTTP 502: " + std::string(320, 'y') + "..."},
        {{"502", std::string(321, 'e') }, "Probe failed with HTTP 502: " + std::string(320, 'e') + "..."},
    };
    for (const ErrorCase& e : errors) EXPECT_EQ(e.response.error_message("Probe"), e.want);
    // Characters, not bytes: 321 two-byte characters are cut to 320 of them.
    std::string wide;
    // 642 bytes in all. The cut leaves 640 of them, which is 320 whole characters, so no character
    // is split.
    for (int i = 0; i < 321; ++i) wide += "\u00e9";
    EXPECT_EQ(ApiResponse({"500", wide}).error_message("Probe"),
              "Probe failed with HTTP 500: " + wide.substr(0, 640) + "...");
    EXPECT_EQ(*ApiResponse({"204", ""}).into_body("Probe"), "");
    // A status of 000 counts as a failure, although parse_response accepts it.
    EXPECT_EQ(ApiResponse({"000", ""}).into_body("Probe").error().message,
              "Probe failed with HTTP 000: No response body.");
}

TEST(ApiTransport, CertificateMessageNamesTheDevelopmentCaOnlyForTheDevelopmentOrigin) {
    const std::string product = certificate_message(product_origin());
    EXPECT_TRUE(product.starts_with("Could not trust the HTTPS certificate for " + product_origin() + ". "));
    EXPECT_EQ(product.find("development"), std::string::npos);
    EXPECT_NE(certificate_message(build_settings::dev_web_origin).find("local development certificate authority"),
              std::string::npos);
}

class ApiTransportRequest : public account_test::AccountTest {
protected:
    // path and key are views and are not copied here, so the strings behind them must live until
    // the request has been made. A temporary passed inside the same full expression does.
    ApiJsonRequest request(std::string_view path, std::optional<std::string_view> key = std::nullopt) {
        return ApiJsonRequest{"POST", origin_, path, "Probe", std::optional<std::string_view>("{}"), key, 5};
    }
    // A member, so that a test can point the next request at another origin.
    std::string origin_ = product_origin();
};

TEST_F(ApiTransportRequest, SendsTheKeyOnlyInTheConfigurationAndReadsAnyStatus) {
    // The answers are used in order: the first request gets the 201 and the second the 503.
    api().script("POST", "/api/probe", {{201, R"({"ok":true})"}, {503, "<html>busy</html>", "text/html"}});
    // A key with a quote and a backslash arrives as it was.
    const std::string key = "qk_\"odd\\key";
    auto first = json_request_for_response(request("/api/probe", key));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->status, "201");
    EXPECT_EQ(first->body, R"({"ok":true})");
    // json_request_for_body turns a status outside the 200s into an error, where
    // json_request_for_response hands back whatever status came.
    auto second = json_request_for_body(request("/api/probe"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Probe failed with HTTP 503: <html>busy</html>");

    auto seen = api().requests("POST", "/api/probe");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("x-quillo-access-key"), key);
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].body, "{}");
    EXPECT_FALSE(seen[1].has_header("x-quillo-access-key"));
}

TEST_F(ApiTransportRequest, RefusesBadPathsBeforeCurlRuns) {
    api().script("POST", "/a b", {{200, "{}"}});
    // The path has to start with exactly one slash and hold no control characters, whether a tab,
    // DEL or the two-byte U+0085.
    for (const char* path : {"", "api", "//evil.example/x", "/a\tb", "/a\x7f", "/a\u0085"}) {
        auto r = json_request_for_response(request(path));
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().message, "API request path is invalid.");
    }
    // Counted before the path with a space is tried, since whether that one reaches the server is
    // up to curl.
    EXPECT_EQ(api().server().request_count(), 0u);
    // A space is left for curl (which refuses to send it) rather than refused here.
    auto spaced = json_request_for_response(request("/a b"));
    if (!spaced) {
        EXPECT_NE(spaced.error().message, "API request path is invalid.");
    }
}

TEST_F(ApiTransportRequest, BaseUrlAndCredentialAreCheckedFirst) {
    origin_ = "https://evil.example";
    auto r = json_request_for_response(request("/api/probe", "qk_1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, refusal());
    // The good origin must be back before the key is tried, or the refusal of the origin would
    // hide the message about the key.
    origin_ = product_origin();
    auto bad_key = json_request_for_response(request("/api/probe", std::string(257, 'k')));
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error().message, "Access key must be 256 characters or fewer.");
    EXPECT_EQ(api().server().request_count(), 0u);
}

// Debian's curl: the texts that callers look for.
TEST_F(ApiTransportRequest, CurlFailuresCarryTheirExitCode) {
    // 28: the transfer outlasts --max-time.
    api().script("POST", "/api/slow", {{200, "{}", "application/json", 2'500ms}});
    ApiJsonRequest slow = request("/api/slow");
    // The answer is held for 2.5 seconds, so a limit of one second always runs out first.
    slow.timeout_secs = 1;
    auto timed_out = json_request_for_response(slow);
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().message.starts_with("Probe failed (curl exit 28): curl: (28) Operation timed out after"))
        << timed_out.error().message;

    // 60: a server certificate that no trusted authority signed gets the neutral message.
    api_transport::set_test_route(TestRoute{"/etc/ssl/certs/ca-certificates.crt", {api().connect_to()}});
    // The route now trusts the system's authorities in place of the fake's own, so the TLS
    // handshake fails before any request is sent and /api/probe needs no script.
    auto untrusted = json_request_for_response(request("/api/probe"));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().message, certificate_message(product_origin()));
    // run_curl is called directly to see curl's own text for the same failure: the neutral message
    // is put in by the JSON request functions and not by run_curl.
    process::SpawnOptions raw = curl_command();
    // With --config - curl reads its configuration from standard input, which is where run_curl
    // writes its second argument.
    raw.args.insert(raw.args.end(), {"--silent", "--show-error", "--config", "-", "--url", product_origin() + "/"});
    auto raw_untrusted = run_curl(raw, curl_route_config(), "Download");
    ASSERT_FALSE(raw_untrusted);
    EXPECT_TRUE(raw_untrusted.error().message.starts_with(
        "Download failed (curl exit 60): curl: (60) SSL certificate problem: unable to get local issuer certificate"))
        << raw_untrusted.error().message;

    // 7: nothing listens where the host is routed.
    api_transport::set_test_route(TestRoute{api().ca_file().string(), {account_test::product_host() + ":443:127.0.0.1:1"}});
    // The host is now routed to port 1 on the loopback address, so the failure comes from
    // connecting and not from name lookup or TLS.
    auto refused = json_request_for_response(request("/api/probe"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("Probe failed (curl exit 7): curl: (7) Failed to connect to "))
        << refused.error().message;
}

TEST(ApiTransportCurl, AChildThatIsGoneFailsTheConfigurationWriteAndIsReaped) {
    process::SpawnOptions gone;
    // Exits at once without reading its input, which closes the read end of the pipe.
    gone.program = "/bin/true";
    gone.env = process::Environment::exact({});
    // More than a pipe holds, so the write meets the closed reader.
    auto r = run_curl(gone, std::string(4 * 1024 * 1024, 'x'), "Probe");
    ASSERT_FALSE(r);
    // A closed pipe has to come back as an error text; an unhandled SIGPIPE would end the whole
    // test process instead.
    EXPECT_EQ(r.error().message, "Failed to write Probe config: Broken pipe");

    process::SpawnOptions missing;
    missing.program = "/nonexistent/curl";
    // A program that cannot be started has its own message, apart from one that ran and failed.
    auto m = run_curl(missing, "", "Probe");
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().message.starts_with("Failed to start Probe: ")) << m.error().message;

    process::SpawnOptions killed;
    killed.program = "/bin/sh";
    // $$ is the shell's own process id, so it kills itself. There is then no exit code to report,
    // and as it wrote nothing to standard error, nothing follows the colon.
    killed.args = {"-c", "kill -9 $$"};
    auto k = run_curl(killed, "", "Probe");
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message, "Probe failed (curl terminated by signal): ");
}

// Reads to the end of the stream because files in /proc report a size of zero. The NUL bytes
// between arguments are kept. A process that has gone by now gives an empty string, which the
// command line filter below passes over.
std::string read_proc(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(ApiTransportRequest, NoSecretInTheCommandLineOrEnvironmentOfCurl) {
    // The hold of 1.5 seconds is the window in which the child can be found in /proc.
    api().script("POST", "/api/hold", {{200, "{}", "application/json", 1'500ms}});
    const std::string key = "qk_secret_7f3a9c";
    // The request blocks its caller until curl ends, so it needs a thread of its own while this
    // one looks at the child. key is captured by reference and outlives the join.
    std::thread caller([&] { (void)json_request_for_response(request("/api/hold", key)); });
    ASSERT_TRUE(api().server().wait_for_requests(1, 5s));
    // The request is being held: its curl child is running now.
    int curls = 0;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* e = ::readdir(proc)) {
            const std::string pid = e->d_name;
            // Only the directories with all-digit names are processes.
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string cmdline = read_proc("/proc/" + pid + "/cmdline");
            // Arguments in cmdline end in NUL, so the prefix matches only when the whole first
            // argument is kCurlProgram. The path then singles out this request from any other curl
            // on the machine.
            if (!cmdline.starts_with(std::string(kCurlProgram) + '\0') || cmdline.find("/api/hold") == std::string::npos)
                continue;
            ++curls;
            EXPECT_EQ(cmdline.find(key), std::string::npos);
            EXPECT_EQ(read_proc("/proc/" + pid + "/environ"), "");
        }
        ::closedir(proc);
    }
    caller.join();
    // Without this the test would pass when no child was found, as the checks in the loop would
    // never have run.
    EXPECT_EQ(curls, 1);
    // The key did arrive, so it reached curl by a way other than its arguments or environment.
    EXPECT_EQ(api().requests("POST", "/api/hold").at(0).header("x-quillo-access-key"), key);
}

}  // namespace
}  // namespace quillo::desktop::api_transport
