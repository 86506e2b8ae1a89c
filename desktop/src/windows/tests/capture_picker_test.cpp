// The capture picker on the headless shell with a fixture capture program: the state's edge
// cases, the recording picker's show (overtaken, validated late, refused, without candidates),
// the finish with its rollback, and the screenshot pickers.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/temp_home.h"
#include "windows/capture_picker.h"
#include "windows/picker_backdrop.h"
#include "windows/tests/window_fixture.h"

namespace quillo::desktop::capture_picker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CapturePickerState, IdsWrapAndAStaleShowCommitsNothing) {
    // Session ids wrap past 0, the id of the initial session: after 4294967295 comes 1. The 64-bit
    // form checked below wraps to 1 in the same way.
    struct IdCase {
        std::uint32_t last, next;
    } ids[] = {{0, 1}, {1, 2}, {4294967294u, 4294967295u}, {4294967295u, 1}};
    for (const auto& c : ids) EXPECT_EQ(next_id(c.last), c.next) << c.last;
    EXPECT_EQ(next_id(std::numeric_limits<std::uint64_t>::max()), 1u);

    auto state = std::make_shared<CapturePickerWindowState>();
    // Before any show: the initial session.
    EXPECT_EQ(session_json(*state->session()).dump(),
              R"({"sessionId":0,"purpose":"recording","initialMode":"region","showControls":true,"recordingFlowId":null,)"
              R"("screenshotRegionFlowId":null,"screenshotActionOverrides":null,"hideObstructingWindows":true,"scrolling":false})");
    // With the last id at its maximum the next session must get id 1, which the selection checks
    // further down rely on.
    ASSERT_TRUE(state->lifecycle.with([](CapturePickerWindowLifecycleState& l) { l.last_session_id = 4294967295u; }));
    ASSERT_TRUE(state->set_session(CapturePickerSession{.recording_flow_id = 7}, std::nullopt));
    EXPECT_EQ(state->session()->session_id, 1u);

    const auto first = *state->begin_show();
    const auto second = *state->begin_show();
    EXPECT_EQ(second, first + 1);
    EXPECT_FALSE(*state->show_is_current(first));
    ScreenCaptureWindowCandidateStore store;
    // One candidate is stored beforehand, so that the stale commit can be seen to leave the store
    // untouched.
    ASSERT_TRUE(store.commit(std::vector<CaptureWindowCandidate>{CaptureWindowCandidate{.window_id = 3}}));
    EXPECT_FALSE(*state->commit_window_candidates_if_show_current(first, store, fail("stale")));
    EXPECT_EQ(store.snapshot()->candidates.size(), 1u);
    // A failed refresh from the current show does count: it clears the old candidates and stores
    // the message.
    EXPECT_TRUE(*state->commit_window_candidates_if_show_current(second, store, fail("refresh failed")));
    EXPECT_EQ(store.snapshot()->last_error, "refresh failed");
    EXPECT_TRUE(store.snapshot()->candidates.empty());
    // From here the store's guard reports failure, and the commit must return the store's error
    // even though the show is current.
    store.guarded().poison_for_test();
    EXPECT_EQ(state->commit_window_candidates_if_show_current(second, store, fail("x")).error().message,
              "ScreenCaptureKit window candidate state is unavailable.");

    // The flow id goes out once; a screenshot session keeps its value.
    EXPECT_EQ(state->take_recording_picker_flow_id_if_current(), 7u);
    EXPECT_EQ(state->take_recording_picker_flow_id_if_current(), std::nullopt);

    // A recording selection needs the shown recording session and no transition.
    auto refused = [&](std::uint32_t id) {
        auto g = state->begin_recording_selection(id);
        return g ? std::string("(began)") : g.error().message;
    };
    EXPECT_EQ(refused(1), "Recording capture picker selection is no longer active.");  // showing, not shown
    ASSERT_TRUE(state->lifecycle.with([](CapturePickerWindowLifecycleState& l) { l.visibility = PickerVisibility::shown; }));
    EXPECT_EQ(refused(2), "Recording capture picker selection is no longer active.");  // another session
    {
        // The transition lasts to the end of this block; the selection in the next block can begin
        // only because it is over.
        auto t = state->begin_transition();
        ASSERT_TRUE(t);
        EXPECT_EQ(refused(1), "Recording capture picker selection is no longer active.");
    }
    {
        // The exclusion also works the other way: while a selection is held, neither a transition
        // nor a finish may begin.
        auto g = state->begin_recording_selection(1);
        ASSERT_TRUE(g);
        EXPECT_EQ(state->begin_transition().error().message, "A recording selection is finishing. Try again.");
        EXPECT_EQ(state->try_begin_finish_selection(), std::nullopt);
    }
    // A finish is claimed under a number, and only that number releases it. Ending with *f + 1
    // changes nothing, so a late end from another finish cannot free the one in progress.
    auto f = state->try_begin_finish_selection();
    ASSERT_TRUE(f);
    EXPECT_EQ(state->try_begin_finish_selection(), std::nullopt);
    state->end_finish_selection(*f + 1);
    EXPECT_EQ(state->try_begin_finish_selection(), std::nullopt);
    state->end_finish_selection(*f);
    EXPECT_TRUE(state->try_begin_finish_selection());

