/*
 * Tests the sign-in helpers directly and the network steps against scripted servers: idp_ answers
 * as the identity service and api() as the product's own API. The discovery, token and key
 * exchange tests walk a table whose rows hold a status, a body and the exact message wanted, so a
 * changed wording or check shows up as one failed row. The key exchange also depends on the
 * process-wide pending sign-in slot, which its test fills first and clears at the end. The browser
 * test puts a script of its own in the place of xdg-open.
 */
#include "account/vantrel_auth_requests.h"

#include <gtest/gtest.h>

#include "account/desktop_credentials.h"
#include "account/tests/sign_in_fixture.h"
#include "account/vantrel_auth.h"
#include "quillo/common/sha256.h"

namespace quillo::desktop::vantrel_auth {
namespace {

using account_test::discovery_body;
using account_test::identity_origin;

TEST(SignInRecords, RandomValuesAndTheirForms) {
    for (int i = 0; i < 20; ++i) {
        // 43 characters is what 32 bytes take in base64url without padding: 256 bits at 6 bits a
        // character, rounded up. It is also the shortest verifier that PKCE allows.
        const std::string v = pkce_verifier().value();
        EXPECT_EQ(v.size(), 43u);
        EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
        // The argument counts bytes, not digits: 16 bytes give 32 lower-case hex digits.
        const std::string h = random_hex(16).value();
        EXPECT_EQ(h.size(), 32u);
        EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_EQ(random_hex(0).value(), "");
    EXPECT_NE(pkce_verifier().value(), pkce_verifier().value());
    // RFC 7636's example: the challenge of a verifier.
    const auto d = sha256::digest("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    // The raw digest bytes are encoded, not their hex form; the cast only lets the byte array be
    // viewed as characters.
    EXPECT_EQ(base64url(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(SignInRecords, AuthorizationUrlAndResultPages) {
    // The endpoint already has a query, with a raw space in it, and a fragment. The query must
    // stay in front of the added pairs, and the fragment must remain last.
    VantrelDiscovery d{identity_origin(), "https://id.example/authorize?tenant=t 1#frag", "https://id.example/token", {"S256"}};
    // Two encodings meet in one query: the endpoint's own space becomes %20 through the URL
    // parser, while the spaces in the scope become "+" through form_encode. The client id is
    // joined on as it is, so the comparison relies on form_encode leaving its characters alone.
    EXPECT_EQ(authorize_url(d, "CH", "st").value(),
              "https://id.example/authorize?tenant=t%201&response_type=code&client_id=" + client_id() +
                  "&redirect_uri=http%3A%2F%2F127.0.0.1%3A41763%2Foauth%2Fcallback"
                  "&scope=openid+profile+email+offline_access&state=st&code_challenge=CH&code_challenge_method=S256"
                  "&resource=" + form_encode(identity_origin()) + "#frag");
    // Only the start of the message is compared, because the rest is the URL parser's own text.
    d.authorization_endpoint = "not a url";
    EXPECT_TRUE(authorize_url(d, "c", "s").error().message.starts_with(
        "Vantrel identity advertised an unusable authorize endpoint: "));

    // The issuer has a path and a query of its own to show that both are replaced and not
    // extended.
    auto issuer = url::parse("https://id.example/tenant/x?q=1").value();
    EXPECT_EQ(result_location(issuer, std::nullopt), "https://id.example/signed-in?app=quillo");
    EXPECT_EQ(result_location(issuer, "cancelled"), "https://id.example/sign-in-failed?app=quillo&reason=cancelled");
    // Form encoding differs from plain percent-encoding here: "*" stays as it is, "~" is escaped
    // and a space becomes "+".
    EXPECT_EQ(form_encode("a b*-._~/"), "a+b*-._%7E%2F");

    // A denial has a fixed text whatever the description says. Other errors show the trimmed
    // description, and a blank or absent one falls back to the error code followed by a full stop.
    EXPECT_EQ(authorize_error_message("access_denied", "ignored"), "Sign in was cancelled.");
    EXPECT_EQ(authorize_error_message("server_error", "  Try later  "), "Vantrel sign in failed: Try later");
    EXPECT_EQ(authorize_error_message("server_error", "  "), "Vantrel sign in failed: server_error.");
    EXPECT_EQ(authorize_error_message("server_error", std::nullopt), "Vantrel sign in failed: server_error.");
}

class SignInRequests : public account_test::SignInTest {};

TEST_F(SignInRequests, Discovery) {
    const std::string origin = identity_origin();
    struct Case {
        int status;
        std::string body;
        std::string want;  // "(ok)" or the message
    };
    // The doubled braces are fmt's escape for literal ones. The body is valid except for the
    // absent token endpoint, and it is a single line, so the parser reports the column of the
    // closing brace, which equals the body's length.
    const std::string no_token = fmt::format(
        R"({{"issuer":"{0}","authorization_endpoint":"{0}/a","code_challenge_methods_supported":["S256"]}})", origin);
    // Keeps the issuer and the PKCE method valid, so that a row built with it can fail only on one
    // of its two endpoints.
    auto with_endpoint = [&](std::string authorize, std::string token) {
        return fmt::format(R"({{"issuer":"{}","authorization_endpoint":"{}","token_endpoint":"{}",)"
                           R"("code_challenge_methods_supported":["S256"]}})",
                           origin, authorize, token);
    };
    const Case cases[] = {
        {200, discovery_body(), "(ok)"},
        {200, discovery_body(origin + "/"), "(ok)"},
        {503, "down", "Vantrel identity is unavailable right now (HTTP 503). Try again shortly."},
        {200, discovery_body(origin, R"(["plain"])"), "Vantrel identity no longer supports S256 PKCE, so this app cannot sign in."},
        {200, discovery_body(origin, R"(["s256"])"), "Vantrel identity no longer supports S256 PKCE, so this app cannot sign in."},
        {200, no_token, "Vantrel identity returned unreadable discovery: missing field `token_endpoint` at line 1 column " +
                            std::to_string(no_token.size())},
        {200, discovery_body("https://evil.example"), "Vantrel identity advertised an issuer other than " + origin + "."},
        {200, with_endpoint(origin + "/a", "http" + origin.substr(5) + "/token"),
         "Vantrel identity advertised a token endpoint outside " + origin + "."},
        {200, with_endpoint(origin + "/a", "https://evil.example/token"),
         "Vantrel identity advertised a token endpoint outside " + origin + "."},
        {200, with_endpoint(origin + ":8443/a", origin + "/token"),
         "Vantrel identity advertised an authorize endpoint outside " + origin + "."},
        {200, with_endpoint("https://user@" + origin.substr(8) + "/a", origin + "/token"),
         "Vantrel identity advertised an authorize endpoint outside " + origin + "."},
    };
    for (const Case& c : cases) {
        idp_->script("GET", "/.well-known/openid-configuration", {{c.status, c.body}});
        auto d = vantrel_discovery();
        // Success is turned into "(ok)" so that one comparison covers both results; the body is
        // printed to identify the failing row.
        EXPECT_EQ(d ? std::string("(ok)") : d.error().message, c.want) << c.body;
    }
}

TEST_F(SignInRequests, NetworkFailuresNameTheRequest) {
    // Sends connections meant for port 443 of the identity host to port 1 on the loopback address,
    // where nothing is expected to listen. The code 7 in the message is curl's failure to connect.
    api_transport::set_test_route(api_transport::TestRoute{ca_file_.string(), {account_test::identity_host() + ":443:127.0.0.1:1"}});
    auto d = vantrel_discovery();
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().message.starts_with("Could not reach the network for Vantrel sign-in setup: curl: (7) "))
        << d.error().message;
}

TEST_F(SignInRequests, TokenRequest) {
    const std::string endpoint = identity_origin() + "/token";
    struct Case {
        int status;
        std::string body;
        std::string want;
    };
    // The token is trimmed, so one made only of spaces counts as absent. The column 13 is the
    // closing brace of {"token":"x"}. An error status with a readable OAuth error uses that error;
    // the HTML body has none, so its message gives the HTTP status instead.
    const Case cases[] = {
        {200, R"({"access_token":"  idt_9 "})", "(ok) idt_9"},
        {200, R"({"access_token":"   "})", "Vantrel identity returned no access token."},
        {200, R"({"token":"x"})", "Vantrel sign-in returned invalid JSON: missing field `access_token` at line 1 column 13"},
        {400, R"({"error":"invalid_grant","error_description":"  Code expired  "})", "Vantrel sign in failed: Code expired"},
        {400, R"({"error":"invalid_grant"})", "Vantrel sign in failed: invalid_grant."},
        {400, R"({"error":"access_denied","error_description":"x"})", "Sign in was cancelled."},
        {502, "<html>Bad gateway</html>", "Vantrel sign in failed with HTTP 502. Try again."},
    };
    for (const Case& c : cases) {
        idp_->script("POST", "/token", {{c.status, c.body}});
        // The code and the verifier contain "&" and "=", the separators of the form itself, so
        // leaving out the encoding would change the fields seen below.
        auto t = vantrel_access_token(endpoint, "code&1", "verifier=x");
        EXPECT_EQ(t ? "(ok) " + *t : t.error().message, c.want) << c.body;
    }
    // The form, in order, with the values encoded.
    auto seen = idp_->requests("POST", "/token");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].body, "grant_type=authorization_code&client_id=" + client_id() +
                                "&redirect_uri=http%3A%2F%2F127.0.0.1%3A41763%2Foauth%2Fcallback&resource=" +
                                form_encode(identity_origin()).replace(0, 0, "") + "&code=code%261&code_verifier=verifier%3Dx");
    // An endpoint off the identity origin gets nothing.
    const std::size_t before = idp_->server().request_count();
    EXPECT_EQ(vantrel_access_token("https://evil.example/token", "c", "v").error().message,
              "Vantrel identity advertised a token endpoint outside " + identity_origin() + ".");
    EXPECT_EQ(idp_->server().request_count(), before);
}

TEST_F(SignInRequests, KeyExchange) {
    using Kind = VantrelSignInError::Kind;
    // The process id keeps the stored key, and with it the credential reference, apart from those
    // of another test process running at the same time.
    const std::string key = "qk_exchange_" + std::to_string(::getpid());
    const std::uint64_t id = 1'000'000 + static_cast<std::uint64_t>(::getpid());
    {
        // Registers the attempt that the exchanges below claim to belong to. It has no cancel,
        // signals or listeners, as no browser or callback takes part. The block gives up the lock
        // before the first exchange starts.
        std::lock_guard lock(pending_sign_in().mutex);
        pending_sign_in().record = PendingSignIn{id, nullptr, nullptr, {}};
    }
    struct Case {
        int status;
        std::string body;
        Kind kind;
        std::string want;
    };
    // A 403 means that the user must first sign in on the website, so it has its own kind; the
    // server's message is preferred to the built-in one. The other rows are plain failures,
    // including a 200 answer whose key contains a space. Column 17 is the closing brace of
    // {"accessKey":"k"}.
    const Case cases[] = {
        {403, R"({"error":{"message":"Create your account on the website first."}})", Kind::web_sign_in_required,
         "Create your account on the website first."},
        {403, "", Kind::web_sign_in_required, "Sign in to Quillo in your browser once before connecting the desktop app."},
        {500, "", Kind::failed, "Quillo desktop key exchange failed with HTTP 500: No response body."},
        {200, R"({"accessKey":"k"})", Kind::failed,
         "Quillo desktop key exchange returned invalid JSON: missing field `authenticated` at line 1 column 17"},
        {200, account_test::exchange_body("bad key"), Kind::failed,
         "Access key cannot contain whitespace or control characters."},
    };
    for (const Case& c : cases) {
        api().script("POST", "/api/desktop-auth/exchange", {{c.status, c.body}});
        auto r = exchange_vantrel_access_token(account_test::product_origin(), "idt_1", id);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.want);
    }
    auto seen = api().requests("POST", "/api/desktop-auth/exchange");
    ASSERT_FALSE(seen.empty());
    // The identity token is sent as the bearer credential, and no access key goes along with it.
    EXPECT_EQ(seen[0].header("authorization"), "Bearer idt_1");
    EXPECT_FALSE(seen[0].has_header("x-quillo-access-key"));

    // A late exchange, after a newer attempt took the slot, stores nothing.
    api().script("POST", "/api/desktop-auth/exchange", {{200, account_test::exchange_body(key)}});
    // The slot still holds id, so calling with id + 1 stands for any attempt that is no longer the
    // registered one.
    auto late = exchange_vantrel_access_token(account_test::product_origin(), "idt_1", id + 1);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, std::string(kReplaced));
    // The error alone would not show that the key was left out of the store, so its reference is
    // looked up too and must not resolve.
    EXPECT_EQ(desktop_credentials::resolve(desktop_credentials::reference_of(key)).error().message,
              std::string(desktop_credentials::kUnavailable));
    auto ok = exchange_vantrel_access_token(account_test::product_origin(), "idt_1", id);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->credential_reference, desktop_credentials::reference_of(key));
    // Comparing the whole text fixes the field order and the explicit nulls, and shows that the
    // page gets the reference and not the key.
    EXPECT_EQ(to_json(*ok).dump(), fmt::format(R"({{"credentialReference":"{}","authenticated":true,"organizationId":"org_7",)"
                                               R"("source":"vantrel","user":{{"vantrelSubject":null,"createdAt":null,)"
                                               R"("email":"ada@example.com","id":"user_7","imageUrl":null,"name":"Ada"}}}})",
                                               ok->credential_reference));
    EXPECT_EQ(*desktop_credentials::resolve(ok->credential_reference).value(), key);
    // The slot outlives this test, so the record is removed to keep later tests in the process
    // from finding it.
    std::lock_guard lock(pending_sign_in().mutex);
    pending_sign_in().record.reset();
}

TEST(SignInBrowser, OpensThroughXdgOpen) {
    test::TempHome home;
    const auto bin = home.home() / "bin";
    std::filesystem::create_directories(bin);
    const auto seen = home.home() / "opened";
    {
        // The script writes its first argument without a newline, so the file can be compared
        // exactly. Its last command sets the exit status: 1 for the argument "fail" and 0 for
        // others. The block closes the file before anything runs it.
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << seen.string() << "'\n[ \"$1\" != fail ]\n";
    }
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // The test's directory comes first, so its script is found before an installed xdg-open.
    home.set_env("PATH", bin.string() + ":/usr/bin:/bin");
    ASSERT_TRUE(open_in_browser("https://id.example/authorize?a=1&b=2"));
    std::ifstream in(seen);
    std::string opened((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The "&" arrives intact, which shows that the URL is passed as one argument and not through a
    // shell.
    EXPECT_EQ(opened, "https://id.example/authorize?a=1&b=2");
    auto failed = open_in_browser("fail");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "xdg-open ended with exit status 1");
}

TEST_F(SignInRequests, AnInvalidBaseUrlFailsBeforeAnything) {
    auto r = start_vantrel_sign_in({"https://evil.example"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, VantrelSignInError::Kind::failed);
    EXPECT_EQ(r.error().message,
              "Quillo can only send desktop access credentials to " + account_test::product_origin() + ".");
    // No request at all shows that the base URL is checked ahead of the discovery.
    EXPECT_EQ(idp_->server().request_count(), 0u);
}

}  // namespace
}  // namespace quillo::desktop::vantrel_auth
