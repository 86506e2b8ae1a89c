// The picker's finish of a screenshot selection through the real command table on the headless
// shell: which requests still belong to the open picker, what each leaves behind (the finishing
// mark, the region flow, the picker's flow id), and two finishes racing for one selection; and
// the other way a one-shot picker ends, Escape.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <future>
#include <thread>

#include "screenshots/screenshot_files.h"
#include "screenshots/screenshot_flow.h"
#include "screenshots/screenshot_picker_finish.h"
#include "screenshots/tests/road_test_app.h"
#include "support/wait.h"
#include "support/text_png.h"
#include "windows/capture_picker.h"

namespace quillo::desktop::screenshot_test {
namespace {

namespace helper = screenshot_helper;
using capture_picker::CapturePickerSession;
using capture_picker::CapturePurpose;

// Each test gets its own temporary home, an application on the headless backend and the scripted
// capture program. The base class is constructed before the members, so temp_home_ is ready when
// png's initializer uses it.
class PickerFinish : public test::TempHomeTest {
protected:
    RoadApp road;
    fs::path png = temp_home_.home() / "fixture.png";

    void SetUp() override {
        ASSERT_TRUE(test::write_text_png(png, {"Picker region"}, 600, 200));
        road.build();
        // road.build() creates only the main and screenshot-actions windows on the headless
        // backend, so the picker's window has to be added here.
        shell::WindowConfig w;
        w.label = "capture-picker";
        w.url = "index.html?window=capture-picker";
        ASSERT_TRUE(road.headless.create_window(w));
        // The empty change still matters: set_settings puts the defaults into the settings cache,
        // with the watermark and the three default actions switched off.
        road.set_settings([](auto&) {});
        helper::HelperProgram p;
        p.program = fake_helper();
        p.capture_limit = 3000ms;
        helper::set_helper_program(p);
        ::setenv("QUILLO_FAKE_HELPER_MODE", "ok", 1);
        ::setenv("QUILLO_FAKE_PNG", png.c_str(), 1);
    }
    void TearDown() override {
        helper::claim_capture_lock();
        // The program choice and the environment variables are not part of the fixture and would
        // outlast it, so both are undone before the next test.
        helper::set_helper_program({});
        ::unsetenv("QUILLO_FAKE_HELPER_MODE");
        ::unsetenv("QUILLO_FAKE_PNG");
    }

