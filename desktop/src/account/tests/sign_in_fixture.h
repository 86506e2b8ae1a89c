// The sign-in tests' world: fakes of the identity service and of the product web API behind the
// test routes, a private Secret Service, and a scripted browser that follows the authorization
// page's redirect to the loopback callback.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "account/tests/account_fixture.h"
#include "account/vantrel_auth.h"
#include "support/keyring_session.h"

namespace quillo::desktop::account_test {

inline std::string identity_host() { return url::parse(build_settings::identity_origin)->hostname(); }
inline std::string identity_origin() { return std::string(build_settings::identity_origin); }

inline std::string discovery_body(std::string issuer = identity_origin(), std::string methods = R"(["plain","S256"])") {
    return fmt::format(R"({{"issuer":"{0}","authorization_endpoint":"{1}/authorize?tenant=t1",)"
                       R"("token_endpoint":"{1}/token","code_challenge_methods_supported":{2},"jwks_uri":"{1}/jwks"}})",
                       issuer, identity_origin(), methods);
}

inline std::string exchange_body(const std::string& key) {
    return fmt::format(R"({{"accessKey":"{}","authenticated":true,"organizationId":"org_7","source":"vantrel",)"
                       R"("user":{{"email":"ada@example.com","id":"user_7","name":"Ada"}}}})",
                       key);
}

class SignInTest : public AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        auto session = test::KeyringSession::shared();
        ASSERT_TRUE(session) << session.error().message;
        keyring_ = *session;
        auto idp = test::FakeWebApi::start(identity_host());
        ASSERT_TRUE(idp) << idp.error().message;
        idp_ = std::move(*idp);
        // One trust file for both fakes.
        ca_file_ = home_.home() / "test-cas.pem";
        std::ofstream(ca_file_) << api().server().ca_pem() << idp_->server().ca_pem();
        api_transport::set_test_route(api_transport::TestRoute{ca_file_.string(), {api().connect_to(), idp_->connect_to()}});
        idp_->script("GET", "/.well-known/openid-configuration", {{200, discovery_body()}});
        idp_->script("POST", "/token", {{200, R"({"access_token":"idt_1","token_type":"Bearer"})"}});
        // The authorization page signs the user in at once and sends the browser back.
        idp_->server().on_get("/authorize", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                challenge_ = req.get_param_value("code_challenge");
            }
            res.status = 302;
            res.set_header("Location", fmt::format("{}?code={}&state={}", req.get_param_value("redirect_uri"),
                                                   authorize_code_, req.get_param_value("state")));
        });
    }

    // The browser: opens the authorization URL and follows its redirect to the callback; the
    // callback's Location lands in browser_result().
    Status open_and_follow(const std::string& authorize) {
        std::lock_guard lock(mutex_);
        authorize_urls_.push_back(authorize);
        browsers_.emplace_back([this, authorize] {
            std::string result = follow(authorize);
            std::lock_guard inner(mutex_);
            browser_results_.push_back(result);
        });
        return {};
    }
    std::string follow(const std::string& authorize) {
        auto u = url::parse(authorize);
        if (!u) return "bad url";
        httplib::SSLClient idp("127.0.0.1", idp_->server().port());
        idp.set_ca_cert_path(idp_->ca_file().string().c_str());
        idp.enable_server_certificate_verification(true);
        auto first = idp.Get(u->pathname() + u->search());
        if (!first || first->status != 302) return "authorize failed";
        auto back = url::parse(first->get_header_value("Location"));
        if (!back) return "bad callback url";
        return callback(back->pathname() + back->search());
    }
    // One visit to the callback address; the answer's status and Location.
    static std::string callback(const std::string& path_and_query, const std::string& method = "GET") {
        httplib::Client c("127.0.0.1", vantrel_auth::kCallbackPort);
        c.set_connection_timeout(2);
        c.set_url_encode(false);  // the query goes as written
        c.set_read_timeout(30);
        auto r = method == "POST" ? c.Post(path_and_query) : c.Get(path_and_query);
        if (!r) return "refused";
        if (r->status == 303) return r->get_header_value("Location");
        return fmt::format("{} {}", r->status, r->body);
    }
    void join_browsers() {
        std::vector<std::thread> b;
        {
            std::lock_guard lock(mutex_);
            b.swap(browsers_);
        }
        for (auto& t : b) t.join();
    }
    void TearDown() override {
        join_browsers();
        AccountTest::TearDown();
    }
    vantrel_auth::SignInOptions browser_options() {
        return {.open_url = [this](const std::string& u) { return open_and_follow(u); }};
    }

    test::KeyringSession* keyring_ = nullptr;
    std::unique_ptr<test::FakeWebApi> idp_;
    std::filesystem::path ca_file_;
    std::string authorize_code_ = "code_1";
    std::mutex mutex_;
    std::string challenge_;
    std::vector<std::string> authorize_urls_;
    std::vector<std::string> browser_results_;
    std::vector<std::thread> browsers_;
};

}  // namespace quillo::desktop::account_test
