// The command table without a display: the rows, name matching, argument decoding with its
// texts, sync and async answers, the registrations that exist, and the events to the pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "app/app_control.h"
#include "automation/zoom_mcp.h"
#include "commands/command_table.h"
#include "commands/command_table_events.h"
#include "app/run.h"
#include "shell/headless/headless_backend.h"
#include "support/temp_home.h"
#include "quillo/common/paths.h"

#include <fstream>

namespace quillo::desktop::command_table {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ---- the rows ----

TEST(CommandRows, ShapeOfTheTable) {
    // The literal counts in this test pin the whole table, so adding or removing a row means
    // updating the totals here, the sync and async split, and possibly the length checks below.
    const auto& all = rows();
    ASSERT_EQ(all.size(), 131u);
    std::set<std::string> names;
    size_t sync = 0, value = 0;
    std::set<size_t> lengths;
    for (const auto& r : all) {
        // insert() reports false in second when the name is already in the set, so two rows with
        // one name fail here and the message shows which name was repeated.
        EXPECT_TRUE(names.insert(r.name).second) << r.name;
        lengths.insert(r.name.size());
        sync += !r.async;
        value += r.value;
        // A value row answers without an error side, and the table pairs that with a synchronous
        // answer. A row marked both value and async breaks this rule and is named in the failure.
        if (r.value) {
            EXPECT_FALSE(r.async) << r.name;
        }
        for (const auto& a : r.args) {
            // The key is the snake_case parameter in lower camel case.
            std::string camel;
            // An underscore is dropped and raises the letter after it, so final_mp4_bytes becomes
            // finalMp4Bytes. The flag is cleared after one character, and toupper leaves a digit
            // as it is.
            bool up = false;
            for (char c : a.name) {
                if (c == '_') up = true;
                else {
                    camel += up ? static_cast<char>(std::toupper(c)) : c;
                    up = false;
                }
            }
            EXPECT_EQ(camel, a.key) << r.name;
        }
    }
    // The bool is added as 0 or 1 per row, so this is the number of rows without async set. With
    // 131 rows in total, 67 synchronous ones leave the 64 expected on the next line.
    EXPECT_EQ(sync, 67u);
    EXPECT_EQ(all.size() - sync, 64u);
    EXPECT_EQ(value, 10u);
    // std::set keeps the lengths sorted, so begin is the shortest and rbegin the longest.
    // quit_quillo has 11 characters, and capture_screenshot_full_screen_from_shortcut has 44.
    EXPECT_EQ(*lengths.begin(), 11u);
    EXPECT_EQ(*lengths.rbegin(), 44u);
    // No row has a name of these lengths. A new command whose name happens to be, say, 35
    // characters long is legitimate but has to be taken out of this list.
    for (size_t missing : {35u, 36u, 39u, 41u}) EXPECT_FALSE(lengths.count(missing)) << missing;
    EXPECT_EQ(all.front().name, "quit_quillo");
    EXPECT_EQ(all.back().name, "clear_debug_logs");

    // Collecting into sets makes the comparisons below independent of row order. Records are
    // joined as name:record, so a record type moved to another command shows up as a difference
    // too.
    std::set<std::string> values, windowed, records;
    for (const auto& r : all) {
        if (r.value) values.insert(r.name);
        if (r.takes_window) windowed.insert(r.name);
        if (!r.error_record.empty()) records.insert(r.name + ":" + r.error_record);
    }
    EXPECT_EQ(values, (std::set<std::string>{"get_desktop_context", "mark_recorder_window_manually_positioned",
                                             "resume_screenshot_uploads", "get_screenshot_shortcut_status",
                                             "get_current_screenshot_shortcut_status", "get_scrolling_capture_session",
                                             "finish_scrolling_capture", "cancel_scrolling_capture",
                                             "finish_running_scrolling_capture", "quit_quillo"}));
    EXPECT_EQ(windowed, (std::set<std::string>{"start_recording", "run_recording", "stop_recording", "pause_recording",
                                               "resume_recording", "cancel_recording", "zoom_export_open",
                                               "fit_recorder_bar_window"}));
    EXPECT_EQ(records, (std::set<std::string>{"set_recording_visibility:RecordingVisibilityError",
                                              "start_vantrel_sign_in:VantrelSignInError"}));

    // A default-constructed table already knows the rows: find works here before an operation has
    // been registered.
    Table t;
    const Row* r = t.find("zoom_rendered_complete");
    ASSERT_TRUE(r);
    // The keys go into a vector, not a set, because argument order matters: decoding stops at the
    // first bad argument, and registered operations take their parameters in this order. A
    // trailing ? marks an optional one.
    std::vector<std::string> keys;
    for (const auto& a : r->args) keys.push_back(a.key + (a.optional ? "?" : ""));
    EXPECT_EQ(keys, (std::vector<std::string>{"apiBaseUrl", "accessKey?", "recordingId", "finalMp4Bytes",
                                              "thumbnailBytes", "durationSeconds", "audioCodec?"}));
    EXPECT_EQ(r->args[3].name, "final_mp4_bytes");
    auto sig = export_signatures();
    ASSERT_EQ(sig.size(), 131u);
    EXPECT_EQ(sig[0].result_kind, "none");
    EXPECT_EQ(sig[1].result_kind, "result");
}

// ---- dispatch on the headless shell ----

// An application on the headless backend with the twenty states and a table's dispatch.
struct Harness {
    // Members are destroyed in reverse order, so the backend, declared first, outlives the
    // application that was built on it. Keep it above app.
    shell::HeadlessBackend backend;
    std::unique_ptr<shell::Application> app;
    CommandTable table;

