// URLs as the WHATWG URL Standard parses and serialises them (absolute URLs, no base).
// Non-special schemes ("quillo:", ...) follow the standard fully; special schemes (http, https,
// ws, wss, ftp, file) are parsed with ASCII and IDNA hosts, IPv4 and IPv6 addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillo/common/result.h"

namespace quillo::url {

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialised; std::nullopt when the URL has no host
    std::optional<std::uint16_t> port;  // absent when none or the scheme's default
    // A list of segments, or one opaque text for URLs such as "mailto:x" (opaque_path true).
    std::vector<std::string> path;
    bool opaque_path = false;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const;
    bool has_credentials() const { return !username.empty() || !password.empty(); }

    // The URL's text (its href).
    std::string serialize() const;
    // The getters of the standard's URL API.
    std::string protocol() const { return scheme + ":"; }
    std::string hostname() const { return host.value_or(""); }
    std::string port_text() const { return port ? std::to_string(*port) : std::string(); }
    std::string pathname() const;
    std::string search() const { return query && !query->empty() ? "?" + *query : std::string(); }
    std::string hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string(); }
};

// Parses an absolute URL. The error text names the failure (for example "invalid port").
Result<Url> parse(std::string_view input);

// application/x-www-form-urlencoded parsing: pieces split at "&", empty ones skipped, each split
// at its first "=", "+" as space, percent escapes decoded, bytes that are not UTF-8 as U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// A host of this machine as a parsed URL gives it: "127.0.0.1", "[::1]" or "localhost" (the only
// hosts that plain HTTP may reach where HTTPS is otherwise required).
bool is_loopback_host(std::string_view host);

// Percent-decodes bytes ("%zz" and a lone "%" stay as written).
std::string percent_decode(std::string_view input);

// UTF-8 text with every ill-formed sequence replaced by U+FFFD, as the standard's decoder does.
std::string utf8_decode_lossy(std::string_view bytes);

}  // namespace quillo::url
