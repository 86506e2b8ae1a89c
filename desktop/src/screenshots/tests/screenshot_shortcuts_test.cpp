// The registration pass and its status, labels, what presses do, and the Escape key shared by
// region flows and the capture history, on the headless shell.
#include "screenshots/screenshot_shortcuts.h"

#include <gtest/gtest.h>

#include "screenshot_test_app.h"

namespace quillo::desktop::screenshot_shortcuts {
namespace {

using nlohmann::json;
using screenshot_settings::ScreenshotSettings;

// Counts what presses asked for; the recording controls can be made to fail.
struct RecordingActions final : ShortcutActions {
    // Names in the order they were asked for. A test can check order, count and arguments with one
    // comparison.
    std::vector<std::string> calls;
    bool scrolling_running = false;
    bool scrolling_cancelled = false;
    // Logs "full" without overrides and "full:" followed by their compact JSON with them, which
    // tells a key press from the page's command.
    Result<nlohmann::json> capture_full_screen(shell::Application&, const std::optional<quillo::json::Value>& o) override {
        calls.push_back(o ? "full:" + o->to_nlohmann().dump() : "full");
        return nlohmann::json{{"artifactId", "sht_aaaaaaaaaaaaaaaa"}};
    }
    // Fails on purpose after logging the call, so a test can follow the error to the event that
    // reports it.
    Status show_region_picker(shell::Application&) override {
        calls.push_back("region");
        return fail("The picker window is missing.");
    }
    Status show_scrolling_picker(shell::Application&) override {
        calls.push_back("scrolling");
        return {};
    }
    Status show_recording_controls(shell::Application&) override {
        calls.push_back("recording");
        return {};
    }
    bool scrolling_capture_is_running(shell::Application&) override { return scrolling_running; }
    // Answers false unless a test changes scrolling_cancelled. The false answer is what sends an
    // Escape press on to the picker.
    bool cancel_scrolling_capture(shell::Application&) override {
        calls.push_back("cancel-scrolling");
        return scrolling_cancelled;
    }
};

// Stands in for the windows of the region flow. It counts forced cancels and lets a test say
// whether the actions panel is still visible.
struct PickerServices final : screenshot_flow::FlowServices {
    int force_cancels = 0;
    bool actions_visible = true;
    bool screenshot_actions_window_is_visible(shell::Application&) override { return actions_visible; }
    Status force_cancel_one_shot_screenshot_picker(shell::Application&) override {
        ++force_cancels;
        return {};
    }
};

// Throws when the text does not parse, so a mistyped key in a test fails at once.
shell::HotKey key(std::string_view text) { return shell::parse_hot_key(text).value(); }

// Members are initialised in the order they are declared, so picker has to stay above flow, whose
// initialiser takes it.
struct Shortcuts : screenshot_test::AppFixture {
    std::shared_ptr<RecordingActions> actions = std::make_shared<RecordingActions>();
    std::shared_ptr<PickerServices> picker = std::make_shared<PickerServices>();
    std::shared_ptr<screenshot_flow::ScreenshotFlowState> flow =
        std::make_shared<screenshot_flow::ScreenshotFlowState>(system_clock(), picker);