    // The default table is the real one from build(); tests that need to control an operation pass
    // custom_table instead. Checks in here are EXPECT and not ASSERT, because ASSERT returns from
    // the function, which a constructor does not allow.
    explicit Harness(CommandTable t = build(), std::vector<std::string> labels = {"main"}) : table(std::move(t)) {
        shell::Builder b;
        // States and the command dispatch go into the builder before build(), since the operations
        // and the tests later look the states up through the finished application.
        EXPECT_TRUE(run::register_states(b));
        b.on_command(table.dispatch);
        auto built = b.build(backend, shell::AppContext{});
        EXPECT_TRUE(built);
        app = std::move(built->app);
        // The windows exist before the loop (none is declared, so run() creates nothing).
        for (const auto& l : labels) {
            // The main window loads the bare page and the others carry their label in the query,
            // so zoom-editor gets index.html?window=zoom-editor. That address becomes part of each
            // page call made through call().
            shell::WindowConfig w;
            w.label = l;
            w.url = l == "main" ? "index.html" : "index.html?window=" + l;
            EXPECT_TRUE(backend.create_window(w));
        }
    }

    // Calls from a page of window label; the future gets the one answer.
    std::future<shell::CommandResult> call(const std::string& command, json args = json::object(),
                                           const std::string& label = "main") {
        // An async command may answer after call() has returned and from another thread, so the
        // callback shares ownership of the promise and the counter instead of referring to locals.
        auto promise = std::make_shared<std::promise<shell::CommandResult>>();
        auto fut = promise->get_future();
        auto answered = std::make_shared<std::atomic<int>>(0);
        // The label must be one of those given to the constructor, because the window is looked up
        // and its address read without a null check.
        app->handle_page_call(shell::PageCall{{label, backend.window(label)->document_uri}, command, std::move(args)},
                              [promise, answered](shell::CommandResult r) {
                                  // A second set_value on the same promise would throw, so the
                                  // first answer is kept and later ones are dropped. The counter
                                  // is atomic because answers can come from different threads.
                                  if (answered->fetch_add(1) == 0) promise->set_value(std::move(r));
                              });
        return fut;
    }

    // Calls from the main window and blocks for at most 5 seconds. A timeout is returned as an
    // ordinary error with its own text, so the test fails with a readable message instead of
    // hanging, and a late answer still has a live promise to go to.
    shell::CommandResult answer(const std::string& command, json args = json::object()) {
        auto f = call(command, std::move(args));
        if (f.wait_for(5s) != std::future_status::ready) return std::unexpected(json("no answer in time"));
        return f.get();
    }
};

// A success gets the prefix (ok), so a command that wrongly succeeds cannot match an expected
// error text. String errors come back without JSON quotes; structured ones are dumped as JSON.
std::string error_text(const shell::CommandResult& r) {
    if (r) return "(ok) " + r->dump();
    return r.error().is_string() ? r.error().get<std::string>() : r.error().dump();
}

// The relaunch marker names the main window only when it is on screen: hidden and minimised
// windows stay where they are after the update.
TEST(CommandDispatch, TheRelaunchMarkerCountsAMinimisedMainWindowAsHidden) {
    // Created before the harness, so it is in place when the states are set up and is removed
    // after the application has gone.
    test::TempHome home;
    Harness h;
    // The minimised case is the telling one: the window counts as visible and yet must not be
    // named, so a check of visibility alone would pass the other two cases and fail this one.
    struct Case {
        const char* name;
        bool visible, minimized, names_window;
    } cases[] = {{"visible", true, false, true}, {"minimised", true, true, false}, {"hidden", false, false, false}};
    const auto marker = paths::app_support_dir().value() / app_control::kRelaunchMarkerName;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.visible) ASSERT_TRUE(h.backend.show_window("main"));
        else ASSERT_TRUE(h.backend.hide_window("main"));
        h.backend.set_minimized("main", c.minimized);
        auto r = h.answer("prepare_updater_relaunch");
        ASSERT_TRUE(r) << error_text(r);
        // All three rounds use the same marker path. Since the first round writes the
        // main-window-visible line and the second must not end with it, this also shows that each
        // call replaces the earlier marker instead of leaving it.
        std::ifstream in(marker);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(text.ends_with("\nmain-window-visible"), c.names_window) << text;
    }
}

