// A recording's supervision end to end through the commands, with a small script in the
// capture program's place: every way a capture program ends and the terminal status, error and
// events it gives; the time limits and the kill that follows them; what the output lines do;
// stops and cancels sent before a start answered; and the access key kept out of everything.
#include "recording/tests/recording_commands_fixture.h"

namespace quillo::desktop::recording_process {
namespace {

using namespace test_fixture;

// The status line a capture program prints on stdout once capture has begun. Until the supervisor
// sees it the recording stays in "starting", so scripts without it test an early end or the start
// limit.
constexpr const char* kRecording = "echo QUILLO_RECORDING_STATUS=recording\n";
// Loops over short sleeps rather than one long one. A shell acts on a signal only between
// commands, so a long sleep would delay its reaction to SIGTERM. With `trap '' TERM` in front, the
// loop goes on until SIGKILL.
constexpr const char* kForever = "while :; do sleep 0.05; done\n";

// Adds to the command fixture what a supervised take needs: a script to play the capture program,
// a target to record, and a wait for the recording's true end.
class RecordingSupervision : public RecordingCommandsTest {
protected:
    // Installs a harmless program before the base setup runs; `start` swaps in the real script for
    // each take.
    void SetUp() override {
        install_fake_program("exit 0");
        RecordingCommandsTest::SetUp();
        // A plain display target, so that `start_recording` has something to record and gets as
        // far as starting the program.
        target_->target = {Kind::display, 0, {}, 0};
    }

