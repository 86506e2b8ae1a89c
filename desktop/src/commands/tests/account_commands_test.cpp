// The account commands through the command surface on the headless shell.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "account/desktop_credentials.h"
#include "account/tests/account_fixture.h"
#include "app/run.h"
#include "commands/command_table.h"
#include "shell/headless/headless_backend.h"
#include "support/keyring_session.h"

namespace quillo::desktop::command_table {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

struct AccountHarness {
    shell::HeadlessBackend backend;
    std::unique_ptr<shell::Application> app;
    CommandTable table = build();

    explicit AccountHarness(json plugin_settings) {
        shell::Builder b;
        EXPECT_TRUE(run::register_states(b));
        b.on_command(table.dispatch);
        shell::AppContext context;
        context.config.plugin_settings = std::move(plugin_settings);
        auto built = b.build(backend, std::move(context));
        EXPECT_TRUE(built);
        app = std::move(built->app);
        shell::WindowConfig w;
        w.label = "main";
        w.url = "index.html";
        EXPECT_TRUE(backend.create_window(w));
    }

    std::string answer(const std::string& command, json args = json::object()) {
        auto promise = std::make_shared<std::promise<shell::CommandResult>>();
        auto fut = promise->get_future();
        app->handle_page_call(shell::PageCall{{"main", backend.window("main")->document_uri}, command, std::move(args)},
                              [promise](shell::CommandResult r) { promise->set_value(std::move(r)); });
        if (fut.wait_for(20s) != std::future_status::ready) return "no answer in time";
        auto r = fut.get();
        if (r) return "(ok) " + r->dump();
        return r.error().is_string() ? r.error().get<std::string>() : r.error().dump();
    }
};

class AccountCommands : public account_test::AccountTest {};

TEST_F(AccountCommands, CredentialsAndTheAccessCheck) {
    auto session = test::KeyringSession::shared();
    ASSERT_TRUE(session) << session.error().message;
    AccountHarness h(json::object());
    api().script("POST", "/api/auth/access-key/check", {{200, test::FakeWebApi::access_check_body()}});

    const std::string key = "qk_cmd_" + std::to_string(::getpid());
    const std::string reference = desktop_credentials::reference_of(key);
    EXPECT_EQ(h.answer("migrate_desktop_credential", {{"accessKey", key}}), "(ok) \"" + reference + "\"");
    EXPECT_EQ(h.answer("check_access", {{"request", {{"accessKey", reference}, {"apiBaseUrl", account_test::product_origin()}}}}),
              R"((ok) {"authenticated":true,"organizationId":"org_1","source":"desktop","user":{)"
              R"("createdAt":"2025-03-01T10:00:00Z","email":"ada@example.com","id":"user_1","imageUrl":null,"name":"Ada",)"
              R"("vantrelSubject":"sub_9"}})");
    EXPECT_EQ(h.answer("check_access", {{"request", {{"accessKey", reference}}}}),
              "invalid args `request` for command `check_access`: missing field `apiBaseUrl`");
    EXPECT_EQ(h.answer("clear_desktop_credential", {{"credentialReference", " " + reference}}),
              "Desktop credential reference is invalid.");
    EXPECT_EQ(h.answer("clear_desktop_credential", {{"credentialReference", reference}}), "(ok) null");
    EXPECT_EQ(h.answer("check_access", {{"request", {{"accessKey", reference}, {"apiBaseUrl", account_test::product_origin()}}}}),
              "Desktop sign-in has ended. Sign in again.");
    EXPECT_EQ(h.answer("migrate_desktop_credential", {{"accessKey", key}}), "Desktop sign-in has ended. Sign in again.");
}

TEST_F(AccountCommands, UpdaterProxy) {
    const std::string endpoint = account_test::product_origin() + "/downloads/latest.json";
    EXPECT_EQ(AccountHarness(json::object()).answer("updater_proxy"), "The updater has no endpoint configured.");
    EXPECT_EQ(AccountHarness(json{{"updater", {{"endpoints", json::array()}}}}).answer("updater_proxy"),
              "The updater has no endpoint configured.");
    AccountHarness h(json{{"updater", {{"endpoints", {endpoint, "https://other.example/x"}}}}});
    EXPECT_EQ(h.answer("updater_proxy"), "(ok) null");
    system_proxy::forget_cached_answers();
    home_.set_env("https_proxy", "http://proxy.lan:3128");
    EXPECT_EQ(h.answer("updater_proxy"), "(ok) \"http://proxy.lan:3128\"");
    system_proxy::forget_cached_answers();
    home_.set_env("https_proxy", "socks5://sock.lan:1080");
    EXPECT_EQ(h.answer("updater_proxy"), "(ok) null");
}

TEST_F(AccountCommands, SignInAnswersWithItsErrorRecord) {
    AccountHarness h(json::object());
    EXPECT_EQ(h.answer("start_vantrel_sign_in", {{"request", {{"apiBaseUrl", "https://evil.example"}}}}),
              R"({"kind":"failed","message":"Quillo can only send desktop access credentials to )" +
                  account_test::product_origin() + R"(."})");
    EXPECT_EQ(h.answer("start_vantrel_sign_in", {{"request", json::object()}}),
              "invalid args `request` for command `start_vantrel_sign_in`: missing field `apiBaseUrl`");
}

}  // namespace
}  // namespace quillo::desktop::command_table
