// The whole sign-in on the real callback port 41763 (this suite runs one test at a time).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "account/desktop_credentials.h"
#include "account/tests/sign_in_fixture.h"
#include "quillo/common/sha256.h"

namespace quillo::desktop::vantrel_auth {
namespace {

using namespace std::chrono_literals;
using account_test::identity_origin;

class SignIn : public account_test::SignInTest {
protected:
    void SetUp() override {
        SignInTest::SetUp();
        key_ = "qk_signed_in_" + std::to_string(::getpid());
        api().script("POST", "/api/desktop-auth/exchange", {{200, account_test::exchange_body(key_)}});
    }
    // Starts an attempt on its own thread.
    std::future<SignInOutcome> start(SignInOptions options) {
        return std::async(std::launch::async, [options = std::move(options), this] {
            return start_vantrel_sign_in({account_test::product_origin()}, options);
        });
    }
    // Waits until an attempt is registered and its browser was asked for; the state it sent.
    std::string wait_for_browser_url(std::size_t n = 1) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(mutex_);
                if (authorize_urls_.size() >= n)
                    return url::parse(authorize_urls_[n - 1]).value().query.value_or("");
            }
            std::this_thread::sleep_for(10ms);
        }
        return {};
    }
    static std::string param(const std::string& query, const std::string& name) {
        for (const auto& [k, v] : url::parse_form_urlencoded(query))
            if (k == name) return v;
        return {};
    }
    // A browser that never comes back on its own: the test visits the callback itself.
    SignInOptions silent_browser() {
        return {.open_url = [this](const std::string& u) -> Status {
            std::lock_guard lock(mutex_);
            authorize_urls_.push_back(u);
            return {};
        }};
    }
    std::string key_;
};

TEST_F(SignIn, AuthoriseCallbackAndTheSignedInPage) {
    SignInOutcome outcome = start(browser_options()).get();
    ASSERT_TRUE(outcome) << outcome.error().message;
    join_browsers();
    ASSERT_EQ(browser_results_.size(), 1u);
    EXPECT_EQ(browser_results_[0], identity_origin() + "/signed-in?app=quillo");

    // The page gets the reference only; the key is in the Secret Service.
    const std::string page = to_json(*outcome).dump();
    EXPECT_EQ(page.find(key_), std::string::npos);
    EXPECT_EQ(outcome->credential_reference, desktop_credentials::reference_of(key_));
    EXPECT_EQ(*desktop_credentials::resolve(outcome->credential_reference).value(), key_);

    const std::string query = url::parse(authorize_urls_.at(0)).value().query.value();
    EXPECT_TRUE(query.starts_with("tenant=t1&response_type=code&client_id=")) << query;
    EXPECT_NE(query.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A41763%2Foauth%2Fcallback&"), std::string::npos);
    EXPECT_NE(query.find("&scope=openid+profile+email+offline_access&"), std::string::npos);
    EXPECT_EQ(param(query, "code_challenge_method"), "S256");
    // The verifier sent with the code is the one the challenge was made from.
    auto token = idp_->requests("POST", "/token");
    ASSERT_EQ(token.size(), 1u);
    std::string verifier;
    for (const auto& [k, v] : url::parse_form_urlencoded(token[0].body))
        if (k == "code_verifier") verifier = v;
    const auto digest = sha256::digest(verifier);
    EXPECT_EQ(base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())), challenge_);
    EXPECT_EQ(param(token[0].body, "code"), "code_1");
    // Once the attempt has ended the callback address refuses connections.
    EXPECT_EQ(callback("/oauth/callback?state=x"), "refused");
}

TEST_F(SignIn, ASecondAttemptReplacesTheFirst) {
    auto first = start(silent_browser());
    const std::string first_state = param(wait_for_browser_url(1), "state");
    ASSERT_FALSE(first_state.empty());
    auto second = start(browser_options());
    SignInOutcome replaced = first.get();
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().message == std::string(kReplaced) ||
                replaced.error().message == "Sign in was interrupted before your browser came back.")
        << replaced.error().message;
    SignInOutcome done = second.get();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->credential_reference, desktop_credentials::reference_of(key_));
}