    // Starts a zoom-mode take with the script; its recording id.
    std::string start(const std::string& body, json request = {{"zoomMode", true}}) {
        // Installing must come before the command, because the start launches whatever program is
        // in place at that moment. Loops can therefore give each take its own script.
        install_fake_program(body);
        // The start command answers with the new id without waiting for capture, so callers that
        // need a running capture must still wait for the status to leave "starting".
        auto started = answer("start_recording", {{"request", request}});
        EXPECT_TRUE(started) << error_of(started);
        // A failed start has already been recorded as a test failure and gives an empty id. Tests
        // that cannot go on without one assert that it is not empty.
        return started ? (*started)["recordingId"].get<std::string>() : "";
    }
    // A recording counts as ended when its `pid` is null, not when some status appears: "stopped"
    // or "uploading" can still have a live process behind them. The id is compared as well, so an
    // earlier take's ended status cannot satisfy the wait.
    json wait_ended(const std::string& id) {
        return wait_status([&](const json& s) { return s["recordingId"] == id && s["pid"].is_null(); }, 60s);
    }
};

// Each row runs one script from start to end, optionally stops or cancels it, and compares the
// stored status with the announced events. The rows share one store and run in sequence, so every
// round must also leave the store free for the next start.
TEST_F(RecordingSupervision, EveryWayTheProgramEndsGivesItsTerminalStatus) {
    enum class Act { none, stop, cancel };
    // Owned copies, because the texts are also joined into the expected event strings below.
    const std::string start_timeout = std::string(kStartTimeout), stop_timeout = std::string(kStopTimeout);
    // The rows fix which source of the error wins. A coded failure from the program beats the exit
    // code and stderr: "capture_busy: busy" stays although the script also prints "error: busy"
    // and exits 1. A failed report also beats exit 0. With neither, a nonzero exit gives the exit
    // code text, ending in the last stderr line that is not blank.
    struct Row {
        const char* what;
        std::string body;
        Act act;
        // The stored status is all lower case while the event kind is camel case: the same end is
        // "uploadpending" here and "uploadPending" in `kinds`.
        std::string status;
        // Null for a good end and also for a bare failed status with exit 0, where no source
        // offers a text.
        json error;
        // The program's own code where it exits by itself, and -1 in the rows where the supervisor
        // ended it after a limit or a cancel.
        json exit_code;
        // Failures carry their text as "failed: text", or "failed: null" without one, so the list
        // checks the error in the event as well as in the stored status.
        std::vector<std::string> kinds;  // after starting and pageUrl
    } rows[] = {
        {"stopped and exits 0", std::string(kRecording) + "wait_stop\necho QUILLO_RECORDING_STATUS=stopped\nexit 0",
         Act::stop, "finalized", nullptr, 0, {"recording", "finishing", "stopped", "finalized"}},
        {"upload pending, then exit 0",
         std::string(kRecording) + "wait_stop\necho QUILLO_RECORDING_STATUS=stopped\n"
                                   "echo QUILLO_RECORDING_STATUS=upload_pending\nexit 0",
         Act::stop, "uploadpending", nullptr, 0, {"recording", "finishing", "stopped", "uploadPending"}},
        {"a coded failure, then a bare failed status line",
         "echo '{\"type\":\"recording_lifecycle\",\"kind\":\"failed\",\"error\":{\"code\":\"capture_busy\",\"message\":\" "
         "busy \"}}'\necho QUILLO_RECORDING_STATUS=failed\necho 'error: busy' >&2\nexit 1",
         Act::none, "failed", "capture_busy: busy", 1, {"failed: capture_busy: busy"}},
        {"screen permission refused",
         "echo '{\"type\":\"recording_lifecycle\",\"kind\":\"failed\",\"permission\":\"screen\",\"error\":{\"code\":"
         "\"screen_permission_denied\",\"message\":\"Screen capture is not allowed.\"}}'\n"
         "echo QUILLO_RECORDING_STATUS=failed\nexit 1",
         Act::none, "failed", "screen_permission_denied: Screen capture is not allowed.", 1,
         {"failed: screen_permission_denied: Screen capture is not allowed."}},
        {"the window went away while recording",
         std::string(kRecording) +
             "echo '{\"type\":\"recording_lifecycle\",\"kind\":\"failed\",\"error\":{\"code\":\"window_not_found\","
             "\"message\":\"The window closed.\"}}'\necho QUILLO_RECORDING_STATUS=failed\nexit 0",
         Act::none, "failed", "window_not_found: The window closed.", 0,
         {"recording", "failed: window_not_found: The window closed."}},
        {"a bare failed status, exit 0", std::string(kRecording) + "echo QUILLO_RECORDING_STATUS=failed\nexit 0",
         Act::none, "failed", nullptr, 0, {"recording", "failed: null"}},
        {"exit 3 after an error line",
         std::string(kRecording) + "echo 'error: disk full' >&2\nprintf '  \\n\\n' >&2\nexit 3", Act::none, "failed",
         "Recording command failed with exit code 3. error: disk full", 3,
         {"recording", "failed: Recording command failed with exit code 3. error: disk full"}},
        {"exit 3 in silence", std::string(kRecording) + "exit 3", Act::none, "failed",
         "Recording command failed with exit code 3.", 3, {"recording", "failed: Recording command failed with exit code 3."}},
        {"exit 0 before capture started", "exit 0", Act::none, "failed",
         "Recording command exited before capture started.", 0,
         {"failed: Recording command exited before capture started."}},
        {"no report within the start limit", kForever, Act::none, "failed", start_timeout, -1,
         {"failed: " + start_timeout}},
        {"a stop the program ignores, then the kill", std::string("trap '' TERM\n") + kRecording + kForever, Act::stop,
         "failed", stop_timeout, -1, {"recording", "finishing", "failed: " + stop_timeout}},
        {"still uploading past the post-stop limit",
         std::string(kRecording) + "wait_stop\necho QUILLO_RECORDING_STATUS=uploading\n" + kForever, Act::stop, "failed",
         std::string(kPostStopTimeout), -1,
         {"recording", "finishing", "uploading", "failed: " + std::string(kPostStopTimeout)}},
        {"canceled", std::string(kRecording) + kForever, Act::cancel, "canceled", "Recording was canceled.", -1,
         {"recording", "canceled"}},
        {"canceled, the program deaf to SIGTERM", std::string("trap '' TERM\n") + kRecording + kForever, Act::cancel,
         "canceled", "Recording was canceled after hard kill fallback.", -1, {"recording", "canceled"}},
    };
    // Short limits keep the table quick, yet leave a shell time to start and report. For the
    // program that ignores the stop, the stop limit runs out after 1000 ms, SIGTERM has no effect,
    // and the hard kill follows 300 ms later.
    settings_->limits = {.start = 1500ms, .stop = 1000ms, .post_stop = 1500ms, .hard_kill = 300ms};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Asserted on the next line, since an empty id would make every later wait run to its full
        // timeout.
        const std::string id = start(r.body);
        ASSERT_FALSE(id.empty());
        if (r.act != Act::none) {
            // The stop or cancel is sent only once the program has reported "recording". Sent
            // sooner, it would test a control during the start, and the "recording" event expected
            // in the row might be missing.
            ASSERT_EQ(wait_status([](const json& s) { return s["status"] != "starting"; })["status"], "recording");
            ASSERT_TRUE(answer(r.act == Act::stop ? "stop_recording" : "cancel_recording", {{"recordingId", id}}));
        }
        // From here the process has been reaped, so the status, error and exit code are final.
        const json ended = wait_ended(id);
        EXPECT_EQ(ended["status"], r.status) << ended.dump();
        EXPECT_EQ(ended["error"], r.error);
        EXPECT_EQ(ended["exitCode"], r.exit_code);
        // Cleared in every ended status, so a page cannot go on counting time for a recording that
        // is over.
        EXPECT_EQ(ended["captureStartedAtUnixMs"], nullptr);
        // Both events belong to the start itself and come in each row, whatever the program does
        // afterwards.
        std::vector<std::string> kinds = {"starting", "pageUrl"};
        kinds.insert(kinds.end(), r.kinds.begin(), r.kinds.end());
        // The terminal status is stored before its event goes out: on a busy machine the event can
        // still be on its way.
        (void)test::wait_until([&] { return status_kinds(id).size() >= kinds.size(); }, 5s);
        // Compares the whole list, so an additional event, a second terminal one or a wrong order
        // fails as well. The wait above drops its result because this comparison shows which event
        // is missing.
        EXPECT_EQ(status_kinds(id), kinds);
        EXPECT_TRUE(control_folder_empties()) << "the stop and pause files went after the reap";
        // A canceled local take is removed (right after the terminal status is stored); every
        // other take stays for recovery or upload.
        if (r.status == "canceled")
            EXPECT_TRUE(test::wait_until([&] { return !fs::exists(recordings() / id); }, 10s));
        else
            EXPECT_TRUE(fs::exists(recordings() / id));
        // If the ended take still counted as active, the next row's start would be refused.
        EXPECT_FALSE(store_->recording_capture_is_active());
    }
    // The log holds the lines of all rows together, so these two checks only ask that a normal
    // stop and a hard kill each left their line at least once.
    const auto out = log_lines("stdout");
    EXPECT_NE(std::find(out.begin(), out.end(), "Quillo control: finished recording after stop"), out.end());
    EXPECT_NE(std::find(out.begin(), out.end(), "Quillo control: sent hard kill to recorder"), out.end());
}

// Elapsed time has two parts: what was banked at the last pause, and the time since the current
// capture start. The test moves a manual clock through 4 s, 10 s and 3 s and expects 4000 ms at
// the pause and 7000 ms at the end, so the 10 s count nowhere.
TEST_F(RecordingSupervision, PauseAndResumeCountOnlyTheRecordingStretches) {
    const std::string id = start(std::string(kRecording) + "wait_stop\necho QUILLO_RECORDING_STATUS=stopped\nexit 0");
    ASSERT_EQ(wait_status([](const json& s) { return s["status"] != "starting"; })["status"], "recording");
    // The pause writer's times are the clock's: 4 s recorded, 10 s paused, 3 s more.
    ManualClock clock;
    // Swapped in only after the program reports "recording", and by address, so `clock` must
    // outlive every use made of it.
    settings_->pause.clock = &clock;
    // Writes the capture start straight into the active snapshot under the state's lock, because
    // the real one would come from the system clock and not match the manual one.
    auto set_capture_start = [&](std::uint64_t at) {
        ASSERT_TRUE(store_->state().with([&](RecordingProcessState& s) { s.active->snapshot.capture_started_at_unix_ms = at; }));
    };
    const auto t0 = static_cast<std::uint64_t>(clock.unix_ms_now());
    set_capture_start(t0);
    clock.advance(4s);
    // Banks 4000 ms and clears the capture start. The repeat below must bank nothing more, or the
    // figure would double.
    ASSERT_TRUE(answer("pause_recording", {{"recordingId", id}}));
    EXPECT_TRUE(answer("pause_recording", {{"recordingId", id}})) << "pausing a paused recording changes nothing";
    // The predicate accepts anything, so this takes the status as it stands: the pause must be
    // stored by the time its command has answered.
    json paused = wait_status([](const json&) { return true; });
    EXPECT_EQ(paused["status"], "paused");
    EXPECT_EQ(paused["captureElapsedMs"], 4000);
    EXPECT_EQ(paused["captureStartedAtUnixMs"], nullptr);
    // A control that names some other recording is refused and must not resume the active one.
    EXPECT_EQ(error_of(answer("resume_recording", {{"recordingId", "rec_elsewhere"}})), kRequestedNotActive);
    clock.advance(10s);
    // A null id means whichever recording is active.
    ASSERT_TRUE(answer("resume_recording", {{"recordingId", nullptr}}));
    json resumed = wait_status([](const json&) { return true; });
    // The new stretch starts at the moment of the resume: 4 s recorded plus 10 s paused is t0 +
    // 14,000 ms. The banked 4000 ms stays apart.
    EXPECT_EQ(resumed["captureStartedAtUnixMs"], t0 + 14'000);
    clock.advance(3s);
    ASSERT_TRUE(answer("stop_recording", {{"recordingId", id}}));
    const json ended = wait_ended(id);
    EXPECT_EQ(ended["status"], "finalized");
    // 4000 ms banked plus the 3000 ms since the resume.
    EXPECT_EQ(ended["captureElapsedMs"], 7000);
    // "paused" stands once although pause was sent twice, and the resume is announced as a second
    // "recording".
    EXPECT_EQ(status_kinds(id), (std::vector<std::string>{"starting", "pageUrl", "recording", "paused", "recording",
                                                           "finishing", "stopped", "finalized"}));
    // With nothing active, a null id has no recording to mean and gives an error, while the ended
    // recording can still be named by its id.
    EXPECT_EQ(error_of(answer("pause_recording", {{"recordingId", nullptr}})), kNotActive);
    EXPECT_TRUE(answer("pause_recording", {{"recordingId", id}})) << "an ended recording named by id changes nothing";
    // The settings hold the address of a local clock, so the system clock goes back before that
    // local is destroyed.
    settings_->pause.clock = &system_clock();
}

// One noisy script drives every rule for output: redaction, line length, broken text, malformed
// events and the cap on log events. Two limits work apart here: the events stop after a fixed
// count per stream, while the tail keeps moving and holds the latest lines.
TEST_F(RecordingSupervision, OutputLinesReachTheTailsAndThePagesCappedAndWithoutTheKey) {
    const std::string key = "qk_live_7Hs9k2";
    // The key comes with the request; the program prints the one it was handed, as a careless
    // one might.
    const std::string body = "echo \"using key $key\"\n"
                             "echo \"$key\" >&2\n"
                             "head -c 5000 /dev/zero | tr '\\0' 'a'; echo\n"
                             "printf 'caf\\351\\n'\n"
                             "echo QUILLO_RECORDING_STATUS=recording >&2\n"
                             "echo '{\"type\":\"recording_lifecycle\",\"kind\":\"recording\",\"kind\":\"failed\"}'\n"
                             "echo '{\"type\":\"recording_lifecycle\",\"kind\":[\"failed\"]}'\n"
                             "head -c 70000 /dev/zero | tr '\\0' 'b'; echo ' tail of the long line'\n"
                             "i=0; while [ $i -lt 600 ]; do echo \"flood $i\"; i=$((i+1)); done\n"
                             "echo QUILLO_RECORDING_STATUS=recording\n"
                             "echo QUILLO_RECORDING_STATUS=paused\n"
                             "exit 0";
    const std::string id = start(body, {{"zoomMode", false}, {"accessKey", key}});
    ASSERT_FALSE(id.empty());
    const json ended = wait_ended(id);
    // The status line after the flood still counts; paused from the program does not.
    EXPECT_EQ(ended["status"], "finalized") << ended.dump();
    // No "failed" from the malformed JSON lines, no "paused" from the program's own status line,
    // and "recording" just once.
    EXPECT_EQ(status_kinds(id), (std::vector<std::string>{"starting", "pageUrl", "recording", "finalized"}));

    // The program's lines (the start's own three may come before or among them).
    auto out = log_lines("stdout");
    // The supervisor's own start lines reach the same stream at no fixed place, so they are taken
    // out before lines are checked by index.
    std::erase_if(out, [](const std::string& l) {
        return l.starts_with("Quillo control: starting desktop recorder") || l.starts_with("Quillo control: spawned") ||
               l.starts_with("Recording page: ");
    });
    const auto err = log_lines("stderr");
    // The extra line is the notice that output was cut off. The script prints well over the limit,
    // 600 flood lines alone, so the cap must have been reached.
    ASSERT_EQ(out.size(), kLogEventsPerStream + 1);
    EXPECT_EQ(out[0], "using key [redacted-access-key]");
    EXPECT_EQ(out[1], std::string(5000, 'a')) << "a line over 4 KiB arrives whole";
    // The invalid byte becomes U+FFFD, three bytes in UTF-8, which keeps the line usable as JSON
    // text.
    EXPECT_EQ(out[2], "caf\xef\xbf\xbd");
    // Indexes 3 and 4 are the two JSON lines. The 70,000-byte line would be 5, but it is gone
    // together with the text after it, up to its newline.
    EXPECT_EQ(out[5], "flood 0") << "the line past 64 KiB was dropped up to its newline";
    EXPECT_EQ(out.back(), "Quillo control: stdout log output truncated after 500 lines");
    EXPECT_EQ(err, (std::vector<std::string>{"[redacted-access-key]", "QUILLO_RECORDING_STATUS=recording"}));
    // The tail goes on past the point where log events stop, so its last three lines are "flood
    // 599" and the two status lines.
    const auto tail = ended["stdoutTail"].get<std::vector<std::string>>();
    ASSERT_EQ(tail.size(), CappedLogLines::kCap);
    EXPECT_EQ(tail.back(), "QUILLO_RECORDING_STATUS=paused");
    EXPECT_EQ(tail[tail.size() - 3], "flood 599");

    // The key is nowhere: events, tails, the take's files, the program's arguments.
    for (const auto& [event, payload] : events_heard()) EXPECT_EQ(payload.dump().find(key), std::string::npos) << event;
    EXPECT_EQ(ended.dump().find(key), std::string::npos);
    for (const auto& entry : fs::recursive_directory_iterator(recordings() / id)) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str().find(key), std::string::npos) << entry.path();
    }
    // Shows that this was an upload take, the mode in which the take's job file records something
    // derived from the key.
    EXPECT_EQ(recording_upload_job::read(recordings() / id)->mode, recording_upload_job::UploadMode::upload);
}

