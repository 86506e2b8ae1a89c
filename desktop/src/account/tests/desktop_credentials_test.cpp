/*
 * Checks how desktop access keys become references, how they are kept in a secret store and
 * revoked, and how they are handed to child processes. The first tests use a store in memory,
 * which makes failures and call counts easy to control; the lease tests run real children and read
 * back the bytes that came down their pipes. The last group talks to a real keyring session and
 * ends with a request to a fake web API. Revocations and leases live in the Credentials object, so
 * the steps inside a test build on each other and cannot be reordered freely.
 */
#include "account/desktop_credentials.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "account/access_control.h"
#include "account/tests/account_fixture.h"
#include "quillo/common/sha256.h"
#include "support/keyring_session.h"

namespace quillo::desktop::desktop_credentials {
namespace {

using namespace std::chrono_literals;

// Folds success and failure into one string, so a single EXPECT_EQ checks the outcome and its
// text; the "(ok) " prefix keeps a returned value from passing for an error message.
std::string message_of(const Result<std::string>& r) { return r ? "(ok) " + *r : r.error().message; }
// Three outcomes stay apart: an error gives its message, a found key "key:" plus the key, and a
// success without a key "none".
std::string message_of(const Result<std::optional<std::string>>& r) {
    if (!r) return r.error().message;
    return *r ? "key:" + **r : "none";
}

// A store in memory that can be told to fail: for the store's own error paths.
struct FakeStore : secret_store::SecretStore {
    // Keyed by account alone; the three overrides ignore the service name.
    std::map<std::string, std::string> items;
    // While this is set, every call fails with this text and leaves items untouched; reset() makes
    // the store work again.
    std::optional<std::string> fail_with;
    // Goes up before the failure check, so failed calls count too. An unchanged value proves that
    // a path never reached the store.
    int calls = 0;
    Status store(std::string_view, std::string_view account, std::string_view secret) override {
        ++calls;
        if (fail_with) return fail(*fail_with);
        items[std::string(account)] = secret;
        return {};
    }
    Result<std::optional<std::string>> lookup(std::string_view, std::string_view account) override {
        ++calls;
        if (fail_with) return fail(*fail_with);
        auto it = items.find(std::string(account));
        // A missing item is a success holding an empty optional, not an error.
        return it == items.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
    }
    Status remove(std::string_view, std::string_view account) override {
        ++calls;
        if (fail_with) return fail(*fail_with);
        items.erase(std::string(account));
        return {};
    }
};

TEST(DesktopCredentials, ReferenceForm) {
    EXPECT_EQ(reference_of("qk_1"), "native-v1:" + sha256::hex("qk_1"));
    // The prefix "native-v1:" has 10 characters and a SHA-256 in hex has 64, which makes 74.
    EXPECT_EQ(reference_of("qk_1").size(), 74u);
    // Only the exact prefix decides, colon included: nothing needs to follow it, while a leading
    // space or a capital letter makes the text something other than a reference.
    EXPECT_TRUE(is_reference("native-v1:"));
    EXPECT_TRUE(is_reference("native-v1:ABC"));
    EXPECT_FALSE(is_reference("native-v1"));
    EXPECT_FALSE(is_reference(" native-v1:abc"));
    EXPECT_FALSE(is_reference("Native-v1:abc"));
    EXPECT_EQ(service_name(), std::string(build_settings::app_identifier) + ".credentials.v1");
}

TEST(DesktopCredentials, StoreErrorsAndAnUnusableLock) {
    auto store = std::make_shared<FakeStore>();
    auto creds = Credentials::create(store);
    // The store still works here, so these three refusals come from the input checks. The second
    // input starts with a space, which is_reference alone would not accept, so the blanks are
    // trimmed before that check.
    EXPECT_EQ(message_of(creds->store_credential("   ", false)), "Desktop credential is empty.");
    EXPECT_EQ(message_of(creds->store_credential(" native-v1:abc", false)),
              "Expected a desktop credential, not a credential reference.");
    EXPECT_EQ(message_of(creds->store_credential("a b", false)), "Access key cannot contain whitespace or control characters.");
    store->fail_with = "The keyring is locked";
    EXPECT_EQ(message_of(creds->store_credential("qk_1", false)), "Could not save desktop sign-in to the keyring: The keyring is locked");
    // Resolving hides the store's own message behind kUnavailable, while storing and clearing
    // append it to theirs.
    EXPECT_EQ(message_of(creds->resolve(reference_of("qk_1"))), std::string(kUnavailable));
    auto cleared = creds->clear(reference_of("qk_1"));
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().message, "Could not remove desktop sign-in from the keyring: The keyring is locked");
    // The revocation stands although the store failed.
    store->fail_with.reset();
    // Clearing was given the reference, yet the raw key is refused too: a revocation covers both
    // forms.
    EXPECT_EQ(message_of(creds->resolve("qk_1")), std::string(kRevoked));