    ASSERT_TRUE(state->set_session(CapturePickerSession{.purpose = CapturePurpose::screenshot, .show_controls = false,
                                                        .recording_flow_id = 9},
                                   4u));
    EXPECT_EQ(state->take_recording_picker_flow_id_if_current(), std::nullopt);
    EXPECT_EQ(state->session()->recording_flow_id, 9u);
    // A debt left over from an earlier show; beginning a new show must drop it.
    ASSERT_TRUE(state->main_window.with([](MainWindowRestoreState& m) { m.kind = MainWindowRestoreKind::hidden_by_picker; }));
    ASSERT_TRUE(state->begin_show());
    EXPECT_EQ(state->main_window.snapshot()->kind, MainWindowRestoreKind::nothing);
    state->session_part.poison_for_test();
    EXPECT_EQ(state->begin_show().error().message, "Capture picker session state is unavailable.");
}

// Stands in for the system's window list. infos needs at least one entry, because size() - 1 wraps
// round on an empty vector and the index would then run past the end.
struct ScriptedWindows final : WindowSystem {
    // Answers of window_info in turn; the last one repeats.
    std::vector<std::vector<PickerWindowInfo>> infos;
    std::vector<RankedWindowAtPoint> below;
    int info_calls = 0;
    std::optional<std::vector<RankedWindowAtPoint>> windows_below(std::int32_t) override { return below; }
    std::optional<std::vector<PickerWindowInfo>> window_info(std::int32_t) override {
        // With four answers, calls one to four take them in turn, and later calls get the fourth
        // again.
        const auto i = std::min<std::size_t>(info_calls++, infos.size() - 1);
        return infos[i];
    }
};

