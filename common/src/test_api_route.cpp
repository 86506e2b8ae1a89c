/*
 * Builds an optional Route from two environment variables, one passed on as it is and one read as
 * a comma-separated list of connection mappings. Mappings whose target is not a loopback host are
 * dropped, and if none is left there is no route at all. from_environment() also requires
 * test_hooks::allowed(), while read_environment() does not ask it.
 */
#include "quillo/common/test_api_route.h"

#include <cstdlib>

#include "quillo/common/test_hooks.h"
#include "quillo/common/url.h"

namespace quillo::test_api_route {

namespace {

bool is_port(std::string_view s) {
    // Five digits at most keep value at or below 99999, so it cannot overflow before the range
    // test.
    if (s.empty() || s.size() > 5) return false;
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value > 0 && value <= 65535;
}

bool is_loopback_target(std::string_view host) {
    if (url::is_loopback_host(host)) return true;
    // Any 127.x.y.z written as four decimal parts.
    if (!host.starts_with("127.")) return false;
    int dots = 0, digits = 0;
    for (char c : host) {
        if (c == '.') {
            if (digits == 0 || digits > 3) return false;
            ++dots;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            ++digits;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0 && digits <= 3;
}

// HOST:PORT:TARGET:PORT, the target possibly a bracketed IPv6 address.
bool is_loopback_mapping(std::string_view m) {
    // In "a.test:443:[::1]:8443" the first two colons end the host and its port; the brackets then
    // keep the colons of ::1 out of the split, leaving the target "[::1]" and the port "8443".
    const auto first = m.find(':');
    if (first == std::string_view::npos || first == 0) return false;
    const auto second = m.find(':', first + 1);
    if (second == std::string_view::npos || !is_port(m.substr(first + 1, second - first - 1))) return false;
    std::string_view rest = m.substr(second + 1);
    std::string_view target;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
        target = rest.substr(0, close + 1);
        rest = rest.substr(close + 2);
    } else {
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) return false;
        target = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
    }
    return is_loopback_target(target) && is_port(rest);
}

}  // namespace

std::vector<std::string> loopback_mappings(std::string_view list) {
    std::vector<std::string> out;
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view one = list.substr(0, comma);
        while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
        while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
        // Entries that do not fit are skipped without an error: "x, a.test:443:localhost:80"
        // yields only the second one, trimmed.
        if (is_loopback_mapping(one)) out.emplace_back(one);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return out;
}

std::optional<Route> read_environment() {
    const char* ca = std::getenv(kCaVariable);
    const char* connect = std::getenv(kConnectToVariable);
    // An unset variable and an empty one count the same; both variables need a value.
    if (!ca || !*ca || !connect || !*connect) return std::nullopt;
    Route route{ca, loopback_mappings(connect)};
    if (route.connect_to.empty()) return std::nullopt;
    return route;
}

std::optional<Route> from_environment() {
    if (!test_hooks::allowed()) return std::nullopt;
    return read_environment();
}

}  // namespace quillo::test_api_route
