// Scrolling captures from the picker's finish to their end, through the real command table on the
// headless shell with a scripted capture program: progress becomes "scrolling-capture-updated"
// with rising revisions, finish and cancel reach the program, every way its output can go wrong
// ends the session with its outcome, and nothing of a capture that gave no artifact stays behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <thread>

#include "screenshots/screenshot_files.h"
#include "screenshots/screenshot_flow.h"
#include "screenshots/screenshot_scrolling.h"
#include "screenshots/scrolling_capture.h"
#include "screenshots/tests/road_test_app.h"
#include "support/text_png.h"
#include "support/wait.h"
#include "windows/capture_picker.h"
#include "windows/reopen_gates.h"

namespace quillo::desktop::screenshot_test {
namespace {

namespace helper = screenshot_helper;

class ScrollingCapture : public test::TempHomeTest {
protected:
    RoadApp road;
    fs::path png = temp_home_.home() / "fixture.png";

    void SetUp() override {
        ASSERT_TRUE(test::write_text_png(png, {"Scrolled page"}, 600, 200));
        road.build();
        road.add_windows({"capture-picker", "scrolling-capture-frame", "scrolling-capture-controls"});
        road.set_settings([](auto&) {});
        helper::HelperProgram p;
        p.program = fake_helper();
        helper::set_helper_program(p);
        ::setenv("QUILLO_FAKE_HELPER_MODE", "ok", 1);
        ::setenv("QUILLO_FAKE_PNG", png.c_str(), 1);
        sessions()->set_limits_for_test({std::chrono::milliseconds(1500), std::chrono::milliseconds(1000)});
    }
    void TearDown() override {
        // A session still running ends before the application goes.
        (void)scrolling_capture::request_cancel(*road.app, std::nullopt);
        EXPECT_TRUE(settle([&] { return !scrolling_capture::session_is_running(*road.app); }, 15s));
        // Its exit may still be at work on the program's thread (the actions panel, the restores).
        EXPECT_TRUE(settle([&] { return !scrolling_capture::session_exit_is_running(*road.app); }, 15s));
        helper::claim_capture_lock();
        helper::set_helper_program({});
        for (const char* v : {"QUILLO_FAKE_HELPER_MODE", "QUILLO_FAKE_PNG", "QUILLO_FAKE_SCROLL_MODE", "QUILLO_FAKE_PID_FILE"})
            ::unsetenv(v);
    }

