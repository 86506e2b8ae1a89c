// The access key and API base URL that the pages hand over for screenshot uploads, kept in
// native code so uploads and their resumption outlive the page that asked for them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillo/common/guarded.h"
#include "quillo/common/json.h"
#include "quillo/common/result.h"

namespace quillo::desktop::screenshot {

inline constexpr std::string_view kAuthUnavailable = "Screenshot auth context is unavailable.";
inline constexpr std::string_view kSignInFirst = "Sign in before uploading screenshots.";

struct ScreenshotAuthContextRequest {
    std::optional<std::string> access_key;
    std::optional<std::string> api_base_url;
};
// An object with accessKey and apiBaseUrl, or an array of the two in that order.
Result<ScreenshotAuthContextRequest> decode_auth_request(const json::Value& v);

struct ResolvedScreenshotAuth {
    std::string api_base_url;
    std::optional<std::string> access_key;
    bool operator==(const ResolvedScreenshotAuth&) const = default;
};

// What the account subsystem lends: the credential resolver, the origin check and the upload
// wake. The defaults accept raw keys and the product origin only.
struct ScreenshotAuthServices {
    std::function<Result<std::optional<std::string>>(const std::optional<std::string>&)> resolve_access_key;
    std::function<Result<std::string>(std::string_view)> validate_api_base_url;
    std::function<void()> wake_uploads;
};
ScreenshotAuthServices default_auth_services();

struct StoredAuth {
    std::optional<std::string> access_key;  // always the raw key
    std::optional<std::string> api_base_url;
};

struct ScreenshotAuthStore {
    Guarded<StoredAuth> stored{std::string(kAuthUnavailable)};
    ScreenshotAuthServices services = default_auth_services();
};

// Resolves and checks the pair and stores it; wakes the uploads when it changed.
Status set_screenshot_auth_context(ScreenshotAuthStore& store, const ScreenshotAuthContextRequest& request);
// The stored pair, a caller's own values taking precedence.
Result<ResolvedScreenshotAuth> auth_context(ScreenshotAuthStore& store, const std::optional<std::string>& key_hint,
                                            const std::optional<std::string>& url_hint);

}  // namespace quillo::desktop::screenshot

template <>
struct quillo::json::Decode<quillo::desktop::screenshot::ScreenshotAuthContextRequest> {
    static quillo::Result<quillo::desktop::screenshot::ScreenshotAuthContextRequest> read(const Value& v) {
        return quillo::desktop::screenshot::decode_auth_request(v);
    }
};
