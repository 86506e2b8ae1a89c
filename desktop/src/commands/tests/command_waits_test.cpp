// Commands that wait for minutes do not hold up the others: eight of them in flight (dialogs
// left open, a sign-in waiting for its browser, uploads the storage fake holds back) on the real
// command table and task runtime, while a list and a search answer. Runs in the sign-in suite:
// the sign-in binds the fixed callback port.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "account/desktop_credentials.h"
#include "account/tests/sign_in_fixture.h"
#include "commands/tests/command_harness.h"
#include "quillo/common/paths.h"
#include "recording/recording_video_save.h"
#include "recording/video_upload.h"
#include "screenshots/screenshot_settings.h"

namespace quillo::desktop::command_table {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Holds back the storage fake's answers until opened (or until its limit, so a broken run ends).
class Gate {
public:
    // Runs on the server's handler thread. The call counts itself in held_ while it waits, so a
    // test can tell that a request has really arrived. The predicate reads open_, so a call that
    // comes after open() passes straight through, and a spurious wake-up goes back to waiting.
    void hold() {
        std::unique_lock lock(m_);
        ++held_;
        changed_.notify_all();
        changed_.wait_for(lock, 60s, [&] { return open_; });
        --held_;
    }
    // The gate has no way to close again, so a second call is harmless: a passing test opens it at
    // the end and TearDown opens it once more.
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        changed_.notify_all();
    }
    // Takes the lock because handler threads change the count while the test thread polls it.
    std::size_t held() {
        std::lock_guard lock(m_);
        return held_;
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    std::size_t held_ = 0;
    bool open_ = false;
};

// Folds outcome and value into one string, so a single comparison checks both: a null success
// reads "(ok) null". String errors come out without JSON quotes, other errors as their JSON text.
std::string text_of(const shell::CommandResult& r) {
    if (r) return "(ok) " + r->dump();
    return r.error().is_string() ? r.error().get<std::string>() : r.error().dump();
}

class CommandWaits : public account_test::SignInTest {
protected:
    void SetUp() override {
        SignInTest::SetUp();
        // The process id keeps the key different between test processes running at the same time.
        key_ = "qk_waits_" + std::to_string(::getpid());
        api().script("POST", "/api/desktop-auth/exchange", {{200, account_test::exchange_body(key_)}});
        // Any PUT whose path begins with /media/slow lands here, so slow-thumb, slow-whole and
        // slow-part share one gate. The 200 is set only after hold() returns.
        api().server().on_put("/media/slow.*", [this](const httplib::Request&, httplib::Response& res) {
            gate_.hold();
            res.status = 200;
        });
        // The browser: xdg-open leaves the authorization URL where the test finds it.
        const fs::path bin = home_.home() / "bin";
        fs::create_directories(bin);
        browser_url_ = home_.home() / "browser-url";
        // The script writes to a .part file and renames it, so a test polling for the final name
        // cannot read half a URL. The temporary stream closes at the end of this statement, before
        // the permissions change.
        std::ofstream(bin / "xdg-open") << fmt::format("#!/bin/sh\nprintf '%s' \"$1\" > '{0}.part' && mv '{0}.part' '{0}'\n",
                                                       browser_url_.string());
        // Without the execute bit the script could not be run as a program from PATH.
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        // The fake's folder comes first so that it wins over an installed xdg-open; the system
        // folders stay because the script itself needs mv.
        home_.set_env("PATH", bin.string() + ":/usr/bin:/bin");

        // The environment and the fake browser are in place before the harness is built. Held
        // dialogs stay open until the test answers or cancels them by hand, which is what keeps
        // the dialog commands in flight.
        h_ = std::make_unique<CommandHarness>([](shell::HeadlessBackend& b) {
            b.hold_dialogs = true;
            b.has_save_dialog = true;
        });
        ASSERT_TRUE(h_->app);

        exports_ = paths::app_support_dir().value() / "Exports";
        fs::create_directories(exports_);
        // At 4096 bytes the file is long enough for the part upload below, which starts at 1024,
        // takes 2048 bytes and so ends before 3072.
        std::ofstream(exports_ / "render.mp4") << std::string(4096, 'v');
        std::ofstream(exports_ / "render.jpg") << "\xff\xd8 thumbnail \xff\xd9";
    }
    void TearDown() override {
        // A run that failed half-way leaves commands waiting (or queued to wait): answer them all
        // while the runtime shuts down.
        gate_.open();
        // SetUp may have stopped before there was an app; then there is no runtime to shut down
        // and only the base fixture is left to clean up.
        if (!h_ || !h_->app) return SignInTest::TearDown();
        // Shutdown waits on a second thread because this one has to keep pumping: the commands it
        // waits for need their dialogs and sign-in answered from the loop below.
        auto down = std::async(std::launch::async, [this] { h_->app->runtime().shutdown(); });
        bool signed_out = false;
        h_->pump_until([&] {
            // Repeated on each round, since a command that was still queued can open its dialog
            // after an earlier round.
            h_->cancel_held_dialogs();
            // A non-empty state means the browser was asked for, so a sign-in may be waiting on
            // its callback. The flag limits this to one denial. After a passing test the URL file
            // still exists, so the callback is sent then too and its result dropped.
            if (auto state = browser_state(); !state.empty() && !signed_out) {
                (void)callback("/oauth/callback?error=access_denied&state=" + state);
                signed_out = true;
            }
            return down.wait_for(0s) == std::future_status::ready;
        }, 60s);
        // The harness and its app go before the base fixture tears down the servers they were
        // talking to.
        h_.reset();
        SignInTest::TearDown();
    }

