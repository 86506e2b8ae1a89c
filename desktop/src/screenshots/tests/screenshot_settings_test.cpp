// settings.json and the settings commands: the file's layout, reading, patches with their exact
// refusals, the atomic write, a damaged file moved aside, and the folder chooser.
#include "screenshots/screenshot_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/command_table.h"
#include "quillo/common/files.h"
#include "screenshot_test_app.h"

namespace quillo::desktop::screenshot_settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The iterators copy raw characters, whitespace included, so tests can compare a file's layout
// byte for byte. There is no check on the stream: a file that cannot be opened reads as an empty
// string, and a test sees that as a mismatch.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}
// Replaces what the file held. The stream is a temporary that closes at the end of the statement,
// so the text can be read back by the next call.
void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Holds just the keys a file must have. copyImage and upload are the reverse of the built-in
// defaults, so a test can tell values that came from the file from values filled in. The Escape
// test splices more keys in before the closing brace, so the text has to end with it.
constexpr std::string_view kMinimal =
    R"({"defaultActions": {"copyImage": false, "saveOffline": true, "upload": true}, "filenameTemplate": "T", "format": "png"})";

struct Settings : screenshot_test::AppFixture {
    void SetUp() override { build(); }

    Result<ScreenshotSettings> read_settings() { return read_screenshot_settings(*settings); }
    // Takes the two steps of an update without the command table: the text is decoded into a
    // patch, then applied and saved. An error from either step comes back as it is, without the
    // "invalid args" prefix that call() produces. The text must be valid JSON, because parse
    // throws otherwise.
    Result<ScreenshotSettings> patch(const std::string& text) {
        auto value = quillo::json::Value::from_nlohmann(nlohmann::json::parse(text));
        auto p = decode_patch(value);
        if (!p) return std::unexpected(p.error());
        return update_screenshot_settings(*app, *settings, *p);
    }
    // Through the command table, as a page calls it.
    std::optional<shell::CommandResult> call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        // Static, so one table is built on first use and shared by the tests in this process.
        static const auto table = command_table::build();
        app->backend();
        shell::PageCall c{{"main", "quillo-app://localhost/index.html"}, command, std::move(args)};
        // Stays empty if the command gives no answer, so callers check the optional before the
        // result inside it. The callback writes to this local by reference, which means the helper
        // suits commands that answer before dispatch returns.
        std::optional<shell::CommandResult> answer;
        table.dispatch(*app, c, [&](shell::CommandResult r) { answer = std::move(r); });
        return answer;
    }
    // Counts the change events sent to the main window. Tests compare counts to show that a
    // refused or failed update told the page nothing.
    std::size_t settings_events() const { return events("main", std::string(kEvent)).size(); }
};

TEST_F(Settings, WithoutAFileTheDefaultsAreReadAndNothingIsWritten) {
    auto s = read_settings();
    ASSERT_TRUE(s) << s.error().message;
    // The default folder is built from the home directory, here the fixture's temporary one.
    EXPECT_EQ(s->offline_folder, (temp_home_.home() / "Desktop").string());
    EXPECT_EQ(s->auto_hide_seconds, 10u);
    EXPECT_EQ(s->shortcuts, ScreenshotShortcutSettings{});
    EXPECT_FALSE(fs::exists(settings_path()));
}

// The first update writes the whole record, in the record's key order, indented, with no line
// break at the end.
TEST_F(Settings, TheFileIsWrittenInItsExactLayout) {
    // 500 is above the limit and is stored as 120. The explicit null matters too: without it the
    // record would hold the Desktop path under the temporary home, which differs from the fixed
    // text below.
    ASSERT_TRUE(patch(R"({"autoHideSeconds": 500, "offlineFolder": null})"));
    // Key order is part of the comparison: scrolling stands before recording under shortcuts,
    // which an alphabetical dump would turn round.
    EXPECT_EQ(read(settings_path()), R"({
  "autoHideSeconds": 120,
  "defaultActions": {
    "copyImage": true,
    "saveOffline": true,
    "upload": false
  },
  "filenameTemplate": "Quillo Screenshot {yyyy}-{MM}-{dd} at {HH}.{mm}.{ss}",
  "format": "png",
  "includeWatermark": true,
  "offlineFolder": null,
  "offlineSearchEnabled": false,
  "shortcuts": {
    "enabled": true,
    "fullScreen": "CommandOrControl+Shift+Digit3",
    "region": "CommandOrControl+Shift+Digit4",
    "scrolling": "CommandOrControl+Shift+Digit6",
    "recording": "CommandOrControl+Shift+Digit5"
  }
})");
    // The record is written to a neighbour file first and renamed into place, so a successful save
    // leaves no partial file behind.
    EXPECT_FALSE(fs::exists(fs::path(settings_path()) += ".partial"));
    EXPECT_EQ(settings_events(), 1u);
}