// The script writes down its arguments, its environment and the length of the key it received. A
// key that never arrived would also be absent from the first two, so the length proves that it
// came by another way.
TEST_F(RecordingSupervision, TheKeyIsNotInTheArgumentsOrTheEnvironment) {
    const std::string key = "qk_live_args_5rT";
    // Lies outside the take, so the dump is not part of the recording's own files.
    const fs::path seen = temp_home_.home() / "seen.txt";
    const std::string id = start("echo \"$args\" > " + seen.string() + "\nenv >> " + seen.string() +
                                     "\necho \"keylen=${#key}\" >> " + seen.string() + "\n" + kRecording + "wait_stop\necho QUILLO_RECORDING_STATUS=stopped\nexit 0",
                                 {{"zoomMode", false}, {"accessKey", key}});
    ASSERT_EQ(wait_status([](const json& s) { return s["status"] != "starting"; })["status"], "recording");
    ASSERT_TRUE(answer("stop_recording", {{"recordingId", nullptr}}));
    // The program writes the dump before it reports "recording", and waiting for its end makes
    // certain the file is complete before it is read.
    EXPECT_EQ(wait_ended(id)["status"], "finalized");
    std::ifstream in(seen);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("--upload"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("--native-credential-pipe"), std::string::npos);
    EXPECT_EQ(text.str().find(key), std::string::npos);
    // The key has 16 characters. Writing its length rather than its text lets the search above
    // still demand that the key is absent from the file.
    EXPECT_NE(text.str().find("keylen=16"), std::string::npos) << "the key came through the credential frame";
}