// Puts the picker's real state and stores into the headless application, with the window list, the
// waits and both capture programs replaced. The test keeps shared pointers to what the application
// uses, so it can inspect and change it while a show is running.
class Picker : public window_management::testing::WindowTest {
protected:
    // Declared first because the paths below are built from it while the members are initialised.
    test::TempHome home;
    std::shared_ptr<CapturePickerWindowState> state = std::make_shared<CapturePickerWindowState>();
    std::shared_ptr<ScreenCaptureWindowCandidateStore> store;
    std::shared_ptr<RecordingCaptureTargetStore> targets = std::make_shared<RecordingCaptureTargetStore>();
    std::shared_ptr<ScriptedWindows> windows = std::make_shared<ScriptedWindows>();
    std::shared_ptr<PickerTimings> timings = std::make_shared<PickerTimings>();
    // The waits the show asked for, in order; none of them is really slept.
    std::vector<std::chrono::milliseconds> slept;
    fs::path program = home.home() / "quillo-screenshot";
    std::chrono::milliseconds list_limit{10'000};
    // The still's stand-in: writes its arguments to still-args and a file where --output says.
    fs::path still_program = home.home() / "quillo-capture";
    fs::path still_args = home.home() / "still-args";
    std::shared_ptr<BackdropSettings> backdrop = std::make_shared<BackdropSettings>();

    // Writes the script that stands in for the window-list program. A second call replaces the
    // first script, which lets a test change the answer after SetUp.
    void capture_program(const std::string& body) {
        std::ofstream(program) << "#!/bin/sh\n" << body << "\n";
        ::chmod(program.c_str(), 0755);
    }
    // The list limit is copied into the store's settings here, so a fixture that wants another one
    // must set it before SetUp.
    void register_more(shell::Builder& b) override {
        WindowListSettings s;
        s.program = program;
        s.time_limit = list_limit;
        store = std::make_shared<ScreenCaptureWindowCandidateStore>(s);
        // Recording instead of sleeping keeps the retry tests fast and lets them check the exact
        // waits.
        timings->sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); };
        ASSERT_TRUE(b.manage(state));
        ASSERT_TRUE(b.manage(store));
        ASSERT_TRUE(b.manage(targets));
        ASSERT_TRUE(b.manage<WindowSystem>(windows));
        ASSERT_TRUE(b.manage(timings));
        backdrop->program = still_program;
        ASSERT_TRUE(b.manage(backdrop));
    }
    void still_program_body(const std::string& tail) {
        // Each argument goes on a line of its own in still-args, then the path after --output
        // receives a small file. The tail runs last, so with "exit 3" the program fails although
        // it has written both.
        std::ofstream(still_program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << still_args.string() << "'\n"
                                     << "while [ $# -gt 0 ]; do [ \"$1\" = --output ] && printf png > \"$2\"; shift; done\n"
                                     << tail << "\n";
        ::chmod(still_program.c_str(), 0755);
    }
    void SetUp() override {
        // The default answer lists a single window, 77, which belongs to process 31337 and so is
        // not one of the test's own.
        capture_program(R"(echo '{"generatedAt":"g","permission":{"screenRecording":"granted"},"windows":[)"
                        R"({"windowID":77,"frame":[0,0,800,600],"owningApplication":["Files","org.files",31337]}]}')");
        WindowTest::SetUp();
        // The two monitors touch at x = 1920: the left one covers 0 to 1919, the right one 1920 to
        // 4479.
        backend.fake_monitors = {{"left", {0, 0}, {1920, 1080}, 1.0}, {"right", {1920, 0}, {2560, 1440}, 1.0}};
        for (const char* label : {"capture-picker", "recorder", "recording-overlay", "capture-bounds"}) make(label);
        make("main", true);
        picker_is_ours(true);
    }
    // Reads the window's number from the backend, so the capture-picker window must have been made
    // already. With false the process still matches, but the window is never visible.
    void picker_is_ours(bool visible) {
        windows->infos = {{{static_cast<std::int32_t>(backend.window("capture-picker")->number), ::getpid(), visible}}};
    }
    CapturePickerWindowLifecycleState life() { return *state->lifecycle.snapshot(); }
    // The payloads of one event as a window received them, in order.
    std::vector<nlohmann::json> received(const std::string& label, std::string_view event) const {
        std::vector<nlohmann::json> out;
        for (const auto& s : backend.window(label)->scripts) {
            auto from = s.find("{detail:");
            auto to = s.rfind("}));");
            if (from == std::string::npos || to == std::string::npos) continue;
            auto detail = nlohmann::json::parse(s.substr(from + 8, to - from - 8));
            if (detail["event"] == event) out.push_back(detail["payload"]);
        }
        return out;
    }
    std::uint32_t shown_session() { return state->session()->session_id; }
};

TEST_F(Picker, ARecordingShowCoversThePointersMonitorHidesMainAndCommits) {
    // x = 2500 lies beyond 1920, so the picker must cover the right monitor, whose origin is
    // (1920, 0), and not the left one.
    backend.fake_cursor = {2500, 300};
    ASSERT_TRUE(show_recording_capture_picker_window(*app));
    EXPECT_TRUE(visible("capture-picker"));
    EXPECT_FALSE(visible("main"));
    const auto* w = backend.window("capture-picker");
    EXPECT_EQ((shell::Rect{w->state.position, w->state.size}), (shell::Rect{{1920, 0}, {2560, 1440}}));
    EXPECT_EQ(life().visibility, PickerVisibility::shown);
    EXPECT_EQ(life().window_number, w->number);
    EXPECT_EQ(received("main", kPickerVisibleEvent), (std::vector<nlohmann::json>{true}));
    EXPECT_EQ(store->snapshot()->candidates.size(), 1u);
    EXPECT_EQ(road->claims, 1);
    // The page asks which window lies under the pointer.
    windows->below = {{0, 0, 800, 600, 1.0, 0, 31337, 1, 77, true}};
    auto found = capture_window_at_point(*app, *state, *store, 10, 10);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->window_id, 77u);
    // Hiding brings main back once; the flow-end event goes out for app-control sessions only.
    ASSERT_TRUE(hide_capture_picker_window(*app, *state));
    EXPECT_TRUE(visible("main"));
    EXPECT_TRUE(received("main", kRecordingPickerFlowEndedEvent).empty());
    EXPECT_EQ(received("main", kPickerVisibleEvent), (std::vector<nlohmann::json>{true, false}));
}

