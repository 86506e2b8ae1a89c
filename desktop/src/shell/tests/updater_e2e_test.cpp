// The update run in the real program: a loopback update server on the product host publishes a
// newer version signed with the minisign program. The main window's badge offers it; every bad
// package, download or manifest leaves the running install as it was, with the text the user
// sees; a good one is verified, swapped in, the relaunch marker is written, the program restarts
// into the new version and that start reads the marker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillo/build_settings.h"
#include "quillo/common/test_hooks.h"
#include "support/desktop_session.h"
#include "support/fake_web_api.h"
#include "support/temp_home.h"
#include "support/update_publisher.h"
#include "support/virtual_display.h"
#include "support/wait.h"

namespace quillo::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kPagesApp = fs::path(QUILLO_PAGES_E2E_APP) / "quillo-desktop";
constexpr std::string_view kManifestPath = "/downloads/latest.json";
constexpr std::string_view kPackagePath = "/packages/quillo.tar.xz";

// The main window's update reports in the program's output after its first `from` bytes.
std::vector<nlohmann::json> update_reports(const std::string& err, size_t from = 0) {
    constexpr std::string_view kNeedle = "Quillo shell: page ready window=main label=update:";
    std::vector<nlohmann::json> out;
    for (size_t at = err.find(kNeedle, from); at != std::string::npos; at = err.find(kNeedle, at + 1)) {
        const size_t start = at + kNeedle.size();
        auto parsed = nlohmann::json::parse(err.substr(start, err.find('\n', start) - start), nullptr, false);
        if (!parsed.is_discarded()) out.push_back(std::move(parsed));
    }
    return out;
}

std::optional<nlohmann::json> last_update_report(const std::string& err) {
    auto all = update_reports(err);
    if (all.empty()) return std::nullopt;
    return all.back();
}

// A program file of the test's own: a hard link of the built one (or a copy across file systems).
void place_program(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // The test build's marker goes along, so the placed program still takes the test key and route.
    const fs::path marker = from.parent_path() / test_hooks::kMarkerName;
    if (fs::exists(marker)) fs::copy_file(marker, to.parent_path() / test_hooks::kMarkerName, fs::copy_options::overwrite_existing);
}

void write_file(const fs::path& p, std::string_view text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
}

class UpdaterEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kPagesApp)) GTEST_SKIP() << kPagesApp << " is not built";
        display_ = test::VirtualDisplay::shared();
        ASSERT_TRUE(display_) << display_.error().message;
        const std::string origin(build_settings::product_web_origin);
        host_ = origin.substr(origin.find("://") + 3);
        auto api = test::FakeWebApi::start(host_);
        ASSERT_TRUE(api) << api.error().message;
        api_ = std::move(*api);
        user_ = home_.home() / "user";
        install_ = user_ / ".local/opt/quillo";
        place_program(kPagesApp, install_ / "quillo-desktop");
        write_file(install_ / "running-version", "0.5.200");
        auto key = test::make_minisign_key(home_.home() / "keys", "release");
        ASSERT_TRUE(key) << key.error().message;
        key_ = *key;
        auto other = test::make_minisign_key(home_.home() / "keys", "other");
        ASSERT_TRUE(other) << other.error().message;
        other_ = *other;
        make_new_version();
    }

    // Version 0.5.201: a program file that answers --version as that version, notes that it was
    // started, and goes on as the built program from a folder of its own.
    void make_new_version() {
        const fs::path next = home_.home() / "next" / "quillo-desktop";
        place_program(kPagesApp, next);
        const fs::path folder = home_.home() / "stage" / "quillo-0.5.201";
        write_file(folder / "quillo-desktop",
                   "#!/bin/sh\n"
                   "if [ \"$1\" = --version ]; then echo 'quillo-desktop 0.5.201'; exit 0; fi\n"
                   "echo \"$0\" >> '" + started_file().string() + "'\n"
                   "exec '" + next.string() + "' \"$@\"\n",
                   fs::perms::owner_all);
        write_file(folder / "running-version", "0.5.201");
        const fs::path archive = home_.home() / "stage" / "quillo.tar.xz";
        ASSERT_TRUE(test::pack_program_folder(folder, archive));
        package_ = test::read_file(archive);
        auto sig = test::minisign_signature(key_, archive, "quillo 0.5.201");
        ASSERT_TRUE(sig) << sig.error().message;
        signature_ = *sig;
        auto by_other = test::minisign_signature(other_, archive, "quillo 0.5.201");
        ASSERT_TRUE(by_other) << by_other.error().message;
        other_signature_ = *by_other;
    }

    fs::path started_file() const { return home_.home() / "new-version-started"; }
    fs::path marker() const { return user_ / ".local/share/Quillo/updater-relaunch-pending"; }
    std::string package_url() const { return fmt::format("https://{}{}", host_, kPackagePath); }

    void publish_manifest(std::string body) {
        api_->script("GET", std::string(kManifestPath), {{200, std::move(body)}});
    }
    void publish(std::string_view version, std::string_view signature, std::string package) {
        publish_manifest(test::update_manifest(version, package_url(), signature));
        api_->script("GET", std::string(kPackagePath), {{200, std::move(package), "application/x-xz"}});
    }

    Result<std::unique_ptr<test::DesktopSession>> start() {
        return test::DesktopSession::start(
            **display_, {.program = install_ / "quillo-desktop",
                         .home = user_,
                         .env = {{"QUILLO_TEST_API_CA", api_->ca_file().string()},
                                 {"QUILLO_TEST_API_CONNECT_TO", api_->connect_to()},
                                 {"QUILLO_TEST_UPDATE_PUBLIC_KEY", key_.public_base64()}}});
    }

    // Waits for an update report that pred accepts; the last one seen.
    std::optional<nlohmann::json> wait_report(test::DesktopSession& s, const std::function<bool(const nlohmann::json&)>& pred,
                                              std::chrono::milliseconds limit = 60s) {
        std::optional<nlohmann::json> seen;
        test::wait_until(
            [&] {
                s.read_for(50ms);
                seen = last_update_report(s.err());
                return seen && pred(*seen);
            },
            limit);
        return seen;
    }

    void press_badge(test::DesktopSession& s, const nlohmann::json& report) {
        auto window = s.window("Quillo", 20s);
        ASSERT_TRUE(window) << window.error().message;
        auto done = (*display_)->click(*window, report["x"].get<int>(), report["y"].get<int>());
        ASSERT_TRUE(done) << done.error().message;
    }

    // Waits until the window shows the badge where the report puts it (enough of a small box around
    // its centre, its label at least, differs from the title bar's left end on that row; a page's
    // tree can be ahead of what is drawn), then saves the screenshot.
    bool badge_drawn(test::DesktopSession& s, const nlohmann::json& report, std::string_view name) {
        auto window = s.window("Quillo", 20s);
        if (!window) return false;
        const int x = report["x"].get<int>(), y = report["y"].get<int>();
        const bool drawn = test::wait_until(
            [&] {
                auto shot = s.screenshot(*window);
                if (!shot || x < 12 || y < 6 || x + 12 >= shot->width || y + 6 >= shot->height) return false;
                const auto bar = shot->at(4, y);
                int differ = 0, total = 0;
                for (int yy = y - 5; yy <= y + 5; ++yy) {
                    for (int xx = x - 10; xx <= x + 10; ++xx, ++total) differ += shot->looks_like(xx, yy, bar, 24) ? 0 : 1;
                }
                return differ * 8 > total;
            },
            20s, 200ms);
        (void)s.screenshot(*window, test::e2e_screenshot_path(name));
        return drawn;
    }

    // The running version is in place and nothing was left beside it.
    void expect_untouched() {
        EXPECT_EQ(test::read_file(install_ / "running-version"), "0.5.200");
        for (const auto& e : fs::directory_iterator(install_.parent_path())) {
            EXPECT_EQ(e.path(), install_) << "left beside the install: " << e.path();
        }
        EXPECT_FALSE(fs::exists(marker()));
        EXPECT_FALSE(fs::exists(started_file()));
    }

    test::TempHome home_;
    Result<test::VirtualDisplay*> display_ = fail("not started");
    std::unique_ptr<test::FakeWebApi> api_;
    std::string host_;
    fs::path user_, install_;
    test::MinisignKey key_, other_;
    std::string package_, signature_, other_signature_;
};

