// The updater against a loopback update server, with packages signed by the minisign program:
// a newer version is found, verified and swapped in; every kind of bad package or manifest leaves
// the install folder as it was, with the text the user sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include "quillo/common/base64.h"
#include "quillo/common/process.h"
#include "app/update_manifest.h"
#include "app/update_signature.h"
#include "app/updater.h"
#include "app/updater_plugin.h"
#include "shell/application.h"
#include "shell/headless/headless_backend.h"
#include "support/https_test_server.h"
#include "support/temp_home.h"
#include "support/update_publisher.h"

namespace quillo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing archive shows up later as a
// failed comparison or signature, not here.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders too. The stream is a temporary, closed at the end of its statement,
// so the data is on file before the permissions change. The default leaves the file without
// execute rights; a program has to pass owner_all.
void write_all(const fs::path& p, std::string_view data, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    fs::permissions(p, perms);
}

// A program folder whose quillo-desktop answers --version with version.
void make_program_folder(const fs::path& dir, std::string_view version, std::string_view marker) {
    // A shell script stands for the program, so running it with any argument prints the version
    // line. The marker file beside it lets a test tell the old folder from the new one without
    // running anything.
    write_all(dir / "quillo-desktop", fmt::format("#!/bin/sh\necho \"quillo-desktop {}\"\n", version), fs::perms::owner_all);
    write_all(dir / marker, "x");
}

// Gives each test a temporary home with an installed 0.5.200, two signing keys and a server that
// has no answers yet. The settings trust key_ alone; other_ exists to sign packages that must be
// refused. A test sets the server's answers with publish() or respond() first, then calls check()
// or install().
class Updater : public ::testing::Test {
protected:
    void SetUp() override {
        // Kept away from the parent folder of install_, because expect_untouched() lists that
        // folder and fails on any entry other than the install itself.
        work_ = home_.home() / "work";
        fs::create_directories(work_);
        key_ = make_key("release");
        other_ = make_key("other");
        install_ = home_.home() / ".local/opt/quillo";
        make_program_folder(install_, "0.5.200", "old-version");
        auto s = test::HttpTestServer::start_http();
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use a
        // null server_.
        ASSERT_TRUE(s.has_value()) << s.error().message;
        server_ = std::move(*s);
        // publish() fills the first address only. The second has no answer until a test gives it
        // one, as the fallback test does.
        settings_.endpoints = {server_->url("/downloads/latest.json"), server_->url("/releases/quillo")};
        settings_.public_key = key_.public_base64();
        settings_.current_version = "0.5.200";
        settings_.stall_limit = 2s;
    }

    // EXPECT and not ASSERT, since ASSERT needs a function that returns void. After a failure the
    // caller gets an empty key and the test is already marked as failed.
    test::MinisignKey make_key(const std::string& name) {
        auto k = test::make_minisign_key(work_, name);
        EXPECT_TRUE(k.has_value()) << k.error().message;
        return k ? *k : test::MinisignKey{};
    }

    // A package of a program folder for version, and its signature file's Base64.
    std::pair<std::string, std::string> make_package(std::string_view version, const test::MinisignKey& key,
                                                     std::string_view inner_version = {}) {
        // The counter keeps packages of the same version apart: three calls for 0.5.201 in one
        // test use stage-0.5.201-0, -1 and -2. With a shared folder, a later package would
        // overwrite the files of an earlier one.
        const fs::path stage = work_ / fmt::format("stage-{}-{}", version, counter_++);
        // inner_version makes the program report another version than the one in the signature's
        // comment, for a package that is properly signed but holds the wrong program.
        make_program_folder(stage / "quillo", inner_version.empty() ? version : inner_version, "new-version");
        // The archive lies beside the packed folder and not in it, so it cannot become part of its
        // own content.
        const fs::path archive = stage / "package.tar.xz";
        EXPECT_TRUE(test::pack_program_folder(stage / "quillo", archive));
        auto sig = test::minisign_signature(key, archive, fmt::format("quillo {}", version));
        EXPECT_TRUE(sig.has_value()) << sig.error().message;
        return {read_all(archive), sig ? *sig : std::string()};
    }