// Controls can arrive too early, too late or for another recording. One sent early under a client
// id is kept for the start that brings this id; one for a recording known to have ended succeeds
// without effect; an unknown id is an error while another recording runs.
TEST_F(RecordingSupervision, ControlsBeforeTheStartAnsweredAndAfterTheRecordingEnded) {
    // No recording and no id: success, nothing remembered.
    ASSERT_TRUE(answer("stop_recording", {{"recordingId", nullptr}}));
    EXPECT_TRUE(store_->state().with([](RecordingProcessState& s) { return s.early_controls.empty(); }).value());
    // A cancel then a stop under the page's client id before the start: the start sees a cancel.
    ASSERT_TRUE(answer("cancel_recording", {{"recordingId", "page-early"}}));
    // The spaces around the id are trimmed, so this meets the cancel already stored. The later
    // stop must not weaken it, since a stop would keep the take and a cancel removes it.
    ASSERT_TRUE(answer("stop_recording", {{"recordingId", " page-early "}}));
    const std::string id = start(std::string(kRecording) + "wait_stop\nexit 0",
                                 {{"zoomMode", true}, {"clientRequestId", "page-early"}});
    const json ended = wait_ended(id);
    EXPECT_EQ(ended["status"], "canceled") << ended.dump();
    EXPECT_EQ(ended["clientRequestId"], "page-early");
    // "canceled" stands first and once; the end of the process does not announce it again.
    // "recording" is absent although the script prints it.
    EXPECT_EQ(status_kinds(id), (std::vector<std::string>{"canceled", "starting", "pageUrl"}));
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(recordings() / id); }, 10s)) << "the canceled take went";

    // The ended recording, named by its client id, takes further controls without effect,
    // also while another recording runs.
    const std::string next = start(std::string(kRecording) + "wait_stop\necho QUILLO_RECORDING_STATUS=stopped\nexit 0");
    ASSERT_EQ(wait_status([](const json& s) { return s["status"] != "starting"; })["status"], "recording");
    EXPECT_TRUE(answer("stop_recording", {{"recordingId", "page-early"}}));
    EXPECT_TRUE(answer("pause_recording", {{"recordingId", "page-early"}}));
    EXPECT_EQ(error_of(answer("stop_recording", {{"recordingId", "rec_unknown"}})), kRequestedNotActive);
    // Neither the controls for the ended recording nor the unknown id touched the one that runs
    // now.
    EXPECT_EQ(get_recording_status(*store_, next).value()->status, RecordingLifecycleStatus::recording);
    // A second stop of a finishing recording writes the stop file again but is not announced.
    ASSERT_TRUE(answer("stop_recording", {{"recordingId", next}}));
    ASSERT_TRUE(answer("stop_recording", {{"recordingId", next}}));
    EXPECT_EQ(wait_ended(next)["status"], "finalized");
    // "finishing" stands once for two stops.
    EXPECT_EQ(status_kinds(next),
              (std::vector<std::string>{"starting", "pageUrl", "recording", "finishing", "stopped", "finalized"}));
}

