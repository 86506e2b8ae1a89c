// The account commands through the command surface on the headless shell.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include "account/desktop_credentials.h"
#include "account/tests/account_fixture.h"
#include "app/run.h"
#include "commands/command_table.h"
#include "recording/recording_storage.h"
#include "screenshots/screenshot_artifacts.h"
#include "screenshots/screenshot_settings.h"
#include "shell/headless/headless_backend.h"
#include "support/keyring_session.h"
#include "support/text_png.h"

namespace quillo::desktop::command_table {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Runs the real command table in a headless application with a main window, whose page is the
// caller of the commands. Plugin settings are fixed when the application is built, so a test that
// needs other settings builds another harness.
struct AccountHarness {
    // Declared before app so that it is destroyed after it; the application is built on this
    // backend.
    shell::HeadlessBackend backend;
    std::unique_ptr<shell::Application> app;
    CommandTable table = build();

    // The checks are EXPECT_TRUE because the ASSERT macros return from the function, which a
    // constructor does not allow.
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

    // Flattens a command's outcome to one string, so a single comparison covers both success and
    // content. A success becomes "(ok) " plus compact JSON, so a null answer reads "(ok) null". An
    // error that is a string comes back bare, and an error record comes back as its JSON. Object
    // keys appear in alphabetical order, which the expected texts have to follow.
    std::string answer(const std::string& command, json args = json::object()) {
        // Shared with the reply callback, because a reply may come after the wait below has given
        // up and this function has returned.
        auto promise = std::make_shared<std::promise<shell::CommandResult>>();
        auto fut = promise->get_future();
        app->handle_page_call(shell::PageCall{{"main", backend.window("main")->document_uri}, command, std::move(args)},
                              [promise](shell::CommandResult r) { promise->set_value(std::move(r)); });
        // A command that never replies fails its comparison with this text instead of hanging the
        // run.
        if (fut.wait_for(20s) != std::future_status::ready) return "no answer in time";
        auto r = fut.get();
        if (r) return "(ok) " + r->dump();
        return r.error().is_string() ? r.error().get<std::string>() : r.error().dump();
    }
};

class AccountCommands : public account_test::AccountTest {};

// Follows one key through its life: migrating it yields a reference, check_access accepts the
// reference in place of the key, and clearing it makes both the reference and the key unusable.
TEST_F(AccountCommands, CredentialsAndTheAccessCheck) {
    auto session = test::KeyringSession::shared();
    ASSERT_TRUE(session) << session.error().message;
    AccountHarness h(json::object());
    api().script("POST", "/api/auth/access-key/check", {{200, test::FakeWebApi::access_check_body()}});

    // The process id keeps test processes that run at the same time from using the same key.
    const std::string key = "qk_cmd_" + std::to_string(::getpid());
    const std::string reference = desktop_credentials::reference_of(key);
    EXPECT_EQ(h.answer("migrate_desktop_credential", {{"accessKey", key}}), "(ok) \"" + reference + "\"");
    EXPECT_EQ(h.answer("check_access", {{"request", {{"accessKey", reference}, {"apiBaseUrl", account_test::product_origin()}}}}),
              R"((ok) {"authenticated":true,"organizationId":"org_1","source":"desktop","user":{)"
              R"("createdAt":"2025-03-01T10:00:00Z","email":"ada@example.com","id":"user_1","imageUrl":null,"name":"Ada",)"
              R"("vantrelSubject":"sub_9"}})");
    // Without apiBaseUrl the request fails while its arguments are decoded, so the text names the
    // argument and the command.
    EXPECT_EQ(h.answer("check_access", {{"request", {{"accessKey", reference}}}}),
              "invalid args `request` for command `check_access`: missing field `apiBaseUrl`");
    // A leading space makes the reference invalid; it is not trimmed, unlike the recording id in
    // the deletion test.
    EXPECT_EQ(h.answer("clear_desktop_credential", {{"credentialReference", " " + reference}}),
              "Desktop credential reference is invalid.");
    EXPECT_EQ(h.answer("clear_desktop_credential", {{"credentialReference", reference}}), "(ok) null");
    // The same request that succeeded before the clear is now refused, which shows that the
    // reference no longer resolves.
    EXPECT_EQ(h.answer("check_access", {{"request", {{"accessKey", reference}, {"apiBaseUrl", account_test::product_origin()}}}}),
              "Desktop sign-in has ended. Sign in again.");
    // Migrating the cleared key again does not bring it back; it meets the same refusal.
    EXPECT_EQ(h.answer("migrate_desktop_credential", {{"accessKey", key}}), "Desktop sign-in has ended. Sign in again.");
}

// Goes from no endpoint, to an endpoint without a proxy, to an HTTP proxy and then a SOCKS proxy.
// Having no endpoint is an error, while having no proxy to report is a null answer.
TEST_F(AccountCommands, UpdaterProxy) {
    const std::string endpoint = account_test::product_origin() + "/downloads/latest.json";
    EXPECT_EQ(AccountHarness(json::object()).answer("updater_proxy"), "The updater has no endpoint configured.");
    // An empty endpoint list is treated the same as a missing updater section.
    EXPECT_EQ(AccountHarness(json{{"updater", {{"endpoints", json::array()}}}}).answer("updater_proxy"),
              "The updater has no endpoint configured.");
    AccountHarness h(json{{"updater", {{"endpoints", {endpoint, "https://other.example/x"}}}}});
    EXPECT_EQ(h.answer("updater_proxy"), "(ok) null");
    // Proxy answers are cached, so the null from the call above has to be forgotten before the
    // changed environment can show.
    system_proxy::forget_cached_answers();
    home_.set_env("https_proxy", "http://proxy.lan:3128");
    EXPECT_EQ(h.answer("updater_proxy"), "(ok) \"http://proxy.lan:3128\"");
    system_proxy::forget_cached_answers();
    home_.set_env("https_proxy", "socks5://sock.lan:1080");
    // A SOCKS proxy is set in the environment, yet the answer is null, the same as with no proxy.
    EXPECT_EQ(h.answer("updater_proxy"), "(ok) null");
}

// The command's own failures are records with kind and message, which answer() prints as JSON. A
// decoding failure happens earlier and stays a plain sentence.
TEST_F(AccountCommands, SignInAnswersWithItsErrorRecord) {
    AccountHarness h(json::object());
    // An API address other than the product origin is refused, and the message names the origin
    // that is accepted.
    EXPECT_EQ(h.answer("start_vantrel_sign_in", {{"request", {{"apiBaseUrl", "https://evil.example"}}}}),
              R"({"kind":"failed","message":"Quillo can only send desktop access credentials to )" +
                  account_test::product_origin() + R"(."})");
    EXPECT_EQ(h.answer("start_vantrel_sign_in", {{"request", json::object()}}),
              "invalid args `request` for command `start_vantrel_sign_in`: missing field `apiBaseUrl`");
}