    // Looked up in the application on each call, so it may be used only after SetUp has built
    // road.app.
    std::shared_ptr<screenshot_flow::ScreenshotFlowState> flow() const {
        return road.app->state<screenshot_flow::ScreenshotFlowState>();
    }
    std::shared_ptr<capture_picker::CapturePickerWindowState> picker() const {
        return capture_picker::picker_state(*road.app);
    }
    // A new region flow once the pause after the last one has run out.
    std::uint32_t begin_flow() {
        std::optional<std::uint32_t> id;
        // try_begin_region may refuse at first, so it is polled for up to 3 s and the lambda keeps
        // the id of the attempt that succeeds. After a timeout the test is marked as failed and
        // the caller gets 0.
        EXPECT_TRUE(test::wait_until([&] { return (id = flow()->try_begin_region(*road.app, {})).has_value(); }, 3s));
        return id.value_or(0);
    }
    // Sets the picker's session directly and shows no window. A one-shot picker is one without
    // controls, hence the negation. The flow id goes both into the session and beside it as
    // set_session's second argument.
    void open_picker(bool one_shot, bool scrolling, std::optional<std::uint32_t> flow_id) {
        CapturePickerSession s;
        s.purpose = CapturePurpose::screenshot;
        s.show_controls = !one_shot;
        s.scrolling = scrolling;
        s.screenshot_region_flow_id = flow_id;
        ASSERT_TRUE(picker()->set_session(s, flow_id));
    }
    static json request(std::optional<std::uint32_t> flow_id) {
        json r = {{"target", {{"kind", "region"}, {"x", 40}, {"y", 30}, {"width", 600}, {"height", 200}}},
                  {"hideObstructingWindows", true}};
        // Without a flow the key is left out altogether rather than sent as null.
        if (flow_id) r["pickerFlowId"] = *flow_id;
        return r;
    }
    std::size_t artifacts() const { return road.store()->recent().value().size(); }
    // The finishing mark is free when a new token can be had (it is given back at once).
    bool finishing_mark_is_free() const {
        // Asking for a token is itself a claim on the mark. Without giving it back, this check
        // would hold the mark and get in the way of the next finish in the same test.
        auto token = picker()->try_begin_finish_selection();
        if (token) picker()->end_finish_selection(*token);
        return token.has_value();
    }
};

// Every row runs on the same application, so each must leave no region flow and no finishing mark
// behind for the next. The answer is checked first, then what the finish left in the store, the
// flow and the picker.
TEST_F(PickerFinish, OnlyARequestOfTheOpenPickerFinishesAndEveryPathLetsGo) {
    enum class Asks { no_flow, its_flow, another_flow, some_flow };
    struct Case {
        const char* name;
        bool one_shot;
        bool scrolling;
        bool flow;            // the picker serves a region flow
        bool flow_ended;      // ... that ended before the finish came
        Asks asks;
        const char* answer;   // "artifact", "null" or the error text
    };
    // A capture comes from just two rows: a one-shot picker asked with its own live flow id, and a
    // picker with controls asked without an id. Four mismatches are answered with null, not an
    // error; only the one-shot picker that has no flow at all gives an error text.
    const Case cases[] = {
        {"one-shot, its own flow", true, false, true, false, Asks::its_flow, "artifact"},
        {"one-shot, another flow", true, false, true, false, Asks::another_flow, "null"},
        {"one-shot with a flow, request without one", true, false, true, false, Asks::no_flow, "null"},
        {"one-shot without a flow", true, false, false, false, Asks::no_flow, "Screenshot selection is not active."},
        {"one-shot, its flow already ended", true, false, true, true, Asks::its_flow, "null"},
        {"controls, request with a flow", false, false, false, false, Asks::some_flow, "null"},
        {"controls, request without a flow", false, false, false, false, Asks::no_flow, "artifact"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::uint32_t> id;
        if (c.flow) id = begin_flow();
        open_picker(c.one_shot, c.scrolling, id);
        // Ends the flow but leaves the picker's session holding its id, so the request matches the
        // picker and yet belongs to nothing that is still running.
        if (c.flow_ended) ASSERT_TRUE(flow()->end_region(*road.app, *id));
        std::optional<std::uint32_t> asked;
        if (c.asks == Asks::its_flow) asked = id;
        // One more than the live id is certain to differ from it. Reading *id is fine because the
        // row that asks for another flow also sets flow.
        if (c.asks == Asks::another_flow) asked = *id + 1;
        if (c.asks == Asks::some_flow) asked = 7;
        // The store keeps its artifacts from row to row, so the count is compared with the one
        // just before the call: the first row takes it from 0 to 1, the last from 1 to 2.
        const std::size_t before = artifacts();

        auto r = road.call("finish_screenshot_picker_selection", {{"request", request(asked)}});

        const std::string answer = c.answer;
        if (answer == "artifact") {
            ASSERT_TRUE(r) << error_of(r);
            EXPECT_EQ((*r)["width"], 600);
            // The target comes back as JSON text, not as a nested object, and its numbers as
            // floating point: the 40 that was sent returns as 40.0.
            EXPECT_EQ((*r)["target"], R"({"kind":"region","x":40.0,"y":30.0,"width":600.0,"height":200.0})");
            EXPECT_EQ(artifacts(), before + 1);
        } else if (answer == "null") {
            ASSERT_TRUE(r) << error_of(r);
            EXPECT_TRUE(r->is_null()) << r->dump();
            EXPECT_EQ(artifacts(), before);
        } else {
            EXPECT_EQ(error_of(r), answer);
            EXPECT_EQ(artifacts(), before);
        }
        EXPECT_TRUE(finishing_mark_is_free());
        // Holds for the first three rows. The first was served, so its flow is over and the
        // picker's id is cleared. The next two were turned away, so the flow still runs, the
        // picker still has its id, and the test must end the flow itself.
        if (id && !c.flow_ended) {
            // A stale request changes nothing; one that was served lets go of the flow.
            const bool served = answer != "null";
            EXPECT_EQ(flow()->region_flow_is_active(*id), !served);
            EXPECT_EQ(picker()->screenshot_region_flow_id().value(), served ? std::nullopt : id);
            if (!served) ASSERT_TRUE(flow()->end_region(*road.app, *id));
        }
        // Checked for every row, with or without a flow, since a flow left running would also
        // stand in the way of the next begin_flow.
        EXPECT_FALSE(flow()->region_is_active());
    }
}

// The slow mode keeps the first capture busy while the second request arrives. Which of the two
// wins is left open; only the totals are checked.
TEST_F(PickerFinish, OfTwoFinishesOfOneSelectionOnlyOneCaptures) {
    ::setenv("QUILLO_FAKE_HELPER_MODE", "slow", 1);
    const std::uint32_t id = begin_flow();
    open_picker(true, false, id);
    // Read after the picker opened, so a program run started earlier is not counted. That is why
    // the check below accepts 0 as well as 1.
    const auto started = helper::sessions_started();

    std::vector<std::shared_ptr<std::promise<shell::CommandResult>>> promises;
    std::vector<std::future<shell::CommandResult>> answers;
    for (int i = 0; i < 2; ++i) {
        auto p = std::make_shared<std::promise<shell::CommandResult>>();
        answers.push_back(p->get_future());
        // road.call would wait for the first answer before the second request could be sent, so
        // both calls go straight to the application and are collected afterwards.
        road.app->handle_page_call(
            shell::PageCall{{"main", road.headless.window("main")->document_uri}, "finish_screenshot_picker_selection",
                            json{{"request", request(id)}}},
            [p](shell::CommandResult r) { p->set_value(std::move(r)); });
        // Keeps each promise alive even if its callback is dropped unanswered. Otherwise the
        // future would become ready with a broken promise, and get() would throw instead of the
        // readiness check failing.
        promises.push_back(p);
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    auto ready = [&] {
        for (auto& a : answers)
            if (a.wait_for(0ms) != std::future_status::ready) return false;
        return true;
    };
    // Window work is queued for this thread, so it has to run the queue while it waits; blocking
    // on the futures would hold up the finishes themselves.
    while (!ready() && std::chrono::steady_clock::now() < until) {
        road.headless.run_pending();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(ready());
    int nulls = 0, shots = 0;
    for (auto& a : answers) {
        auto r = a.get();
        ASSERT_TRUE(r) << error_of(r);
        // An answer that is neither null nor 600 wide adds to neither total, so it fails the
        // checks below too.
        if (r->is_null()) ++nulls;
        else if ((*r)["width"] == 600) ++shots;
    }
    EXPECT_EQ(nulls, 1);
    EXPECT_EQ(shots, 1);
    EXPECT_EQ(artifacts(), 1u);
    EXPECT_LE(helper::sessions_started() - started, 1u) << "the prewarmed run serves the one capture";
    EXPECT_TRUE(finishing_mark_is_free());
    EXPECT_FALSE(flow()->region_flow_is_active(id));

    // Once the finish let go, the next selection finishes as usual.
    ::setenv("QUILLO_FAKE_HELPER_MODE", "ok", 1);
    const std::uint32_t next = begin_flow();
    open_picker(true, false, next);
    auto r = road.call("finish_screenshot_picker_selection", {{"request", request(next)}});
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_FALSE(r->is_null());
}

TEST_F(PickerFinish, ACaptureProgramThatDoesNotAnswerTimesOutAndThePickerFinishesAgain) {
    // The program's own limit lies beyond the finish's, so the finish's limit is what ends it.
    helper::HelperProgram p;
    p.program = fake_helper();
    p.capture_limit = 17s;
    helper::set_helper_program(p);
    ::setenv("QUILLO_FAKE_HELPER_MODE", "hang", 1);
    const std::uint32_t id = begin_flow();
    open_picker(true, false, id);

    // The 40 s exceed the program's 17 s, so the call helper's own "no answer in time" cannot come
    // first and be mistaken for the capture's timeout.
    auto r = road.call("finish_screenshot_picker_selection", {{"request", request(id)}}, 40s);
    EXPECT_EQ(error_of(r), "Screenshot capture timed out.");
    EXPECT_TRUE(finishing_mark_is_free());
    EXPECT_FALSE(flow()->region_flow_is_active(id));
    EXPECT_EQ(artifacts(), 0u);

    ::setenv("QUILLO_FAKE_HELPER_MODE", "ok", 1);
    const std::uint32_t next = begin_flow();
    open_picker(true, false, next);
    auto again = road.call("finish_screenshot_picker_selection", {{"request", request(next)}});
    ASSERT_TRUE(again) << error_of(again);
    EXPECT_EQ((*again)["width"], 600);
}

TEST_F(PickerFinish, ACaptureAbandonedAtItsLimitStopsItsProgramAndLeavesNoFile) {
    // The program writes its image at once and would answer long after the finish gave up.
    helper::HelperProgram p;
    p.program = fake_helper();
    // Far beyond the 2 s given to the finish below, so the program's own limit plays no part in
    // stopping it.
    p.capture_limit = 120s;
    helper::set_helper_program(p);
    const fs::path pid_file = temp_home_.home() / "helper.pid";
    ::setenv("QUILLO_FAKE_HELPER_MODE", "late", 1);
    ::setenv("QUILLO_FAKE_PID_FILE", pid_file.c_str(), 1);
    const std::uint32_t id = begin_flow();
    open_picker(true, false, id);
    const fs::path temporary = screenshot::screenshot_temp_dir().value();

    auto decoded = screenshot::decode_capture_request(quillo::json::Value::from_nlohmann(request(id)));
    ASSERT_TRUE(decoded) << decoded.error().message;
    // The finish is called directly because the command offers no way to pick its limit. It
    // blocks, so it runs on a second thread while this one serves the window work. The captured
    // references stay valid, as get() returns before they go out of scope.
    auto answer = std::async(std::launch::async, [&] {
        return screenshot::finish_screenshot_picker_selection(*road.app, *decoded, 2s);
    });
    while (answer.wait_for(2ms) != std::future_status::ready) road.headless.run_pending();
    auto r = answer.get();
    ::unsetenv("QUILLO_FAKE_PID_FILE");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Screenshot capture timed out.");

    // Proves that the program really started; without it, the checks that the process and its file
    // are gone could pass for a capture that never ran.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(pid_file); }, 10s));
    const pid_t pid = std::stoi(read_bytes(pid_file));
    // Signal 0 delivers nothing and only asks whether the process exists. The call fails once the
    // process has ended and been reaped, which may be a little after the finish has answered,
    // hence the wait.
    EXPECT_TRUE(test::wait_until([&] { return ::kill(pid, 0) != 0; }, 10s)) << "the capture program still runs";
    EXPECT_TRUE(test::wait_until([&] { return names_in(temporary).empty(); }, 10s))
        << "left in Temporary: " << (names_in(temporary).empty() ? "" : names_in(temporary).front());
    EXPECT_EQ(artifacts(), 0u);
    EXPECT_TRUE(finishing_mark_is_free());
    EXPECT_FALSE(flow()->region_flow_is_active(id));
}

TEST_F(PickerFinish, EscapeTearsDownTheOneShotPickerAndEndsItsRegionFlow) {
    // As the main window's screenshot button opens it.
    auto shown = road.call("show_screenshot_capture_picker", json::object());
    ASSERT_TRUE(shown) << error_of(shown);
    // The command began the flow itself, so its id is read from the picker. The copy is kept
    // because the picker's own id is cleared by Escape.
    const auto id = picker()->screenshot_region_flow_id().value();
    ASSERT_TRUE(id);
    const auto visible = [&] { return road.headless.window("capture-picker")->state.visible; };
    EXPECT_TRUE(visible());
    // The flow takes Escape from the shortcut service.
    ASSERT_TRUE(road.settle([&] { return road.headless.hot_key_is_registered(shell::escape_hot_key()); }, 10s));

    road.headless.hot_key_event(shell::escape_hot_key(), shell::ShortcutState::pressed);
    road.headless.hot_key_event(shell::escape_hot_key(), shell::ShortcutState::released);

    // Nothing runs the pending queue between the key events and these checks, so the window, the
    // flow and the picker's id must all be settled by the time hot_key_event returns.
    EXPECT_FALSE(visible());
    EXPECT_FALSE(flow()->region_flow_is_active(*id));
    EXPECT_EQ(picker()->screenshot_region_flow_id().value(), std::nullopt);
    // Once the flow has ended, Escape goes back.
    EXPECT_TRUE(road.settle([&] { return !road.headless.hot_key_is_registered(shell::escape_hot_key()); }, 10s));
    // Cancelling is not a failure, so the main window must not have been sent a flow error.
    EXPECT_EQ(road.flow_errors(), std::vector<std::string>{});
}

// A full-screen capture while a one-shot region picker is open ends the picker's flow before it
// reads the screen, as Escape would: also for a picker whose window is not up yet (the region
// shortcut pressed just before the full-screen one), which the pixel read's hide passes over.
TEST_F(PickerFinish, AFullScreenCaptureCancelsAnOpenOneShotPicker) {
    for (bool window_up : {true, false}) {
        SCOPED_TRACE(window_up ? "picker shown" : "picker still on its way");
        std::uint32_t id = 0;
        if (window_up) {
            auto shown = road.call("show_screenshot_capture_picker", json::object());
            ASSERT_TRUE(shown) << error_of(shown);
            id = picker()->screenshot_region_flow_id().value().value_or(0);
        } else {
            id = begin_flow();
            open_picker(true, false, id);
        }
        // Both branches give 0 when no flow was begun, so this one check covers them.
        ASSERT_TRUE(id);
        ASSERT_TRUE(capture_picker::one_shot_screenshot_region_picker_is_active(*road.app));

        auto captured = road.call("capture_screenshot_full_screen", {{"request", json::object()}});
        ASSERT_TRUE(captured) << error_of(captured);
        EXPECT_EQ((*captured)["captureKind"], "display");
        EXPECT_FALSE(road.headless.window("capture-picker")->state.visible);
        EXPECT_FALSE(flow()->region_flow_is_active(id));
        EXPECT_EQ(picker()->screenshot_region_flow_id().value(), std::nullopt);
        EXPECT_FALSE(capture_picker::one_shot_screenshot_region_picker_is_active(*road.app));
        // Also readies the second round, which has to start with Escape given back.
        EXPECT_TRUE(road.settle([&] { return !road.headless.hot_key_is_registered(shell::escape_hot_key()); }, 10s));
    }
}

// Needs no application: the token alone decides the file's fate. Whichever of abandon and deliver
// comes second must remove the file.
TEST(CaptureAbandon, TheReservedFileGoesWhicheverSideComesLast) {
    quillo::test::TempHome home;
    for (bool abandon_first : {true, false}) {
        SCOPED_TRACE(abandon_first ? "abandoned, then delivered" : "delivered, then abandoned");
        const fs::path file = home.home() / "shot.png";
        { std::ofstream(file) << "png"; }
        // A fresh token for each round, because the flag raised by abandon would carry over.
        screenshot::CaptureAbandon token;
        if (abandon_first) {
            token.abandon();
            // False tells the deliverer that nobody wants the file any more, and the file is
            // already removed by then.
            EXPECT_FALSE(token.deliver(file));
        } else {
            EXPECT_TRUE(token.deliver(file));
            EXPECT_TRUE(fs::exists(file));
            // The token was told the path by deliver, which is how this later call can still
            // delete the file.
            token.abandon();
        }
        EXPECT_TRUE(token.flag().load());
        EXPECT_FALSE(fs::exists(file));
    }
    screenshot::CaptureAbandon kept;
    const fs::path file = home.home() / "kept.png";
    { std::ofstream(file) << "png"; }
    EXPECT_TRUE(kept.deliver(file));
    EXPECT_TRUE(fs::exists(file)) << "a capture nobody gave up on keeps its file";
}

}  // namespace
}  // namespace quillo::desktop::screenshot_test
