// Every JSON exchange with the product web API, run through /usr/bin/curl: the secret header, the
// proxy and the routing travel in a configuration on curl's standard input, never on its command
// line or in its environment. Also the rules on which base URL may receive an access key and what
// a raw key may look like.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/process.h"
#include "quillo/common/result.h"

namespace quillo::desktop::api_transport {

inline constexpr std::string_view kCurlProgram = "/usr/bin/curl";
inline constexpr std::string_view kAccessKeyHeader = "x-quillo-access-key";
inline constexpr std::size_t kMaxAccessKeyBytes = 256;
inline constexpr std::size_t kErrorDetailChars = 320;

struct ApiJsonRequest {
    std::string_view method;
    std::string_view base_url;
    std::string_view path;
    std::string_view label;
    std::optional<std::string_view> body;
    std::optional<std::string_view> credential;  // a raw key or a credential reference
    std::uint32_t timeout_secs = 15;
};

struct ApiResponse {
    std::string status;  // three ASCII digits
    std::string body;    // trimmed

    // The body for a 2xx status, else error_message(label).
    Result<std::string> into_body(std::string_view label) &&;
    std::string error_message(std::string_view label) const;
};

// The trimmed message of an {"error": {"message": "..."}} body; none when the body is no such
// record or the message is blank.
std::optional<std::string> api_error_message(std::string_view body);

// Checks base URL, credential and path, then makes one request; any HTTP status is a response.
Result<ApiResponse> json_request_for_response(const ApiJsonRequest& request);
Result<std::string> json_request_for_body(const ApiJsonRequest& request);

struct CurlOutput {
    process::ExitStatus status;
    std::string out;
    std::string err;
};

// Runs a prepared curl command (program, arguments, cleared environment), writes the
// configuration to its standard input and collects both outputs; an error unless curl exited 0.
// The message of a failed curl holds "(curl exit N):".
// wait_limit only bounds a child that hangs regardless of its own limits.
Result<CurlOutput> run_curl(process::SpawnOptions command, std::string_view config, std::string_view label,
                            std::chrono::seconds wait_limit = std::chrono::minutes(15));

// Writes all of data to a child's standard input; 0, or the errno of the failure (EPIPE once the
// child has gone: SIGPIPE is blocked meanwhile).
int write_to_child(int fd, std::string_view data);

// The command every request starts from: /usr/bin/curl with an empty environment and "--disable"
// first; the caller appends its own arguments.
process::SpawnOptions curl_command();

// The limits of a transfer whose size is not bounded small (media parts, videos): it ends with
// curl's time-out (exit 28) once no byte has moved for inactivity_secs, connecting included, so a
// slow line that keeps moving never ends it; max_secs, when set, bounds the whole run as well.
struct TransferLimits {
    std::uint32_t inactivity_secs = 60;
    std::optional<std::uint32_t> max_secs;
};
// "--connect-timeout", "--speed-limit" 1 and "--speed-time" with the inactivity limit, then
// "--max-time" when there is one.
void append_transfer_limits(std::vector<std::string>& args, const TransferLimits& limits);

// name = "value" with backslash, quote, line feed, carriage return and tab escaped, and a line feed.
std::string curl_config_line(std::string_view name, std::string_view value);
// The access-key header line for a key, or "".
std::string curl_config(std::optional<std::string_view> raw_access_key);
// The proxy line for the proxy the system chooses for url, or "".
std::string curl_proxy_config(std::string_view url);
// Lines that route the product host to a loopback test server (test builds only), else "".
std::string curl_route_config();

Result<ApiResponse> parse_response(std::string_view stdout_bytes, std::string_view label);

// "Could not trust the HTTPS certificate for {base}. ..."; the advice on the local development CA
// is given only for the development origin.
std::string certificate_message(std::string_view normalized_base_url);

Result<std::string> validate_credentialed_api_base_url(std::string_view text);
Status validate_port(std::string_view text);
// The trimmed key; none for no text or blanks.
Result<std::optional<std::string>> validate_raw_access_key(std::optional<std::string_view> text);

// Code points below 32 and from 127 to 159.
bool is_control(char32_t c);

#ifdef QUILLO_ACCOUNT_TEST_ROUTES
// Test builds: curl trusts ca_file and connects the product host to loopback servers
// ("quillo.app:443:127.0.0.1:PORT"); the base-URL rule is unchanged.
struct TestRoute {
    std::string ca_file;
    std::vector<std::string> connect_to;
};
void set_test_route(std::optional<TestRoute> route);
// The route in force, for the program's other loopback clients (the updater).
std::optional<TestRoute> test_route();
// The route the end-to-end runs give a whole program: QUILLO_TEST_API_CA (a PEM file) and
// QUILLO_TEST_API_CONNECT_TO (comma-separated connect-to mappings). Nothing when either is unset
// or the program file is not a test build's own (quillo/common/test_hooks.h).
void set_test_route_from_environment();
#endif

}  // namespace quillo::desktop::api_transport