    // Doubled braces are fmt's escape for a single one. The signature goes in without JSON
    // escaping, which works because it is Base64. The one platform offered is linux-x86_64, the
    // one the updater asks for in these tests.
    std::string manifest(std::string_view version, std::string_view signature) {
        return fmt::format(R"({{"version":"{}","notes":"Faster captures","pub_date":"2026-12-17T08:00:00Z",)"
                           R"("platforms":{{"linux-x86_64":{{"url":"{}","signature":"{}"}}}}}})",
                           version, server_->url("/packages/quillo.tar.xz"), signature);
    }

    // Sets both answers an update needs. The signature is passed separately from the package, so a
    // test can pair a package with a signature that does not belong to it.
    void publish(std::string_view version, const std::string& signature, std::string package) {
        server_->respond("GET", "/downloads/latest.json", 200, manifest(version, signature));
        server_->respond("GET", "/packages/quillo.tar.xz", 200, std::move(package), "application/x-xz");
    }

    Result<std::optional<updater::Update>> check() { return updater::check(settings_, std::nullopt); }

    // Runs the whole path: a fresh check, then download and install of what it found. Finding no
    // update becomes an error here, so a test that expects a certain failure text cannot pass by
    // having nothing to install. seen may be null when the progress does not matter.
    Status install(std::vector<updater::Progress>* seen = nullptr) {
        auto found = check();
        if (!found) return fail(found.error());
        if (!*found) return fail("no update");
        return updater::download_and_install(settings_, **found, install_, std::nullopt, [&](const updater::Progress& p) {
            if (seen) seen->push_back(p);
        });
    }

    // The install folder still holds the running version and nothing was left beside it.
    void expect_untouched() {
        EXPECT_TRUE(fs::exists(install_ / "old-version"));
        EXPECT_FALSE(fs::exists(install_ / "new-version"));
        // The iterator also returns names that start with a dot, so a forgotten .quillo.old- or
        // .quillo.update- folder is caught as well.
        for (const auto& e : fs::directory_iterator(install_.parent_path())) {
            EXPECT_EQ(e.path(), install_) << "left beside the install: " << e.path();
        }
    }

    test::TempHome home_;
    fs::path work_, install_;
    test::MinisignKey key_, other_;
    std::unique_ptr<test::HttpTestServer> server_;
    updater::Settings settings_;
    int counter_ = 0;
};

TEST_F(Updater, ANewerSignedVersionIsVerifiedAndSwappedIn) {
    auto [package, signature] = make_package("0.5.201", key_);
    publish("0.5.201", signature, package);
    auto found = check();
    ASSERT_TRUE(found.has_value()) << found.error().message;
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->manifest.version.text, "0.5.201");
    EXPECT_EQ((*found)->manifest.notes, "Faster captures");
    EXPECT_EQ((*found)->current_version, "0.5.200");

    std::vector<updater::Progress> seen;
    // install() checks again by itself; the update found above serves only for the checks on its
    // fields.
    auto s = install(&seen);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_TRUE(fs::exists(install_ / "new-version"));
    EXPECT_FALSE(fs::exists(install_ / "old-version"));
    // Must be fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty());
    // The last report has to cover the whole package. Earlier reports are not checked, as their
    // number and sizes depend on how the data arrives.
    EXPECT_EQ(seen.back().received, package.size());
    EXPECT_EQ(seen.back().total, package.size());
    // The replaced version stays beside it while it runs, and goes at the next start.
    std::vector<fs::path> beside;
    for (const auto& e : fs::directory_iterator(install_.parent_path())) {
        if (e.path() != install_) beside.push_back(e.path());
    }
    // Exactly one entry may remain, and the lines below index it, so a wrong count has to stop the
    // test.
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_TRUE(fs::exists(beside[0] / "old-version"));
    EXPECT_TRUE(beside[0].filename().string().starts_with(".quillo.old-"));
    // Stands for what an interrupted update leaves. The nested folder means that removal has to be
    // recursive, and other-program below shows that folders with unrelated names are kept.
    fs::create_directories(install_.parent_path() / ".quillo.update-1234" / "unpacked");
    fs::create_directories(install_.parent_path() / "other-program");
    updater::remove_leftovers(install_);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(install_.parent_path())) left.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"other-program", "quillo"}));
}