TEST_F(UpdaterEndToEnd, BadUpdatesLeaveTheInstallAndAGoodOneRestartsIntoTheNewVersion) {
    publish("0.5.201", signature_, package_);
    {
        auto session = start();
        ASSERT_TRUE(session) << session.error().message;
        auto& s = **session;
        ASSERT_TRUE(s.wait_for_page("main", 40s));
        auto offered = wait_report(s, [](const nlohmann::json& r) { return r["badge"] == "Update" && !r["x"].is_null(); });
        ASSERT_TRUE(offered && (*offered)["badge"] == "Update") << "no badge; output:\n" << s.err();
        EXPECT_EQ((*offered)["name"], "Install Quillo v0.5.201");
        EXPECT_EQ((*offered)["menu"], "Update to v0.5.201");
        EXPECT_TRUE(badge_drawn(s, *offered, "main-update-available")) << "the badge is not drawn";

        std::string tampered = package_;
        tampered[tampered.size() / 2] ^= 0x20;
        const std::string half = package_.substr(0, package_.size() / 2);
        struct Case {
            const char* name;
            std::function<void()> publish;
            std::string error;  // the start of the text shown
        } cases[] = {
            {"tampered package", [&] { publish("0.5.201", signature_, tampered); },
             "The update signature does not match the package."},
            {"truncated package", [&] { publish("0.5.201", signature_, half); },
             "The update signature does not match the package."},
            {"signed by another key", [&] { publish("0.5.201", other_signature_, package_); },
             "The update was signed with another key."},
            {"truncated download",
             [&] {
                 publish("0.5.201", signature_, package_);
                 const size_t full = package_.size();
                 api_->server().on_get(std::string(kPackagePath), [half, full](const httplib::Request&, httplib::Response& res) {
                     // Announces the whole length, sends half, then ends the connection.
                     res.set_content_provider(full, "application/x-xz", [half](size_t offset, size_t, httplib::DataSink& sink) {
                         if (offset >= half.size()) return false;
                         sink.write(half.data() + offset, half.size() - offset);
                         return true;
                     });
                 });
             },
             "The update download was incomplete."},
            {"invalid manifest", [&] { publish_manifest(R"({"version":"0.5.201"})"); }, "The update manifest is invalid: "},
        };
        for (auto& c : cases) {
            SCOPED_TRACE(c.name);
            c.publish();
            auto before = wait_report(s, [](const nlohmann::json& r) { return !r["x"].is_null() && r["busy"] == false; });
            ASSERT_TRUE(before && !(*before)["x"].is_null()) << s.err();
            const size_t pressed = s.err().size();
            press_badge(s, *before);
            // This install's outcome: its start cleared the last error, its end shows the new one.
            std::optional<nlohmann::json> after;
            test::wait_until(
                [&] {
                    s.read_for(50ms);
                    auto since = update_reports(s.err(), pressed);
                    bool started = std::any_of(since.begin(), since.end(), [](const auto& r) { return r["error"].is_null(); });
                    if (!started || since.empty()) return false;
                    after = since.back();
                    return (*after)["badge"] == "Retry update" && (*after)["error"].is_string();
                },
                60s);
            ASSERT_TRUE(after && (*after)["badge"] == "Retry update" && (*after)["error"].is_string())
                << "no failure shown; output:\n" << s.err().substr(pressed);
            EXPECT_TRUE((*after)["error"].get<std::string>().starts_with(c.error)) << (*after)["error"];
            EXPECT_EQ((*after)["menu"], "Retry update to v0.5.201");
            expect_untouched();
        }
        if (auto failed = last_update_report(s.err())) EXPECT_TRUE(badge_drawn(s, *failed, "main-update-failed"));

        // An older version at the time of the install: nothing to install, the badge goes.
        publish("0.5.199", signature_, package_);
        auto retry = wait_report(s, [](const nlohmann::json& r) { return !r["x"].is_null() && r["busy"] == false; });
        ASSERT_TRUE(retry && !(*retry)["x"].is_null());
        press_badge(s, *retry);
        auto withdrawn = wait_report(s, [](const nlohmann::json& r) { return r["badge"].is_null(); });
        ASSERT_TRUE(withdrawn && (*withdrawn)["badge"].is_null()) << "the badge stayed; output:\n" << s.err();
        EXPECT_EQ((*withdrawn)["menu"], "Quillo is up to date");
        expect_untouched();
        ASSERT_TRUE(s.stop());
    }

    // The good package, at the next start's check.
    publish("0.5.201", signature_, package_);
    auto session = start();
    ASSERT_TRUE(session) << session.error().message;
    auto& s = **session;
    ASSERT_TRUE(s.wait_for_page("main", 40s));
    auto offered = wait_report(s, [](const nlohmann::json& r) { return r["badge"] == "Update" && !r["x"].is_null(); });
    ASSERT_TRUE(offered && (*offered)["badge"] == "Update") << "no badge; output:\n" << s.err();
    // Pressed where the user sees it: the window shows once its page's first frame is drawn.
    EXPECT_TRUE(badge_drawn(s, *offered, "main-update-available-at-start")) << "the badge is not drawn";
    const size_t from = s.err().size();
    press_badge(s, *offered);
    // The shell's `>>` creates the file before it writes the line: wait for the whole line.
    ASSERT_TRUE(test::wait_until([&] { return test::read_file(started_file()).ends_with('\n'); }, 90s, 100ms))
        << "the new version was not started; output:\n" << (s.read_for(100ms), s.err().substr(from));
    EXPECT_EQ(test::read_file(started_file()), (install_ / "quillo-desktop").string() + "\n");
    EXPECT_EQ(test::read_file(install_ / "running-version"), "0.5.201");
    // The start of the new version read the marker that the page left (the window was open) and
    // removed it.
    EXPECT_TRUE(s.wait_for_line("keeping deferred startup show (updater relaunch, main window was visible)", 60s))
        << s.err().substr(from);
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(test::wait_until(
        [&] {
            s.read_for(50ms);
            return s.err().find("Quillo shell: first page call window=main\n", from) != std::string::npos;
        },
        40s))
        << "the new version's main page did not start; output:\n" << s.err().substr(from);
    EXPECT_TRUE(s.running());
    EXPECT_TRUE(s.stop());
}

}  // namespace
}  // namespace quillo::shell
