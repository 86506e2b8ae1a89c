/*
 * Sends JSON API requests by running curl as a child process and turns its output into a status
 * and a body. json_request_for_response validates the base URL, resolves the access key and builds
 * the arguments, while key, proxy and test route go to curl as configuration text on stdin.
 * run_curl carries out the exchange, parse_response splits off the status that curl appends, and
 * ApiResponse yields the body or an error sentence. Base URLs are held to the product's own
 * origin. The only shared state that can change is the test route, which exists in test builds and
 * is guarded by a mutex.
 */
#include "account/api_transport.h"

#include <poll.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "account/desktop_credentials.h"
#include "account/system_proxy.h"
#include "quillo/build_settings.h"
#include "quillo/common/json.h"
#include "quillo/common/signals.h"
#include "quillo/common/test_api_route.h"
#include "quillo/common/url.h"
#include "quillo/common/utf8.h"

namespace quillo::desktop::api_transport {

namespace {

using namespace std::chrono_literals;

// Changes only A to Z and ignores the locale, so host and scheme comparisons give the same result
// on every system.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string trim(std::string_view s) { return std::string(utf8::trim_white_space(s)); }

bool has_white_space(std::string_view s) {
    // Looks at decoded characters, not bytes, so that blanks encoded in several bytes can be
    // recognised as well.
    for (char32_t c : utf8::decode_lossy(s))
        if (utf8::is_white_space(c)) return true;
    return false;
}

// The product origin's host, lower case.
const std::string& product_host() {
    // Worked out once, on first use, even with several threads. An origin that does not parse or
    // has no host gives an empty text, and validate_credentialed_api_base_url then refuses every
    // base URL.
    static const std::string host = [] {
        auto parsed = url::parse(build_settings::product_web_origin);
        return parsed && parsed->host ? ascii_lower(*parsed->host) : std::string();
    }();
    return host;
}

std::string credential_refusal() {
    return fmt::format("Quillo can only send desktop access credentials to {}.", build_settings::product_web_origin);
}

Error base_error(std::string_view what) { return Error(fmt::format("API/web base URL {}", what)); }

#ifdef QUILLO_ACCOUNT_TEST_ROUTES
// Held for each access to g_route, since a route may be set while another thread builds a curl
// configuration.
std::mutex g_route_mutex;
std::optional<TestRoute> g_route;
#endif

}  // namespace

// Covers 0 to 31 and 127 to 159. It must be given decoded characters: bytes from 128 to 159 also
// occur inside ordinary UTF-8 sequences and would be taken for controls.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// Accepts 1 to 65535, with one leading plus and leading zeros allowed: +443 and 0443 pass, while
// 0, 65536 and an empty text fail.
Status validate_port(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const auto bad = [] { return std::unexpected(base_error("port is invalid.")); };
    if (digits.empty()) return bad();
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return bad();
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so value is at most 655359 when it is refused, and a long run
        // of digits cannot overflow it.
        if (value > 65535) return bad();
    }
    if (value == 0) return bad();
    return {};
}

// Reduces the text to a bare origin, without outer blanks or trailing slashes, and returns it only
// if it is the product's own. The tests build on each other: the form is settled first, then host
// and port are split, and the comparison comes last.
Result<std::string> validate_credentialed_api_base_url(std::string_view text) {
    std::string base = trim(text);
    while (base.ends_with('/')) base.pop_back();
    if (base.empty()) return std::unexpected(base_error("is required."));
    if (has_white_space(base)) return std::unexpected(base_error("cannot contain whitespace."));
    if (!base.starts_with("http://") && !base.starts_with("https://"))
        return std::unexpected(base_error("must start with http:// or https://."));
    const std::size_t sep = base.find("://");
    const std::string scheme = base.substr(0, sep);
    // The prefix test ensures that :// is found. authority is a view into base, so base must not
    // change from here on.
    const std::string_view authority = std::string_view(base).substr(sep + 3);
    if (authority.empty()) return std::unexpected(base_error("host is required."));
    // Trailing slashes are already gone, so a slash found here starts a real path.
    if (authority.find_first_of("/?#") != std::string_view::npos)
        return std::unexpected(base_error("must be an origin without a path, query, or fragment."));
    if (authority.find('@') != std::string_view::npos) return std::unexpected(base_error("cannot include credentials."));

    std::string_view host;
    std::optional<std::string_view> port;
    // The brackets tell the colons of an IPv6 host from the one before the port. host is what
    // stands between them, and the rest must be empty or a colon with a port.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(base_error("has an invalid IPv6 host."));
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return std::unexpected(base_error("has an invalid IPv6 host."));
            port = rest.substr(1);
        }
        if (port) TRY(validate_port(*port));
        if (host.empty()) return std::unexpected(base_error("host is required."));
    } else if (authority.find_first_of("[]") != std::string_view::npos) {
        return std::unexpected(base_error("has an invalid host."));
    } else if (authority.find(':') != authority.rfind(':')) {
        // With two colons and no brackets it is unclear where the host ends, so the text is
        // refused and not split at a guess.
        return std::unexpected(base_error("IPv6 hosts must be bracketed."));
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        TRY(validate_port(*port));
        if (host.empty()) return std::unexpected(base_error("host is required."));
    } else {
        host = authority;
    }
    const bool allowed = ascii_lower(scheme) == "https" && !product_host().empty() &&
                         ascii_lower(host) == product_host() && (!port || *port == "443");
    if (!allowed) return fail(credential_refusal());
    return base;
}