TEST_F(Settings, FilesReadWithTheirDefaultsAndTheirRefusals) {
    // The positions are part of the expected text. A missing field is reported at the closing
    // brace of the object that lacks it: column 42 ends the whole record, while column 55 ends the
    // inner defaultActions. A duplicate is reported at the closing quote of the second key, and a
    // bad variant at the end of its value. One unknown key is ignored, but the same unknown key
    // twice is refused.
    struct Case {
        std::string text;
        std::string error;  // "" when the file reads
    } cases[] = {
        {std::string(kMinimal), ""},
        {R"({"format": "png", "filenameTemplate": "T", "defaultActions": {"copyImage": true, "saveOffline": true, "upload": false}, "extra": [1]})", ""},
        {R"({"defaultActions": {"copyImage": true, "saveOffline": true, "upload": false},
"filenameTemplate": "T"})",
         "missing field `format` at line 2 column 24"},
        {R"({"filenameTemplate": "T", "format": "png"})", "missing field `defaultActions` at line 1 column 42"},
        {R"({"defaultActions": {"copyImage": true, "upload": false}, "filenameTemplate": "T", "format": "png"})",
         "missing field `saveOffline` at line 1 column 55"},
        {R"({"defaultActions": {"copyImage": true, "saveOffline": true, "upload": false}, "filenameTemplate": "T", "format": "jpeg"})",
         "unknown variant `jpeg`, expected `png` at line 1 column 119"},
        {R"({"defaultActions": {"copyImage": true, "saveOffline": true, "upload": false}, "filenameTemplate": "T", "format": "png", "format": "png"})",
         "duplicate field `format` at line 1 column 128"},
        {R"({"defaultActions": {"copyImage": true, "saveOffline": true, "upload": false}, "filenameTemplate": "T", "format": "png", "other": 1, "other": 2})",
         "duplicate field `other` at line 1 column 139"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto s = decode_settings(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(s) << s.error().message;
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().message, c.error);
        }
    }
    // The keys that kMinimal leaves out take their defaults, with one difference: a file without
    // offlineFolder gives no folder, whereas having no file at all gives the Desktop folder.
    auto s = decode_settings(kMinimal).value();
    EXPECT_EQ(s.auto_hide_seconds, 10u);
    EXPECT_TRUE(s.include_watermark);
    EXPECT_EQ(s.offline_folder, std::nullopt);
    EXPECT_FALSE(s.offline_search_enabled);
    EXPECT_EQ(s.shortcuts, ScreenshotShortcutSettings{});
    // The members are in the order copy, save offline, upload, and the values are the file's own.
    EXPECT_EQ(s.default_actions, (ScreenshotDefaultActions{false, true, true}));
}

// A bare Escape label reads as the default (once, with a warning); the file keeps it until the
// next write. Escape with a modifier stays.
TEST_F(Settings, ReservedEscapeLabelsAreReplacedWhenRead) {
    std::string text(kMinimal);
    // size() - 1 is the position of the closing brace, so the new keys land inside the object.
    text.insert(text.size() - 1, R"(, "autoHideSeconds": 500, "shortcuts": {"region": "Escape", "scrolling": "Shift+Escape"})");
    write(settings_path(), text);
    // The capture spans both reads, so a warning repeated by the second one would show up in the
    // comparison of err below.
    testing::internal::CaptureStderr();
    auto s = read_settings();
    auto again = read_settings();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s) << s.error().message;
    // Reading does not clamp: 500 stays 500 here, while the same number in a patch is stored as
    // 120.
    EXPECT_EQ(s->auto_hide_seconds, 500u);
    EXPECT_EQ(s->shortcuts.region, default_region_shortcut());
    EXPECT_EQ(s->shortcuts.scrolling, "Shift+Escape");
    EXPECT_EQ(err, "warning: replacing reserved screenshot shortcut 'Escape' with the default\n");
    // The search text includes both quotes, so "Shift+Escape" cannot match it. Finding it shows
    // that the read left the file alone.
    EXPECT_NE(read(settings_path()).find("\"Escape\""), std::string::npos);
}

