/*
 * Turns the access key and API base URL that a page supplies into a checked pair and hands it back
 * on request. A set request passes both values through the store's services, replaces the stored
 * pair under its lock and then wakes the uploads if something changed. A lookup runs a caller's
 * own values through the same services and fills the gaps from the stored pair.
 */
#include "screenshot_auth.h"

#include <fmt/format.h>

#include "quillo/build_settings.h"
#include "quillo/common/diagnostic.h"
#include "quillo/common/paths.h"

namespace quillo::desktop::screenshot {

namespace {

constexpr std::string_view kReferencePrefix = "native-v1:";

bool blank(const std::optional<std::string>& text) { return !text || paths::trim_white_space(*text).empty(); }

// A raw key: trimmed; no white space or control characters; at most 256 bytes.
Result<std::optional<std::string>> raw_key(const std::optional<std::string>& text) {
    // Having no key is a valid outcome, not a failure: absent, empty and all-blank text give an
    // empty optional.
    if (blank(text)) return std::optional<std::string>{};
    std::string_view key = paths::trim_white_space(*text);
    if (key.size() > 256) return fail("Access key must be 256 characters or fewer.");
    // Read as unsigned, bytes from 0x80 up pass; as a signed char 0xC3 would be -61 and fail the
    // 0x20 test.
    for (unsigned char c : key) {
        if (c <= 0x20 || c == 0x7F) return fail("Access key cannot contain whitespace or control characters.");
    }
    if (key.starts_with(kReferencePrefix)) return fail("Desktop sign-in is not available yet. Sign in again.");
    return std::optional<std::string>(std::string(key));
}

Result<std::string> product_origin_only(std::string_view url) {
    std::string_view t = paths::trim_white_space(url);
    if (t.empty()) return fail("API/web base URL is required.");
    if (t != build_settings::product_web_origin) {
        return fail("Only {} may receive desktop credentials.", build_settings::product_web_origin);
    }
    return std::string(t);
}

}  // namespace

ScreenshotAuthServices default_auth_services() {
    return {raw_key, product_origin_only,
            [] { native_diagnostic::write_line("Quillo screenshot: screenshot uploads are not available yet."); }};
}

Result<ScreenshotAuthContextRequest> decode_auth_request(const json::Value& v) {
    auto r = TRY(v.record("struct ScreenshotAuthContextRequest", {"accessKey", "apiBaseUrl"}));
    ScreenshotAuthContextRequest out;
    out.access_key = TRY(r.optional<std::string>("accessKey"));
    out.api_base_url = TRY(r.optional<std::string>("apiBaseUrl"));
    return out;
}

Status set_screenshot_auth_context(ScreenshotAuthStore& store, const ScreenshotAuthContextRequest& request) {
    // Held across resolution and the check, so two settings apply one after the other.
    auto changed = store.stored.with([&](StoredAuth& stored) -> Result<bool> {
        // A failure here or in the URL check leaves the lambda before either field is assigned, so
        // the old pair stays whole.
        auto key = TRY(store.services.resolve_access_key(request.access_key));
        std::optional<std::string> url;
        // A blank URL leaves url empty, which clears the stored one: a request replaces the pair
        // and does not merge with it.
        if (!blank(request.api_base_url)) url = TRY(store.services.validate_api_base_url(*request.api_base_url));
        const bool differs = key != stored.access_key || url != stored.api_base_url;
        stored.access_key = std::move(key);
        stored.api_base_url = std::move(url);
        return differs;
    });
    if (!changed) return std::unexpected(changed.error());
    // The lock is released by now, and setting the same pair again wakes nothing.
    if (*changed && store.services.wake_uploads) store.services.wake_uploads();
    return {};
}

Result<ResolvedScreenshotAuth> auth_context(ScreenshotAuthStore& store, const std::optional<std::string>& key_hint,
                                            const std::optional<std::string>& url_hint) {
    StoredAuth stored = TRY(store.stored.snapshot());
    auto hinted_key = TRY(store.services.resolve_access_key(key_hint));
    std::optional<std::string> url = stored.api_base_url;
    // A hint that fails its check ends the call; it does not fall back to the stored value.
    if (!blank(url_hint)) url = TRY(store.services.validate_api_base_url(*url_hint));
    // A URL is required, a key is not: the result may carry an empty key.
    if (!url) return fail(std::string(kSignInFirst));
    return ResolvedScreenshotAuth{*url, hinted_key ? hinted_key : stored.access_key};
}

}  // namespace quillo::desktop::screenshot
