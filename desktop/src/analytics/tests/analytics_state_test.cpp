/*
 * Tests the analytics state store through its file in a temporary data folder. The usual path is
 * to parse a JSON operation with read_op, apply it, and compare the changed flag with the state
 * returned or the text on disk. Together the tests fix when an operation counts as a change, what
 * gets written, and that bad files, failed writes and a poisoned store come back as errors.
 */
#include "analytics/analytics_state.h"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "quillo/common/files.h"
#include "support/temp_home.h"

namespace quillo::desktop::analytics_state {
namespace {

namespace fs = std::filesystem;

// The fixture builds no store itself, so a test can first prepare the data folder or block its
// place.
class AnalyticsStateTest : public test::TempHomeTest {
protected:
    fs::path dir() const { return temp_home_.data_home() / "Quillo"; }
    fs::path file() const { return dir() / kFileName; }
    // The path is captured by value at this call, so the store neither refers back to the fixture
    // nor follows later changes of the environment.
    DataDir data_dir() const {
        return [d = dir()]() -> Result<fs::path> { return d; };
    }
    // The checks use EXPECT because ASSERT returns without a value and would not compile in a
    // function that gives a result. Being static, this can be called from the threads of the
    // racing test without capturing the fixture.
    static AnalyticsStateOp op(std::string_view text) {
        auto v = json::parse(text);
        EXPECT_TRUE(v) << v.error().message;
        auto o = read_op(*v);
        EXPECT_TRUE(o) << o.error().message;
        return *o;
    }
    std::string read_text() const { return *files::read_file(file(), 1 << 20); }
    // Writes the file behind the store's back. The temporary stream closes at the end of its
    // statement, so the text is in the file before the caller goes on.
    void write_text(std::string_view text) const {
        fs::create_directories(dir());
        std::ofstream(file(), std::ios::binary) << text;
    }
};

TEST_F(AnalyticsStateTest, ReadWithoutFileCreatesNothingAndFirstLaunchIsKept) {
    AnalyticsStateStore store(data_dir());
    auto empty = store.read();
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(*empty, AnalyticsState{});
    EXPECT_FALSE(fs::exists(file()));

    auto first = store.apply(op(R"({"op":"ensureFirstLaunch","at":"2026-01-01T00:00:00.000Z"})"));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->changed);
    // The first launch is set once: this later date is answered with success, changed false and
    // the January time.
    auto second = store.apply(op(R"({"op":"ensureFirstLaunch","at":"2026-02-02T00:00:00.000Z"})"));
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->changed);
    EXPECT_EQ(second->state.first_launch_at, "2026-01-01T00:00:00.000Z");
    // The text is compared whole: keys in alphabetical order, unset values as null, empty
    // collections written out, two spaces of indent and no line end after the last brace. A new
    // field or another format has to change this text too.
    EXPECT_EQ(read_text(),
              "{\n"
              "  \"actionDays\": {},\n"
              "  \"firstLaunchAt\": \"2026-01-01T00:00:00.000Z\",\n"
              "  \"firstValueAt\": null,\n"
              "  \"firstValueType\": null,\n"
              "  \"onboardingEntriesDone\": [],\n"
              "  \"onboardingStartedAt\": null,\n"
              "  \"permissionStatuses\": {},\n"
              "  \"productionActivatedAt\": null,\n"
              "  \"seenArtifactIds\": [],\n"
              "  \"setupItemsDone\": [],\n"
              "  \"stepsDone\": []\n"
              "}");
}

