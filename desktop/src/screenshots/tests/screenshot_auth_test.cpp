// The auth context: the stored key and origin, a caller's own values first, and the upload wake
// only when the pair changed.
#include "screenshots/screenshot_auth.h"

#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "quillo/build_settings.h"
#include "screenshot_test_app.h"

namespace quillo::desktop::screenshot {
namespace {

// Checks how a key and an origin are validated, stored and looked up again. The Auth fixture
// replaces two services of a ScreenshotAuthStore, a wake counter and a resolver, so its tests can
// follow a pair from set() into the stored snapshot and out through auth_context(). The
// AuthCommand test sends the same request through the command table to cover the JSON forms it may
// take.
const std::string kOrigin(build_settings::product_web_origin);

struct Auth : testing::Test {
    ScreenshotAuthStore store;
    int wakes = 0;
    void SetUp() override {
        store.services.wake_uploads = [this] { ++wakes; };
        // A credential reference resolves to the key it names.
        auto raw = store.services.resolve_access_key;
        // The lambda keeps a copy of the resolver it replaces, so a missing key or one without the
        // prefix still goes through the earlier resolver.
        store.services.resolve_access_key = [raw](const std::optional<std::string>& k) -> Result<std::optional<std::string>> {
            if (k && k->starts_with("native-v1:")) {
                if (*k == "native-v1:gone") return fail("Desktop sign-in has ended. Sign in again.");
                // The prefix is ten characters long: "native-v1:abc" resolves to "raw-abc", which
                // lets a test tell a resolved key from the reference it came from.
                return std::optional<std::string>("raw-" + k->substr(10));
            }
            return raw(k);
        };
    }
    Status set(std::optional<std::string> key, std::optional<std::string> url) {
        return set_screenshot_auth_context(store, {std::move(key), std::move(url)});
    }
};

TEST_F(Auth, TheStoreChangesAndWakesOnlyWhenThePairDiffers) {
    ASSERT_TRUE(set("native-v1:abc", kOrigin));
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(store.stored.snapshot()->access_key, "raw-abc") << "only raw keys are stored";
    // Blanks around the origin are dropped before the pairs are compared, so this counts as no
    // change and the wake count stays at 1.
    ASSERT_TRUE(set("native-v1:abc", "  " + kOrigin + " "));
    EXPECT_EQ(wakes, 1) << "the same pair again";
    ASSERT_TRUE(set("native-v1:other", kOrigin));
    EXPECT_EQ(wakes, 2);

    // Refusals keep the earlier pair, even when the key was valid.
    struct Case {
        std::optional<std::string> key, url;
        std::string error;
    } cases[] = {
        {"key", "https://elsewhere.invalid", "Only " + kOrigin + " may receive desktop credentials."},
        {"with space", kOrigin, "Access key cannot contain whitespace or control characters."},
        {std::string(257, 'k'), kOrigin, "Access key must be 256 characters or fewer."},
        {"native-v1:gone", kOrigin, "Desktop sign-in has ended. Sign in again."},
    };
    for (const auto& c : cases) {
        auto s = set(c.key, c.url);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, c.error);
    }
    // The last accepted pair outlives all four refusals, and none of them woke the uploads.
    EXPECT_EQ(store.stored.snapshot()->access_key, "raw-other");
    EXPECT_EQ(wakes, 2);

    // Blank values sign the store out.
    ASSERT_TRUE(set("  ", std::nullopt));
    // Signing out is a change of the pair too, so it wakes once more.
    EXPECT_EQ(wakes, 3);
    auto r = auth_context(store, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Sign in before uploading screenshots.");
}

TEST_F(Auth, HintsComeBeforeTheStoredValues) {
    // An origin without a key is a valid answer; a key without an origin, tried next on the still
    // empty store, is not.
    EXPECT_EQ(auth_context(store, std::nullopt, kOrigin), (ResolvedScreenshotAuth{kOrigin, std::nullopt}));
    auto r = auth_context(store, "native-v1:k", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Sign in before uploading screenshots.");
    ASSERT_TRUE(set("stored", kOrigin));
    EXPECT_EQ(auth_context(store, std::nullopt, std::nullopt), (ResolvedScreenshotAuth{kOrigin, "stored"}));
    // A blank origin hint counts as absent, so the stored origin fills in beside the hinted key.
    EXPECT_EQ(auth_context(store, "native-v1:k", " "), (ResolvedScreenshotAuth{kOrigin, "raw-k"}));
    EXPECT_EQ(store.stored.snapshot()->access_key, "stored") << "a hint is never stored";
    // Once the store is poisoned, both writing and reading must return an error, not the old pair.
    store.stored.poison_for_test();
    auto s = set("k", kOrigin);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Screenshot auth context is unavailable.");
    auto read = auth_context(store, std::nullopt, std::nullopt);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "Screenshot auth context is unavailable.");
}

struct AuthCommand : screenshot_test::AppFixture {
    void SetUp() override { build(); }
};

TEST_F(AuthCommand, TheRequestComesAsAnObjectOrAPair) {
    static const auto table = command_table::build();
    auto call = [&](nlohmann::json request) {
        std::optional<shell::CommandResult> answer;
        table.dispatch(*app, {{"main", "quillo-app://localhost/index.html"}, "set_screenshot_auth_context", {{"request", request}}},
                       [&](shell::CommandResult r) { answer = std::move(r); });
        // Reading the answer here relies on the callback having run before dispatch returns.
        return *answer;
    };
    EXPECT_EQ(call({{"accessKey", "k1"}, {"apiBaseUrl", kOrigin}}), nlohmann::json(nullptr));
    EXPECT_EQ(auth->stored.snapshot()->access_key, "k1");
    // In the array form position decides: the key first, then the origin.
    EXPECT_EQ(call(nlohmann::json::array({"k2", kOrigin})), nlohmann::json(nullptr));
    EXPECT_EQ(auth->stored.snapshot()->access_key, "k2");
    // A bare string is neither form; the stored key is not touched by the checks that follow, only
    // the error text is.
    auto bad = call("k3");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().get<std::string>().find("invalid args `request` for command `set_screenshot_auth_context`"),
              std::string::npos);
}

}  // namespace
}  // namespace quillo::desktop::screenshot