Result<std::optional<std::string>> validate_raw_access_key(std::optional<std::string_view> text) {
    if (!text) return std::optional<std::string>();
    std::string key = trim(*text);
    // A blank key counts as no key and is not an error, the same as a missing one.
    if (key.empty()) return std::optional<std::string>();
    if (key.size() > kMaxAccessKeyBytes) return fail("Access key must be 256 characters or fewer.");
    // The key ends up in a header line, where a line break or other control character would
    // corrupt the request.
    for (char32_t c : utf8::decode_lossy(key))
        if (utf8::is_white_space(c) || is_control(c))
            return fail("Access key cannot contain whitespace or control characters.");
    return std::optional<std::string>(std::move(key));
}

// Writes one option in the form that curl reads from a configuration file. Unescaped, a quote
// would end the value early and a line break would start a new option. Name header with value a"b
// gives header = "a\"b".
std::string curl_config_line(std::string_view name, std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size() + 8);
    for (char c : value) {
        switch (c) {
            case '\\': escaped += "\\\\"; break;
            case '"': escaped += "\\\""; break;
            case '\n': escaped += "\\n"; break;
            case '\r': escaped += "\\r"; break;
            case '\t': escaped += "\\t"; break;
            default: escaped += c;
        }
    }
    return fmt::format("{} = \"{}\"\n", name, escaped);
}

std::string curl_config(std::optional<std::string_view> raw_access_key) {
    if (!raw_access_key) return {};
    return curl_config_line("header", fmt::format("{}: {}", kAccessKeyHeader, *raw_access_key));
}

// curl is started with an empty environment and cannot learn of a proxy from variables, so the
// system's choice for this target has to be passed in this line.
std::string curl_proxy_config(std::string_view target) {
    auto proxy = system_proxy::lookup(target);
    return proxy ? curl_config_line("proxy", *proxy) : std::string();
}

std::string curl_route_config() {
#ifdef QUILLO_ACCOUNT_TEST_ROUTES
    // Held until the text is complete, so the certificate file and the connect-to entries come
    // from the same route.
    std::lock_guard lock(g_route_mutex);
    if (!g_route) return {};
    std::string out = curl_config_line("cacert", g_route->ca_file);
    for (const std::string& m : g_route->connect_to) out += curl_config_line("connect-to", m);
    return out;
#else
    return {};
#endif
}

#ifdef QUILLO_ACCOUNT_TEST_ROUTES
void set_test_route(std::optional<TestRoute> route) {
    std::lock_guard lock(g_route_mutex);
    g_route = std::move(route);
}

// Hands out a copy made under the lock, so the caller can go on reading it after the route has
// changed.
std::optional<TestRoute> test_route() {
    std::lock_guard lock(g_route_mutex);
    return g_route;
}

void set_test_route_from_environment() {
    // Only loopback targets survive: the route exists for local fakes, never to send keys elsewhere.
    auto route = test_api_route::from_environment();
    // With no route in the environment, one that was set earlier stays in place.
    if (!route) return;
    set_test_route(TestRoute{std::move(route->ca_file), std::move(route->connect_to)});
}
#endif

// Returns 0 once all of data is written, else an errno value that the caller can pass to strerror.
int write_to_child(int fd, std::string_view data) {
    // A child that exits early closes its end of the pipe, and the SIGPIPE raised by the next
    // write would by default end the whole app. With the signal blocked, write reports EPIPE
    // instead.
    ScopedSigpipeBlock no_sigpipe;
    std::size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // Happens on a non-blocking pipe that is full. Each wait for room lasts up to 1000 ms, and
        // one that runs out ends the write. Any other result of poll goes back to write, which
        // reports the real error.
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 1000) == 0) return ETIMEDOUT;
            continue;
        }
        if (n < 0) return errno;
        // A write that takes nothing would keep the loop spinning, so it counts as a broken pipe.
        if (n == 0) return EPIPE;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