    // A blank input needs neither the lock nor the store.
    const int calls = store->calls;
    // The lock stays unusable for the rest of the test, so these checks have to come last.
    creds->poison_for_test();
    EXPECT_EQ(message_of(creds->resolve("  ")), "none");
    EXPECT_EQ(store->calls, calls);
    EXPECT_EQ(message_of(creds->resolve("qk_2")), std::string(kLockFailed));
    EXPECT_EQ(message_of(creds->store_credential("qk_2", true)), std::string(kLockFailed));
    EXPECT_EQ(creds->clear(reference_of("qk_2")).error().message, std::string(kLockFailed));
    process::Child none;
    // This child has no pipe either, but the lock's error is the one reported: the lock is taken
    // before the pipe is looked at.
    EXPECT_EQ(creds->authorize_helper(none, "qk_2").error().message, std::string(kLockFailed));
    EXPECT_EQ(store->calls, calls);
}

// A child that copies its standard input to a file and exits when the pipe closes, as a capture
// program does.
struct LeasedChild {
    std::filesystem::path file;
    process::Child child;
    static LeasedChild start(const std::filesystem::path& file) {
        process::SpawnOptions o;
        o.program = "/bin/sh";
        // With sh -c the first argument after the script becomes $0, so the path needs no quoting
        // inside the script. The exec replaces the shell with cat, so the process being waited for
        // is the one that reads the pipe.
        o.args = {"-c", "exec cat > \"$0\"", file.string()};
        o.stdin_mode = process::Stream::pipe;
        o.stdout_mode = process::Stream::null;
        o.stderr_mode = process::Stream::null;
        auto c = process::spawn(o);
        EXPECT_TRUE(c) << c.error().message;
        return LeasedChild{file, std::move(*c)};
    }
    // Call this after the child has ended; until then the file may lack bytes that cat has yet to
    // write.
    std::string received() const {
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // False covers both a wait that failed and one that ended without an exit status.
    bool ends_within(std::chrono::milliseconds limit) {
        auto r = child.wait_for(limit);
        return r && r->has_value();
    }
};

class HelperLeases : public ::testing::Test {
protected:
    test::TempHome home_;
    std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
    // New for each test, so lease ids start at 1 and no revocation carries over. It is built from
    // store_, which must be declared first.
    std::shared_ptr<Credentials> creds_ = Credentials::create(store_);
    LeasedChild child(const char* name) { return LeasedChild::start(home_.home() / name); }
};

TEST_F(HelperLeases, FramesAndLeaseIds) {
    // A length of 256 is 0x100, which shows the byte order of the frame's length: 00 00 01 00 has
    // the high byte first.
    const std::string k256(256, 'k');
    auto a = child("a"), b = child("b"), c = child("c");
    auto la = creds_->authorize_helper(a.child, k256);
    // Having no key is allowed: the child still gets a lease, and a frame of length zero.
    auto lb = creds_->authorize_helper(b.child, std::nullopt);
    ASSERT_TRUE(la && lb);
    EXPECT_EQ(la->id(), 1u);
    EXPECT_EQ(lb->id(), 2u);
    // A child without a pipe uses no id.
    process::Child no_pipe;
    EXPECT_EQ(creds_->authorize_helper(no_pipe, "qk").error().message, "Capture helper credential pipe is missing.");
    auto lc = creds_->authorize_helper(c.child, "qk_c");
    ASSERT_TRUE(lc);
    EXPECT_EQ(lc->id(), 3u);
    EXPECT_EQ(creds_->lease_count(), 3u);
    // The pipe stays open while the lease is held.
    EXPECT_FALSE(a.ends_within(200ms));
    { auto released = std::move(*la); }
    { auto released = std::move(*lb); }
    // Giving up the leases closed the pipes, so cat meets the end of its input and exits. The
    // files are read after that.
    ASSERT_TRUE(a.ends_within(5s));
    ASSERT_TRUE(b.ends_within(5s));
    // The explicit length is needed because the literal begins with a zero byte, where a plain C
    // string would end.
    EXPECT_EQ(a.received(), std::string("\x00\x00\x01\x00", 4) + k256);
    EXPECT_EQ(b.received(), std::string("\x00\x00\x00\x00", 4));
    EXPECT_EQ(creds_->lease_count(), 1u);
}

TEST_F(HelperLeases, ClearingEndsExactlyTheChildrenGivenThatKeyAndLaterUseIsRefused) {
    auto one = child("one"), two = child("two"), other = child("other");
    auto l1 = creds_->authorize_helper(one.child, "qk_shared");
    auto l2 = creds_->authorize_helper(two.child, "qk_shared");
    auto l3 = creds_->authorize_helper(other.child, "qk_other");
    ASSERT_TRUE(l1 && l2 && l3);
    // One call by reference must end both leases on that key and leave the third child running.
    ASSERT_TRUE(creds_->clear(reference_of("qk_shared")));
    EXPECT_TRUE(one.ends_within(5s));
    EXPECT_TRUE(two.ends_within(5s));
    EXPECT_FALSE(other.ends_within(200ms));
    // Four length bytes, the last being 9 for "qk_shared", and then the key: 13 bytes.
    EXPECT_EQ(one.received(), std::string("\x00\x00\x00\x09qk_shared", 13));
    // Releasing a lease that the sign-out ended does nothing.
    { auto released = std::move(*l1); }
    EXPECT_EQ(creds_->lease_count(), 1u);
    auto again = child("again");
    EXPECT_EQ(creds_->authorize_helper(again.child, "qk_shared").error().message, std::string(kRevoked));
    EXPECT_TRUE(again.child.stdin_pipe());  // the child keeps its pipe
}

TEST_F(HelperLeases, AChildThatHasGoneFailsTheFrame) {
    process::SpawnOptions o;
    o.program = "/bin/true";
    o.stdin_mode = process::Stream::pipe;
    auto gone = process::spawn(o);
    ASSERT_TRUE(gone);
    // The exit has to come first. A pipe whose reader still lives could take the small frame into
    // its buffer, and the write would succeed.
    ASSERT_TRUE(gone->wait_for(5s));
    // The key fills more than the pipe can hold would not matter: the reader is gone.
    EXPECT_EQ(creds_->authorize_helper(*gone, "qk_late").error().message, "Could not authorize the capture helper.");
    EXPECT_FALSE(gone->stdin_pipe());  // the pipe is closed
    EXPECT_EQ(creds_->lease_count(), 0u);
    auto next = child("next");
    // Id 1 shows that the failed attempt used up no id.
    EXPECT_EQ(creds_->authorize_helper(next.child, "qk").value().id(), 1u);
}

// ---- the Secret Service ----

class SecretServiceCredentials : public ::testing::Test {
protected:
    void SetUp() override {
        auto session = test::KeyringSession::shared();
        ASSERT_TRUE(session) << session.error().message;
        session_ = *session;
        creds_ = Credentials::create(std::make_shared<secret_store::LibsecretStore>());
    }
    // Reads the keyring through a separate program, so the result does not depend on anything
    // creds_ remembers. A tool that fails to run gives nullopt just as a missing item does.
    std::optional<std::string> secret_tool_lookup(const std::string& reference) {
        process::SpawnOptions o;
        o.program = "/usr/bin/secret-tool";
        o.args = {"lookup", "service", service_name(), "account", reference};
        // The tool must run in the test session's environment to ask the same keyring.
        o.env = session_->child_env();
        process::CommunicateOptions c;
        c.time_limit = 10s;
        auto out = process::run(o, {}, c);
        if (!out || !out->status.success()) return std::nullopt;
        return out->out;
    }
    test::KeyringSession* session_ = nullptr;
    std::shared_ptr<Credentials> creds_;
};

TEST_F(SecretServiceCredentials, MigrationStoresAnItemThatSecretToolShows) {
    // The process id keeps this key apart from those of other runs.
    const std::string key = "qk_live_" + std::to_string(::getpid());
    // The reference is that of the trimmed key, as the next check shows.
    auto reference = creds_->migrate("  " + key + "  ");
    ASSERT_TRUE(reference) << reference.error().message;
    EXPECT_EQ(*reference, reference_of(key));
    EXPECT_EQ(secret_tool_lookup(*reference), key);
    EXPECT_EQ(message_of(creds_->resolve(*reference)), "key:" + key);
    // A reference migrates to itself, exactly as given.
    EXPECT_EQ(message_of(creds_->migrate(*reference)), "(ok) " + *reference);
    // Storing again replaces the data under the same reference.
    EXPECT_EQ(message_of(creds_->store_credential(key, true)), "(ok) " + *reference);
}

TEST_F(SecretServiceCredentials, ClearingRevokesUntilASignInStoresTheKeyAgain) {
    const std::string key = "qk_clear_" + std::to_string(::getpid());
    const std::string reference = creds_->store_credential(key, false).value();
    ASSERT_TRUE(creds_->clear(reference));
    EXPECT_EQ(secret_tool_lookup(reference), std::nullopt);
    EXPECT_EQ(message_of(creds_->resolve(reference)), std::string(kRevoked));
    EXPECT_EQ(message_of(creds_->resolve(key)), std::string(kRevoked));
    // Migrating does not lift a revocation; storing with true, further down, does.
    EXPECT_EQ(message_of(creds_->migrate(key)), std::string(kRevoked));
    ASSERT_TRUE(creds_->clear(reference));  // twice is fine
    EXPECT_EQ(message_of(creds_->store_credential(key, true)), "(ok) " + reference);
    EXPECT_EQ(message_of(creds_->resolve(reference)), "key:" + key);
    EXPECT_EQ(message_of(creds_->resolve(key)), "key:" + key);
    EXPECT_EQ(message_of(creds_->migrate(key)), "(ok) " + reference);
    // A new process has no revocations: the reference is simply gone, the raw key passes.
    ASSERT_TRUE(creds_->clear(reference));
    auto fresh = Credentials::create(std::make_shared<secret_store::LibsecretStore>());
    EXPECT_EQ(message_of(fresh->resolve(reference)), std::string(kUnavailable));
    EXPECT_EQ(message_of(fresh->resolve(key)), "key:" + key);
}

TEST_F(SecretServiceCredentials, StoredDataThatIsNotAUsableKey) {
    // Writes straight to the store, past the checks of store_credential, which would refuse such
    // data.
    secret_store::LibsecretStore raw;
    const std::string pid = std::to_string(::getpid());
    struct Case {
        std::string reference;
        std::string data;
        std::string want;
    };
    // The bytes ff and fe never occur in UTF-8. Blank data counts as no key at all, as blank input
    // does, and is not an error.
    const Case cases[] = {
        {"native-v1:bad-utf8-" + pid, std::string("qk\xff\xfe", 4), "Desktop credential is invalid."},
        {"native-v1:blank-" + pid, "   ", "none"},
        {"native-v1:spaced-" + pid, "qk a", "Access key cannot contain whitespace or control characters."},
        {"native-v1:UPPER-" + pid, "qk_upper", "key:qk_upper"},  // nothing after the prefix is checked
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(raw.store(service_name(), c.reference, c.data));
        EXPECT_EQ(message_of(creds_->resolve(c.reference)), c.want) << c.reference;
    }
    // The bare prefix has the form of a reference, so it is looked up and not found, and clearing
    // it succeeds with nothing to remove. Without the colon the form itself is refused.
    EXPECT_EQ(message_of(creds_->resolve("native-v1:")), std::string(kUnavailable));
    EXPECT_TRUE(creds_->clear("native-v1:"));
    EXPECT_EQ(creds_->clear("native-v1").error().message, "Desktop credential reference is invalid.");
}

TEST_F(SecretServiceCredentials, AReferenceReachesTheApiThroughRealCurl) {
    account_test::use_memory_settings();
    test::TempHome home;
    // A proxy from the environment would draw curl away from the loopback fake. HTTP_PROXY is not
    // in the list because curl reads that variable in lower case only.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) home.set_env(name, std::nullopt);
    auto api = test::FakeWebApi::start(account_test::product_host());
    ASSERT_TRUE(api);
    api_transport::set_test_route(api_transport::TestRoute{(*api)->ca_file().string(), {(*api)->connect_to()}});
    (*api)->script("POST", "/api/auth/access-key/check", {{200, test::FakeWebApi::access_check_body()}});

    // The process-wide credentials, as the commands use them.
    const std::string key = "qk_e2e_" + std::to_string(::getpid());
    auto reference = migrate_desktop_credential(key);
    ASSERT_TRUE(reference) << reference.error().message;
    auto result = access_control::check_access({*reference, account_test::product_origin()});
    // Reset before the assertions, which may leave the test early and would otherwise keep the
    // route set for later tests.
    api_transport::set_test_route(std::nullopt);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->organization_id, "org_1");
    auto seen = (*api)->requests("POST", "/api/auth/access-key/check");
    ASSERT_EQ(seen.size(), 1u);
    // The caller passed a reference, but the header carries the raw key: it is resolved before the
    // request goes out.
    EXPECT_EQ(seen[0].header("x-quillo-access-key"), key);

    // Clearing ends a real child that holds a lease on that key; later resolves are refused.
    auto holder = LeasedChild::start(home.home() / "frame");
    // Uses the same process-wide credentials that clear_desktop_credential acts on; a lease from a
    // separate Credentials object would not end with that call.
    auto lease = authorize_helper(holder.child, key);
    ASSERT_TRUE(lease) << lease.error().message;
    ASSERT_TRUE(clear_desktop_credential(*reference));
    EXPECT_TRUE(holder.ends_within(5s));
    EXPECT_EQ(message_of(resolve(*reference)), std::string(kRevoked));
    auto refused = access_control::check_access({*reference, account_test::product_origin()});
    EXPECT_EQ(refused.error().message, std::string(kRevoked));
    // Still the single request from the first check, so the refused one stopped before the
    // network.
    EXPECT_EQ((*api)->server().request_count(), 1u);
}

}  // namespace
}  // namespace quillo::desktop::desktop_credentials