TEST_F(Picker, ASecondRequestDuringTheFirstMakesTheFirstStaleWithoutHiding) {
    // The second request arrives while the first show waits for its candidates.
    road->on_claim = [this] { ASSERT_TRUE(show_recording_capture_picker_window(*app)); };
    ASSERT_TRUE(show_recording_capture_picker_window(*app));
    EXPECT_EQ(road->claims, 2);
    EXPECT_TRUE(visible("capture-picker"));
    EXPECT_EQ(life().visibility, PickerVisibility::shown);
    // Two shows began, yet main hears a single true: the overtaken show returns success without
    // hiding or announcing what the second one put up.
    EXPECT_EQ(life().generation, 2u);
    EXPECT_EQ(received("main", kPickerVisibleEvent), (std::vector<nlohmann::json>{true}));
    EXPECT_FALSE(visible("main"));
}

TEST_F(Picker, TheNativeWindowIsAcceptedOnTheFourthAttempt) {
    const auto number = static_cast<std::int32_t>(backend.window("capture-picker")->number);
    // Two answers with the window not yet visible, one with no window at all, then the right one.
    // Three waits lie between the four attempts, each twice as long as the one before: 16, 32 and
    // 64 ms.
    windows->infos = {{{number, ::getpid(), false}}, {{number, ::getpid(), false}}, {}, {{number, ::getpid(), true}}};
    ASSERT_TRUE(show_recording_capture_picker_window(*app));
    EXPECT_EQ(windows->info_calls, 4);
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{16ms, 32ms, 64ms}));
    EXPECT_EQ(life().visibility, PickerVisibility::shown);
}

TEST_F(Picker, AWindowOfAnotherProcessFailsAtOnceAndTheShowIsTidied) {
    const auto number = static_cast<std::int32_t>(backend.window("capture-picker")->number);
    // Another process's window number cannot become right by waiting, so a single look without any
    // sleep must end the show.
    windows->infos = {{{number, 31337, true}}};
    auto r = show_recording_capture_picker_window(*app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format("Picker native window belonged to process 31337, expected {}.", ::getpid()));
    EXPECT_EQ(windows->info_calls, 1);
    EXPECT_TRUE(slept.empty());
    EXPECT_FALSE(visible("capture-picker"));
    EXPECT_EQ(life().visibility, PickerVisibility::hidden);
    // The main window the show hid comes back with the tidy-up.
    EXPECT_TRUE(visible("main"));
    // Never visible: it took every retry and failed with the last reason.
    windows->info_calls = 0;
    picker_is_ours(false);
    r = show_recording_capture_picker_window(*app);
    EXPECT_EQ(r.error().message, "Picker native window was not yet visible in the current process.");
    EXPECT_EQ(windows->info_calls, 6);
}

TEST_F(Picker, AMainThreadThatDoesNotAnswerEndsTheWaitAndTheLateHideStillRestores) {
    // Short enough for the test to wait out; the show gives up once the main thread has left its
    // hide unserved for this long.
    timings->main_thread_limit = 100ms;
    ASSERT_TRUE(state->set_session(CapturePickerSession{}, std::nullopt));
    const auto generation = *state->begin_show();
    Status hidden;
    // The hide runs on a thread of its own, so that this thread can play a main thread that stops
    // answering.
    std::thread show([&] { hidden = hide_main_window_for_capture_picker(*app, *state, generation); });
    // Answer the visibility query, then stop serving the main thread once the hide is pending. One
    // task at a time, each followed by a pause for the show to mark the hide pending (it queues the
    // hide right after): serving everything queued would run the hide whenever it is queued during
    // a serving, and the state would never be seen pending.
    const auto pending = [&] { return state->main_window.snapshot()->kind != MainWindowRestoreKind::nothing; };
    // Bounds the whole loop, so if the hide never becomes pending the test fails at the assertion
    // below instead of running on forever.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pending() && std::chrono::steady_clock::now() < deadline) {
        if (!backend.run_one_pending()) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        for (auto until = std::chrono::steady_clock::now() + 300ms; !pending() && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(1ms);
    }
    // Nothing serves the queue any more, so the thread ends through its 100 ms limit. Only after
    // the join may hidden be read here without a lock.
    show.join();
    ASSERT_EQ(state->main_window.snapshot()->kind, MainWindowRestoreKind::hide_pending)
        << "the hide ran before the main thread stopped answering";
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().message, "Timed out waiting for Quillo main window hide.");
    EXPECT_TRUE(visible("main"));
    // The show gives up and asks for the restore while the hide is still queued ...
    ASSERT_TRUE(restore_main_window_after_capture_picker(*app, *state, generation));
    EXPECT_TRUE(state->main_window.snapshot()->restore_requested);
    // ... so the late hide runs, and the main window comes straight back.
    backend.run_pending();
    EXPECT_TRUE(visible("main"));
    EXPECT_EQ(state->main_window.snapshot()->kind, MainWindowRestoreKind::nothing);
    // With the main window hidden by the user, nothing is hidden or owed.
    ASSERT_TRUE(backend.hide_window("main"));
    const auto next = *state->begin_show();
    ASSERT_TRUE(hide_main_window_for_capture_picker(*app, *state, next));
    EXPECT_EQ(state->main_window.snapshot()->kind, MainWindowRestoreKind::nothing);
    ASSERT_TRUE(restore_main_window_after_capture_picker(*app, *state, next));
    EXPECT_FALSE(visible("main"));
}