    bool settle(const std::function<bool()>& pred, std::chrono::milliseconds limit) { return road.settle(pred, limit); }
    std::shared_ptr<scrolling_capture::ScrollingCaptureSessions> sessions() const {
        return road.app->state<scrolling_capture::ScrollingCaptureSessions>();
    }
    std::shared_ptr<screenshot_flow::ScreenshotFlowState> flow() const {
        return road.app->state<screenshot_flow::ScreenshotFlowState>();
    }
    std::uint32_t begin_flow() {
        std::optional<std::uint32_t> id;
        EXPECT_TRUE(settle([&] { return (id = flow()->try_begin_region(*road.app, {})).has_value(); }, 5s));
        return id.value_or(0);
    }
    // A scrolling picker for a new flow, finished over a region: the session's id.
    std::uint32_t start(const char* scroll_mode) {
        ::setenv("QUILLO_FAKE_SCROLL_MODE", scroll_mode, 1);
        const std::uint32_t flow_id = begin_flow();
        road.open_scrolling_picker(flow_id);
        json request = {{"target", {{"kind", "region"}, {"x", 40}, {"y", 30}, {"width", 600}, {"height", 200}}},
                        {"hideObstructingWindows", true},
                        {"pickerFlowId", flow_id}};
        auto r = road.call("finish_screenshot_picker_selection", {{"request", request}});
        EXPECT_TRUE(r && r->is_null()) << error_of(r);
        auto snapshot = road.call("get_scrolling_capture_session", json::object());
        // A program that fails at once may have ended its session already.
        if (std::string(scroll_mode) != "fail-at-once") {
            EXPECT_TRUE(snapshot && snapshot->is_object()) << error_of(snapshot);
        }
        return snapshot && snapshot->is_object() ? (*snapshot)["sessionId"].get<std::uint32_t>() : 0;
    }
    json snapshot() { return road.call("get_scrolling_capture_session", json::object()).value_or(json()); }
    bool session_ended() { return snapshot().is_null(); }
    std::vector<json> updates() const {
        std::vector<json> out;
        for (const auto& e : road.events())
            if (e["event"] == "scrolling-capture-updated") out.push_back(e["payload"]);
        return out;
    }
    std::vector<std::string> errors() const { return road.flow_errors(); }
    std::size_t artifacts() const { return road.store()->recent().value().size(); }
    std::vector<std::string> temporary() const { return names_in(screenshot::screenshot_temp_dir().value()); }
};

// A quit while a scrolling capture runs or ends: the program's exit waits for the capture's own
// exit, which uses the application (its windows, the store, the actions panel), to have run, and
// serves the window work that exit waits for; a capture saving after Done still gives its artifact.
TEST_F(ScrollingCapture, AQuitWaitsForTheCapturesExit) {
    struct Case {
        const char* name;
        bool done;
        std::size_t artifacts;
    } cases[] = {
        {"saving after Done", true, 1},
        {"still scrolling", false, 0},
    };
    const auto events = setup::run_event_handler(1s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = artifacts();
        ASSERT_NE(start("ok"), 0u);
        ASSERT_TRUE(settle([&] { return snapshot().value("height", 0) == 400; }, 10s)) << snapshot().dump();
        if (c.done) {
            ASSERT_TRUE(road.call("finish_running_scrolling_capture", json::object()).value_or(false));
            // The exit starts on the program's thread and waits there for the main thread: this one.
            ASSERT_TRUE(test::wait_until([&] { return scrolling_capture::session_exit_is_running(*road.app); }, 10s));
        }
        events(*road.app, shell::RunEvent{shell::RunEvent::Kind::exit});
        EXPECT_FALSE(scrolling_capture::session_is_running(*road.app));
        EXPECT_FALSE(scrolling_capture::session_exit_is_running(*road.app)) << "the application would go under it";
        EXPECT_EQ(artifacts(), before + c.artifacts);
        EXPECT_TRUE(errors().empty()) << errors().front();
    }
}

TEST_F(ScrollingCapture, ProgressReachesThePagesWithRisingRevisionsAndFinishGivesTheArtifact) {
    const std::uint32_t id = start("ok");
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(settle([&] { return snapshot().value("height", 0) == 400; }, 10s)) << snapshot().dump();
    const json live = snapshot();
    EXPECT_EQ(live["region"], json({{"x", 40.0}, {"y", 30.0}, {"width", 600.0}, {"height", 200.0}}));
    EXPECT_EQ(live["state"], "lost");
    EXPECT_EQ(live["preview"], "data:image/jpeg;base64,/9j/4AAQSkZJRg==") << "a line without a preview keeps the last";
    EXPECT_TRUE(road.call("finish_running_scrolling_capture", json::object()).value_or(false));

    ASSERT_TRUE(settle([&] { return session_ended(); }, 10s));
    ASSERT_TRUE(settle([&] { return artifacts() == 1; }, 10s));
    const auto artifact = road.store()->recent().value().front();
    EXPECT_EQ(artifact.capture_kind, screenshot::ScreenshotCaptureKind::scrolling);
    EXPECT_EQ(temporary(), std::vector<std::string>{artifact.artifact_id + ".png"}) << "the program's .tmp file is gone";
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_FALSE(scrolling_capture::session_is_running(*road.app));

    // Each progress and the finish raised the revision by one (the start's own announcement may
    // come after the first progress and repeat its revision).
    std::vector<json> seen = updates();
    std::set<std::uint32_t> revisions;
    std::uint32_t previous = 0;
    for (const auto& u : seen) {
        EXPECT_EQ(u["sessionId"], id);
        EXPECT_GE(u["revision"].get<std::uint32_t>(), previous);
        previous = u["revision"];
        revisions.insert(previous);
        if (previous == 3) {
            EXPECT_EQ(u["state"], "finishing");
        }
    }
    EXPECT_TRUE(revisions.contains(1) && revisions.contains(2) && revisions.contains(3) && revisions.contains(4));
    EXPECT_EQ(seen.back()["state"], "finishing") << "progress after the finish keeps the state";
    EXPECT_EQ(seen.back()["height"], 600);
}

TEST_F(ScrollingCapture, EveryEndOfTheProgramGivesItsOutcomeAndLeavesNoStrayFile) {
    enum class Press { finish, cancel, nothing };
    struct Case {
        const char* mode;
        Press press;
        bool artifact;
        const char* error;  // "" for none
    };
    const Case cases[] = {
        {"ok", Press::cancel, false, ""},
        {"bad-lines", Press::finish, true, ""},
        {"finish-then-cancel", Press::finish, false, ""},
        {"cancel-then-finish", Press::finish, true, ""},
        {"no-result", Press::finish, false, "Scrolling capture helper exited without a result."},
        {"finished-exit-1", Press::finish, false, "Scrolling capture helper failed."},
        {"fail-at-once", Press::nothing, false, "error: The scrolling capture frame is smaller than the selected region."},
        {"closed-output", Press::finish, false, "Scrolling capture timed out while saving."},
        {"ignore", Press::cancel, false, ""},
    };
    std::uint32_t last_id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::size_t before = artifacts(), errors_before = errors().size();
        const std::uint32_t id = start(c.mode);
        if (std::string(c.mode) != "fail-at-once") {
            ASSERT_EQ(id, last_id + 1) << "each session takes the next id";
            last_id = id;
            ASSERT_TRUE(settle([&] { return snapshot().value("height", 0) == 400; }, 10s)) << snapshot().dump();
        } else {
            // Its session took an id whether or not it was seen.
            std::lock_guard lock(sessions()->mutex);
            last_id = sessions()->inner.last_session_id;
        }
        if (c.press == Press::finish) {
            ASSERT_TRUE(road.call("finish_scrolling_capture", {{"sessionId", id}}));
        }
        if (c.press == Press::cancel) {
            ASSERT_TRUE(road.call("cancel_scrolling_capture", {{"sessionId", id}}));
        }

        ASSERT_TRUE(settle([&] { return session_ended(); }, 15s));
        const std::string want_error = c.error;
        if (!want_error.empty()) {
            ASSERT_TRUE(settle([&] { return errors().size() > errors_before; }, 10s));
            EXPECT_EQ(errors().back(), want_error);
        }
        ASSERT_TRUE(settle([&] { return artifacts() == before + (c.artifact ? 1 : 0); }, 10s));
        std::vector<std::string> kept;
        const auto stored = road.store()->recent().value();
        for (const auto& a : stored) kept.push_back(a.artifact_id + ".png");
        std::sort(kept.begin(), kept.end());
        // The end's clean-up follows the session's removal.
        EXPECT_TRUE(settle([&] { return temporary() == kept && !flow()->region_is_active(); }, 10s));
        EXPECT_EQ(temporary(), kept);
        if (want_error.empty()) {
            EXPECT_EQ(errors().size(), errors_before);
        }
        EXPECT_FALSE(flow()->region_is_active());
        EXPECT_FALSE(scrolling_capture::session_is_running(*road.app));
    }
}

// A cancel that comes before the capture program has shown anything: while the start is still
// being prepared (the shortcuts' cancel, which knows no session yet), or from the page before the
// first image. The program gets the cancel and ends, the windows never show a session that was
// canceled before it started, and nothing of the capture stays.
TEST_F(ScrollingCapture, ACancelBeforeTheFirstImageEndsTheProgramAndLeavesNothing) {
    struct Case {
        const char* name;
        bool while_starting;
        const char* mode;  // "quiet" writes nothing until its command
    };
    const Case cases[] = {
        {"while the start is prepared", true, "ok"},
        {"while the start is prepared, before the program wrote anything", true, "quiet"},
        {"from the page before the first image", false, "quiet"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pid_file = temp_home_.home() / fmt::format("helper-{}.pid", run++);
        ::setenv("QUILLO_FAKE_PID_FILE", pid_file.c_str(), 1);
        ::setenv("QUILLO_FAKE_SCROLL_MODE", c.mode, 1);
        const std::size_t updates_before = updates().size(), errors_before = errors().size();
        if (c.while_starting) {
            // The picker finish's own steps, with the cancel between the reservation and the start.
            const std::uint32_t flow_id = begin_flow();
            scrolling_capture::begin_start(*road.app, flow_id);
            ASSERT_TRUE(flow()->try_begin_region_scrolling(*road.app, flow_id));
            ASSERT_TRUE(scrolling_capture::request_cancel(*road.app, std::nullopt));
            screenshot::ScreenshotCaptureRequest request;
            request.target = helper::RegionTarget{40, 30, 600, 200};
            auto started = screenshot::start_scrolling_capture_session(
                *road.app, request, flow_id, window_management::begin_screenshot_capture_reopen_gate(*road.app),
                std::make_shared<std::atomic<bool>>(true));
            ASSERT_TRUE(started) << started.error().message;
        } else {
            const std::uint32_t id = start(c.mode);
            ASSERT_NE(id, 0u);
            // A finish with nothing to save yet sends nothing; the capture runs on.
            ASSERT_TRUE(road.call("finish_scrolling_capture", {{"sessionId", id}}));
            EXPECT_EQ(snapshot().value("state", ""), "tracking");
            ASSERT_TRUE(road.call("cancel_scrolling_capture", {{"sessionId", id}}));
        }
        ASSERT_TRUE(settle([&] { return !scrolling_capture::session_is_running(*road.app); }, 15s));
        ASSERT_TRUE(settle([&] { return fs::exists(pid_file); }, 10s)) << "the program never started";
        std::ifstream in(pid_file);
        pid_t pid = 0;
        in >> pid;
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(settle([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 10s)) << "the program still runs";
        EXPECT_TRUE(settle([&] { return temporary().empty() && !flow()->region_is_active(); }, 10s))
            << temporary().size() << " files in Temporary";
        EXPECT_EQ(artifacts(), 0u);
        EXPECT_EQ(errors().size(), errors_before) << "a cancel ends silently";
        if (c.while_starting) {
            EXPECT_EQ(updates().size(), updates_before) << "the windows were prepared";
        }
    }
}

TEST_F(ScrollingCapture, StaleAndEarlyRequestsChangeNothing) {
    // A start over a display is refused and gives the flow and the slot back.
    const std::uint32_t flow_id = begin_flow();
    road.open_scrolling_picker(flow_id);
    json display = {{"target", {{"kind", "display"}, {"display_index", 0}}}, {"pickerFlowId", flow_id}};
    EXPECT_EQ(error_of(road.call("finish_screenshot_picker_selection", {{"request", display}})),
              "Scrolling capture needs an area.");
    EXPECT_FALSE(scrolling_capture::session_is_running(*road.app));
    EXPECT_FALSE(flow()->region_flow_is_active(flow_id));
    EXPECT_TRUE(temporary().empty());

    // Without a session: null, a no-op fit and no finish.
    EXPECT_TRUE(snapshot().is_null());
    EXPECT_TRUE(road.call("fit_scrolling_capture_controls", {{"height", 200.0}}));
    EXPECT_FALSE(road.call("finish_running_scrolling_capture", json::object()).value_or(true));

    ::setenv("QUILLO_FAKE_SCROLL_MODE", "ok", 1);
    const std::uint32_t id = start("ok");
    ASSERT_NE(id, 0u);
    // Another session's id is not this one; a cancel after the finish does nothing.
    ASSERT_TRUE(road.call("cancel_scrolling_capture", {{"sessionId", id + 1}}));
    ASSERT_TRUE(settle([&] { return snapshot().value("height", 0) == 400; }, 10s));
    EXPECT_NE(snapshot()["state"], "finishing");
    ASSERT_TRUE(road.call("finish_scrolling_capture", {{"sessionId", id}}));
    ASSERT_TRUE(road.call("cancel_scrolling_capture", {{"sessionId", id}}));
    ASSERT_TRUE(settle([&] { return session_ended(); }, 10s));
    ASSERT_TRUE(settle([&] { return artifacts() == 1; }, 10s));
    EXPECT_TRUE(errors().empty());
}

}  // namespace
}  // namespace quillo::desktop::screenshot_test