process::SpawnOptions curl_command() {
    process::SpawnOptions o;
    o.program = std::string(kCurlProgram);
    // Keeps curl from reading the user's own configuration file. curl honours this only as the
    // first argument, so further ones must be appended after it.
    o.args = {"--disable"};
    // No variables are inherited, so settings such as https_proxy cannot alter a transfer.
    o.env = process::Environment::exact({});
    return o;
}

void append_transfer_limits(std::vector<std::string>& args, const TransferLimits& limits) {
    // Raised to at least 1, because curl does not read 0 as an immediate timeout. With 30, a
    // connection that takes longer than 30 seconds, or a transfer below 1 byte per second for 30
    // seconds, is given up.
    const std::string idle = std::to_string(std::max<std::uint32_t>(1, limits.inactivity_secs));
    args.insert(args.end(), {"--connect-timeout", idle, "--speed-limit", "1", "--speed-time", idle});
    // Without max_secs there is no cap on the total time, so a long transfer may go on as long as
    // data keeps moving.
    if (limits.max_secs) args.insert(args.end(), {"--max-time", std::to_string(*limits.max_secs)});
}

// Runs a prepared command to its end. A CurlOutput comes back only for a successful exit; a failed
// start, write, wait or exit becomes an error that names label.
Result<CurlOutput> run_curl(process::SpawnOptions command, std::string_view config, std::string_view label,
                            std::chrono::seconds wait_limit) {
    command.stdin_mode = process::Stream::pipe;
    command.stdout_mode = process::Stream::pipe;
    command.stderr_mode = process::Stream::pipe;
    auto child = process::spawn(command);
    if (!child) return fail("Failed to start {}: {}", label, child.error().message);

    // The configuration is written whole before anything is read: curl reads it before it
    // connects, and it is far smaller than a pipe holds.
    if (const int err = write_to_child(child->stdin_pipe().get(), config); err != 0) {
        (void)child->kill(SIGKILL);
        (void)child->wait_for(5'000ms);
        return fail("Failed to write {} config: {}", label, std::strerror(err));
    }
    // End of file tells curl that the configuration is complete. With the pipe left open it would
    // go on reading and never connect.
    child->close_stdin();

    process::CommunicateOptions wait;
    // curl's own limits end the transfer; this only bounds a child that hangs regardless.
    wait.time_limit = wait_limit;
    auto output = child->communicate({}, wait);
    if (!output) return fail("{} failed to wait: {}", label, output.error().message);
    if (output->status.success()) return CurlOutput{output->status, std::move(output->out), std::move(output->err)};
    // json_request_for_response searches the message for "(curl exit 60):", so this wording and
    // the brackets and colon in the return below must stay in step with it.
    const std::string detail = output->status.signaled() ? std::string("curl terminated by signal")
                                                         : fmt::format("curl exit {}", output->status.code);
    return fail("{} failed ({}): {}", label, detail, trim(url::utf8_decode_lossy(output->err)));
}

Result<ApiResponse> parse_response(std::string_view stdout_bytes, std::string_view label) {
    // Bytes that are not UTF-8 do not survive this step, so the function suits text answers and
    // not binary ones.
    const std::string text = url::utf8_decode_lossy(stdout_bytes);
    // --write-out puts a line break and the status after the body, so the last line break is the
    // split and earlier ones belong to the body. {"a":1}\n200 gives status 200 and body {"a":1},
    // and \n204 an empty body.
    const std::size_t lf = text.rfind('\n');
    if (lf == std::string::npos) return fail("{} returned an unreadable response.", label);
    const std::string status = trim(std::string_view(text).substr(lf + 1));
    // Later code tests the first character of status or compares it as text, and relies on exactly
    // three digits.
    const bool digits = status.size() == 3 && std::all_of(status.begin(), status.end(), [](char c) {
                            return c >= '0' && c <= '9';
                        });
    if (!digits) return fail("{} returned an invalid HTTP status.", label);
    return ApiResponse{status, trim(std::string_view(text).substr(0, lf))};
}

std::optional<std::string> api_error_message(std::string_view body) {
    // Looks for {"error":{"message":"..."}}. A body that is not JSON, a missing or mistyped part
    // or a blank message gives none, which lets the caller fall back on its own wording.
    auto doc = json::parse(body, {.positions = false});
    if (!doc || !doc->is_object()) return std::nullopt;
    const json::Value* error = doc->find("error");
    if (!error || !error->is_object()) return std::nullopt;
    const json::Value* message = error->find("message");
    if (!message || !message->is_string()) return std::nullopt;
    std::string trimmed = trim(message->string_value());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::string ApiResponse::error_message(std::string_view label) const {
    if (auto message = api_error_message(body)) return *message;
    std::string detail;
    if (body.empty()) {
        detail = "No response body.";
    } else {
        // Cut by characters and not by bytes, so that no multi-byte character is split. Exactly
        // kErrorDetailChars characters are still shown whole, without dots.
        const std::u32string chars = utf8::decode_lossy(body);
        if (chars.size() > kErrorDetailChars) detail = utf8::encode(chars.substr(0, kErrorDetailChars)) + "...";
        else detail = body;
    }
    return fmt::format("{} failed with HTTP {}: {}", label, status, detail);
}

// Callable on an rvalue only, since success moves the body out. On failure the body is untouched,
// and error_message can still quote it.
Result<std::string> ApiResponse::into_body(std::string_view label) && {
    if (status.starts_with('2')) return std::move(body);
    return fail(error_message(label));
}

std::string certificate_message(std::string_view normalized_base_url) {
    // Only a base URL that matches the built-in development origin gets the hint about the local
    // authority file.
    if (!build_settings::dev_web_origin.empty() &&
        ascii_lower(normalized_base_url) == ascii_lower(build_settings::dev_web_origin)) {
        return fmt::format(
            "Could not trust the HTTPS certificate for {}. Make sure the local development certificate "
            "authority file in your home folder exists, then restart the desktop app.",
            normalized_base_url);
    }
    return fmt::format(
        "Could not trust the HTTPS certificate for {}. Check the network connection and the system's "
        "certificates, then try again.",
        normalized_base_url);
}

Result<ApiResponse> json_request_for_response(const ApiJsonRequest& request) {
    // Repeated here even when a caller has already checked, so each request passes the origin
    // check just before curl is set up.
    const std::string base = TRY(validate_credentialed_api_base_url(request.base_url));
    const std::optional<std::string> key = TRY(desktop_credentials::resolve(request.credential));

    // The path is joined straight to the origin, so it must start with a slash: without one, a
    // text like x would extend the host name. A second leading slash and control characters are
    // refused too.
    bool path_ok = !request.path.empty() && request.path.starts_with('/') && !request.path.starts_with("//");
    if (path_ok)
        for (char32_t c : utf8::decode_lossy(request.path))
            if (is_control(c)) path_ok = false;
    if (!path_ok) return fail("API request path is invalid.");
    const std::string target = base + std::string(request.path);

    process::SpawnOptions command = curl_command();
    // --silent drops the progress meter, while --show-error keeps the message that run_curl
    // quotes. --globoff stops curl from expanding brackets and braces in the URL.
    for (std::string_view a : {"--silent", "--show-error", "--globoff", "--max-time"}) command.args.emplace_back(a);
    command.args.push_back(std::to_string(request.timeout_secs));
    // The lone dash after --config makes curl read stdin, and --write-out adds the status that
    // parse_response splits off. Redirects are not followed, as --location is not given, so a 3xx
    // comes back as the answer.
    command.args.insert(command.args.end(), {"--request", std::string(request.method), "--url", target, "--config",
                                             "-", "--write-out", "\n%{http_code}", "--output", "-"});
    // curl takes a --data value that starts with @ as a file name, so the body must be JSON text,
    // which never starts that way.
    if (request.body) {
        command.args.insert(command.args.end(),
                            {"--header", "Content-Type: application/json", "--data", std::string(*request.body)});
    }
    // Other processes may be able to read an argument list, so the key travels in this text. Each
    // part is empty or ends in a line break, so they can simply be joined.
    std::string config = curl_config(key ? std::optional<std::string_view>(*key) : std::nullopt);
    config += curl_proxy_config(target);
    config += curl_route_config();

    auto ran = run_curl(std::move(command), config, request.label);
    // Done before any of the returns below, so the key in this buffer is wiped on failure too. A
    // plain memset could be dropped by the compiler, since the buffer is not read again.
    if (!config.empty()) explicit_bzero(config.data(), config.size());
    if (!ran) {
        const std::string& m = ran.error().message;
        // Exit 60 means that the server's certificate could not be verified, 77 that the authority
        // file could not be read. Both get advice in place of curl's own text.
        if (m.find("(curl exit 60):") != std::string::npos || m.find("(curl exit 77):") != std::string::npos)
            return fail(certificate_message(base));
        return std::unexpected(ran.error());
    }
    // curl also exits with 0 for HTTP errors, as --fail is not given, so a 404 is parsed like a
    // 200 and left to the caller.
    return parse_response(ran->out, request.label);
}

// For callers that need just the text: any status but 2xx becomes an error. Use
// json_request_for_response where the status itself matters.
Result<std::string> json_request_for_body(const ApiJsonRequest& request) {
    ApiResponse response = TRY(json_request_for_response(request));
    return std::move(response).into_body(request.label);
}

}  // namespace quillo::desktop::api_transport