// changed tells whether the state was altered, not whether the call succeeded. A second
// fresh_install is no change, so t2 is not taken over, while reopened counts at t3, t4 and t5
// alike.
TEST_F(AnalyticsStateTest, OperationTable) {
    struct Case {
        const char* op;
        bool changed;
    };
    // One store through a sequence: each row's answer depends on the rows before it.
    const Case cases[] = {
        {R"({"op":"markOnboardingStarted","entry":"fresh_install","at":"t1"})", true},
        {R"({"op":"markOnboardingStarted","entry":"fresh_install","at":"t2"})", false},
        {R"({"op":"markOnboardingStarted","entry":"reopened","at":"t3"})", true},
        {R"({"op":"markOnboardingStarted","entry":"reopened","at":"t4"})", true},
        {R"({"op":"markOnboardingStarted","entry":"reopened","at":"t5"})", true},
        {R"({"op":"markOnboardingStarted","entry":"signed_out","at":"t6"})", true},
        {R"({"op":"setPermissionStatus","permission":"screen_recording","status":"granted"})", true},
        {R"({"op":"setPermissionStatus","permission":"screen_recording","status":"granted"})", false},
        {R"({"op":"setPermissionStatus","permission":"camera","status":"denied"})", true},
        {R"({"op":"setPermissionStatus","permission":"camera","status":"granted"})", true},
        {R"({"op":"markFirstValue","valueType":"screenshot_copied","at":"v1"})", true},
        {R"({"op":"markFirstValue","valueType":"recording_previewed","at":"v2"})", false},
        {R"({"op":"markStep","step":"signed_in"})", true},
        {R"({"op":"markStep","step":"signed_in"})", false},
        {R"({"op":"markSetupItem","item":"camera_enabled"})", true},
        {R"({"op":"markProductionActivated","at":"p1"})", true},
        {R"({"op":"markProductionActivated","at":"p2"})", false},
    };
    AnalyticsStateStore store(data_dir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        auto r = store.apply(op(c.op));
        // A failed row ends the test, since later rows build on its state.
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->changed, c.changed);
    }
    auto s = *store.read();
    // reopened was applied three times but is listed once, and entries stand in the order in which
    // they first came.
    EXPECT_EQ(s.onboarding_entries_done, (std::vector<std::string>{"fresh_install", "reopened", "signed_out"}));
    EXPECT_EQ(s.onboarding_started_at, "t6");
    // The rows dated v2 and p2 were no change, so the first time and type stand.
    EXPECT_EQ(s.first_value_at, "v1");
    EXPECT_EQ(s.first_value_type, "screenshot_copied");
    EXPECT_EQ(s.production_activated_at, "p1");
    // Objects are written in key order.
    auto text = read_text();
    // camera was set later than screen_recording and yet must stand first. Its granted also shows
    // that the earlier denied was replaced.
    EXPECT_LT(text.find("\"camera\": \"granted\""), text.find("\"screen_recording\": \"granted\""));
}

TEST_F(AnalyticsStateTest, SeenArtifactsKeepTheNewestTwoHundred) {
    AnalyticsStateStore store(data_dir());
    auto remember = [&](int i) {
        // fmt turns doubled braces into single ones, so i = 5 gives
        // {"op":"rememberArtifact","id":"sht_5"}.
        return store.apply(op(fmt::format(R"({{"op":"rememberArtifact","id":"sht_{}"}})", i)));
    };
    // 201 distinct ids, sht_0 to sht_200, are one more than the list holds, so sht_0 has to leave.
    for (int i = 0; i < 201; ++i) ASSERT_TRUE(remember(i)->changed);
    auto s = *store.read();
    ASSERT_EQ(s.seen_artifact_ids.size(), 200u);
    EXPECT_EQ(s.seen_artifact_ids.front(), "sht_1");
    // sht_5 is still in the list, so nothing changes. sht_0 has left it and counts as new: it goes
    // to the end and pushes out sht_1, which makes sht_2 the first.
    EXPECT_FALSE(remember(5)->changed);
    auto again = remember(0);
    EXPECT_TRUE(again->changed);
    EXPECT_EQ(again->state.seen_artifact_ids.front(), "sht_2");
    EXPECT_EQ(again->state.seen_artifact_ids.back(), "sht_0");
}

// Repeating a finished step must leave the file alone, so legacyKey is still there. Adding a step
// rewrites the file from the known fields, and the key goes. The starting text also shows that
// absent fields are accepted.
TEST_F(AnalyticsStateTest, UnknownKeysAreDroppedOnlyByAChangingWrite) {
    write_text(R"({"stepsDone": ["signed_in"], "legacyKey": 1})");
    AnalyticsStateStore store(data_dir());
    ASSERT_FALSE(store.apply(op(R"({"op":"markStep","step":"signed_in"})"))->changed);
    EXPECT_NE(read_text().find("legacyKey"), std::string::npos);
    ASSERT_TRUE(store.apply(op(R"({"op":"markStep","step":"other"})"))->changed);
    EXPECT_EQ(read_text().find("legacyKey"), std::string::npos);
}

