// The loopback route that end-to-end runs give a whole program in test builds: a CA file to trust
// and curl connect-to mappings ("quillo.app:443:127.0.0.1:PORT") from QUILLO_TEST_API_CA and
// QUILLO_TEST_API_CONNECT_TO. Only mappings whose target is this machine are kept: the route exists
// for local fakes and must never carry a request (and its key) anywhere else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::test_api_route {

inline constexpr const char* kCaVariable = "QUILLO_TEST_API_CA";
inline constexpr const char* kConnectToVariable = "QUILLO_TEST_API_CONNECT_TO";

struct Route {
    std::string ca_file;
    std::vector<std::string> connect_to;
};

// The comma-separated mappings of the list that have the form HOST:PORT:TARGET:PORT with a
// loopback TARGET (127.0.0.0/8, [::1] or localhost) and numeric ports; others are dropped.
std::vector<std::string> loopback_mappings(std::string_view list);

// The route of this process's environment; none when either variable is unset or empty, when no
// mapping is left, or when the program file is not a test build's own (test_hooks.h).
std::optional<Route> from_environment();
// The same without the test-build check.
std::optional<Route> read_environment();

}  // namespace quillo::test_api_route