TEST_F(Updater, EveryBadPackageLeavesTheInstallUntouched) {
    auto [good, good_sig] = make_package("0.5.201", key_);
    auto [by_other, other_sig] = make_package("0.5.201", other_);
    // Signed with the right key and announced as 0.5.201, but its program answers 0.5.199. The
    // signature passes, so the version check on the unpacked program has to catch it.
    auto [mislabelled, mislabelled_sig] = make_package("0.5.201", key_, "0.5.199");
    std::string tampered = good;
    // Flips one bit in the middle byte. The length stays the same, so a size check cannot notice
    // it and the signature has to.
    tampered[tampered.size() / 2] ^= 0x20;
    // The trusted comment changed after signing.
    std::string sig_text = *base64::decode(good_sig);
    std::string altered = sig_text;
    // The leading newline skips the "untrusted comment: " on the first line, which contains the
    // same words. The searched text is 18 characters long, so the replacement starts right after
    // it and turns the 6 letters of "quillo" into capitals, leaving the length and both signatures
    // as they were.
    altered.replace(altered.find("\ntrusted comment: ") + 18, 6, "QUILLO");
    // An empty signature means that the loop signs the package itself with the right key. The
    // truncated package is served as a complete answer of half the size, so it fails at the
    // signature and not as an incomplete download.
    struct Case {
        const char* name;
        std::string package, signature;
        const char* error;
    } cases[] = {
        {"tampered", tampered, good_sig, "The update signature does not match the package."},
        {"truncated package", good.substr(0, good.size() / 2), good_sig, "The update signature does not match the package."},
        {"other key", by_other, other_sig, "The update was signed with another key."},
        {"trusted comment", good, base64::encode(altered), "The update signature's trusted comment was altered."},
        {"not a signature", good, base64::encode("untrusted comment: x\nnot base64\n"), "The update signature is invalid."},
        {"wrong program inside", mislabelled, mislabelled_sig, "The update package does not hold Quillo v0.5.201."},
        {"not an archive", "plain bytes", "", "The update package is damaged."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sig = c.signature;
        if (sig.empty()) {
            // Signed for real, so only the unpacking can fail.
            write_all(work_ / "plain.bin", c.package);
            auto signed_plain = test::minisign_signature(key_, work_ / "plain.bin", "plain");
            ASSERT_TRUE(signed_plain.has_value()) << signed_plain.error().message;
            sig = *signed_plain;
        }
        // Replaces the answers of the previous case. Each case announces the same version, so only
        // the package and the signature differ.
        publish("0.5.201", sig, c.package);
        auto s = install();
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().message, c.error);
        // Checked after every case and not once at the end, so a damaged install is reported under
        // the case that caused it.
        expect_untouched();
    }
}

TEST_F(Updater, ATruncatedDownloadLeavesTheInstallUntouched) {
    auto [package, signature] = make_package("0.5.201", key_);
    // publish() is not used here because it would serve the package as one complete answer.
    server_->respond("GET", "/downloads/latest.json", 200, manifest("0.5.201", signature));
    // The handler runs later, on the server's side, so it captures its own copies of these two
    // values.
    const std::string half = package.substr(0, package.size() / 2);
    const size_t full = package.size();
    server_->on_get("/packages/quillo.tar.xz", [half, full](const httplib::Request&, httplib::Response& res) {
        // Announces the whole length, sends half, then ends the connection.
        res.set_content_provider(full, "application/x-xz", [half](size_t offset, size_t, httplib::DataSink& sink) {
            // For a package of 1000 bytes, the first call at offset 0 sends 500. The next call
            // comes with offset 500 and returns false, which makes httplib give up the response
            // with 500 announced bytes unsent.
            if (offset >= half.size()) return false;
            sink.write(half.data() + offset, half.size() - offset);
            return true;
        });
    });
    auto s = install();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "The update download was incomplete.");
    expect_untouched();
}