    void SetUp() override {
        // The fake actions are in the registry before build runs, and the app is built around this
        // fixture's own flow, so tests can drive the flow directly and see the effect on the app.
        registry->actions = actions;
        build(flow);
    }
    // Puts the settings straight into the store, without a file or an update. Keys do not change
    // until the next registration pass. Each call starts from the defaults again, so changes from
    // an earlier call are dropped.
    void use_settings(const std::function<void(ScreenshotSettings&)>& change) {
        ScreenshotSettings s = ScreenshotSettings::defaults();
        change(s);
        ASSERT_TRUE(settings->cached.with([&](auto& c) { c = s; }));
    }
    // Sends the release as well as the press. If a release also started an action, calls would
    // hold it twice.
    void press(std::string_view text) {
        backend.hot_key_event(key(text), shell::ShortcutState::pressed);
        backend.hot_key_event(key(text), shell::ShortcutState::released);
    }
    std::vector<std::string> flow_errors(std::string_view event) {
        std::vector<std::string> out;
        for (const auto& e : events("main", std::string(event))) out.push_back(e["message"]);
        return out;
    }
};

TEST(ShortcutLabels, AcceleratorsReadAsLinuxLabels) {
    // The labels follow Linux naming: cmd and Meta read as Super, option as Alt, and
    // CommandOrControl as Ctrl. Prefixes are matched in any case, so "digitx" gives X. In "
    // Control + Digit " nothing remains after the prefix, so that part is dropped and "Ctrl"
    // stands alone. Unknown names such as Hyper are kept.
    struct Case {
        const char* accelerator;
        const char* label;
    } cases[] = {
        {"CommandOrControl+Shift+Digit3", "Ctrl+Shift+3"},
        {"Alt+KeyA", "Alt+A"},
        {"Ctrl+Space", "Ctrl+Space"},
        {"option+cmd+keyq", "Alt+Super+Q"},
        {" Control + Digit ", "Ctrl"},
        {"Hyper+F13", "Hyper+F13"},
        {"Meta+Shift+digitx", "Super+Shift+X"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(humanize_combo(c.accelerator), c.label) << c.accelerator;
}

TEST_F(Shortcuts, APassRegistersEachShortcutAndReportsWhatFailed) {
    // Makes the shell refuse the default scrolling shortcut, as if another program held it.
    backend.held_elsewhere.push_back(key("Control+Shift+Digit6"));
    use_settings([](ScreenshotSettings& s) {
        s.shortcuts.region = "CommandOrControl+Shift+Digit3";  // the same as full screen
        s.shortcuts.recording = "Control+Hyper+R";
    });
    // One pass meets a success and three kinds of failure: a duplicate, an unreadable shortcut and
    // a refusal by the shell. Each is reported in its own entry with its label still filled in,
    // and none of them stops the others. Full screen gets the shared key, so region is the
    // duplicate.
    auto status = register_screenshot_shortcuts(*app);
    EXPECT_EQ(status.full_screen, (ScreenshotShortcutRegistration{"Ctrl+Shift+3", true, std::nullopt}));
    EXPECT_EQ(status.region, (ScreenshotShortcutRegistration{"Ctrl+Shift+3", false, "Shortcut is already assigned in Quillo."}));
    EXPECT_EQ(status.recording,
              (ScreenshotShortcutRegistration{"Ctrl+Hyper+R", false,
                                              "Not a valid shortcut: unknown key Hyper in shortcut \"Control+Hyper+R\""}));
    EXPECT_EQ(status.scrolling,
              (ScreenshotShortcutRegistration{
                  "Ctrl+Shift+6", false, "Control+Shift+Digit6 could not be registered (another program may hold it)"}));
    EXPECT_EQ(backend.registered_hot_keys(), std::vector<shell::HotKey>{key("Control+Shift+Digit3")});
    auto sent = events("main", std::string(kStatusEvent));
    ASSERT_EQ(sent.size(), 1u);
    // The page receives the same status that the caller gets back.
    EXPECT_EQ(sent[0], json(to_json(status)));
    // Parsing and dumping the expected text removes its line breaks and spaces, leaving a
    // comparison of key names and values as text. The raw string needs the x delimiter because one
    // message ends in a bracket followed by a quote, which would close a plain one.
    EXPECT_EQ(sent[0].dump(), json::parse(R"x({"fullScreen":{"error":null,"label":"Ctrl+Shift+3","registered":true},
        "recording":{"error":"Not a valid shortcut: unknown key Hyper in shortcut \"Control+Hyper+R\"","label":"Ctrl+Hyper+R","registered":false},
        "region":{"error":"Shortcut is already assigned in Quillo.","label":"Ctrl+Shift+3","registered":false},
        "scrolling":{"error":"Control+Shift+Digit6 could not be registered (another program may hold it)","label":"Ctrl+Shift+6","registered":false}})x")
                                .dump());

    // A settings change takes effect on the next pass, which first drops the old keys.
    use_settings([](ScreenshotSettings& s) { s.shortcuts.full_screen = "Alt+KeyF"; });
    status = register_screenshot_shortcuts(*app);
    // Region and recording are back at their defaults and now succeed. Scrolling is left out
    // because its key is still held elsewhere.
    EXPECT_TRUE(status.full_screen.registered && status.region.registered && status.recording.registered);
    auto keys = backend.registered_hot_keys();
    // Both lists are sorted so that the order of registration does not matter here.
    std::sort(keys.begin(), keys.end());
    std::vector<shell::HotKey> want{key("Alt+KeyF"), key("Control+Shift+Digit4"), key("Control+Shift+Digit5")};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);

    // Disabled: nothing is registered and every shortcut says so.
    use_settings([](ScreenshotSettings& s) { s.shortcuts.enabled = false; });
    status = register_screenshot_shortcuts(*app);
    for (const auto* r : {&status.full_screen, &status.region, &status.scrolling, &status.recording}) {
        EXPECT_FALSE(r->registered);
        EXPECT_EQ(r->error, "Shortcuts are disabled.");
    }
    EXPECT_TRUE(backend.registered_hot_keys().empty());
}

TEST_F(Shortcuts, TheCurrentStatusBeforeAnyPassIsBuiltFromTheSettings) {
    // Without a pass there is no result to report, so entries are unregistered with no error,
    // which differs from disabled shortcuts, where an error says so. Asking for the status
    // registers nothing.
    auto status = get_current_screenshot_shortcut_status(*app);
    for (const auto* r : {&status.full_screen, &status.region, &status.scrolling, &status.recording}) {
        EXPECT_FALSE(r->registered);
        EXPECT_EQ(r->error, std::nullopt);
    }
    EXPECT_EQ(status.recording.label, "Ctrl+Shift+5");
    EXPECT_TRUE(backend.registered_hot_keys().empty());
    auto passed = register_screenshot_shortcuts(*app);
    // After a pass the stored result is returned.
    EXPECT_EQ(get_current_screenshot_shortcut_status(*app), passed);
}

TEST_F(Shortcuts, PressesStartTheirActionOnceAndReleasesNothing) {
    register_screenshot_shortcuts(*app);
    press("Control+Shift+Digit3");
    press("Control+Shift+Digit4");
    press("Control+Shift+Digit6");
    press("Control+Shift+Digit5");
    // Four presses and four releases give four calls, in the order of the presses.
    EXPECT_EQ(actions->calls, (std::vector<std::string>{"full", "region", "scrolling", "recording"}));
    // The fake picker's failure has no caller to return to, since a key press started it, so it
    // reaches the main window as an event.
    EXPECT_EQ(flow_errors(kScreenshotFlowErrorEvent), std::vector<std::string>{"The picker window is missing."});

    // The recording shortcut during a scrolling capture.
    actions->scrolling_running = true;
    press("Control+Shift+Digit5");
    EXPECT_EQ(flow_errors(kRecordingFlowErrorEvent), std::vector<std::string>{"A scrolling capture is in progress."});
    EXPECT_EQ(std::count(actions->calls.begin(), actions->calls.end(), "recording"), 1);

    // A key unregistered in the meantime does nothing.
    use_settings([](ScreenshotSettings& s) { s.shortcuts.enabled = false; });
    register_screenshot_shortcuts(*app);
    actions->calls.clear();
    // Looks the key up without pressing it. After the disabled pass it maps to no action.
    EXPECT_FALSE(action_for_shortcut(*app, key("Control+Shift+Digit3")));
    EXPECT_TRUE(actions->calls.empty());
}

TEST_F(Shortcuts, EscapeCancelsTheRegionFlowOrDismissesTheHistoryOrOnlyReleasesItself) {
    // A region flow that selects owns Escape: the press cancels the scrolling capture or, without
    // one, the picker.
    auto id = flow->try_begin_region(*app, {});
    ASSERT_TRUE(id);
    ASSERT_TRUE(escape_is_registered(*app));
    EXPECT_EQ(action_for_shortcut(*app, shell::escape_hot_key()), ScreenshotShortcutAction::region_cancel);
    press("Escape");
    // The scrolling capture is asked first. The fake answers that it cancelled nothing, so the
    // picker is cancelled instead, exactly once.
    EXPECT_EQ(actions->calls, std::vector<std::string>{"cancel-scrolling"});
    EXPECT_EQ(picker->force_cancels, 1);
    // The fake's cancel only counts, so the flow is still open and has to be ended here. Ending it
    // is what releases Escape.
    ASSERT_TRUE(flow->end_region(*app, *id));
    EXPECT_FALSE(escape_is_registered(*app));

    // The capture history owns it next: a press dismisses the stack and releases the key.
    flow->spawn_register_capture_history_escape(*app);
    ASSERT_TRUE(escape_is_registered(*app));
    EXPECT_EQ(action_for_shortcut(*app, shell::escape_hot_key()), ScreenshotShortcutAction::capture_history_dismiss);
    press("Escape");
    // One event with an empty object as its payload.
    EXPECT_EQ(events("main", std::string(kStackDismissEvent)), std::vector<json>{json::object()});
    EXPECT_FALSE(escape_is_registered(*app));
    // Both halves are checked: the key is free in the shell, and the flow no longer counts the
    // history as its owner.
    EXPECT_FALSE(flow->capture_history_escape_is_owned());

    // A history shown while the panel is already gone keeps nothing registered.
    picker->actions_visible = false;
    flow->spawn_register_capture_history_escape(*app);
    EXPECT_FALSE(escape_is_registered(*app));

    // With no owner a press only releases the stray registration.
    ASSERT_TRUE(app->plugin<shell::GlobalShortcutPlugin>()->register_hot_key(shell::escape_hot_key()));
    testing::internal::CaptureStderr();
    press("Escape");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "warning: global Escape pressed with no owner; releasing leaked registration\n");
    EXPECT_FALSE(escape_is_registered(*app));
    // Still the single dismissal from before, and below still the single cancel call: the stray
    // press reached neither the history nor a capture.
    EXPECT_EQ(events("main", std::string(kStackDismissEvent)).size(), 1u);
    EXPECT_EQ(actions->calls.size(), 1u);
}

TEST_F(Shortcuts, TheFullScreenCommandPassesItsOverridesOn) {
    static const auto table = command_table::build();
    shell::PageCall c{{"main", "quillo-app://localhost/index.html"},
                      "capture_screenshot_full_screen_from_shortcut",
                      {{"actions", {{"upload", true}}}}};
    std::optional<shell::CommandResult> answer;
    table.dispatch(*app, c, [&](shell::CommandResult r) { answer = std::move(r); });
    ASSERT_TRUE(answer && *answer);
    // The command answers with what the action returned, here the fake's fixed id.
    EXPECT_EQ((**answer)["artifactId"], "sht_aaaaaaaaaaaaaaaa");
    // The text after "full:" shows that the overrides arrived unchanged and that fields the page
    // did not send were not filled in.
    EXPECT_EQ(actions->calls, std::vector<std::string>{"full:{\"upload\":true}"});
}

}  // namespace
}  // namespace quillo::desktop::screenshot_shortcuts