// A request of the first attempt that the identity fake holds back until the second attempt's
// browser has opened, or until its limit. A replacement that waited for the held request would
// make the limit pass whatever the machine's speed, so the limit only bounds a broken run: the
// tests assert the order of events, not a time.
struct HeldUntilSecondBrowser {
    std::mutex m;
    std::condition_variable changed;
    int asked = 0;
    bool second_opened = false;
    std::optional<bool> opened_while_held;

    // The route's body: the first request waits, later ones pass.
    void arrive() {
        std::unique_lock lock(m);
        if (++asked > 1) return;
        changed.notify_all();
        opened_while_held = changed.wait_for(lock, 10s, [&] { return second_opened; });
    }
    bool wait_for_first_request() {
        std::unique_lock lock(m);
        return changed.wait_for(lock, 20s, [&] { return asked > 0; });
    }
    // The second attempt's browser: notes the opening, then records the URL as before. A broken
    // run's attempts end within the shorter browser wait instead of the 300 s.
    SignInOptions second_browser(SignInOptions recording) {
        recording.browser_wait = 20s;
        recording.open_url = [this, record = recording.open_url](const std::string& u) {
            {
                std::lock_guard lock(m);
                second_opened = true;
                changed.notify_all();
            }
            return record(u);
        };
        return recording;
    }
    bool opened_in_time() {
        std::lock_guard lock(m);
        return opened_while_held.value_or(false);
    }
};

// The first attempt's browser request is still being answered (its token request is held) when
// a second attempt starts: the second's browser opens without waiting for that request.
TEST_F(SignIn, ASecondBrowserOpensWhileTheFirstCallbackIsInItsTokenExchange) {
    HeldUntilSecondBrowser held;
    idp_->server().on_post("/token", [&](const httplib::Request&, httplib::Response& res) {
        held.arrive();
        res.status = 200;
        res.set_content(R"({"access_token":"idt_1"})", "application/json");
    });
    auto first = start(silent_browser());
    const std::string first_state = param(wait_for_browser_url(1), "state");
    ASSERT_EQ(first_state.size(), 32u);
    auto first_browser = std::async(std::launch::async, [&] { return callback("/oauth/callback?code=c1&state=" + first_state); });
    ASSERT_TRUE(held.wait_for_first_request());

    auto second = start(held.second_browser(silent_browser()));
    const std::string second_state = param(wait_for_browser_url(2), "state");
    ASSERT_EQ(second_state.size(), 32u);
    // The first attempt learns it was replaced once its token came, and so does its browser tab.
    SignInOutcome replaced = first.get();
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message, kReplaced);
    EXPECT_EQ(first_browser.get(), identity_origin() + "/sign-in-failed?app=quillo&reason=failed");
    EXPECT_TRUE(held.opened_in_time()) << "the second browser waited for the first token request";
    EXPECT_EQ(callback("/oauth/callback?code=c2&state=" + second_state), identity_origin() + "/signed-in?app=quillo");
    SignInOutcome done = second.get();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->credential_reference, desktop_credentials::reference_of(key_));
}

// The first attempt is still starting (its discovery request is held) when a second starts: the
// second discovers, binds and opens its browser meanwhile, and the first, once its answer came,
// gives way to the newer one instead of taking it over.
TEST_F(SignIn, ASecondBrowserOpensWhileTheFirstAttemptIsInItsDiscovery) {
    HeldUntilSecondBrowser held;
    idp_->server().on_get("/.well-known/openid-configuration", [&](const httplib::Request&, httplib::Response& res) {
        held.arrive();
        res.status = 200;
        res.set_content(account_test::discovery_body(), "application/json");
    });
    auto first = start(silent_browser());
    ASSERT_TRUE(held.wait_for_first_request());
    auto second = start(held.second_browser(silent_browser()));
    const std::string second_state = param(wait_for_browser_url(1), "state");
    ASSERT_EQ(second_state.size(), 32u);
    SignInOutcome replaced = first.get();
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message, kReplaced);
    EXPECT_TRUE(held.opened_in_time()) << "the second browser waited for the first discovery";
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(authorize_urls_.size(), 1u);  // the first attempt opened no browser
    }
    EXPECT_EQ(callback("/oauth/callback?code=c2&state=" + second_state), identity_origin() + "/signed-in?app=quillo");
    SignInOutcome done = second.get();
    ASSERT_TRUE(done) << done.error().message;
}