// A file cut in the middle (a torn write, a bad hand edit) is moved aside, reported once, and
// screenshots go on with the defaults; the next update writes a whole, valid file.
TEST_F(Settings, AFileCutInTheMiddleIsMovedAsideAndTheDefaultsServe) {
    // A fixed clock makes the name of the moved file predictable.
    settings->unix_ms_now = [] { return std::int64_t{1'700'000'000'123}; };
    const std::string whole = encode_settings(ScreenshotSettings{}).value();
    // Half of a valid record has lost its closing braces and no longer parses.
    write(settings_path(), whole.substr(0, whole.size() / 2));
    // Takes the name that the fixed time would give. The damaged file then has to go to the next
    // number, ending in 124, and the earlier file must keep its content.
    write(data_dir() / "settings.json.invalid-1700000000123", "an earlier one");

    testing::internal::CaptureStderr();
    auto s = read_settings();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(*s, ScreenshotSettings::defaults());
    const auto aside = data_dir() / "settings.json.invalid-1700000000124";
    EXPECT_EQ(read(aside), whole.substr(0, whole.size() / 2));
    EXPECT_EQ(read(data_dir() / "settings.json.invalid-1700000000123"), "an earlier one");
    EXPECT_NE(err.find("Screenshot settings at " + settings_path().string() + " are invalid: "), std::string::npos) << err;
    EXPECT_NE(err.find(aside.string()), std::string::npos) << err;
    // The damaged file was moved rather than copied, and serving the defaults does not write a new
    // one.
    EXPECT_FALSE(fs::exists(settings_path()));

    // The update starts from the defaults now in use, so a single changed field is enough to bring
    // back a complete file.
    ASSERT_TRUE(patch(R"({"includeWatermark": false})"));
    auto reread = decode_settings(read(settings_path()));
    ASSERT_TRUE(reread) << reread.error().message;
    EXPECT_FALSE(reread->include_watermark);
}