TEST_F(Picker, AFailedRefreshIsStoredAndTheShowGoesOn) {
    // What the program writes to stderr becomes the end of the stored message. The picker still
    // appears, and a later point lookup returns that same message instead of answering that no
    // window was found.
    capture_program("echo 'display :9 is gone' >&2; exit 1");
    ASSERT_TRUE(show_recording_capture_picker_window(*app));
    EXPECT_EQ(life().visibility, PickerVisibility::shown);
    EXPECT_EQ(store->snapshot()->last_error, "ScreenCaptureKit window list failed. display :9 is gone");
    auto at = capture_window_at_point(*app, *state, *store, 5, 5);
    EXPECT_EQ(at.error().message, "ScreenCaptureKit window list failed. display :9 is gone");
}

// Gives the window list a program that never answers in time.
class HangingPicker : public Picker {
protected:
    void SetUp() override {
        // Must come before Picker::SetUp, which copies the limit into the store's settings.
        list_limit = 300ms;
        Picker::SetUp();
        // Must come after Picker::SetUp, which writes the ordinary script to the same path. exec
        // replaces the shell with sleep, so ending the program leaves no child behind.
        capture_program("exec sleep 30");
    }
};

TEST_F(HangingPicker, AHangingCaptureProgramGivesTheStoredTimeOutAndALaterFinishWorks) {
    ASSERT_TRUE(show_recording_capture_picker_window(*app));
    EXPECT_EQ(store->snapshot()->last_error, "ScreenCaptureKit window list did not finish within 300 ms.");
    EXPECT_EQ(life().visibility, PickerVisibility::shown);
    // A region needs no window candidates, so it can be chosen although the list timed out.
    ASSERT_TRUE(finish_capture_picker_selection(*app, RegionTarget{100, 100, 640, 480}, shown_session()));
    EXPECT_EQ(*targets->selected(), RecordingCaptureTarget(RegionTarget{100, 100, 640, 480}));
}

TEST_F(Picker, AFinishStoresTheTargetShowsBarAndBoundsAndTellsTheRecordingWindows) {
    ASSERT_TRUE(show_recording_capture_picker_window(*app));
    const auto id = shown_session();
    // Too small: refused, and the picker stays up for another choice.
    EXPECT_EQ(finish_capture_picker_selection(*app, RegionTarget{0, 0, 23.9, 400}, id).error().message,
              "Capture region is too small.");
    EXPECT_TRUE(visible("capture-picker"));
    ASSERT_TRUE(finish_capture_picker_selection(*app, RegionTarget{2000, 100, 640, 480}, id));
    EXPECT_EQ(*targets->selected(), RecordingCaptureTarget(RegionTarget{2000, 100, 640, 480}));
    EXPECT_TRUE(visible("recorder"));
    EXPECT_TRUE(visible("capture-bounds"));
    EXPECT_FALSE(visible("capture-picker"));
    EXPECT_FALSE(visible("main"));
    const nlohmann::json region = {{"kind", "region"}, {"x", 2000.0}, {"y", 100.0}, {"width", 640.0}, {"height", 480.0}};
    // All three recording windows receive the target exactly once, in the form written to JSON;
    // main receives nothing.
    for (const char* label : {"recorder", "recording-overlay", "capture-bounds"}) {
        EXPECT_EQ(received(label, kTargetUpdatedEvent), (std::vector<nlohmann::json>{region})) << label;
    }
    EXPECT_TRUE(received("main", kTargetUpdatedEvent).empty());
    // The session is over: the same finish again is refused.
    EXPECT_EQ(finish_capture_picker_selection(*app, DisplayTarget{1}, id).error().message,
              "Recording capture picker selection is no longer active.");
}