TEST_F(SignIn, AStaleStateReachesTheNewerAttemptsListenerAndIsTurnedAway) {
    auto first = start(silent_browser());
    const std::string stale = param(wait_for_browser_url(1), "state");
    auto second = start(silent_browser());
    const std::string current = param(wait_for_browser_url(2), "state");
    ASSERT_FALSE(first.get());
    ASSERT_NE(stale, current);
    EXPECT_EQ(callback("/oauth/callback?code=c&state=" + stale),
              identity_origin() + "/sign-in-failed?app=quillo&reason=failed");
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);  // still waiting
    EXPECT_EQ(callback("/oauth/callback?error=access_denied&state=" + current),
              identity_origin() + "/sign-in-failed?app=quillo&reason=cancelled");
    EXPECT_EQ(second.get().error().message, "Sign in was cancelled.");
}

TEST_F(SignIn, WhatTheListenerAnswers) {
    auto attempt = start(silent_browser());
    const std::string state = param(wait_for_browser_url(), "state");
    ASSERT_EQ(state.size(), 32u);
    const std::string failed = identity_origin() + "/sign-in-failed?app=quillo&reason=failed";
    EXPECT_EQ(callback("/oauth/callback"), failed);
    EXPECT_EQ(callback("/oauth/callback?code=c&state=" + std::string(32, '0')), failed);
    EXPECT_EQ(callback("/oauth/callback?state=a&state=b&code=c"),
              "400 Failed to deserialize query string: duplicate field `state`");
    EXPECT_EQ(callback("/oauth/callback?state=" + state, "POST"), "405 ");
    EXPECT_EQ(callback("/"), "404 ");
    EXPECT_EQ(callback("/favicon.ico"), "404 ");
    // None of these reached the attempt; the user declining does.
    EXPECT_EQ(attempt.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(callback("/oauth/callback?error=access_denied&state=" + state),
              identity_origin() + "/sign-in-failed?app=quillo&reason=cancelled");
    auto outcome = attempt.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "Sign in was cancelled.");
}

TEST_F(SignIn, CallbackFailuresReachTheAttempt) {
    struct Case {
        std::string query;  // after the state
        std::string location_reason;
        std::string message;
    };
    const Case cases[] = {
        {"", "failed", "The sign-in redirect carried no authorization code. Try signing in again."},
        {"&error=server_error&error_description=+Busy+now+", "failed", "Vantrel sign in failed: Busy now"},
        {"&error=temporarily_unavailable", "failed", "Vantrel sign in failed: temporarily_unavailable."},
    };
    for (const Case& c : cases) {
        authorize_urls_.clear();
        auto attempt = start(silent_browser());
        const std::string state = param(wait_for_browser_url(), "state");
        EXPECT_EQ(callback("/oauth/callback?state=" + state + c.query),
                  identity_origin() + "/sign-in-failed?app=quillo&reason=" + c.location_reason);
        auto outcome = attempt.get();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, c.message);
    }
}

TEST_F(SignIn, AFailedExchangeEndsOnTheFailurePage) {
    api().script("POST", "/api/desktop-auth/exchange", {{500, "<html>oops</html>", "text/html"}});
    auto outcome = start(browser_options()).get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "Quillo desktop key exchange failed with HTTP 500: <html>oops</html>");
    join_browsers();
    ASSERT_EQ(browser_results_.size(), 1u);
    EXPECT_EQ(browser_results_[0], identity_origin() + "/sign-in-failed?app=quillo&reason=failed");
}

TEST_F(SignIn, TheBrowserWaitHasALimit) {
    SignInOptions options = silent_browser();
    options.browser_wait = 300ms;
    auto outcome = start(options).get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "Sign in timed out waiting for your browser. Try again.");
    EXPECT_EQ(callback("/oauth/callback"), "refused");
}

TEST_F(SignIn, AForeignListenerOnThePortIsPortBusy) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;  // the port may still have connections of an earlier test in TIME_WAIT
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kCallbackPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    auto outcome = start(browser_options()).get();
    ::close(fd);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, VantrelSignInError::Kind::port_busy);
    EXPECT_EQ(to_json(outcome.error()).dump(),
              R"({"kind":"portBusy","message":"Port 41763 is in use, so sign in could not start. Quit whatever is using it and try again."})");
    EXPECT_TRUE(authorize_urls_.empty());  // no browser opened
}

}  // namespace
}  // namespace quillo::desktop::vantrel_auth