TEST_F(Settings, PatchesAreRefusedWithTheirExactTexts) {
    fs::create_directories(temp_home_.home() / "Pictures");
    write(temp_home_.home() / "a-file", "x");
    // One hundred letters of two bytes each make 200 bytes. They are refused by the limit of 160
    // although there are only 100 letters, so the limit counts bytes.
    const std::string two_byte_letters = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "\xC3\xA9";
        return s;
    }();
    // Lengths sit one past their limits: 161 for a template, 97 for a shortcut. The bytes C2 85
    // encode U+0085, a control character outside ASCII, and the literal is split after them
    // because a following b would be read as another hex digit. Escape is recognised in its short
    // form, in any case shown here and with spaces around it.
    struct Case {
        json patch;
        std::string error;
    } cases[] = {
        {{{"filenameTemplate", "   "}}, "Screenshot filename template is required."},
        {{{"filenameTemplate", std::string(161, 'a')}}, "Screenshot filename template must be 160 characters or fewer."},
        {{{"filenameTemplate", two_byte_letters}}, "Screenshot filename template must be 160 characters or fewer."},
        {{{"filenameTemplate", "a/b"}}, "Screenshot filename template cannot contain slashes, colons, or control characters."},
        {{{"filenameTemplate", "a:b"}}, "Screenshot filename template cannot contain slashes, colons, or control characters."},
        {{{"filenameTemplate", "a\tb"}}, "Screenshot filename template cannot contain slashes, colons, or control characters."},
        {{{"filenameTemplate", "a\xC2\x85" "b"}}, "Screenshot filename template cannot contain slashes, colons, or control characters."},
        {{{"shortcuts", {{"region", "  "}}}}, "Screenshot shortcut cannot be empty."},
        {{{"shortcuts", {{"region", std::string(97, 'a')}}}}, "Screenshot shortcut must be 96 characters or fewer."},
        {{{"shortcuts", {{"region", "Ctrl+\x7F"}}}}, "Screenshot shortcut cannot contain control characters."},
        {{{"shortcuts", {{"region", "esc"}}}}, "Escape is reserved for cancelling captures."},
        {{{"shortcuts", {{"fullScreen", " ESCAPE "}}}}, "Escape is reserved for cancelling captures."},
        {{{"offlineFolder", "~/missing"}},
         "Screenshot folder does not exist: " + (temp_home_.home() / "missing").string()},
        {{{"offlineFolder", (temp_home_.home() / "a-file").string()}},
         "Screenshot folder is not a directory: " + (temp_home_.home() / "a-file").string()},
        // A valid template does not survive a failing fourth label.
        {{{"filenameTemplate", "Kept?"}, {"shortcuts", {{"recording", "Escape"}}}}, "Escape is reserved for cancelling captures."},
    };
    // Saves a record before the refusals, so that the file's bytes and the event count have a
    // baseline to be compared with.
    ASSERT_TRUE(patch("{}"));
    const auto before = read(settings_path());
    const auto events_before = settings_events();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch.dump());
        auto r = patch(c.patch.dump());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(read(settings_path()), before);
    EXPECT_EQ(settings_events(), events_before);
    // The file was compared above; this checks the record that reads are served from, which must
    // not have taken "Kept?" from the last case.
    EXPECT_EQ(read_settings()->filename_template, ScreenshotSettings{}.filename_template);

    // What is accepted: trimmed texts, clamped numbers, tilde folders stored as sent, labels the
    // parser cannot read, Escape with a modifier, 160 bytes exactly.
    auto s = patch(json{{"filenameTemplate", "  Shot {id}  "},
                        {"autoHideSeconds", 1},
                        {"offlineFolder", "~/Pictures"},
                        {"format", "jpeg"},
                        {"unknown", 1},
                        {"shortcuts", {{"region", " Hyper+Q "}, {"scrolling", "Shift+Escape"}, {"recording", nullptr}}}}
                       .dump());
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->filename_template, "Shot {id}");
    EXPECT_EQ(s->auto_hide_seconds, 2u);
    EXPECT_EQ(s->offline_folder, "~/Pictures");
    EXPECT_EQ(s->shortcuts.region, "Hyper+Q");
    EXPECT_EQ(s->shortcuts.scrolling, "Shift+Escape");
    EXPECT_EQ(s->shortcuts.recording, default_recording_shortcut());
    EXPECT_TRUE(patch(json{{"filenameTemplate", std::string(160, 'a')}, {"autoHideSeconds", 60}}.dump()));
    EXPECT_EQ(read_settings()->auto_hide_seconds, 60u);
    // offlineFolder has three cases in a patch: null clears it, a text sets it, and leaving it out
    // keeps the stored value, as the empty patch two lines down shows.
    EXPECT_EQ(patch(R"({"offlineFolder": null})")->offline_folder, std::nullopt);
    EXPECT_EQ(patch(R"({"offlineFolder": "~/Pictures"})")->offline_folder, "~/Pictures");
    EXPECT_EQ(patch("{}")->offline_folder, "~/Pictures");
}

