/*
 * Checks how an access key is verified against the web API and how each kind of answer becomes a
 * typed result or a failure text. A test scripts the reply with answer(), then calls check() for
 * the whole result or failure() for just the message, and may look at the requests that the fake
 * recorded. The reply has to be scripted before the call. The last test needs no server: it
 * decodes the request type straight from JSON.
 */
#include "account/access_control.h"

#include <gtest/gtest.h>

#include "account/desktop_credentials.h"
#include "account/tests/account_fixture.h"

namespace quillo::desktop::access_control {
namespace {

using account_test::product_origin;

class AccessCheck : public account_test::AccountTest {
protected:
    void answer(int status, std::string body, std::string type = "application/json") {
        api().script("POST", std::string(kAccessCheckPath), {{status, std::move(body), std::move(type)}});
    }
    Result<AccessCheckResult> check(std::optional<std::string> key, std::string base = product_origin()) {
        return check_access({std::move(key), std::move(base)});
    }
    // A successful check is reduced to "(ok)", so a test that expects a message fails visibly when
    // the check passes.
    std::string failure(std::optional<std::string> key = std::string("qk_1")) {
        auto r = check(std::move(key));
        return r ? "(ok)" : r.error().message;
    }
};

TEST_F(AccessCheck, ReturnsTheTypedResultAndSendsOneRequest) {
    // The blank space around the JSON shows that it is allowed on both sides, while other text
    // after the value is an error in FailingAnswers.
    answer(200, "  \n" + test::FakeWebApi::access_check_body() + "\n ");
    // Key and base URL are both given untidily: blanks are trimmed from each, and the trailing
    // slash is dropped from the base.
    auto r = check(std::string("  qk_live_1 "), " " + product_origin() + "/ ");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(to_json(*r).dump(),
              R"({"authenticated":true,"organizationId":"org_1","source":"desktop","user":{"vantrelSubject":"sub_9",)"
              R"("createdAt":"2025-03-01T10:00:00Z","email":"ada@example.com","id":"user_1","imageUrl":null,"name":"Ada"}})");
    auto seen = api().requests("POST", std::string(kAccessCheckPath));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("x-quillo-access-key"), "qk_live_1");
    EXPECT_EQ(seen[0].body, "{}");
}

// A missing key and a blank one are treated alike: the request still goes out, only without the
// header, and the refusal is the server's own text. One scripted answer serves both rounds of the
// loop.
TEST_F(AccessCheck, NoKeyGoesOutWithoutTheHeaderAndTheRefusalComesBack) {
    answer(401, R"({"error":{"message":"Access key is required."}})");
    for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("   ")})
        EXPECT_EQ(failure(key), "Access key is required.");
    for (const auto& r : api().requests("POST", std::string(kAccessCheckPath))) EXPECT_FALSE(r.has_header("x-quillo-access-key"));
}

// The fake answers with status 200, so the 401 in the text is put there by the check itself when
// the session says it is not authenticated.
TEST_F(AccessCheck, AnUnauthenticatedSessionIsARefusalThePagesRecognise) {
    answer(200, test::FakeWebApi::access_check_body(false));
    // The pages sign out on "HTTP 401" or "HTTP 403" in a failure text.
    EXPECT_EQ(failure(), "Access check failed with HTTP 401: The access key is not authenticated.");
}