// The local take may go only after the server confirms the delete, so the same request is sent
// first against a refusal and then against a confirmation.
TEST_F(AccountCommands, DeletingACloudRecordingRemovesItsTakeFolder) {
    AccountHarness h(json::object());
    auto take = recording_storage::take_dir("rec_take");
    ASSERT_TRUE(take) << take.error().message;
    // The segments folder and the manifest make this look like a real take.
    std::filesystem::create_directories(*take / "segments" / "video");
    std::ofstream(*take / "manifest.json") << "{}";
    // Checks the setup first, so that a later failure points at the delete command and not at a
    // folder that was never recognised as a take.
    ASSERT_TRUE(recording_storage::is_take_dir(*take));
    // The id is padded with spaces while the scripted path and the folder use rec_take, so the
    // command has to trim it for both.
    const json request = {{"accessKey", "qk_1"}, {"apiBaseUrl", account_test::product_origin()}, {"recordingId", " rec_take "}};

    // A refusal by the server keeps the take.
    api().script("DELETE", "/api/recordings/rec_take", {{200, R"({"deleted":false})"}, {200, R"({"deleted":true})"}});
    // The server replied with status 200 here; it is the false in the body that counts as the
    // refusal.
    EXPECT_EQ(h.answer("delete_recording", {{"request", request}}), "Recording was not deleted.");
    EXPECT_TRUE(std::filesystem::exists(*take / "manifest.json"));
    EXPECT_EQ(h.answer("delete_recording", {{"request", request}}), R"((ok) {"deleted":true})");
    EXPECT_FALSE(std::filesystem::exists(*take));
    // No local take at all is a delete too.
    EXPECT_EQ(h.answer("delete_recording", {{"request", request}}), R"((ok) {"deleted":true})");
    // Three calls reach the server: the refusal, the delete and the repeat with no local take.
    // Only two replies are scripted, so the last one serves the third call as well.
    EXPECT_EQ(api().requests("DELETE", "/api/recordings/rec_take").size(), 3u);
}