TEST_F(Picker, AFailingBoundsShowPutsThePreviousTargetBack) {
    ASSERT_TRUE(show_recording_capture_picker_window(*app));
    // The finish gets as far as showing the bounds and fails there, so it has to undo what it did
    // before.
    backend.fail_show_label = "capture-bounds";
    auto r = finish_capture_picker_selection(*app, RegionTarget{10, 10, 300, 300}, shown_session());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("capture"), std::string::npos) << r.error().message;
    // Display 0 is what the store held before the finish. The recorder is hidden again and is
    // never told of the target that did not last.
    EXPECT_EQ(*targets->selected(), RecordingCaptureTarget(DisplayTarget{0}));
    EXPECT_FALSE(visible("recorder"));
    EXPECT_FALSE(visible("capture-picker"));
    EXPECT_TRUE(received("recorder", kTargetUpdatedEvent).empty());
}

TEST_F(Picker, RefusalsBeforeTheShowLeaveEverythingAsItWas) {
    // Both ways of asking for the recording picker are tried, since each must refuse before it
    // touches the picker or takes a flow number.
    recording->active = true;
    EXPECT_EQ(show_capture_picker_window_for_app_control(*app).error().message, "A recording is already running.");
    EXPECT_EQ(show_recording_capture_picker_window(*app).error().message, "A recording is already running.");
    recording->active = false;
    road->scrolling_running = true;
    EXPECT_EQ(show_recording_capture_picker_window(*app).error().message, "A scrolling capture is in progress.");
    road->scrolling_running = false;
    EXPECT_EQ(life().visibility, PickerVisibility::hidden);
    // App-control flows are numbered from 1; a refused request took no number.
    EXPECT_EQ(*show_capture_picker_window_for_app_control(*app), 1u);
    ASSERT_TRUE(hide_capture_picker_window_quietly(*app, *state));
    EXPECT_FALSE(visible("main"));  // quietly: the main window stays hidden and the debt is gone
    // Even the quiet hide reports the end of an app-control flow, with the flow's number as
    // payload, so the next request gets number 2.
    EXPECT_EQ(received("main", kRecordingPickerFlowEndedEvent), (std::vector<nlohmann::json>{1}));
    EXPECT_EQ(*show_capture_picker_window_for_app_control(*app), 2u);
}

TEST_F(Picker, HidingAHiddenPickerStillEndsTheShowAndTheFlowEndGoesOutOnce) {
    const auto before = life().generation;
    ASSERT_TRUE(hide_capture_picker_window(*app, *state));
    // The generation rises although nothing was visible, so a show that began earlier can no
    // longer count as current.
    EXPECT_EQ(life().generation, before + 1);
    EXPECT_EQ(received("main", kPickerVisibleEvent), (std::vector<nlohmann::json>{false}));
    ASSERT_EQ(*show_capture_picker_window_for_app_control(*app), 1u);
    ASSERT_TRUE(hide_capture_picker_window(*app, *state));
    ASSERT_TRUE(hide_capture_picker_window(*app, *state));
    // The first hide uses up the flow number, so the second has none to report, while each of the
    // three hides in this test still sends its own false.
    EXPECT_EQ(received("main", kRecordingPickerFlowEndedEvent), (std::vector<nlohmann::json>{1}));
    EXPECT_EQ(received("main", kPickerVisibleEvent), (std::vector<nlohmann::json>{false, true, false, false}));
    // The picker's own window missing: the hide names it, the state is left as it was.
    ASSERT_TRUE(backend.destroy_window("capture-picker"));
    EXPECT_EQ(hide_capture_picker_window(*app, *state).error().message, "Could not find Quillo capture picker window.");
}