    // Returns a shared future so that one answer can be polled with waiting() and read more than
    // once.
    std::shared_future<shell::CommandResult> call(const std::string& command, json args = json::object()) {
        return h_->call(command, std::move(args));
    }
    // Pumps the harness until the future is ready, so get() does not block. On a timeout it
    // returns a plain text, which then shows up in the failed comparison.
    std::string answer_of(const std::shared_future<shell::CommandResult>& f) {
        if (!h_->pump_until([&] { return f.wait_for(0s) == std::future_status::ready; })) return "no answer in time";
        return text_of(f.get());
    }
    static bool waiting(const std::shared_future<shell::CommandResult>& f) {
        return f.wait_for(0s) == std::future_status::timeout;
    }
    // The state of the authorization URL the browser was sent to; "" before.
    std::string browser_state() {
        // Before the browser is asked for there is no file and the text is empty. An unparsable
        // URL and one without a state parameter give the same "" answer.
        std::ifstream in(browser_url_);
        auto u = url::parse(std::string(std::istreambuf_iterator<char>(in), {}));
        if (!u) return {};
        for (const auto& [k, v] : url::parse_form_urlencoded(u->query.value_or("")))
            if (k == "state") return v;
        return {};
    }

    std::unique_ptr<CommandHarness> h_;
    Gate gate_;
    fs::path browser_url_, exports_;
    std::string key_;
};

// Three phases: start the eight commands and prove that each is waiting, run two quick commands
// while they wait, then release the eight one by one and check that each answer reaches its own
// command.
TEST_F(CommandWaits, EightLongWaitsInFlightAndAListAndASearchStillAnswer) {
    const std::string base = account_test::product_origin();
    const fs::path folder = home_.home() / "Shots";
    fs::create_directories(folder);
    auto slow = [&](std::string_view name) { return fmt::format("{}/media/{}?sig=1", base, name); };

    // Dialog title -> the long command waiting on it.
    std::map<std::string, std::shared_future<shell::CommandResult>> dialogs;
    dialogs[std::string(video_upload::kPickerPrompt)] = call("upload_video", {{"request", {{"apiBaseUrl", base}, {"accessKey", "qk_1"}}}});
    dialogs[std::string(recording_video_save::kSavePrompt)] = call(
        "save_recording_video", {{"request", {{"apiBaseUrl", base}, {"accessKey", "qk_1"}, {"recordingId", "rec_1"}}}});
    dialogs[std::string(screenshot_settings::kFolderPrompt)] = call("choose_screenshot_folder");
    dialogs["Save video"] = call("zoom_choose_save_destination", {{"recordingId", "rec_2"}, {"format", "mp4"}});
    auto sign_in = call("start_vantrel_sign_in", {{"request", {{"apiBaseUrl", base}}}});
    std::vector<std::shared_future<shell::CommandResult>> uploads = {
        call("zoom_put_object", {{"localPath", (exports_ / "render.jpg").string()}, {"url", slow("slow-thumb")}}),
        call("zoom_put_object", {{"localPath", (exports_ / "render.mp4").string()}, {"url", slow("slow-whole")}}),
        call("zoom_put_part", {{"localPath", (exports_ / "render.mp4").string()}, {"url", slow("slow-part")},
                               {"offset", 1024}, {"bytes", 2048}}),
    };

    // Every one of them is waiting: its dialog open, its browser asked for, its upload held.
    ASSERT_TRUE(h_->pump_until([&] {
        // Four dialogs, one browser launch and three held uploads make the eight. Without this
        // barrier the quick commands could answer before the long ones had started, and the test
        // would prove nothing.
        return h_->backend.held_dialogs().size() == 4 && fs::exists(browser_url_) && gate_.held() == 3;
    })) << "dialogs " << h_->backend.held_dialogs().size() << ", uploads " << gate_.held();

    api().script("GET", "/api/recordings",
                 {{200, R"({"nextCursor":null,"organization":{"id":"o","name":"N","slug":"s"},"recordings":[]})"}});
    EXPECT_EQ(answer_of(call("list_recordings", {{"request", {{"accessKey", "qk_1"}, {"apiBaseUrl", base}, {"limit", 24}}}})),
              R"((ok) {"nextCursor":null,"organization":{"id":"o","name":"N","slug":"s"},"recordings":[]})");
    // Only the start of the answer is compared: success with a JSON object is enough here,
    // whatever the search finds.
    const std::string search = answer_of(call("search_local_screenshots", {{"query", ""}, {"limit", 10}, {"offset", 0}}));
    EXPECT_TRUE(search.starts_with("(ok) {")) << search;
    // Checked after the quick answers, which shows that they did not arrive merely because a long
    // command had ended and made room.
    for (const auto& [title, f] : dialogs) EXPECT_TRUE(waiting(f)) << title;
    EXPECT_TRUE(waiting(sign_in));
    for (const auto& f : uploads) EXPECT_TRUE(waiting(f));

    // Then each gets its own answer.
    const std::string kVideo(video_upload::kPickerPrompt), kSave(recording_video_save::kSavePrompt),
        kFolder(screenshot_settings::kFolderPrompt);
    // An empty optional stands for a dialog the user closed, which these two commands report as a
    // cancelled success and not as an error.
    ASSERT_TRUE(h_->backend.answer_held_dialog(kVideo, std::optional<std::string>{}));
    ASSERT_TRUE(h_->backend.answer_held_dialog(kSave, std::optional<std::string>{}));
    ASSERT_TRUE(h_->backend.answer_held_dialog(kFolder, std::optional<std::string>(folder.string())));
    ASSERT_TRUE(h_->backend.answer_held_dialog("Save video", std::optional<std::string>((folder / "take.mp4").string())));
    EXPECT_EQ(answer_of(dialogs[kVideo]), R"((ok) {"kind":"cancelled"})");
    EXPECT_EQ(answer_of(dialogs[kSave]), R"((ok) {"kind":"cancelled"})");
    // The expected path goes through dump() as well, so quoting and escaping match the answer.
    EXPECT_EQ(answer_of(dialogs[kFolder]), "(ok) " + json(folder.string()).dump());
    // The page gets a token here, not the chosen path; only its fixed prefix is checked.
    EXPECT_TRUE(answer_of(dialogs["Save video"]).starts_with(R"((ok) "zoom-save-)")) << answer_of(dialogs["Save video"]);

    const std::string state = browser_state();
    // A hard stop, because the callback below is of no use without the state that the sign-in
    // issued.
    ASSERT_EQ(state.size(), 32u);
    // The redirect is requested on another thread because this one has to pump in answer_of()
    // until the sign-in completes.
    auto browser = std::async(std::launch::async, [&] { return callback("/oauth/callback?code=code_1&state=" + state); });
    const std::string signed_in = answer_of(sign_in);
    ASSERT_TRUE(signed_in.starts_with("(ok) ")) << signed_in;
    // Skips the five characters of "(ok) " to leave the bare JSON.
    EXPECT_EQ(json::parse(signed_in.substr(5)).value("credentialReference", ""), desktop_credentials::reference_of(key_));
    EXPECT_EQ(browser.get(), account_test::identity_origin() + "/signed-in?app=quillo");

    gate_.open();
    for (const auto& f : uploads) EXPECT_EQ(answer_of(f), "(ok) null");
}

}  // namespace
}  // namespace quillo::desktop::command_table