// Pins the exact JSON the page receives for listing, renaming and visibility, together with the
// limits checked on their input.
TEST_F(AccountCommands, RecordingCommandsAnswerInTheirShapes) {
    AccountHarness h(json::object());
    const std::string base = account_test::product_origin();
    api().script("GET", "/api/recordings",
                 {{200, R"({"nextCursor":"n1","organization":{"id":"o","name":"N","slug":"s"},"recordings":[)"
                        R"({"createdAt":"c","recordingId":"r1","state":"finalized","updatedAt":"u","title":"T"}]})"}});
    // The scripted recording has just five fields. The answer fills in the rest, with isPublic as
    // false and the others as null, so the page can count on the keys being there.
    EXPECT_EQ(h.answer("list_recordings", {{"request", {{"accessKey", "qk_1"}, {"apiBaseUrl", base}, {"cursor", nullptr}, {"limit", 24}}}}),
              R"((ok) {"nextCursor":"n1","organization":{"id":"o","name":"N","slug":"s"},"recordings":[)"
              R"({"createdAt":"c","finalizationProof":null,"isPublic":false,"manifestSummary":null,)"
              R"("modalJobStatus":null,"recordingId":"r1","sourceVideo":null,"state":"finalized",)"
              R"("thumbnailUrl":null,"title":"T","updatedAt":"u","workflowStatus":null}]})");
    // 101 is one above the highest limit allowed.
    EXPECT_EQ(h.answer("list_recordings", {{"request", {{"apiBaseUrl", base}, {"limit", 101}}}}),
              "List limit must be between 1 and 100.");
    // Compares only the beginning, which leaves room for more text after the field name.
    EXPECT_TRUE(h.answer("list_recordings", {{"request", {{"limit", 1}}}})
                    .starts_with("invalid args `request` for command `list_recordings`: missing field `apiBaseUrl`"));
    // One scripted reply serves both changes below. Each command picks its own field out of it:
    // rename answers the title, and visibility answers isPublic.
    api().script("PATCH", "/api/recordings/r1", {{200, R"({"recording":{"title":"T2","isPublic":true}})"}});
    EXPECT_EQ(h.answer("rename_recording", {{"request", {{"apiBaseUrl", base}, {"recordingId", "r1"}, {"title", "T2"}}}}),
              R"((ok) {"title":"T2"})");
    EXPECT_EQ(h.answer("set_recording_visibility", {{"request", {{"apiBaseUrl", base}, {"recordingId", "r1"}, {"isPublic", true}}}}),
              R"((ok) {"isPublic":true})");
    // Visibility rejects with its error record, the others with the sentence.
    EXPECT_EQ(h.answer("set_recording_visibility", {{"request", {{"apiBaseUrl", base}, {"recordingId", ".."}, {"isPublic", true}}}}),
              R"({"kind":"failed","message":"Recording ID cannot be a dot segment."})");
    // 121 characters is one over the longest name allowed.
    EXPECT_EQ(h.answer("rename_recording", {{"request", {{"apiBaseUrl", base}, {"recordingId", "r1"}, {"title", std::string(121, 'x')}}}}),
              "Recording name must be 120 characters or fewer.");
}

