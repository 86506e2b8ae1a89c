/*
 * Carries out the network steps of a sign-in. The discovery document is fetched and checked first;
 * its token endpoint then takes the code and verifier and gives an access token, which is traded
 * at the product API for a desktop key. The three requests share curl_request, which returns an
 * HTTP error status as an ordinary response, so each caller judges the status itself. The last
 * step checks the process-wide pending slot, so that an attempt already replaced stores no key.
 */
#include "account/vantrel_auth_requests.h"

#include <algorithm>

#include <fmt/format.h>

#include "account/desktop_credentials.h"
#include "account/system_proxy.h"
#include "quillo/common/url.h"
#include "quillo/common/utf8.h"

namespace quillo::desktop::vantrel_auth {

namespace {

using api_transport::ApiResponse;
using api_transport::curl_config_line;
using json::Record;
using json::Value;

std::string trim(std::string_view s) { return std::string(utf8::trim_white_space(s)); }

Result<Value> parse_body(std::string_view body) { return json::parse(utf8::trim_white_space(body)); }

// The four members are all required: a document lacking one fails here, before any endpoint in it
// is used.
Result<VantrelDiscovery> read_discovery(std::string_view body) {
    Value doc = TRY(parse_body(body));
    Record o = TRY(doc.object("struct VantrelDiscovery"));
    VantrelDiscovery d;
    d.issuer = TRY(o.required<std::string>("issuer"));
    d.authorization_endpoint = TRY(o.required<std::string>("authorization_endpoint"));
    d.token_endpoint = TRY(o.required<std::string>("token_endpoint"));
    d.code_challenge_methods_supported = TRY(o.required<std::vector<std::string>>("code_challenge_methods_supported"));
    return d;
}

std::string without_trailing_slash(std::string s) {
    while (s.ends_with('/')) s.pop_back();
    return s;
}

}  // namespace

bool on_identity_origin(std::string_view url_text) {
    // Parsed parts are compared instead of a text prefix, because a longer host name can begin
    // with the same characters. If either URL does not parse, the answer is false.
    auto target = url::parse(url_text);
    auto origin = url::parse(identity_origin());
    if (!target || !origin) return false;
    return target->scheme == "https" && origin->scheme == "https" && target->host == origin->host &&
           target->port == origin->port && !target->has_credentials();
}

Result<ApiResponse> curl_request(std::string_view method, std::string_view url_text, std::string config,
                                 std::string_view label, std::vector<std::string> extra_args) {
    process::SpawnOptions command = api_transport::curl_command();
    // These arguments are visible in the process list, so callers put secrets in config, which
    // curl reads from standard input because of "--config -".
    command.args.insert(command.args.end(), {"--silent", "--show-error", "--max-time", std::to_string(kRequestTimeoutSecs),
                                             "--request", std::string(method), "--url", std::string(url_text)});
    command.args.insert(command.args.end(), extra_args.begin(), extra_args.end());
    // --write-out prints a newline and the status code after the body, on the same output; the
    // split at the end of this function depends on that.
    command.args.insert(command.args.end(), {"--config", "-", "--write-out", "\n%{http_code}", "--output", "-"});
    config += api_transport::curl_proxy_config(url_text);
    config += api_transport::curl_route_config();
    auto ran = api_transport::run_curl(std::move(command), config, label);
    // config can hold the code, the verifier or a bearer token, so it is overwritten before either
    // the failure or the success path returns.
    std::fill(config.begin(), config.end(), '\0');
    if (!ran) {
        // Turns curl's own failure into a message for the user. With the label "Vantrel sign-in",
        // "Vantrel sign-in failed (x): no route" becomes "Could not reach the network for Vantrel
        // sign-in: no route". Errors without that prefix are passed on unchanged.
        const std::string& m = ran.error().message;
        // run_curl's failure for a curl that ran: "{label} failed (...): {standard error}".
        const std::string prefix = fmt::format("{} failed (", label);
        if (!m.starts_with(prefix)) return std::unexpected(ran.error());
        const std::size_t colon = m.find("): ");
        const std::string err = colon == std::string::npos ? std::string() : trim(m.substr(colon + 3));
        if (err.empty()) return fail("Could not reach the network for {}.", label);
        return fail("Could not reach the network for {}: {}", label, err);
    }
    const std::string text = url::utf8_decode_lossy(ran->out);
    // The last newline is the one --write-out added, so newlines inside the body do no harm:
    // "{\n}\n200" splits into the status "200" and the body "{\n}".
    const std::size_t lf = text.rfind('\n');
    if (lf == std::string::npos) return fail("{} returned an unreadable response.", label);
    return ApiResponse{trim(std::string_view(text).substr(lf + 1)), trim(std::string_view(text).substr(0, lf))};
}

Result<VantrelDiscovery> vantrel_discovery() {
    const std::string origin = identity_origin();
    // The path is appended directly and the issuer is compared with this same text below, so the
    // configured origin must not end in a slash.
    ApiResponse r = TRY(curl_request("GET", origin + "/.well-known/openid-configuration", "", "Vantrel sign-in setup"));
    if (r.status.empty() || !r.status.starts_with('2'))
        return fail("Vantrel identity is unavailable right now (HTTP {}). Try again shortly.", r.status);
    auto d = read_discovery(r.body);
    if (!d) return fail("Vantrel identity returned unreadable discovery: {}", d.error().message);
    const auto& methods = d->code_challenge_methods_supported;
    if (std::find(methods.begin(), methods.end(), "S256") == methods.end())
        return fail("Vantrel identity no longer supports S256 PKCE, so this app cannot sign in.");
    // Only the advertised issuer is normalised, so one that differs from the origin just by
    // trailing slashes is accepted.
    if (without_trailing_slash(d->issuer) != origin)
        return fail("Vantrel identity advertised an issuer other than {}.", origin);
    if (!on_identity_origin(d->authorization_endpoint))
        return fail("Vantrel identity advertised an authorize endpoint outside {}.", origin);
    if (!on_identity_origin(d->token_endpoint))
        return fail("Vantrel identity advertised a token endpoint outside {}.", origin);
    return d;
}

// A blank description counts as absent. The error "server_error" with the description "  " gives
// "Vantrel sign in failed: server_error."
std::string authorize_error_message(std::string_view error, std::optional<std::string_view> description) {
    if (error == "access_denied") return "Sign in was cancelled.";
    if (description) {
        const std::string d = trim(*description);
        if (!d.empty()) return fmt::format("Vantrel sign in failed: {}", d);
    }
    return fmt::format("Vantrel sign in failed: {}.", error);
}

Result<std::string> vantrel_access_token(std::string_view token_endpoint, std::string_view code,
                                         std::string_view verifier) {
    // Checked again here: the code and the verifier are secrets of this attempt.
    if (!on_identity_origin(token_endpoint))
        return fail("Vantrel identity advertised a token endpoint outside {}.", identity_origin());
    std::string config;
    // For name=content, data-urlencode encodes only the content, and curl joins the entries with
    // '&' into one form body. OAuth requires redirect_uri to equal the one sent in the authorize
    // request, hence the shared constant.
    for (const std::string& v : {std::string("grant_type=authorization_code"), "client_id=" + client_id(),
                                 "redirect_uri=" + std::string(kRedirectUri), "resource=" + identity_origin(),
                                 "code=" + std::string(code), "code_verifier=" + std::string(verifier)})
        config += curl_config_line("data-urlencode", v);
    // "=https" limits both the request and any redirect to https, as the body carries the code and
    // verifier.
    ApiResponse r = TRY(curl_request("POST", token_endpoint, std::move(config), "Vantrel sign-in",
                                     {"--proto", "=https", "--proto-redir", "=https"}));
    if (r.status.starts_with('2')) {
        // The lambda gives TRY a scope of its own: a parse failure lands in token, where it gets a
        // readable prefix, instead of leaving the whole function.
        auto token = [&]() -> Result<std::string> {
            Value doc = TRY(parse_body(r.body));
            Record o = TRY(doc.object("struct VantrelTokenResponse"));
            return o.required<std::string>("access_token");
        }();
        if (!token) return fail("Vantrel sign-in returned invalid JSON: {}", token.error().message);
        std::string t = trim(*token);
        if (t.empty()) return fail("Vantrel identity returned no access token.");
        return t;
    }
    // Outside 2xx the body should be an OAuth error object. If it cannot be read as one, for
    // example an HTML page, the message falls back to the HTTP status.
    auto oauth = [&]() -> Result<std::pair<std::string, std::optional<std::string>>> {
        Value doc = TRY(parse_body(r.body));
        Record o = TRY(doc.object("struct OAuthErrorResponse"));
        auto e = TRY(o.required<std::string>("error"));
        auto d = TRY(o.optional<std::string>("error_description"));
        return std::make_pair(std::move(e), std::move(d));
    }();
    if (!oauth) return fail("Vantrel sign in failed with HTTP {}. Try again.", r.status);
    return fail(authorize_error_message(oauth->first, oauth->second));
}

SignInOutcome exchange_vantrel_access_token(std::string_view api_base_url, std::string_view identity_token,
                                            std::uint64_t attempt_id) {
    using Kind = VantrelSignInError::Kind;
    constexpr std::string_view label = "Quillo desktop key exchange";
    auto response = curl_request("POST", fmt::format("{}/api/desktop-auth/exchange", api_base_url),
                                 // No body; its length is said, as servers expect of a POST.
                                 curl_config_line("header", fmt::format("Authorization: Bearer {}", identity_token)) +
                                     curl_config_line("header", "Content-Length: 0"),
                                 label);
    if (!response) return std::unexpected(VantrelSignInError::failed(response.error().message));
    // 403 has its own kind so that the pages can tell "sign in on the web first" from other
    // failures. The server's message is preferred, with the fixed sentence as fallback.
    if (response->status == "403") {
        auto m = api_transport::api_error_message(response->body);
        return std::unexpected(VantrelSignInError{
            Kind::web_sign_in_required, m.value_or("Sign in to Quillo in your browser once before connecting the desktop app.")});
    }
    if (response->status.empty() || !response->status.starts_with('2'))
        return std::unexpected(VantrelSignInError::failed(response->error_message(label)));
    auto parsed = [&]() -> Result<std::pair<std::string, VantrelSignInResult>> {
        // Duplicate keys are refused, so a reply naming accessKey twice is an error and not a
        // silent choice between two values.
        Value doc = TRY(json::parse(utf8::trim_white_space(response->body), {.refuse_duplicate_keys = true}));
        Record o = TRY(doc.object("struct VantrelExchangeResponse"));
        std::string key = TRY(o.required<std::string>("accessKey"));
        VantrelSignInResult r;
        r.authenticated = TRY(o.required<bool>("authenticated"));
        r.organization_id = TRY(o.required<std::string>("organizationId"));
        r.source = TRY(o.required<std::string>("source"));
        r.user = TRY(o.required("user", access_control::read_user));
        return std::make_pair(std::move(key), std::move(r));
    }();
    if (!parsed) return std::unexpected(VantrelSignInError::failed(fmt::format("{} returned invalid JSON: {}", label, parsed.error().message)));

    PendingSlot& slot = pending_sign_in();
    // The lock is held from the id check until the key is stored. Released in between, it would
    // let a newer attempt take the slot and then have this older key stored after it.
    std::lock_guard lock(slot.mutex);
    if (!slot.record || slot.record->id != attempt_id)
        return std::unexpected(VantrelSignInError::failed(std::string(kReplaced)));
    auto reference = desktop_credentials::store_credential(parsed->first, true);
    // The plain key is wiped whether or not storing worked; from here on only the reference to the
    // stored credential is passed along.
    std::fill(parsed->first.begin(), parsed->first.end(), '\0');
    if (!reference) return std::unexpected(VantrelSignInError::failed(reference.error().message));
    parsed->second.credential_reference = std::move(*reference);
    return parsed->second;
}

}  // namespace quillo::desktop::vantrel_auth