TEST_F(Updater, ManifestsThatOfferNothingOrCannotBeRead) {
    // Only the signature is used, to give the manifests a real one. The package is never served,
    // since check() reads the manifest alone.
    auto [package, signature] = make_package("0.5.201", key_);
    // error is compared as a prefix. The "not JSON" case therefore stops at the colon and leaves
    // the parser's own wording open, while the others also name the reason.
    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* error;  // nullptr: no update
    } cases[] = {
        {"older", manifest("0.5.199", signature), 200, nullptr},
        {"same", manifest("0.5.200", signature), 200, nullptr},
        {"pre-release of the same", manifest("0.5.200-beta.1", signature), 200, nullptr},
        {"nothing published", "", 204, nullptr},
        {"not JSON", "<html>", 200, "The update manifest is invalid: "},
        {"no version", R"({"platforms":{}})", 200, "The update manifest is invalid: missing field `version`"},
        {"bad version", R"({"version":"five","platforms":{}})", 200, "The update manifest is invalid: `five` is not a version"},
        {"no package for us", R"({"version":"0.6.0","platforms":{"darwin-aarch64":{"url":"https://x/y","signature":"s"}}})",
         200, "The update manifest is invalid: no package for linux-x86_64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->respond("GET", "/downloads/latest.json", c.status, c.body);
        auto found = check();
        if (!c.error) {
            ASSERT_TRUE(found.has_value()) << found.error().message;
            // An empty optional inside a successful result: having nothing newer is not an error.
            // The pre-release case belongs here because 0.5.200-beta.1 sorts below 0.5.200.
            EXPECT_FALSE(found->has_value());
        } else {
            ASSERT_FALSE(found.has_value());
            EXPECT_TRUE(found.error().message.starts_with(c.error)) << found.error().message;
        }
    }
    expect_untouched();
}

TEST_F(Updater, TheSecondEndpointAnswersWhenTheFirstCannotAndTheProxyIsUsed) {
    auto [package, signature] = make_package("0.5.201", key_);
    // A server error at the first address must not end the check; the update comes from the second
    // one.
    server_->respond("GET", "/downloads/latest.json", 503, "");
    server_->respond("GET", "/releases/quillo", 200, manifest("0.5.201", signature));
    auto found = check();
    ASSERT_TRUE(found.has_value()) << found.error().message;
    ASSERT_TRUE(found->has_value());
    // A proxy that is not there: nothing is reached around it.
    auto through = updater::check(settings_, std::string("http://127.0.0.1:9"));
    // The same addresses answered a moment ago without a proxy, so this failure can only come from
    // the proxy being used.
    ASSERT_FALSE(through.has_value());
    EXPECT_TRUE(through.error().message.starts_with("Could not reach the update server: ")) << through.error().message;
    // Plain HTTP to another machine is refused before any connection.
    settings_.endpoints = {"http://updates.example/latest.json"};
    auto plain = check();
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().message, "The update address http://updates.example/latest.json does not use HTTPS.");
}

TEST_F(Updater, APackageManagerInstallIsLeftToThePackageManager) {
    auto [package, signature] = make_package("0.5.201", key_);
    publish("0.5.201", signature, package);
    // This marker file in the install folder is all that sets the case apart from a normal
    // install; the update itself is newer and properly signed.
    write_all(install_ / updater::kSystemPackageMarker, "x");
    auto s = install();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "Quillo v0.5.201 is available. Update it with your system's package manager.");
    EXPECT_EQ(server_->requests().size(), 1u);  // the manifest only; nothing downloaded
    EXPECT_TRUE(fs::exists(install_ / "old-version"));
}