TEST_F(AnalyticsStateTest, InvalidFilesAreReportedAndKept) {
    const std::string p = file().string();
    struct Case {
        const char* text;
        // nullptr marks a text that must be read without an error.
        const char* message_start;
    };
    // 4294967296 is 2^32, one above what 32 unsigned bits hold. The other bad rows have null in
    // place of a list, a key given twice inside a map and at the top level, text after the object,
    // and an array at the top level.
    const Case cases[] = {
        {"{}", nullptr},
        {R"({"stepsDone": null})", "Analytics state at "},
        {R"({"actionDays": {"a": 4294967296}})", "Analytics state at "},
        {R"({"actionDays": {"a": 1, "a": 2}})", "Analytics state at "},
        {R"({"firstLaunchAt": "x", "firstLaunchAt": "y"})", "Analytics state at "},
        {R"({} trailing)", "Analytics state at "},
        {R"([1])", "Analytics state at "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(c.text);
        // A new store for each text, so that no state from an earlier row can answer.
        AnalyticsStateStore store(data_dir());
        auto r = store.read();
        if (!c.message_start) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, AnalyticsState{});
            continue;
        }
        ASSERT_FALSE(r);
        // Only the start of the message with the full path is fixed; the reason after the colon
        // may vary.
        EXPECT_TRUE(r.error().message.starts_with(std::string(c.message_start) + p + " is invalid: "))
            << r.error().message;
        // An update fails the same way and the file stays as it was.
        auto u = store.apply(op(R"({"op":"markStep","step":"x"})"));
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error().message, r.error().message);
        EXPECT_EQ(read_text(), c.text);
    }
}

TEST_F(AnalyticsStateTest, FailedWritesAreRepeatedNotForgotten) {
    // The data folder's place is taken by a file: it cannot be created, even as root.
    fs::create_directories(dir().parent_path());
    std::ofstream(dir()) << "x";
    AnalyticsStateStore store(data_dir());
    const std::string expected = "Could not create analytics state directory " + dir().string() + ": ";
    // Two rounds are needed: had the store kept the step in memory after the failed write, the
    // second would answer with success and changed false instead of the error.
    for (int i = 0; i < 2; ++i) {
        auto r = store.apply(op(R"({"op":"markStep","step":"x"})"));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with(expected)) << r.error().message;
    }
    // With the blocking file gone, the same store can create the folder and must still report the
    // step as a change.
    fs::remove(dir());
    EXPECT_TRUE(store.apply(op(R"({"op":"markStep","step":"x"})"))->changed);
}

TEST_F(AnalyticsStateTest, BadOperationsAndUnavailableStore) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"op":"markStep"})", "missing field `step`"},
        {R"({"op":"paint","step":"x"})", "unknown variant `paint`"},
        {R"({"op":"markStep","step":1})", "invalid type: integer `1`, expected a string"},
        {R"({"step":"x"})", "missing field `op`"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto r = read_op(*json::parse(text));
        ASSERT_FALSE(r);
        // Matching a substring leaves the text around the message free to vary.
        EXPECT_NE(r.error().message.find(message), std::string::npos) << r.error().message;
    }
    AnalyticsStateStore store(data_dir());
    // A poisoned store must refuse reading and applying alike, without falling back to a default
    // state.
    store.poison_for_test();
    EXPECT_EQ(store.read().error().message, kUnavailable);
    EXPECT_EQ(store.apply(op(R"({"op":"markStep","step":"x"})")).error().message, kUnavailable);
    // HOME unset reaches the caller as the data folder's own message.
    temp_home_.set_env("HOME", std::nullopt);
    // This has to go as well: with it set, the data folder could be found without HOME. The store
    // built without arguments takes its folder from the environment.
    temp_home_.set_env("XDG_DATA_HOME", std::nullopt);
    AnalyticsStateStore homeless;
    EXPECT_EQ(homeless.read().error().message, "HOME is unavailable.");
}

TEST_F(AnalyticsStateTest, RacingWindowsSeeOneFirstLaunch) {
    AnalyticsStateStore store(data_dir());
    std::vector<std::future<bool>> answers;
    for (int i = 0; i < 8; ++i) {
        // std::launch::async gives each call a thread of its own; otherwise the calls could be
        // deferred until get and run one after another.
        answers.push_back(std::async(std::launch::async, [&store, i] {
            auto r = store.apply(op(fmt::format(R"({{"op":"ensureFirstLaunch","at":"t{}"}})", i)));
            // A failed apply counts as false, so an error cannot pass for the winner.
            return r && r->changed;
        }));
    }
    int changed = 0;
    // true adds 1, so the sum is the number of calls that set the time.
    for (auto& a : answers) changed += a.get();
    EXPECT_EQ(changed, 1);
    // Any of t0 to t7 may win, so only the presence of a time is checked.
    EXPECT_TRUE(store.read()->first_launch_at.has_value());
}

}  // namespace
}  // namespace quillo::desktop::analytics_state
