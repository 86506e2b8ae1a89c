// The access-key check: asks the product web API whether a desktop access key is valid and whose
// it is.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quillo/common/json.h"
#include "quillo/common/result.h"

namespace quillo::desktop::access_control {

inline constexpr std::string_view kAccessCheckPath = "/api/auth/access-key/check";
inline constexpr std::string_view kAccessCheckLabel = "Access check";
inline constexpr std::uint32_t kAccessCheckTimeoutSecs = 15;

struct AccessCheckRequest {
    std::optional<std::string> access_key;  // a raw key or a credential reference
    std::string api_base_url;
};

struct AccessCheckUser {
    std::optional<std::string> vantrel_subject;
    std::optional<std::string> created_at;
    std::string email;
    std::string id;
    std::optional<std::string> image_url;
    std::string name;
};

struct AccessCheckResult {
    bool authenticated = false;
    std::string organization_id;
    std::string source;
    AccessCheckUser user;
};

// The page's record, keys in their fixed order, missing optional values as null.
nlohmann::ordered_json to_json(const AccessCheckResult& result);

// Reads a user record of the web API (also in the sign-in's key exchange).
Result<AccessCheckUser> read_user(const json::Value& v);

// Reads the API's answer body ("Access check returned invalid JSON: ..." on any fault).
Result<AccessCheckResult> read_access_check_response(std::string_view body);

// Base URL, key, one request, the answer. A session the API reports as not authenticated is
// refused like a 401, so the pages treat it as a rejected sign-in.
Result<AccessCheckResult> check_access(const AccessCheckRequest& request);

}  // namespace quillo::desktop::access_control

template <>
struct quillo::json::Decode<quillo::desktop::access_control::AccessCheckRequest> {
    static quillo::Result<quillo::desktop::access_control::AccessCheckRequest> read(const quillo::json::Value& v);
};

namespace quillo::desktop::access_control {

// The trimmed id of a cloud or local recording, or the sentence that refuses it.
Result<std::string> validate_recording_id(std::string_view text);
// Every byte other than A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%XX" (one URL path segment).
std::string encode_path_segment(std::string_view text);

}  // namespace quillo::desktop::access_control