TEST_F(Picker, TidyingAOneShotPickerEndsItsSelectingFlowAndRestoresTheSweptWindowsOnce) {
    ASSERT_TRUE(show_screenshot_picker_with_windows(*app, {}, {}));
    ASSERT_TRUE(hide_capture_picker_window(*app, *state));
    // The flow was still selecting when the picker was hidden, so it gets the narrower cancel; the
    // forced cancel in the next test records "cancel 1" instead.
    EXPECT_EQ(road->calls, (std::vector<std::string>{"begin 1", "cancel-selecting 1"}));
    EXPECT_EQ(*state->screenshot_region_flow_id(), std::nullopt);
    // Ending the flow restores the swept windows: the hide asks for no second restore.
    EXPECT_EQ(road->restores, 0);
}

TEST_F(Picker, AScreenshotPickerIsOneShotBoundToItsRegionFlow) {
    auto shown = show_screenshot_picker_with_windows(*app, ScreenshotPickerOptions{.scrolling = true}, {});
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, 1u);
    EXPECT_TRUE(visible("capture-picker"));
    // A screenshot picker takes no restore debt for main, so hiding it later has nothing to bring
    // back.
    EXPECT_EQ(state->main_window.snapshot()->kind, MainWindowRestoreKind::nothing);  // never brings main back
    auto s = *state->session();
    EXPECT_TRUE(s.one_shot());
    EXPECT_TRUE(s.scrolling);
    EXPECT_TRUE(s.hide_obstructing_windows);
    EXPECT_EQ(s.screenshot_region_flow_id, 1u);
    EXPECT_TRUE(one_shot_screenshot_region_picker_is_active(*app));
    // A second show while the flow lives shows nothing.
    EXPECT_EQ(*show_screenshot_picker_with_windows(*app, {}, {}), std::nullopt);
    // No window number is recorded, so no window lookup.
    EXPECT_EQ(capture_window_at_point(*app, *state, *store, 1, 1).error().message,
              "Capture picker native window id is unavailable.");
    ASSERT_TRUE(force_cancel_one_shot_screenshot_picker(*app));
    EXPECT_FALSE(visible("capture-picker"));
    EXPECT_FALSE(one_shot_screenshot_region_picker_is_active(*app));
    EXPECT_EQ(road->calls, (std::vector<std::string>{"begin 1", "cancel 1"}));
    // Unlike the plain hide of a selecting flow, the forced cancel asks for the swept windows to
    // be restored.
    EXPECT_EQ(road->restores, 1);
    // A recording request ends a live region flow before it stores its session.
    ASSERT_TRUE(show_screenshot_picker_with_windows(*app, {}, {}));
    ASSERT_TRUE(show_recording_capture_picker_window(*app));
    EXPECT_EQ(road->calls.back(), "cancel 2");
    EXPECT_EQ(*state->screenshot_region_flow_id(), std::nullopt);
}