// Wrong JSON types fail the command's argument decoding before any work.
TEST_F(Settings, UndecodablePatchesFailBeforeAnyWork) {
    // These values fail on their JSON type or range, before the limits on seconds are looked at.
    // 4294967296 is 2 to the power of 32, one more than a u32 can hold, so it is an error and is
    // not clamped to 120.
    struct Case {
        json patch;
        std::string why;
    } cases[] = {
        {{{"autoHideSeconds", 2.5}}, "invalid type: floating point `2.5`, expected u32"},
        {{{"autoHideSeconds", -1}}, "invalid value: integer `-1`, expected u32"},
        {{{"autoHideSeconds", 4294967296}}, "invalid value: integer `4294967296`, expected u32"},
        {{{"includeWatermark", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
        {{{"shortcuts", {{"enabled", 1}}}}, "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch.dump());
        // Goes through the command table because that is where the prefix naming the argument and
        // the command is added.
        auto answer = call("update_screenshot_settings", {{"patch", c.patch}});
        ASSERT_TRUE(answer);
        ASSERT_FALSE(*answer);
        EXPECT_EQ(answer->error(), "invalid args `patch` for command `update_screenshot_settings`: " + c.why);
    }
    // No file and no event, so the refused calls did not save even the defaults.
    EXPECT_FALSE(fs::exists(settings_path()));
    EXPECT_EQ(settings_events(), 0u);
    auto got = call("get_screenshot_settings");
    // Two levels are checked: that an answer came, and that it is a success. The double
    // dereference below reaches the JSON inside.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((**got)["shortcuts"]["fullScreen"], "CommandOrControl+Shift+Digit3");
    auto updated = call("update_screenshot_settings", {{"patch", {{"defaultActions", {{"upload", true}}}}}});
    ASSERT_TRUE(updated && *updated) << (updated && !*updated ? updated->error().dump() : "");
    EXPECT_EQ((**updated)["defaultActions"]["upload"], true);
    // The page that made the call and the pages that listen for the event get the same record.
    EXPECT_EQ(events("main", std::string(kEvent)).back(), **updated);
}

TEST_F(Settings, WriteFailuresLeaveTheRecordAndThePagesAlone) {
    // Puts 30 in the store and on disk. The failed updates below must leave this value in place.
    ASSERT_TRUE(patch(R"({"autoHideSeconds": 30})"));
    const auto events_before = settings_events();

    // The rename fails when settings.json cannot be replaced: the partial file keeps the new record.
    fs::remove(settings_path());
    // A regular file cannot be renamed onto a directory, which gives the system's "Is a directory"
    // error at the last step, after the partial file has been written.
    fs::create_directories(settings_path() / "blocker");
    auto r = patch(R"({"autoHideSeconds": 40})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Could not save screenshot settings at " + settings_path().string() + ": Is a directory");
    EXPECT_NE(read(fs::path(settings_path()) += ".partial").find("\"autoHideSeconds\": 40"), std::string::npos);
    // settings.json is now a directory, so 30 can only come from the record in memory. It also
    // shows that memory is changed after the save has succeeded, not before.
    EXPECT_EQ(read_settings()->auto_hide_seconds, 30u);

    // The partial file cannot be written: the write message names settings.json.
    fs::remove(fs::path(settings_path()) += ".partial");
    // A directory in the partial file's place makes the earlier step fail, opening it for writing.
    // The message therefore starts with "Could not write" where the rename failure says "Could not
    // save".
    fs::create_directories(fs::path(settings_path()) += ".partial");
    r = patch(R"({"autoHideSeconds": 50})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Could not write screenshot settings at " + settings_path().string() + ": Is a directory");
    EXPECT_EQ(read_settings()->auto_hide_seconds, 30u);
    EXPECT_EQ(settings_events(), events_before);

    // A poisoned store or write lock refuses every read and change.
    settings->cached.poison_for_test();
    for (auto* what : {"read", "update"}) {
        SCOPED_TRACE(what);
        auto s = std::string(what) == "read" ? read_settings() : patch("{}");
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, "Screenshot settings are unavailable.");
    }
}

TEST_F(Settings, HomeUnsetFailsTheFirstReadButNotACachedOne) {
    // Both variables are removed, so neither the home nor a separate data directory can supply a
    // location.
    temp_home_.set_env("HOME", std::nullopt);
    temp_home_.set_env("XDG_DATA_HOME", std::nullopt);
    auto s = read_settings();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "HOME is unavailable.");
    // Building the defaults does not fail without a home; the folder is simply left empty.
    EXPECT_EQ(ScreenshotSettings::defaults().offline_folder, std::nullopt);
    // Tilde expansion never fails: without HOME the text stays.
    EXPECT_EQ(expand_tilde_path(" ~/x "), fs::path("~/x"));
    EXPECT_EQ(expand_tilde_path("~"), fs::path("~"));
}

TEST_F(Settings, TildeExpansion) {
    const std::string home = temp_home_.home().string();
    EXPECT_EQ(expand_tilde_path("~"), fs::path(home));
    // Compared as text because the trailing slash is the point: "~/" keeps it, while "~" gives the
    // bare home.
    EXPECT_EQ(expand_tilde_path("~/").string(), home + "/");
    EXPECT_EQ(expand_tilde_path("  ~/x  "), fs::path(home) / "x");
    // Only a tilde alone or before a slash stands for the home. The form that names another user
    // is left as it is.
    EXPECT_EQ(expand_tilde_path("~other/x"), fs::path("~other/x"));
    EXPECT_EQ(expand_tilde_path(""), fs::path());
}

TEST_F(Settings, SearchSwitchesOnlyWhenItsSettingChanges) {
    std::vector<bool> switched;
    // Records each switch with its value, so the test sees both how often the hook runs and what
    // it is given.
    settings->switch_offline_search = [&](bool on) { switched.push_back(on); };
    ASSERT_TRUE(patch(R"({"offlineSearchEnabled": false})"));
    ASSERT_TRUE(patch(R"({"offlineSearchEnabled": true})"));
    ASSERT_TRUE(patch(R"({"offlineSearchEnabled": true})"));
    // The setting starts as false. The first patch repeats false, the second turns it to true and
    // the third repeats true, so one switch is expected. The event count below is 3, because a
    // save is announced even when no value changed.
    EXPECT_EQ(switched, std::vector<bool>{true});
    EXPECT_EQ(settings_events(), 3u);
}

// The folder chooser runs on the main thread while the command waits on a worker.
TEST_F(Settings, TheFolderChooserAnswersThroughTheShell) {
    fs::create_directories(temp_home_.home() / "Shots");
    // An empty choice is a success without a folder, not an error. An empty failure text becomes
    // "unknown error", and other texts are trimmed. A chosen path goes through the same existence
    // check as a patched one.
    struct Case {
        shell::FolderChoice answer;
        Result<std::optional<std::string>> expected;
    } cases[] = {
        {std::optional<std::string>{}, std::optional<std::string>{}},
        {fail(""), fail("Screenshot folder picker failed: unknown error")},
        {fail("  broken "), fail("Screenshot folder picker failed: broken")},
        {std::optional<std::string>((temp_home_.home() / "gone").string()),
         fail("Screenshot folder does not exist: " + (temp_home_.home() / "gone").string())},
        {std::optional<std::string>((temp_home_.home() / "Shots").string()),
         std::optional<std::string>((temp_home_.home() / "Shots").string())},
    };
    // The answers are queued in the order of the table, and each run of the chooser below uses up
    // one.
    for (auto& c : cases) backend.folder_answers.push_back(c.answer);
    for (const auto& c : cases) {
        // The starting value is a failure with its own text, so a worker that never stored a
        // result cannot pass as an answer.
        Result<std::optional<std::string>> got = fail("not run");
        std::atomic<bool> done{false};
        std::thread worker([&] {
            got = choose_screenshot_folder(*app, *settings);
            // Set after got, so once the loop ends the result is complete.
            done = true;
        });
        // This thread plays the main loop. The chooser's work is posted here, and without
        // run_pending the worker would wait forever.
        while (!done) {
            backend.run_pending();
            std::this_thread::yield();
        }
        worker.join();
        // Runs what the worker may have posted between the last pass of the loop and its end,
        // before anything is checked.
        backend.run_pending();
        if (c.expected) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, c.expected.error().message);
        }
    }
    EXPECT_EQ(backend.folder_titles, std::vector<std::string>(5, "Choose where Quillo saves screenshots"));
    // Of the five choices only the last one was saved; the cancelled one and the three failures
    // sent no event.
    EXPECT_EQ(settings_events(), 1u);
    EXPECT_EQ(read_settings()->offline_folder, (temp_home_.home() / "Shots").string());
    // On the main thread itself the chooser cannot be waited for.
    auto inline_answer = choose_screenshot_folder(*app, *settings);
    ASSERT_FALSE(inline_answer);
    EXPECT_EQ(inline_answer.error().message,
              "Could not open screenshot folder picker: the folder chooser cannot wait on the main thread");
}

// Two updates at once both land, the later on top of the earlier.
TEST_F(Settings, ConcurrentUpdatesDoNotLoseEachOther) {
    // Each update changes one field of the whole record. If both started from the same old record,
    // the later save would put back 10 seconds or the watermark. EXPECT is used because ASSERT
    // would only leave the lambda.
    std::thread a([&] { EXPECT_TRUE(patch(R"({"autoHideSeconds": 33})")); });
    std::thread b([&] { EXPECT_TRUE(patch(R"({"includeWatermark": false})")); });
    a.join();
    b.join();
    // Read from the file rather than through the store, so the check covers what was saved last.
    auto s = decode_settings(read(settings_path())).value();
    EXPECT_EQ(s.auto_hide_seconds, 33u);
    EXPECT_FALSE(s.include_watermark);
}

}  // namespace
}  // namespace quillo::desktop::screenshot_settings