TEST_F(AccessCheck, FailingAnswers) {
    // Long enough to be cut. The limit is 320 characters, and <html> takes 6 of them, so 314 of
    // the letters remain before the dots.
    const std::string html(400, 'h');
    struct Case {
        int status;
        std::string body;
        std::string want;
    };
    // Columns count from 1 and mark where the parser stood when it noticed the fault. In the
    // duplicate case, the closing quote of the second "authenticated" is the 48th character. For
    // the missing email it is the brace that closes user, at 100, since a field is known to be
    // missing only when its object ends.
    const Case cases[] = {
        {401, R"({"error":{"message":" Invalid access key. "}})", "Invalid access key."},
        {403, "", "Access check failed with HTTP 403: No response body."},
        {500, "<html>" + html, "Access check failed with HTTP 500: <html>" + html.substr(0, 314) + "..."},
        {200, "", "Access check returned invalid JSON: EOF while parsing a value at line 1 column 0"},
        {200, test::FakeWebApi::access_check_body() + " x",
         "Access check returned invalid JSON: trailing characters at line 1 column 237"},
        {200, R"({"session":{"authenticated":true,"authenticated":true}})",
         "Access check returned invalid JSON: duplicate field `authenticated` at line 1 column 48"},
        {200, R"({"session":{"authenticated":true,"organization":{"id":"o"},"source":"s","user":{"id":"u","name":"n"}}})",
         "Access check returned invalid JSON: missing field `email` at line 1 column 100"},
        {200, R"({"session":{"authenticated":true,"organization":{"id":"o"},"source":"s","user":{"email":"e","id":"u","name":null}}})",
         "Access check returned invalid JSON: invalid type: null, expected a string at line 1 column 112"},
        {200, R"({"session":{"authenticated":"yes","organization":{"id":"o"},"source":"s","user":{}}})",
         "Access check returned invalid JSON: invalid type: string \"yes\", expected a boolean at line 1 column 33"},
    };
    for (const Case& c : cases) {
        answer(c.status, c.body, c.status == 500 ? "text/html" : "application/json");
        EXPECT_EQ(failure(), c.want) << c.body;
    }
}

// vantrelSubject is null in the answer while createdAt and imageUrl are absent, and all three come
// out as null. Unknown keys are skipped at the top level, in organization and in user.
TEST_F(AccessCheck, OptionalUserFieldsAndUnknownKeys) {
    answer(200, R"({"extra":[1,{"x":null}],"session":{"authenticated":true,"organization":{"id":"o","n":1},)"
                R"("source":"web","user":{"email":"e@x","id":"u","name":"N","vantrelSubject":null,"more":true}}})");
    auto r = check(std::string("qk_1"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(to_json(*r)["user"].dump(),
              R"({"vantrelSubject":null,"createdAt":null,"email":"e@x","id":"u","imageUrl":null,"name":"N"})");
}

TEST_F(AccessCheck, ChecksBaseUrlAndKeyBeforeAnyRequest) {
    // A good answer is waiting, so a request that slipped through would succeed and show up in the
    // count at the end.
    answer(200, test::FakeWebApi::access_check_body());
    auto bad_base = check(std::string("qk_1"), "https://evil.example");
    EXPECT_EQ(bad_base.error().message,
              "Quillo can only send desktop access credentials to " + product_origin() + ".");
    // One character over the limit of 256.
    EXPECT_EQ(failure(std::string(257, 'k')), "Access key must be 256 characters or fewer.");
    EXPECT_EQ(failure(std::string("qk \"x\"")), "Access key cannot contain whitespace or control characters.");
    EXPECT_EQ(api().server().request_count(), 0u);
}

// An absent accessKey and a null one both decode to no key, but apiBaseUrl is required. Its error
// points at column 17, the closing brace of the 17-character text.
TEST(AccessCheckRequestDecoding, KeysAndTheirTypes) {
    auto read = [](std::string_view text) -> std::string {
        auto v = json::parse(text);
        if (!v) return v.error().message;
        auto r = v->as<AccessCheckRequest>();
        if (!r) return r.error().message;
        return r->access_key.value_or("(none)") + "|" + r->api_base_url;
    };
    EXPECT_EQ(read(R"({"apiBaseUrl":"u"})"), "(none)|u");
    EXPECT_EQ(read(R"({"accessKey":null,"apiBaseUrl":"u"})"), "(none)|u");
    EXPECT_EQ(read(R"({"accessKey":"k","apiBaseUrl":"u"})"), "k|u");
    EXPECT_EQ(read(R"({"accessKey":"k"})"), "missing field `apiBaseUrl` at line 1 column 17");
}

}  // namespace
}  // namespace quillo::desktop::access_control