// The pages' side: the shell operations of the plugin, from the check to the restart into the
// new program file.
TEST_F(Updater, ThePagesCheckInstallAndRestartThroughTheShell) {
    auto [package, signature] = make_package("0.5.201", key_);
    publish("0.5.201", signature, package);
    shell::AppContext ctx;
    ctx.config.package.version = "0.5.200";
    shell::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    ctx.config.windows.push_back(main);
    ctx.config.plugin_settings = {{"updater", {{"endpoints", settings_.endpoints}, {"pubkey", settings_.public_key}}}};
    // The page calls below come from the window "main" and use these four operations. A call needs
    // both its window and its operation listed here, under the same "shell:" prefix that call()
    // adds.
    ctx.capability.window_patterns = {"main"};
    for (const char* op : {"updater.check", "updater.download_and_install", "resources.close", "process.restart"}) {
        ctx.capability.operations.insert(std::string("shell:") + op);
    }
    shell::HeadlessBackend backend;
    shell::Builder b;
    // The plugin is pointed at the test's install folder, so the swap happens inside the temporary
    // home.
    b.plugin(updater::make_plugin({install_}));
    // Declared outside the setup callback, which captures it by reference, so the answer can be
    // checked after the application has ended.
    std::vector<nlohmann::json> answers;
    b.on_setup([&](shell::Application& app) -> Status {
        // Turns the callback answer into a plain return value. The promise lives on this stack
        // frame, so the function must not return before the callback has run; waiting on the
        // future ensures that.
        auto call = [&](const char* op, nlohmann::json args) {
            std::promise<shell::CommandResult> done;
            app.handle_page_call({{"main", "quillo-app://localhost/index.html"}, std::string("shell:") + op, std::move(args)},
                                 [&](shell::CommandResult r) { done.set_value(std::move(r)); });
            auto f = done.get_future();
            EXPECT_EQ(f.wait_for(20s), std::future_status::ready) << op;
            return f.get();
        };
        auto found = call("updater.check", {{"proxy", nullptr}});
        EXPECT_TRUE(found.has_value()) << found.error().dump();
        answers.push_back(*found);
        // The check answers with a handle to the found update. The page passes it back to install,
        // and it stays valid until resources.close.
        const auto rid = (*found)["rid"];
        auto installed = call("updater.download_and_install", {{"rid", rid}});
        EXPECT_TRUE(installed.has_value()) << installed.error().dump();
        EXPECT_EQ(call("resources.close", {{"rid", rid}}), shell::CommandResult(nullptr));
        // The handle was closed just above, so the same call that worked before has to fail now,
        // with an error the page can show.
        auto gone = call("updater.download_and_install", {{"rid", rid}});
        EXPECT_EQ(gone, shell::CommandResult(std::unexpected(nlohmann::json("The update is no longer available."))));
        call("process.restart", nlohmann::json::object());
        return {};
    });
    auto built = b.build(backend, std::move(ctx));
    ASSERT_TRUE(built.has_value()) << built.error().message;
    EXPECT_EQ(built->app->run(), 0);
    // Shows that the setup callback ran, and makes answers[0] valid below.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["version"], "0.5.201");
    EXPECT_EQ(answers[0]["currentVersion"], "0.5.200");
    EXPECT_EQ(answers[0]["body"], "Faster captures");
    EXPECT_TRUE(fs::exists(install_ / "new-version"));
    EXPECT_TRUE(backend.restarted());
    // The path is that of the original program file. After the swap it holds the new version, so a
    // restart from the same path starts the update.
    EXPECT_EQ(backend.restarted_program(), install_ / "quillo-desktop");
}

TEST(UpdateVersion, OrderOfVersions) {
    // Dereferences without a check, so it is only for texts that parse.
    auto v = [](const char* t) { return *update_manifest::parse_version(t); };
    EXPECT_LT(v("0.5.200"), v("0.5.201"));
    // Parts compare as numbers: 5 is below 10, although "5" sorts after "10" as text. The beta.2
    // and beta.11 pair below tests the same for pre-release parts.
    EXPECT_LT(v("0.5.201"), v("0.10.0"));
    EXPECT_LT(v("1.0.0-alpha"), v("1.0.0-alpha.1"));
    EXPECT_LT(v("1.0.0-alpha.1"), v("1.0.0-beta"));
    EXPECT_LT(v("1.0.0-beta.2"), v("1.0.0-beta.11"));
    EXPECT_LT(v("1.0.0-rc.1"), v("1.0.0"));
    EXPECT_EQ(v("v1.2.3+build.7"), v("1.2.3"));
    // In turn: too few parts, too many, a leading zero, a letter for a number, no text, and a dash
    // with no pre-release after it.
    for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.x", "", "1.2.3-"}) {
        EXPECT_FALSE(update_manifest::parse_version(bad).has_value()) << bad;
    }
}

// Covers only the reading of the key text: a well-formed key is accepted and other Base64 text
// gives the error. No signature is verified here.
TEST(UpdateSignature, TheBuiltInKeyIsAMinisignKey) {
    auto k = update_signature::parse_public_key(
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjBFMjkwN0QxNkEwNDk4QwpSV1NNU2FBV2ZaRGlJRTA1ak1SZFpZZkFmWEZ2aFRaWTVuV1F1R2gyZEJNR0lYS0h0N3E3QUVDRQo=");
    EXPECT_TRUE(k.has_value());
    EXPECT_EQ(update_signature::parse_public_key("c29tZXRoaW5nIGVsc2U=").error().message, "The built-in update key is invalid.");
}

}  // namespace
}  // namespace quillo::desktop