TEST(CommandDispatch, NamesMatchByteForByte) {
    Harness h;
    // Near misses of a real name: padding, case, one letter short, a hyphen for the underscore,
    // and the empty name. Each must come back in the error text exactly as it was sent, including
    // its spaces.
    for (std::string name : {"quit_quillo ", "Quit_quillo", "quit_quill", "QUIT_QUILLO", " quit_quillo", "quit-quillo",
                             "", "no_such_command", "shell_page_readyx"}) {
        auto r = h.answer(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(error_text(r), "Command " + name + " not found");
    }
    // Several of the names above differ from the quit command by one character, so an unset exit
    // code shows that none of them was taken for it.
    EXPECT_FALSE(h.backend.exit_code());
}

// Bytes cross the scheme channel as they are and the message channel as numbers; a request body
// is the bytes argument.
TEST(CommandDispatch, BytesOnBothChannels) {
    test::TempHome home;
    Harness h(build(), {"main", "zoom-editor"});
    auto exports = paths::app_support_dir().value() / "Exports";
    std::filesystem::create_directories(exports);
    // The explicit length 4 is needed because the bytes start with a zero, where a plain C string
    // would end at once. The content is 8 bytes, with two that are not valid UTF-8, so treating it
    // as text would damage it.
    std::string content = std::string("\0\x01\xfe\xff", 4) + "tail";
    std::ofstream(exports / "bytes.jpg", std::ios::binary) << content;
    // Sends a call the way the scheme channel does: binary_channel lets the answer be raw bytes,
    // and a body, when given, stands for the bytes argument and is therefore absent from args.
    auto scheme_call = [&](std::string command, json args, std::optional<std::string> body) {
        shell::PageCall c{{"zoom-editor", h.backend.window("zoom-editor")->document_uri}, std::move(command), std::move(args)};
        c.binary_channel = true;
        if (body) c.body = std::make_shared<std::vector<std::uint8_t>>(body->begin(), body->end());
        auto promise = std::make_shared<std::promise<shell::CommandResult>>();
        auto fut = promise->get_future();
        h.app->handle_page_call(std::move(c), [promise](shell::CommandResult r) { promise->set_value(std::move(r)); });
        EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
        return fut.get();
    };
    const json range = {{"path", (exports / "bytes.jpg").string()}, {"offset", 1}, {"len", 5}};
    auto as_numbers = h.answer("zoom_read_range", range);
    ASSERT_TRUE(as_numbers) << error_text(as_numbers);
    // Offset 1 skips the zero byte, and length 5 then covers 01 fe ff and the letters t and a. On
    // the message channel these arrive as a JSON array of numbers.
    EXPECT_EQ(*as_numbers, json::array({1, 254, 255, 't', 'a'}));
    auto as_binary = scheme_call("zoom_read_range", range, std::nullopt);
    ASSERT_TRUE(as_binary && as_binary->is_binary()) << error_text(as_binary);
    EXPECT_EQ(std::string(as_binary->get_binary().begin(), as_binary->get_binary().end()), content.substr(1, 5));
    // An error answers as an error on either channel.
    auto refused = scheme_call("zoom_read_range", {{"path", "/etc/passwd"}, {"offset", 0}, {"len", 1}}, std::nullopt);
    EXPECT_EQ(error_text(refused), "Path /etc/passwd is outside the recording storage roots and is not accessible to the zoom bridge.");

    auto handle = scheme_call("zoom_export_open", {{"filename", "out.mp4"}}, std::nullopt);
    ASSERT_TRUE(handle) << error_text(handle);
    // Writing the 8 bytes at position 2 of an empty export leaves a gap of two bytes at the front.
    // The finished file is therefore 10 bytes long, and the check at the end expects the gap to
    // read as zeros.
    ASSERT_TRUE(scheme_call("zoom_export_append", {{"handle", *handle}, {"position", 2}}, content));
    // The export was opened and filled from the editor window, but this call comes from the main
    // window over the message channel, so finishing relies on the handle and not on the caller or
    // the channel.
    auto done = h.answer("zoom_export_finish", {{"handle", *handle}});
    ASSERT_TRUE(done) << error_text(done);
    EXPECT_EQ((*done)["size"], content.size() + 2);
    std::ifstream in((*done)["path"].get<std::string>(), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), std::string(2, '\0') + content);
}

