// The identity sign-in's HTTP requests through curl: discovery, the token request and the desktop
// key exchange at the product web API, which stores the key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/api_transport.h"
#include "account/vantrel_auth_records.h"

namespace quillo::desktop::vantrel_auth {

inline constexpr int kRequestTimeoutSecs = 20;

struct VantrelDiscovery {
    std::string issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::vector<std::string> code_challenge_methods_supported;
};

// One exchange; any HTTP status is a response. extra_args go before the configuration switch.
Result<api_transport::ApiResponse> curl_request(std::string_view method, std::string_view url, std::string config,
                                                std::string_view label, std::vector<std::string> extra_args = {});

// The identity service's own document. Its issuer must be the identity origin and both endpoints
// https URLs on the identity host: the code and the verifier go nowhere else.
Result<VantrelDiscovery> vantrel_discovery();
Result<std::string> vantrel_access_token(std::string_view token_endpoint, std::string_view code,
                                         std::string_view verifier);
std::string authorize_error_message(std::string_view error, std::optional<std::string_view> description);
// Trades the identity token for the desktop key and stores it, unless a newer attempt took over.
SignInOutcome exchange_vantrel_access_token(std::string_view api_base_url, std::string_view identity_token,
                                            std::uint64_t attempt_id);

// An https URL on the identity origin's host (no other port, no user name).
bool on_identity_origin(std::string_view url_text);

}  // namespace quillo::desktop::vantrel_auth
