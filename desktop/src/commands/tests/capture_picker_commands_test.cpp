// The capture picker's commands through the real table: argument decoding with the reader texts,
// and the answers before any picker was shown.
#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "shell/application.h"
#include "shell/headless/headless_backend.h"
#include "windows/capture_picker.h"

namespace quillo::desktop::command_table {
namespace {

namespace cp = capture_picker;
using json = nlohmann::json;

// Builds the application with only the three picker stores and creates no window, so a command
// that decodes its arguments correctly still ends in a predictable picker error.
class PickerCommands : public ::testing::Test {
protected:
    // Comes before app so that it outlives the application built on it.
    shell::HeadlessBackend backend;
    std::unique_ptr<shell::Application> app;
    CommandTable table = build();

    void SetUp() override {
        shell::Builder b;
        ASSERT_TRUE(b.manage(std::make_shared<cp::CapturePickerWindowState>()));
        ASSERT_TRUE(b.manage(std::make_shared<cp::ScreenCaptureWindowCandidateStore>()));
        ASSERT_TRUE(b.manage(std::make_shared<cp::RecordingCaptureTargetStore>()));
        // call() expects the answer by the time dispatch returns, so work must not be left to
        // another thread.
        b.runtime(shell::make_inline_runtime());
        auto built = b.build(backend, shell::AppContext{});
        ASSERT_TRUE(built);
        app = std::move(built->app);
    }
    // Hands the call straight to the table, posing as the picker window's page. The reply callback
    // writes to a local variable, which is sound only because the reply comes before this function
    // returns.
    shell::CommandResult call(const std::string& command, json args) {
        std::optional<shell::CommandResult> answer;
        shell::PageCall c{{"capture-picker", "quillo-app://localhost/index.html?window=capture-picker"}, command,
                          std::move(args)};
        EXPECT_TRUE(table.table->dispatch(*app, c, [&](shell::CommandResult r) { answer = std::move(r); }));
        EXPECT_TRUE(answer) << command;
        // Stands in for a missing reply, so that the test fails on its comparison and does not
        // read an empty optional.
        return answer ? *answer : shell::CommandResult(std::unexpected(json("no answer")));
    }
};

// A point may be an array of exactly two numbers or an object with x and y. Wrong lengths, missing
// fields and wrong types each have their own text.
TEST_F(PickerCommands, ArgumentsAreReadWithTheReaderTexts) {
    struct Case {
        const char* command;
        // Nested braces become JSON by their shape: {10, 20} is an array, while pairs that start
        // with a string, such as {{"x", 10}, {"y", 20}}, form an object.
        json args;
        // Tells how far the call got. Texts starting with "invalid args" come from decoding; the
        // others come from the picker after decoding succeeded. The display target, for instance,
        // is well formed but names session 1, which is not active.
        std::string error;
    } cases[] = {
        {"capture_window_at_point", {{"point", {10}}},
         "invalid args `point` for command `capture_window_at_point`: invalid length 1, expected struct CapturePoint "
         "with 2 elements"},
        {"capture_window_at_point", {{"point", {10, 20, 30}}},
         "invalid args `point` for command `capture_window_at_point`: invalid length 3, expected fewer elements in array"},
        {"capture_window_at_point", {{"point", {{"x", 10}}}},
         "invalid args `point` for command `capture_window_at_point`: missing field `y`"},
        {"capture_window_at_point", {{"point", {{"x", "10"}, {"y", 20}}}},
         "invalid args `point` for command `capture_window_at_point`: invalid type: string \"10\", expected f64"},
        // Both forms reach the picker, which is not shown.
        {"capture_window_at_point", {{"point", {{"x", 10}, {"y", 20}}}}, "Capture picker native window id is unavailable."},
        {"capture_window_at_point", {{"point", {10, 20}}}, "Capture picker native window id is unavailable."},
        {"finish_capture_picker_selection",
         {{"target", {{"kind", "window"}, {"windowId", 7}, {"ownerName", "x"}}}, {"sessionId", 1}},
         "invalid args `target` for command `finish_capture_picker_selection`: missing field `window_id`"},
        {"finish_capture_picker_selection", {{"target", {{"kind", "display"}, {"display_index", 0}}}, {"sessionId", 1}},
         "Recording capture picker selection is no longer active."},
        {"show_screenshot_capture_picker_with_options", {{"options", {{"scrolling", nullptr}}}},
         "invalid args `options` for command `show_screenshot_capture_picker_with_options`: invalid type: null, "
         "expected a boolean"},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        // Stops here on an unexpected success, because the next line reads the error.
        ASSERT_FALSE(r) << c.command << " " << c.args.dump();
        EXPECT_EQ(r.error(), json(c.error)) << c.command << " " << c.args.dump();
    }
}

// Pins the state before a picker has been shown: display 0 as the target and session 0 for
// recording.
TEST_F(PickerCommands, BeforeAnyPickerTheSessionAndTheTargetAreTheInitialOnes) {
    auto target = call("get_recording_capture_target", json::object());
    ASSERT_TRUE(target);
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(*target, (json{{"kind", "display"}, {"display_index", 0}}));
    auto session = call("get_capture_picker_session", json::object());
    ASSERT_TRUE(session);
    // No session has begun, which is why the selection for session 1 in the test above is refused.
    EXPECT_EQ((*session)["sessionId"], 0);
    EXPECT_EQ((*session)["purpose"], "recording");
    EXPECT_EQ((*session)["screenshotActionOverrides"], nullptr);
    // A field added to the session answer changes this count, so update it together with the
    // answer.
    EXPECT_EQ(session->size(), 9u);
    // No picker window: the hide says so.
    auto hide = call("hide_capture_picker_window", json::object());
    ASSERT_FALSE(hide);
    EXPECT_EQ(hide.error(), json("Could not find Quillo capture picker window."));
}

}  // namespace
}  // namespace quillo::desktop::command_table