// Lists three cloud screenshots that differ in what exists locally: an uploaded artifact, a PNG in
// the offline folder, and nothing usable. The answer has to keep the server's order while adding
// the local fields to each entry.
TEST_F(AccountCommands, CloudScreenshotsComeBackJoinedWithArtifactsAndOfflineCopies) {
    AccountHarness h(json::object());
    constexpr const char* kUploaded = "sht_aaaaaaaaaaaaaaaa";
    constexpr const char* kOffline = "sht_bbbbbbbbbbbbbbbb";
    constexpr const char* kCloudOnly = "sht_cccccccccccccccc";
    const std::filesystem::path offline = home_.home() / "Pictures" / "Quillo";
    std::filesystem::create_directories(offline);
    // A real PNG whose name holds the id inside longer text, so the match cannot depend on the
    // name being exactly the id.
    ASSERT_TRUE(test::write_text_png(offline / (std::string("Screenshot ") + kOffline + ".png"), {"offline"}, 40, 20));
    std::ofstream(offline / (std::string(kCloudOnly) + ".png")) << "not a png";  // the name alone is no match

    auto settings = h.app->state<screenshot_settings::ScreenshotSettingsStore>();
    ASSERT_TRUE(settings);
    auto s = screenshot_settings::ScreenshotSettings::defaults();
    s.offline_folder = offline.string();
    // Sets the cached settings directly, so the command finds the temporary offline folder without
    // a settings command having to run.
    ASSERT_TRUE(settings->cached.with([&](std::optional<screenshot_settings::ScreenshotSettings>& c) { c = s; }));
    auto artifacts = h.app->state<screenshot_artifacts::ScreenshotArtifactStore>();
    ASSERT_TRUE(artifacts);
    screenshot_artifacts::NewScreenshotArtifact n;
    // Differs from the cloud id on purpose, so the answer shows whether localArtifactId holds the
    // local id or the cloud one.
    n.artifact_id = "sht_mmmmmmmmmmmmmmmm";
    n.file_name = "x.png";
    n.temp_path = home_.home() / "temp.png";
    auto a = artifacts->insert(n);
    ASSERT_TRUE(a) << a.error().message;
    // The uploaded state carries the cloud id and is what ties this artifact to the first listed
    // screenshot.
    ASSERT_TRUE(artifacts->set_upload_state(*a, screenshot_artifacts::UploadUploaded{kUploaded, "https://x/share"}));

    std::string items;
    // Every item claims a localFilePath of its own, which must not reach the page. The comma is
    // left out while items is still empty, so the joined text is a valid array body.
    for (const char* id : {kUploaded, kOffline, kCloudOnly})
        items += fmt::format(R"({}{{"createdAt":"c","isPublic":false,"screenshotId":"{}","state":"uploaded","updatedAt":"u",)"
                             R"("localFilePath":"/from/the/api.png"}})",
                             items.empty() ? "" : ",", id);
    api().script("GET", "/api/screenshots",
                 {{200, R"({"organization":{"id":"o","name":"N","slug":"s"},"screenshots":[)" + items + "]}"}});
    auto answer = h.answer("list_screenshots", {{"request", {{"accessKey", "qk_1"}, {"apiBaseUrl", account_test::product_origin()},
                                                             {"cursor", nullptr}, {"limit", 30}}}});
    ASSERT_TRUE(answer.starts_with("(ok) ")) << answer;
    // Skips the five characters of "(ok) " to leave the JSON.
    const json page = json::parse(answer.substr(5));
    ASSERT_EQ(page["screenshots"].size(), 3u);
    EXPECT_EQ(page["screenshots"][0]["localArtifactId"], "sht_mmmmmmmmmmmmmmmm");
    // The artifact's own path replaces the one sent by the server.
    EXPECT_EQ(page["screenshots"][0]["localFilePath"], (home_.home() / "temp.png").string());
    // A match in the offline folder supplies a path but no artifact id.
    EXPECT_TRUE(page["screenshots"][1]["localArtifactId"].is_null());
    EXPECT_EQ(page["screenshots"][1]["localFilePath"], (offline / (std::string("Screenshot ") + kOffline + ".png")).string());
    EXPECT_TRUE(page["screenshots"][2]["localArtifactId"].is_null());
    // The third file bears the right id but is not a PNG, so it is not offered, and the server's
    // path is cleared as well.
    EXPECT_TRUE(page["screenshots"][2]["localFilePath"].is_null());
    // The reply had no nextCursor; the page still gets the key, as null.
    EXPECT_TRUE(page["nextCursor"].is_null());

    // The server's success here is a 204 without a body, and the command makes up the deleted
    // record itself.
    api().script("DELETE", std::string("/api/screenshots/") + kUploaded, {{204, ""}});
    EXPECT_EQ(h.answer("delete_screenshot", {{"request", {{"apiBaseUrl", account_test::product_origin()}, {"screenshotId", kUploaded}}}}),
              R"((ok) {"deleted":true})");
    // Deleting in the cloud leaves the local artifact as it was.
    EXPECT_EQ(artifacts->uploaded_screenshot_artifacts()->size(), 1u);
}

}  // namespace
}  // namespace quillo::desktop::command_table