// Normally the recording's actor receives the stop and ends the program. Here the channel is
// closed, so the command itself must kill the process, store the failure and announce it, or the
// recording would stay active for good.
TEST_F(RecordingSupervision, AStopAfterTheActorEndedEndsTheProcessItself) {
    // An active record whose actor is gone: its channel is closed, its process a sleeping child.
    auto sleeper = process::spawn({.program = "/bin/sleep", .args = {"30"}, .stdout_mode = process::Stream::null,
                                   .stderr_mode = process::Stream::null, .new_process_group = true});
    ASSERT_TRUE(sleeper) << sleeper.error().message;
    auto channel = std::make_shared<Channel<ProcessControl>>();
    // Closed before it is put into the record, so that sending the stop fails at once.
    channel->close();
    const fs::path take = recordings() / "rec_orphaned";
    fs::create_directories(take);
    // Builds by hand the record a start would have made. The pid is what the emergency kill goes
    // by; the folder and the tails are what the final status and the take need.
    ASSERT_TRUE(store_->state().with([&](RecordingProcessState& s) {
        ActiveRecording a;
        a.recording_id = "rec_orphaned";
        a.snapshot.recording_id = a.recording_id;
        a.snapshot.status = RecordingLifecycleStatus::recording;
        a.snapshot.pid = static_cast<std::uint32_t>(sleeper->pid());
        a.control = channel;
        a.stop_file = control() / "stop-orphaned.signal";
        a.take_dir = take;
        a.stdout_tail = new_shared_capped_log_lines();
        a.stderr_tail = new_shared_capped_log_lines();
        // Put in so that the failed status can be shown to carry the output gathered before the
        // actor went.
        a.stderr_tail->push("last words");
        s.active = std::move(a);
    }));
    // No start ran in this test, so the control folder that the stop file goes into has to be made
    // here.
    ASSERT_TRUE(recording_pause::ensure_control_dir());
    EXPECT_EQ(error_of(answer("stop_recording", {{"recordingId", nullptr}})),
              "Recording rec_orphaned control channel is closed.");
    // 10 s is well under the 30 s of sleep, and `signaled` rules out a normal exit. The result
    // holds an optional, so both the wait and the end within that time are asserted.
    auto status = sleeper->wait_for(10s);
    ASSERT_TRUE(status && *status);
    EXPECT_TRUE((*status)->signaled());
    const json ended = answer("get_recording_status", {{"recordingId", "rec_orphaned"}}).value();
    EXPECT_EQ(ended["status"], "failed");
    EXPECT_EQ(ended["error"], "Recording rec_orphaned control channel is closed.");
    EXPECT_EQ(ended["stderrTail"], json::array({"last words"}));
    // The stop was announced before the closed channel was noticed, hence "finishing" ahead of the
    // failure.
    EXPECT_EQ(status_kinds("rec_orphaned"),
              (std::vector<std::string>{"finishing", "failed: Recording rec_orphaned control channel is closed."}));
    const auto out = log_lines("stdout");
    EXPECT_NE(std::find(out.begin(), out.end(), "Quillo control: sent emergency hard kill to recorder"), out.end());
}

}  // namespace
}  // namespace quillo::desktop::recording_process