TEST(CommandDispatch, ArgumentDecodingTexts) {
    Harness h;
    const std::string na = " is not available yet.";
    // Each case is a call that must fail, with its exact error text. A text starting with invalid
    // args comes from decoding; another text comes from the operation and so proves that decoding
    // succeeded. For example, a cardCount of 4294967295 is the largest u32 and reaches the
    // operation, while 4294967296 is stopped before it.
    struct Case {
        const char* command;
        json args;
        std::string expected;
    } cases[] = {
        // missing required keys, also when the arguments are no object at all
        {"zoom_read_range", {{"path", "/x"}, {"offset", 0}},
         "invalid args `len` for command `zoom_read_range`: command zoom_read_range missing required key len"},
        {"zoom_read_range", json::array({"/x", 0, 1}),
         "invalid args `path` for command `zoom_read_range`: command zoom_read_range missing required key path"},
        {"complete_app_control_request", json("id"),
         "invalid args `id` for command `complete_app_control_request`: command complete_app_control_request "
         "missing required key id"},
        // null is no value for a required key
        {"complete_app_control_request", {{"id", nullptr}},
         "invalid args `id` for command `complete_app_control_request`: invalid type: null, expected a string"},
        {"complete_app_control_request", {{"id", 5}},
         "invalid args `id` for command `complete_app_control_request`: invalid type: integer `5`, expected a string"},
        // u32 range and shape
        {"set_screenshot_stack_layout", {{"cardCount", -1}},
         "invalid args `cardCount` for command `set_screenshot_stack_layout`: invalid value: integer `-1`, expected u32"},
        {"set_screenshot_stack_layout", {{"cardCount", 1.5}},
         "invalid args `cardCount` for command `set_screenshot_stack_layout`: invalid type: floating point `1.5`, "
         "expected u32"},
        {"set_screenshot_stack_layout", {{"cardCount", 4294967296ull}},
         "invalid args `cardCount` for command `set_screenshot_stack_layout`: invalid value: integer `4294967296`, "
         "expected u32"},
        // well-formed arguments reach the operation (no actions window exists here)
        {"set_screenshot_stack_layout", {{"cardCount", 4294967295ull}, {"extra", true}},
         "Could not find Quillo screenshot actions window."},
        {"set_screenshot_stack_layout", {{"cardCount", 3}, {"unknownKey", "ignored"}},
         "Could not find Quillo screenshot actions window."},
        // a value command still rejects a bad argument
        {"finish_scrolling_capture", {{"sessionId", "1"}},
         "invalid args `sessionId` for command `finish_scrolling_capture`: invalid type: string \"1\", expected u32"},
        // optional: absent and null alike; a present value is decoded
        {"pause_recording", json::object(), "Recording is not active."},
        {"pause_recording", {{"recordingId", nullptr}}, "Recording is not active."},
        {"pause_recording", {{"recordingId", " rec_nope "}}, "Recording is not active."},
        {"get_recording_status", {{"recordingId", false}},
         "invalid args `recordingId` for command `get_recording_status`: invalid type: boolean `false`, expected a "
         "string"},
        // earlier arguments fail first; later ones are not read
        {"zoom_set_active_take", {{"recordingId", 1}},
         "invalid args `recordingId` for command `zoom_set_active_take`: invalid type: integer `1`, expected a string"},
        {"zoom_set_active_take", {{"onlyIfCurrent", "a"}},
         "invalid args `epoch` for command `zoom_set_active_take`: command zoom_set_active_take missing required key "
         "epoch"},
        {"append_debug_logs", {{"entries", json::array({"a", 2})}},
         "invalid args `entries` for command `append_debug_logs`: invalid type: integer `2`, expected a string"},
        {"zoom_export_append", {{"handle", "h"}, {"position", 0}, {"bytes", json::array({1, 256})}},
         "invalid args `bytes` for command `zoom_export_append`: invalid value: integer `256`, expected u8"},
        // any value decodes and reaches the operation (which refuses the main window)
        {"zoom_mcp_respond", {{"requestId", "r"}, {"result", {{"any", "thing"}}}},
         "Only the zoom editor window can answer automation requests."},
        // async rows decode in their task
        {"search_local_videos", {{"query", "q"}, {"limit", -1}, {"offset", 0}},
         "invalid args `limit` for command `search_local_videos`: invalid value: integer `-1`, expected u32"},
        {"search_local_videos", {{"query", "q"}, {"limit", 101}, {"offset", 0}},
         "The video search limit must be at most 100."},
        {"search_local_videos", {{"query", std::string(2'049, 'q')}, {"limit", 10}, {"offset", 0}},
         "Search text must be at most 2,048 bytes."},
        {"search_local_screenshots", {{"query", "q"}, {"limit", -1}, {"offset", 0}},
         "invalid args `limit` for command `search_local_screenshots`: invalid value: integer `-1`, expected u32"},
        // with offline search off (no settings in this build yet)
        {"reindex_local_screenshots", json::object(), "Enable offline search in Settings to search screenshots."},
        {"local_screenshot_path", {{"screenshotId", "sht_nope"}}, "The local screenshot was not found."},
    };
    for (const auto& c : cases) {
        // Many cases share a command, so the trace adds the arguments to identify the one that
        // failed.
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto r = h.answer(c.command, c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(error_text(r), c.expected);
    }
}

TEST(CommandDispatch, AppControlRequestsClaimAndComplete) {
    Harness h;
    // With nothing queued, a claim is a success holding null, not an error, so a page can ask at
    // any time. Completing while nothing is claimed is an error.
    auto r = h.answer("claim_app_control_request");
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(error_text(h.answer("complete_app_control_request", {{"id", "nope"}})), app_control::kNothingInFlight);

    auto state = h.app->state<app_control::AppControlState>();
    // The request is queued directly on the state that the commands share, so the next claim hands
    // it out and puts it in flight.
    ASSERT_TRUE(state->enqueue(app_control::AppControlAction::plain(app_control::AppControlActionKind::open_recordings)));
    r = h.answer("claim_app_control_request");
    ASSERT_TRUE(r) << error_text(r);
    ASSERT_TRUE(r->is_object()) << r->dump();
    std::string id = (*r)["id"];
    // The page gets the record's keys in the record's order.
    EXPECT_EQ(r->dump(), R"({"id":")" + id + R"(","source":"deep-link","action":{"kind":"open-recordings"},"receivedAtMs":)" +
                             std::to_string((*r)["receivedAtMs"].get<std::uint64_t>()) + "}");
    // A wrong id is refused without ending the request: it stays in flight, which is why the right
    // id still completes it on the next line.
    EXPECT_EQ(error_text(h.answer("complete_app_control_request", {{"id", id + "x"}})), app_control::kAckMismatch);
    auto done = h.answer("complete_app_control_request", {{"id", id}, {"extra", 1}});
    ASSERT_TRUE(done) << error_text(done);
    EXPECT_TRUE(done->is_null());

    // Once the state is poisoned, a claim must report that the queue is unavailable. Answering
    // null would look the same as an empty queue.
    state->poison_for_test();
    EXPECT_EQ(error_text(h.answer("claim_app_control_request")), app_control::kQueueUnavailable);
}

TEST(CommandDispatch, AnalyticsStateAndDebugLogCommands) {
    test::TempHome home;
    Harness h;
    // The outer op is the argument name and the inner op selects the operation. The answer carries
    // both the new state and whether it changed; the separate read below confirms that the change
    // was kept.
    auto first = h.answer("analytics_state_apply", {{"op", {{"op", "ensureFirstLaunch"}, {"at", "t1"}}}});
    ASSERT_TRUE(first) << error_text(first);
    EXPECT_EQ((*first)["changed"], true);
    EXPECT_EQ((*first)["state"]["firstLaunchAt"], "t1");
    auto read = h.answer("analytics_state_read");
    ASSERT_TRUE(read) << error_text(read);
    EXPECT_EQ((*read)["firstLaunchAt"], "t1");
    // The argument is present but its content is incomplete, so the error names the outer argument
    // op and the field missing inside it.
    EXPECT_EQ(error_text(h.answer("analytics_state_apply", {{"op", {{"op", "markStep"}}}})),
              "invalid args `op` for command `analytics_state_apply`: missing field `step`");

    auto appended = h.answer("append_debug_logs", {{"entries", {"{\"level\":\"info\"}", "{}"}}});
    ASSERT_TRUE(appended) << error_text(appended);
    auto lines = h.answer("read_debug_logs");
    ASSERT_TRUE(lines) << error_text(lines);
    // Entries come back as the strings that were sent, in the order they were appended, and are
    // not parsed into objects.
    EXPECT_EQ(*lines, json({"{\"level\":\"info\"}", "{}"}));
    // Being valid JSON is not enough for an entry: the text [] parses but is refused, while {} was
    // accepted above.
    EXPECT_EQ(error_text(h.answer("append_debug_logs", {{"entries", {"[]"}}})), "Invalid debug log entry");
    ASSERT_TRUE(h.answer("clear_debug_logs"));
    // After clearing, reading is still a success and gives an empty array, not null or an error.
    EXPECT_EQ(*h.answer("read_debug_logs"), json::array());
}

TEST(CommandDispatch, AutomationAnswersComeOnlyFromTheEditorWindow) {
    Harness h(build(), {"main", "zoom-editor"});
    auto state = h.app->state<zoom_mcp::ZoomMcpState>();
    ASSERT_TRUE(state);
    const std::string refused = "Only the zoom editor window can answer automation requests.";
    // answer() calls from the main window, which is refused. The state is checked as well, because
    // a refusal that still marked the bridge ready would let requests be sent too early.
    EXPECT_EQ(error_text(h.answer("zoom_mcp_ready", {{"ready", true}})), refused);
    EXPECT_FALSE(state->ready());
    auto from_editor = h.call("zoom_mcp_ready", {{"ready", true}, {"instance", "p1"}}, "zoom-editor");
    ASSERT_EQ(from_editor.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(from_editor.get());
    EXPECT_TRUE(state->ready());
    // The slot is registered before any answer is sent, so that there is something waiting for r1.
    // The refused answer from the main window must not fill it, and the value read from the slot
    // at the end has to be the editor's.
    auto slot = state->register_request("r1");
    EXPECT_EQ(error_text(h.answer("zoom_mcp_respond", {{"requestId", "r1"}, {"result", 1}})), refused);
    auto answered = h.call("zoom_mcp_respond", {{"requestId", "r1"}, {"result", 1}}, "zoom-editor");
    ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(answered.get());
    zoom_mcp::PageAnswer out;
    // The page's call has been answered by now, so the slot should already be filled; the one
    // second is a limit, not an expected delay. The outcome is a variant, and its JSON alternative
    // holds the result.
    ASSERT_EQ(slot->wait(1s, out), zoom_mcp::AnswerSlot::Wait::answered);
    EXPECT_EQ(std::get<json>(out.outcome), json(1));
}

TEST(CommandDispatch, QuitAnswersNullThenTheLoopEndsWithZero) {
    Harness h;
    // Captured by reference below, which works because run() returns before this local goes out of
    // scope. It stays empty if the posted call is not run at all.
    std::optional<shell::CommandResult> answer;
    // From inside the running loop, as a page's call arrives.
    h.backend.post([&] { answer = h.answer("quit_quillo", {{"ignored", true}}); });
    EXPECT_EQ(h.app->run(), 0);
    // The first check shows that the posted call ran, the second that it succeeded. Together with
    // the exit code they show that the page gets its answer and the loop still ends.
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer);
    EXPECT_TRUE((*answer)->is_null());
}

// Operations registered on a table of its own, so the test can hold them and answer out of order.
struct Gate {
    // The mutex guards the flag, and the waiter tests the flag and not just the signal, so a
    // release that comes before the wait is not lost. Once opened, a gate stays open.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard l(m);
        open = true;
        cv.notify_all();
    }
    // Returns false if the gate is still shut after 5 seconds, so a broken test ends with an error
    // answer instead of blocking a worker for good.
    bool wait() {
        std::unique_lock l(m);
        return cv.wait_for(l, 5s, [&] { return open; });
    }
};

struct VisibilityError {
    std::string message;
};
// The JSON library finds this overload by the argument's type, so it has to sit in the same
// namespace as VisibilityError. It decides the error record the page sees.
void to_json(json& j, const VisibilityError& e) { j = json{{"kind", "failed"}, {"message", e.message}}; }

// Builds a table holding just the operations that reg registers, with the same fallback text for
// unknown names. The names must still be ones from the rows, since registration refuses others.
CommandTable custom_table(std::function<void(Table&)> reg) {
    auto t = std::make_shared<Table>();
    reg(*t);
    CommandTable out;
    out.table = t;
    // The table is captured by value, so the dispatch function keeps it alive by itself and can be
    // handed to the application separately from the CommandTable.
    out.dispatch = [t](shell::Application& app, const shell::PageCall& call, shell::CommandReply reply) {
        // The reply is needed in two places, the operation's callback and the not-found branch, so
        // it is shared. They do not both answer: dispatch returns false for an unknown name
        // without calling its callback.
        auto shared = std::make_shared<shell::CommandReply>(std::move(reply));
        if (!t->dispatch(app, call, [shared](shell::CommandResult r) { (*shared)(std::move(r)); })) {
            (*shared)(std::unexpected(json(not_found_text(call.command))));
        }
    };
    return out;
}

TEST(CommandDispatch, AsyncAnswersInTheOrderTheyFinish) {
    auto gate = std::make_shared<Gate>();
    auto main_thread = std::this_thread::get_id();
    // Starts as true and is cleared if the operation finds itself on the main thread, so it means
    // something only after the slow answer has arrived, which is where it is checked.
    auto ran_off_main = std::make_shared<std::atomic<bool>>(true);
    Harness h(custom_table([&](Table& t) {
        // The extra parentheses keep the macro from splitting its argument at the commas in the
        // capture list. The captures are by value because the operation runs later, on another
        // thread, after this registering lambda has ended.
        ASSERT_TRUE((t.on<>("get_capture_permissions", [gate, main_thread, ran_off_main](const Call&) -> Result<json> {
            if (std::this_thread::get_id() == main_thread) *ran_off_main = false;
            if (!gate->wait()) return fail("gate never opened");
            return json{{"slow", true}};
        })));
        ASSERT_TRUE((t.on<>("list_capture_devices", [](const Call& c) -> Result<json> {
            return json{{"fast", true}, {"window", c.window}};
        })));
    }));
    auto slow = h.call("get_capture_permissions");
    auto fast = h.call("list_capture_devices");
    ASSERT_EQ(fast.wait_for(5s), std::future_status::ready);
    // The gate is still shut here, so the slow command cannot have finished. The fast one, called
    // second, has already answered, which shows that answers are not held back to keep the order
    // of the calls.
    EXPECT_EQ(slow.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(*fast.get(), (json{{"fast", true}, {"window", "main"}}));
    gate->release();
    ASSERT_EQ(slow.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(*slow.get(), (json{{"slow", true}}));
    EXPECT_TRUE(*ran_off_main);
}

TEST(CommandDispatch, AnAsyncRowReturnsBeforeItsTaskDecodesAndAnswers) {
    Harness h;
    // The flag is set right after dispatch returns, and the callback waits up to 200 times 5 ms,
    // one second, to see it. If the callback ran inside dispatch, the flag could not change during
    // that wait and the promise would receive false.
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto seen_returned = std::make_shared<std::promise<bool>>();
    auto text = std::make_shared<std::string>();
    // A number for query fails decoding. Because the error arrives through the callback after
    // dispatch has returned, it shows that decoding itself happens in the task.
    shell::PageCall call{{"main", h.backend.window("main")->document_uri}, "search_local_screenshots",
                         json{{"query", 1}}};
    bool known = h.table.table->dispatch(*h.app, call, [returned, seen_returned, text](shell::CommandResult r) {
        // Wait (briefly) for dispatch to come back, then note whether it had.
        for (int i = 0; i < 200 && !*returned; ++i) std::this_thread::sleep_for(5ms);
        *text = error_text(r);
        // The text is written before the promise is set, so the test thread may read it once get()
        // has returned. Swapping the two would make that read a race.
        seen_returned->set_value(returned->load());
    });
    *returned = true;
    // True means that the name is known, not that the call succeeded: the arguments here are wrong
    // and dispatch still reports true.
    EXPECT_TRUE(known);
    auto f = seen_returned->get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    EXPECT_EQ(*text,
              "invalid args `query` for command `search_local_screenshots`: invalid type: integer `1`, expected a string");
    // Names are case sensitive, so this one is unknown. Dispatch returns false and leaves the
    // reply to its caller; calling the callback as well would give the page two answers.
    EXPECT_FALSE(h.table.table->dispatch(*h.app, shell::PageCall{{"main", ""}, "Search_local_screenshots", json::object()},
                                         [](shell::CommandResult) { ADD_FAILURE() << "an unknown name is not answered"; }));
}

TEST(CommandDispatch, TypedOperationsGetDecodedArgumentsAndShapeTheirAnswers) {
    Harness h(custom_table([](Table& t) {
        // For an optional argument, an absent key and an explicit null both arrive as an empty
        // optional, and the calls below check the two separately.
        ASSERT_TRUE((t.on<std::optional<std::string>>(
            "get_recording_status", [](const Call&, std::optional<std::string> id) -> Result<json> {
                if (id && *id == "bad") return fail("No recording {}.", *id);
                return id ? json(*id) : json(nullptr);
            })));
        // This row declares an error record, so its operation returns its own error type. The page
        // then gets an object as the error and not a plain string.
        ASSERT_TRUE((t.on<quillo::json::Value>("set_recording_visibility",
                                      [](const Call&, quillo::json::Value) -> std::expected<json, VisibilityError> {
                                          return std::unexpected(VisibilityError{"Could not change visibility."});
                                      })));
        // An operation that returns nothing is answered with null, and one that returns a bool
        // with that bool. Both rows are value rows, so no error type is involved.
        ASSERT_TRUE((t.on<std::uint32_t>("finish_scrolling_capture", [](const Call&, std::uint32_t) {})));
        ASSERT_TRUE((t.on<>("finish_running_scrolling_capture", [](const Call&) { return true; })));
        // The template types must follow the order of the row's arguments: path, offset, len. The
        // path is ignored here, and the answer echoes the two numbers.
        ASSERT_TRUE((t.on<std::string, std::uint64_t, std::uint64_t>(
            "zoom_read_range", [](const Call&, std::string, std::uint64_t off, std::uint64_t len) -> Result<json> {
                return json{off, len};
            })));
    }));
    EXPECT_TRUE(h.answer("get_recording_status")->is_null());
    EXPECT_TRUE(h.answer("get_recording_status", {{"recordingId", nullptr}})->is_null());
    EXPECT_EQ(*h.answer("get_recording_status", {{"recordingId", "r1"}}), "r1");
    EXPECT_EQ(error_text(h.answer("get_recording_status", {{"recordingId", "bad"}})), "No recording bad.");
    auto vis = h.answer("set_recording_visibility", {{"request", {{"id", "x"}}}});
    ASSERT_FALSE(vis);
    EXPECT_EQ(vis.error().dump(), R"({"kind":"failed","message":"Could not change visibility."})");
    EXPECT_TRUE(h.answer("finish_scrolling_capture", {{"sessionId", 7}})->is_null());
    EXPECT_EQ(*h.answer("finish_running_scrolling_capture"), true);
    // This offset is the largest 64-bit unsigned value. It has to come back exactly, which it
    // would not if the number passed through a double on the way.
    EXPECT_EQ(*h.answer("zoom_read_range", {{"path", "p"}, {"offset", 18446744073709551615ull}, {"len", 2}}),
              (json{18446744073709551615ull, 2}));
    EXPECT_EQ(error_text(h.answer("zoom_read_range", {{"path", "p"}, {"offset", 1}})),
              "invalid args `len` for command `zoom_read_range`: command zoom_read_range missing required key len");
}

TEST(CommandRegistration, RefusesOperationsThatDoNotFitTheirRow) {
    Table t;
    // An accepted registration yields (ok), which contains none of the words searched for, so an
    // operation that should have been refused fails its check.
    auto msg = [](Status s) { return s ? std::string("(ok)") : s.error().message; };
    // Parameter types, their number and whether they are optional are compared with the row at
    // registration, so a mismatch appears when the table is built and not at a page's first call.
    EXPECT_NE(msg(t.on<std::string>("set_screenshot_stack_layout", [](const Call&, std::string) -> Status { return {}; }))
                  .find("not a u32"),
              std::string::npos);
    EXPECT_NE(msg(t.on<>("set_screenshot_stack_layout", [](const Call&) -> Status { return {}; })).find("takes 1"),
              std::string::npos);
    EXPECT_NE(msg(t.on<std::string>("get_recording_status", [](const Call&, std::string) -> Status { return {}; }))
                  .find("optional"),
              std::string::npos);
    // The next two are opposites: a value row refuses an operation that can fail, and a result row
    // refuses one that cannot.
    EXPECT_NE(msg(t.on<>("get_desktop_context", [](const Call&) -> Result<json> { return json(); })).find("value"),
              std::string::npos);
    EXPECT_NE(msg(t.on<>("hide_recorder_window", [](const Call&) {})).find("result"), std::string::npos);
    EXPECT_NE(msg(t.on<>("nope_not_here", [](const Call&) {})).find("no command"), std::string::npos);
    // The refused attempt just above must not have taken the name, so a fitting operation can
    // still be registered. After that the name is occupied, and a second one is refused.
    ASSERT_TRUE((t.on<>("hide_recorder_window", [](const Call&) -> Status { return {}; })));
    EXPECT_NE(msg(t.on<>("hide_recorder_window", [](const Call&) -> Status { return {}; })).find("already"),
              std::string::npos);
    // The real build registers exactly the modules that exist.
    auto built = build();
    std::set<std::string> registered;
    for (const auto& r : rows()) {
        if (built.table->registered(r.name)) registered.insert(r.name);
    }
    std::set<std::string> expected{"quit_quillo", "claim_app_control_request", "complete_app_control_request",
                                   "prepare_updater_relaunch", "analytics_state_read", "analytics_state_apply",
                                   "append_debug_logs", "read_debug_logs", "clear_debug_logs", "zoom_mcp_ready",
                                   "zoom_mcp_respond", "zoom_list_recordings", "check_access",
                                   "list_recordings", "rename_recording", "set_recording_visibility",
                                   "delete_recording", "list_screenshots", "set_screenshot_visibility",
                                   "delete_screenshot",
                                   "migrate_desktop_credential", "clear_desktop_credential", "updater_proxy",
                                   "start_vantrel_sign_in", "get_capture_permissions", "request_camera_access",
                                   "request_microphone_access", "request_screen_recording_access",
                                   "open_privacy_settings", "list_capture_devices", "search_local_screenshots",
                                   "get_screenshot_search_status", "prepare_screenshot_search",
                                   "reindex_local_screenshots", "delete_local_screenshot", "local_screenshot_path",
                                   "copy_local_screenshot_image", "copy_local_screenshot_text", "search_local_videos",
                                   "get_screenshot_settings",
                                   "update_screenshot_settings", "choose_screenshot_folder",
                                   "get_screenshot_shortcut_status", "get_current_screenshot_shortcut_status",
                                   "capture_screenshot_full_screen_from_shortcut", "set_screenshot_auth_context",
                                   "cleanup_old_screenshot_drag_files", "capture_screenshot",
                                   "capture_screenshot_full_screen", "copy_screenshot_image_to_clipboard",
                                   "copy_screenshot_text_to_clipboard", "copy_text_to_clipboard",
                                   "delete_screenshot_artifact", "reveal_screenshot_file", "upload_screenshot_artifact",
                                   "get_latest_screenshot_artifact", "show_screenshot_capture_history",
                                   "resume_screenshot_uploads", "finish_screenshot_picker_selection",
                                   "open_screenshot_editor", "export_screenshot_edit", "prepare_screenshot_drag_file",
                                   "prepare_uploaded_screenshot_drag_file",
                                   "copy_uploaded_screenshot_image_to_clipboard",
                                   "copy_uploaded_screenshot_text_to_clipboard", "show_main_window",
                                   "hide_menu_bar_popover_window", "upload_video", "save_recording_video"};
    // For these owners each row must have an operation, so they are added by owner. A new row
    // under one of them is then expected here without editing the list of names.
    for (const auto& r : rows()) {
        if (r.owner == "window_management" || r.owner == "recording_process" || r.owner == "capture_picker" ||
            r.owner == "zoom" || r.owner == "scrolling_capture")
            expected.insert(r.name);
    }
    // Named apart, since the sets are too long for the failure to show where they differ.
    std::vector<std::string> unexpected, missing;
    // set_difference needs sorted input, which std::set provides. The first call finds commands
    // that are registered but not listed, the second those listed but not registered.
    std::ranges::set_difference(registered, expected, std::back_inserter(unexpected));
    std::ranges::set_difference(expected, registered, std::back_inserter(missing));
    EXPECT_EQ(unexpected, std::vector<std::string>{});
    EXPECT_EQ(missing, std::vector<std::string>{});
}

// ---- events ----

// The {event, payload} details delivered to one window, in order.
std::vector<json> delivered(const shell::HeadlessBackend& b, const std::string& label) {
    std::vector<json> out;
    const auto* w = b.window(label);
    // An absent window gives the same empty list as a window that received nothing, so a mistyped
    // label would satisfy a check for emptiness.
    if (!w) return out;
    for (const auto& s : w->scripts) {
        // Events reach a page as scripts that carry the details between these two markers, and
        // other scripts are skipped. The end is searched from the back, so the same characters
        // inside a payload do not cut it short.
        auto from = s.find("{detail:");
        auto to = s.rfind("}));");
        if (from == std::string::npos || to == std::string::npos) continue;
        // The 8 is the length of the opening marker, added to reach the start of the JSON and
        // subtracted again to get its length. Changing the marker means changing both.
        out.push_back(json::parse(s.substr(from + 8, to - from - 8)));
    }
    return out;
}

TEST(Events, NamesAreChecked) {
    Harness h;
    // Between them these names use letters of both cases, digits, hyphen, slash, colon and
    // underscore. The dot is refused below, as are spaces, quotes, line breaks and letters outside
    // ASCII.
    for (const char* ok : {"quillo-app-control-pending", "a/b:c_d-1", "screenshot-settings-updated", "X"}) {
        EXPECT_TRUE(check_event_name(ok)) << ok;
    }
    for (const char* bad : {"", "a b", "a.b", "é", "a\"b", "x\n"}) {
        auto s = emit(*h.app, bad, nullptr);
        ASSERT_FALSE(s) << bad;
        // The empty name must be refused like the others, but its message is left unchecked.
        if (*bad) {
            EXPECT_NE(s.error().message.find("Event name"), std::string::npos);
        }
    }
    // A refused name must stop the send before it reaches a page, so no window has received a
    // script with an event.
    EXPECT_TRUE(delivered(h.backend, "main").empty());
}

TEST(Events, TypedEventsAreNamedByTypeAndPayloadsKeepEmptyVersusNull) {
    std::vector<std::string> names;
    // The event name is derived from the type name, so ScreenshotActionsWindowShown is sent as
    // screenshot-actions-window-shown. Renaming a type therefore changes what the pages have to
    // listen for.
    for (auto t : kTypedEventTypes) names.push_back(kebab_case(t));
    EXPECT_EQ(names, (std::vector<std::string>{"recording-log", "recording-status", "screenshot-actions-window-shown",
                                               "screenshot-artifact", "screenshot-text-extracted",
                                               "screenshot-capture-history", "screenshot-stack-dismiss-requested",
                                               "screenshot-shortcut-status", "scrolling-capture-updated",
                                               "video-upload-progress"}));
    Harness h(build(), {"main", "recorder"});
    EXPECT_FALSE(emit_typed(*h.app, "NotAnEventType", json::object()));
    // Typed events are registered on the application before the first of them is sent below.
    h.table.register_typed_events(*h.app);
    ASSERT_TRUE(emit_typed(*h.app, ScreenshotActionsWindowShown{}));
    ASSERT_TRUE(emit_typed(*h.app, ScreenshotStackDismissRequested{}));
    ASSERT_TRUE(emit(*h.app, plain_events::kAppControlPending, nullptr));
    ASSERT_TRUE(emit_to(*h.app, "recorder", plain_events::kZoomEditorOpenRecording, nullptr));
    auto main = delivered(h.backend, "main");
    ASSERT_EQ(main.size(), 3u);
    // An event type without fields is sent as an empty object, while a plain event given nullptr
    // carries null. Pages can tell the two apart, so neither may turn into the other.
    EXPECT_EQ(main[0].dump(), R"({"event":"screenshot-actions-window-shown","payload":{}})");
    EXPECT_EQ(main[1].dump(), R"({"event":"screenshot-stack-dismiss-requested","payload":{}})");
    EXPECT_EQ(main[2].dump(), R"({"event":"quillo-app-control-pending","payload":null})");
    auto rec = delivered(h.backend, "recorder");
    // The recorder window gets the three events sent to everyone and then the one addressed to it,
    // four in total, while the main window stays at three.
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_EQ(rec[3].dump(), R"({"event":"quillo-zoom-editor-open-recording","payload":null})");
}

TEST(Events, ALabelledSendReachesOnlyThatWindow) {
    // Two windows that are not targets, main and capture-picker, are opened as well. Without them
    // the checks for no delivery at the end would pass simply because the windows do not exist.
    Harness h(build(), {"main", "recorder", "recording-overlay", "capture-bounds", "capture-picker"});
    json target = {{"kind", "display"}};
    ASSERT_TRUE(emit_to_each(*h.app, plain_events::kCaptureTargetLabels, plain_events::kRecorderCaptureTargetUpdated,
                             target));
    // No editor window: nobody gets it, and that is no error.
    EXPECT_TRUE(emit_to(*h.app, "zoom-editor", plain_events::kZoomMcpRequest, json{{"id", 1}}));
    for (const char* l : {"recorder", "recording-overlay", "capture-bounds"}) {
        auto got = delivered(h.backend, l);
        // Exactly one event per window: a broadcast on top of the labelled send would show up here
        // as a second copy.
        ASSERT_EQ(got.size(), 1u) << l;
        EXPECT_EQ(got[0]["payload"], target);
    }
    EXPECT_TRUE(delivered(h.backend, "main").empty());
    EXPECT_TRUE(delivered(h.backend, "capture-picker").empty());
}

}  // namespace
}  // namespace quillo::desktop::command_table