TEST_F(Picker, WithoutCompositingTheShowLaysAStillOfItsMonitorUnderThePageAndTheHideDropsIt) {
    struct Case {
        const char* name;
        bool compositing;
        std::string program_tail;
        bool backdrop;
    };
    // In the third case the program fails only after it has recorded its arguments, so the
    // argument checks below hold for it as well.
    const Case cases[] = {
        {"with a compositor no still is taken", true, "", false},
        {"without one the still of the pointer's monitor lies under the page", false, "", true},
        {"a still that fails leaves the picker as it is", false, "exit 3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case recorded. Where no still is taken the file stays missing,
        // and reading it gives the empty string that the check expects.
        fs::remove(still_args);
        still_program_body(c.program_tail);
        backend.fake_compositing = c.compositing;
        backend.fake_cursor = {2500, 300};
        std::optional<fs::path> laid;
        window_management::ScreenshotWindowSnapshot own;
        // Number 41 must reach the capture program as "[41]", the list of own windows that may
        // appear in the still.
        own.main_window_number = 41;
        // The test's thread is the main thread, as for a shortcut: the still is taken on the
        // (inline) blocking pool and the show goes on in the main thread's queue.
        ASSERT_TRUE(show_screenshot_picker_with_windows(*app, {}, own));
        backend.run_pending();
        EXPECT_TRUE(visible("capture-picker"));
        // Read before the cancel below, which drops the still from the window.
        laid = backend.window("capture-picker")->backdrop;
        EXPECT_EQ(laid.has_value(), c.backdrop);
        if (laid) {
            EXPECT_FALSE(fs::exists(*laid)) << "the still's file is read and removed";
        }
        std::ifstream in(still_args);
        std::string args((std::istreambuf_iterator<char>(in)), {});
        if (c.compositing) {
            EXPECT_TRUE(args.empty());
        } else {
            EXPECT_NE(args.find("screenshot\n--output\n"), std::string::npos) << args;
            // The region is the right monitor in desktop coordinates, hence x = 1920 and not 0.
            EXPECT_NE(args.find(R"({"kind":"region","x":1920,"y":0,"width":2560,"height":1440})"), std::string::npos) << args;
            EXPECT_NE(args.find("--no-watermark\n--include-quillo-window-ids\n[41]\n"), std::string::npos) << args;
        }
        // Also ends the flow; a flow left alive would make the next case's show return without
        // showing anything.
        ASSERT_TRUE(force_cancel_one_shot_screenshot_picker(*app));
        EXPECT_FALSE(backend.window("capture-picker")->backdrop.has_value()) << "the hide drops the still";
    }
}

TEST_F(Picker, AFailedScreenshotShowEndsItsFlow) {
    backend.fail_show_label = "capture-picker";
    auto r = show_screenshot_picker_with_windows(*app, {}, {});
    ASSERT_FALSE(r);
    // rfind with a start of 0 tests the beginning of the message only; the rest comes from the
    // backend.
    EXPECT_EQ(r.error().message.rfind("Could not show Quillo capture picker window: ", 0), 0u) << r.error().message;
    // The failed show's tidy-up ends the still-selecting flow.
    EXPECT_EQ(road->calls, (std::vector<std::string>{"begin 1", "cancel-selecting 1"}));
    EXPECT_EQ(*state->screenshot_region_flow_id(), std::nullopt);
    // The injected failure has to go, so that the busy serial is the only reason left for the next
    // refusal.
    backend.fail_show_label.reset();
    {
        // Holds the serial that the show needs, until the end of this block.
        window_management::testing::SerialHolder busy(*actions);
        EXPECT_EQ(show_screenshot_picker_with_windows(*app, {}, {}).error().message,
                  "A screenshot window is busy. Try again.");
    }
    // The second flow had begun before the serial was found busy. No picker was shown for it, so
    // it is ended directly and not through the picker's tidy-up.
    EXPECT_EQ(road->calls.back(), "end 2");
}

TEST(ScreenshotPickerOptionsReader, TakesObjectsAndShortArrays) {
    auto read = [](const char* text) {
        auto v = json::parse(text, json::ParseOptions{.positions = false});
        if (!v) return Result<ScreenshotPickerOptions>(fail(v.error()));
        return read_screenshot_picker_options(*v);
    };
    // A case without options expects the error text instead. The array form takes the fields in
    // the order actions, hideObstructingWindows, scrolling, and a shorter array leaves the rest at
    // their defaults, while a fourth element is refused. null is accepted for
    // hideObstructingWindows but not for scrolling, unknown keys are ignored, and a repeated key
    // is refused even when its first value was null.
    struct Case {
        const char* input;
        std::optional<ScreenshotPickerOptions> options;
        const char* error;
    } cases[] = {
        {"{}", ScreenshotPickerOptions{}, ""},
        {"[]", ScreenshotPickerOptions{}, ""},
        {R"({"hideObstructingWindows":null,"other":1})", ScreenshotPickerOptions{}, ""},
        {R"([{"copyImage":false},false,true])",
         ScreenshotPickerOptions{ScreenshotActionOverrides{.copy_image = false}, false, true}, ""},
        {R"({"scrolling":null})", std::nullopt, "invalid type: null, expected a boolean"},
        {R"({"scrolling":1})", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {"null", std::nullopt, "invalid type: null, expected struct ScreenshotPickerOptions"},
        {"[null,null,false,1]", std::nullopt, "invalid length 4, expected fewer elements in array"},
        {R"({"actions":null,"actions":{}})", std::nullopt, "duplicate field `actions`"},
    };
    for (const auto& c : cases) {
        auto r = read(c.input);
        if (c.options) {
            ASSERT_TRUE(r) << c.input << ": " << r.error().message;
            EXPECT_EQ(*r, *c.options) << c.input;
        } else {
            ASSERT_FALSE(r) << c.input;
            EXPECT_EQ(r.error().message, c.error) << c.input;
        }
    }
}

}  // namespace
}  // namespace quillo::desktop::capture_picker
