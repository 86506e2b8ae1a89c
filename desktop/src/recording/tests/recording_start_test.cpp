// Recordings started, paused, resumed and stopped through the command table, with the real
// capture program on a private X server, and the starts that are refused: what each leaves in
// the take and control folders, and what the pages hear.
#include "recording/tests/recording_commands_fixture.h"
#include "quillo/build_settings.h"
#include "quillo/common/url.h"
#include "support/fake_web_api.h"
#include "support/virtual_display.h"

namespace quillo::desktop::recording_process {
namespace {

using namespace test_fixture;

class RecordingCommands : public test_fixture::RecordingCommandsTest {
protected:
    // The capture program is installed before the base fixture is set up. GTEST_SKIP returns from
    // here, so without the program neither the base SetUp nor the test body runs; gtest still
    // calls TearDown, which therefore has to cope with a setup that did not happen.
    void SetUp() override {
        if (!install_capture_program()) GTEST_SKIP() << "the capture program's tests are not built";
        RecordingCommandsTest::SetUp();
    }
};

// Gives the length in seconds, or -1 when ffprobe cannot be run or reports a failure. Output that
// is not a number becomes 0 through atof. Both values fail the caller's lower bound of 0.5 s, so
// no separate error is needed.
double ffprobe_duration(const fs::path& playlist) {
    auto r = test::run_program("/usr/bin/ffprobe", {.args = {"-v", "error", "-show_entries", "format=duration", "-of",
                                                             "default=noprint_wrappers=1:nokey=1", playlist.string()},
                                                    .time_limit = 60s});
    if (!r || r->exit_code() != 0) return -1;
    return std::atof(r->out.c_str());
}

// Each row takes one target through a whole recording: start, refused second start, 1 s of
// capture, 2 s of pause, 1 s of capture, stop. The rows share the display, the xmessage window and
// the recordings folder, so each must leave the folder empty for the next.
TEST_F(RecordingCommands, DisplayRegionAndWindowTakesLeaveThePauseOut) {
    auto display = test::VirtualDisplay::start({.width = 640, .height = 480, .window_manager = true});
    ASSERT_TRUE(display) << display.error().message;
    // A window to record: xmessage, found by its class once mapped.
    auto xmessage = process::spawn({.program = "/usr/bin/xmessage",
                                    .args = {"-geometry", "300x160+40+40", "Quillo window capture"},
                                    .stdout_mode = process::Stream::null,
                                    .stderr_mode = process::Stream::null,
                                    .env = process::Environment::inherit_all()});
    ASSERT_TRUE(xmessage) << xmessage.error().message;
    // With --sync xdotool waits for a matching window instead of failing when xmessage has not
    // mapped its own yet; the 15 s limit ends the wait if it never comes. Neither program is given
    // a display by argument, so both find it through the inherited environment.
    auto search = test::run_program("/usr/bin/xdotool", {.args = {"search", "--sync", "--onlyvisible", "--class", "Xmessage"},
                                                         .env = process::Environment::inherit_all(),
                                                         .time_limit = 15s});
    ASSERT_TRUE(search && search->exit_code() == 0) << (search ? search->err : search.error().message);
    // xdotool prints decimal ids, one to a line. stoul stops at the line break, so the first match
    // is used.
    const auto window_id = static_cast<std::uint32_t>(std::stoul(search->out));

    struct Row {
        const char* what;
        wm::RecordingCaptureTarget target;
    } rows[] = {
        {"display", {Kind::display, 0, {}, 0}},
        {"region", {Kind::region, 0, {16, 24.5, 320, 240}, 0}},
        {"window", {Kind::window, 0, {40, 40, 300, 160}, window_id}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The request carries no target. The start takes it from here, so it has to be set before
        // the command is sent.
        target_->target = row.target;
        // The two windows are shown first, otherwise the checks below that they are hidden would
        // pass without the start doing anything.
        for (const char* label : {"recorder", "capture-bounds"}) ASSERT_TRUE(backend_.show_window(label));
        const std::string client = std::string("page-") + row.what;
        // Zoom mode keeps the take local, so no access key is needed. The blanks around the client
        // id have to be gone in the answer and in later lookups.
        auto started = answer("start_recording", {{"request", {{"zoomMode", true}, {"clientRequestId", " " + client + " "}}}});
        ASSERT_TRUE(started) << error_of(started);
        const std::string id = (*started)["recordingId"];
        EXPECT_EQ((*started)["clientRequestId"], client);
        EXPECT_EQ((*started)["status"], "starting");
        EXPECT_GT((*started)["pid"].get<int>(), 0);
        // Window changes are queued in the test backend, so the queue is run before looking at
        // what is visible.
        backend_.run_pending();
        EXPECT_FALSE(visible("recorder")) << "the chrome leaves the picture";
        EXPECT_FALSE(visible("capture-bounds"));

        // One slot: a second start is refused and leaves no folder of its own.
        auto second = answer("start_recording", {{"request", {{"zoomMode", true}}}});
        EXPECT_EQ(error_of(second), kAlreadyRunning);
        EXPECT_EQ(names_in(recordings()), std::vector<std::string>{id});

        // The wait ends on any status other than "starting", so a recording that fails at once is
        // reported here with its whole status rather than after a time-out.
        auto recording = wait_status([](const json& s) { return s["status"] != "starting"; });
        ASSERT_EQ(recording["status"], "recording") << recording.dump();
        // Taken after "recording" was seen, so the capture may have begun slightly earlier. The
        // margin in the duration check further down leaves room for this.
        const auto recording_since = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1s);
        ASSERT_TRUE(answer("pause_recording", {{"recordingId", client}})) << "the client id names the recording";
        // The condition accepts the first status it gets: pause has stored "paused" by the time
        // its command returns, and no waiting is allowed for.
        EXPECT_EQ(wait_status([](const json&) { return true; })["status"], "paused");
        std::this_thread::sleep_for(2s);
        // A blank id means the recording that is running. Together with the client id used for the
        // pause and the recording id used for the stop, the three ways of naming it are covered.
        auto resumed = answer("resume_recording", {{"recordingId", "  "}});
        ASSERT_TRUE(resumed) << error_of(resumed);
        std::this_thread::sleep_for(1s);
        auto stopped = answer("stop_recording", {{"recordingId", id}});
        ASSERT_TRUE(stopped) << error_of(stopped);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - recording_since).count();

        // A null pid marks the end of the process, which comes later than the stop command's
        // answer. The final figures are read only after that.
        auto final_status = wait_status([](const json& s) { return s["pid"].is_null(); }, 90s);
        ASSERT_EQ(final_status["status"], "finalized") << final_status.dump();
        // At least the two 1 s stretches around the pause; never the 2 s pause itself.
        const auto elapsed = final_status["captureElapsedMs"].get<std::uint64_t>();
        EXPECT_GE(elapsed, 2000u);
        // The bound is the whole span less the 2 s pause: with 6000 ms between start and finish,
        // at most 4000 ms may count as capture. The sleeps alone make the span about 4 s, so the
        // unsigned subtraction does not wrap.
        EXPECT_LE(elapsed, final_status["finishedAtUnixMs"].get<std::uint64_t>() -
                               final_status["startedAtUnixMs"].get<std::uint64_t>() - 2000u);
        // No capture stretch may stay open after the end, or the elapsed time would seem to go on
        // growing.
        EXPECT_EQ(final_status["captureStartedAtUnixMs"], nullptr);
        EXPECT_EQ(final_status["exitCode"], 0);
        EXPECT_EQ(final_status["recordingId"], id);
        // The second "recording" comes from the resume. "stopped" has to come before "finalized",
        // and no status may be sent twice, since the whole list is compared.
        EXPECT_EQ(status_kinds(id),
                  (std::vector<std::string>{"starting", "pageUrl", "recording", "paused", "recording", "finishing",
                                            "stopped", "finalized"}));

        // The take as the capture program left it, and its job written by both programs.
        const fs::path take = recordings() / id;
        // Without audio the video playlist is the take's playlist.
        for (const char* f : {"manifest.json", "thumbnail.jpg", "events.json", "segments/playlist.m3u8",
                              "segments/video/init.mp4", "segments/video/segment_000.m4s"})
            EXPECT_TRUE(fs::is_regular_file(take / f)) << f;
        auto job = recording_upload_job::read(take);
        ASSERT_TRUE(job) << job.error().message;
        // A zoom recording is given no upload address, so its job is local and is complete once
        // the take is finalised.
        EXPECT_EQ(job->mode, recording_upload_job::UploadMode::local);
        EXPECT_EQ(job->state, recording_upload_job::UploadState::completed);

        // Decodes the whole take and throws the pictures away. Exit code and error text are both
        // checked, because ffmpeg can report damaged frames and still exit with 0.
        auto decoded = test::run_program("/usr/bin/ffmpeg", {.args = {"-v", "error", "-i", (take / "segments/playlist.m3u8").string(),
                                                                      "-f", "null", "-"},
                                                             .time_limit = 60s});
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->exit_code(), 0);
        EXPECT_EQ(decoded->err, "");
        const double duration = ffprobe_duration(take / "segments/playlist.m3u8");
        EXPECT_GT(duration, 0.5);
        // The sleeps make wall at least 4 s, so the limit is at least 3 s. A take without the
        // pause lasts about 2 s and passes; one that held the pause would last about 4 s and fail.
        EXPECT_LT(duration, wall - 1.0) << "the 2 s pause is not in the take (wall " << wall << " s)";

        // The control folder is empty again: no stop file, no pause files.
        EXPECT_TRUE(control_folder_empties());
        // The next row expects its own id to be the only name in the recordings folder, so this
        // take has to go first.
        fs::remove_all(take);
    }
    (void)xmessage->terminate(2s);
}

// A cancel is visible in the status at once, while the program still has to end and its folder
// still has to be removed. The test therefore waits for the pid to go and then separately for the
// folder.
TEST_F(RecordingCommands, ACancelEndsCanceledAndTheTakeIsRemoved) {
    auto display = test::VirtualDisplay::start({.width = 320, .height = 240, .window_manager = false});
    ASSERT_TRUE(display) << display.error().message;
    target_->target = {Kind::display, 0, {}, 0};
    auto started = answer("start_recording", {{"request", {{"zoomMode", true}}}});
    ASSERT_TRUE(started) << error_of(started);
    const std::string id = (*started)["recordingId"];
    ASSERT_EQ(wait_status([](const json& s) { return s["status"] != "starting"; })["status"], "recording");
    // Waits until video is on disk, so that the removal checked below has real files to delete.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(recordings() / id / "segments/video/init.mp4"); }, 30s));
    // A null id addresses the running recording, just as a blank one does.
    ASSERT_TRUE(answer("cancel_recording", {{"recordingId", nullptr}}));
    // Pausing a canceled recording is refused; a second cancel changes nothing.
    EXPECT_EQ(error_of(answer("pause_recording", {{"recordingId", id}})), kPauseBeforeCapture);
    EXPECT_TRUE(answer("cancel_recording", {{"recordingId", id}}));
    // The status is already "canceled" here, so waiting on it would prove nothing about the
    // process; the pid is cleared only when the program has ended.
    auto final_status = wait_status([](const json& s) { return s["pid"].is_null(); }, 60s);
    EXPECT_EQ(final_status["status"], "canceled") << final_status.dump();
    EXPECT_EQ(final_status["error"], "Recording was canceled.");
    EXPECT_TRUE(final_status["stopRequested"].get<bool>());
    // The take goes right after the terminal status is stored.
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(recordings() / id); }, 10s))
        << "the canceled take is removed; stderr lines: " << testing::PrintToString(log_lines("stderr"));
    // Nothing may follow "canceled". Whatever the program still reports while it shuts down must
    // not reach the pages as a new status, and the second cancel must not send another.
    EXPECT_EQ(status_kinds(id), (std::vector<std::string>{"starting", "pageUrl", "recording", "canceled"}));
    EXPECT_TRUE(control_folder_empties());
    // The slot is free again and no longer holds the screen for a capture.
    EXPECT_FALSE(store_->recording_capture_is_active());
}

TEST_F(RecordingCommands, AProgramKilledAfterAStopTimeOutEndsFailedWithItsCodeAndKeepsItsTake) {
    auto display = test::VirtualDisplay::start({.width = 320, .height = 240, .window_manager = false});
    ASSERT_TRUE(display) << display.error().message;
    target_->target = {Kind::display, 0, {}, 0};
    // Shortens the time a stop may take, so that the test need not sit out the normal limit. It is
    // set before the start so that this recording runs under it.
    settings_->limits.stop = 2s;
    auto started = answer("start_recording", {{"request", {{"zoomMode", true}}}});
    ASSERT_TRUE(started) << error_of(started);
    const std::string id = (*started)["recordingId"];
    const fs::path take = recordings() / id;
    ASSERT_EQ(wait_status([](const json& s) { return s["status"] != "starting"; })["status"], "recording");
    // A second segment on disk means that there is footage worth keeping when the program is
    // killed.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(take / "segments/video/segment_001.m4s"); }, 30s));
    // Frozen, the program never sees the stop file: the limit ends it, SIGTERM stays pending, the
    // hard kill ends it for good.
    const auto group = (*started)["pid"].get<pid_t>();
    // A negative number sends the signal to the whole process group, so the pid in the answer has
    // to be that of the group's leader. SIGSTOP cannot be caught or ignored, so the program has no
    // chance to finish its take.
    ASSERT_EQ(::kill(-group, SIGSTOP), 0);
    ASSERT_TRUE(answer("stop_recording", {{"recordingId", id}}));
    auto final_status = wait_status([](const json& s) { return s["pid"].is_null(); }, 60s);
    EXPECT_EQ(final_status["status"], "failed") << final_status.dump();
    EXPECT_EQ(final_status["error"], std::string(kStopTimeout));
    // A process killed by a signal has no exit code of its own; the status shows -1 for it.
    EXPECT_EQ(final_status["exitCode"], -1);
    // "finishing" comes from the stop request. There is no "stopped" after it, since the program
    // did not live to report one, and the failure carries the time-out text, not one about the
    // signal.
    EXPECT_EQ(status_kinds(id), (std::vector<std::string>{"starting", "pageUrl", "recording", "finishing",
                                                          "failed: " + std::string(kStopTimeout)}));
    // The segments stay for the recovery; the take was never finalised.
    EXPECT_TRUE(fs::exists(take / "segments/video/segment_001.m4s"));
    EXPECT_FALSE(fs::exists(take / "manifest.json"));
    // The outer result tells whether the attempt could be made, the inner one whether the lock was
    // obtained. A process left over from the group could still hold it, which would keep the
    // recovery away from the take.
    auto locked = recording_upload_job::try_lock(take);
    ASSERT_TRUE(locked);
    EXPECT_TRUE(*locked) << "nobody holds the take any more";
    // The note about the hard kill comes from the desktop side but is sent to the pages among the
    // program's standard output lines.
    const auto out = log_lines("stdout");
    EXPECT_NE(std::find(out.begin(), out.end(), "Quillo control: sent hard kill to recorder"), out.end());
    EXPECT_TRUE(control_folder_empties());
}

// The text of a file, or "" when it cannot be read.
std::string file_text(const fs::path& p) {
    // Reads up to the end of the stream, not by file size, because files under /proc report a size
    // of 0. Binary mode keeps the zero bytes that separate arguments there. A process that ends
    // during the scan merely gives an empty text.
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The test first collects all that could show the key, then proves that the key was really used
// for an upload, and only then searches for it. Without the middle part the searches would also
// pass for a recording that uploaded nothing.
TEST_F(RecordingCommands, TheAccessKeyOfAnUploadingTakeIsNowhereToBeRead) {
    auto display = test::VirtualDisplay::start({.width = 320, .height = 240, .window_manager = false});
    ASSERT_TRUE(display) << display.error().message;
    auto api = upload_fake();
    ASSERT_TRUE(api);
    target_->target = {Kind::display, 0, {}, 0};
    const std::string key = "qk_live_real_9Dq3Zp";

    // Everything the desktop side writes to its diagnostics while the recording runs.
    testing::internal::CaptureStderr();
    // No zoom mode here, so this start uploads and needs the key. The blanks around it are meant
    // to be trimmed; the header seen by the fake is compared with the bare key.
    auto started = answer("start_recording", {{"request", {{"accessKey", " " + key + " "}}}});
    ASSERT_TRUE(started) << error_of(started) << testing::internal::GetCapturedStderr();
    const std::string id = (*started)["recordingId"];
    // The command lines and environments of every process, while the capture program runs.
    std::string cmdlines, environments;
    // Scanned straight after the start, while the capture program is alive; once it has ended, its
    // entries under /proc are gone.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string cmdline = file_text(entry.path() / "cmdline");
        // The id finds the capture program. The key is looked for as well, so that a helper
        // process that was handed the key but not the id would also be kept for the checks below.
        if (cmdline.find(id) == std::string::npos && cmdline.find(key) == std::string::npos) continue;
        cmdlines += cmdline + "\n";
        environments += file_text(entry.path() / "environ") + "\n";
    }
    const auto recording = wait_status([](const json& s) { return s["status"] != "starting"; });
    // The checks between here and the end of the stderr capture do not abort the test: an ASSERT
    // would return with the capture still open. The ASSERT after the start closes it in its own
    // failure message.
    EXPECT_EQ(recording["status"], "recording") << recording.dump();
    // A few segments, then the stop: the rest of the take goes up while it finishes.
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(recordings() / id / "segments/video/segment_001.m4s"); }, 30s));
    EXPECT_TRUE(answer("stop_recording", {{"recordingId", id}}));
    const json ended = wait_status([](const json& s) { return s["pid"].is_null(); }, 120s);
    // Read only after the program has ended, so that messages from the last uploads and from the
    // finish are included.
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended["pid"].is_null()) << ended.dump();

    // Not vacuous: the upload reached the fake with the key, and the whole take is stored there.
    EXPECT_EQ(ended["status"], "finalized") << ended.dump();
    // Proves that the scan of /proc met the capture program; with an empty text the two searches
    // for the key would pass for nothing.
    EXPECT_NE(cmdlines.find("--upload"), std::string::npos) << "the capture program was found: " << cmdlines;
    const auto created = api->requests("POST", "/api/recordings");
    // The list must hold one request, since the next line reads its first entry.
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].header("x-quillo-access-key"), key);
    const auto stored = api->stored_objects();
    for (const char* object : {"/manifest.json", "/segments/video/init.mp4", "/segments/video/segment_001.m4s"})
        EXPECT_TRUE(stored.contains("org_1/" + id + object)) << object << " was not uploaded";
    auto job = recording_upload_job::read(recordings() / id);
    ASSERT_TRUE(job) << job.error().message;
    EXPECT_EQ(job->state, recording_upload_job::UploadState::completed);
    // The job record stores a fingerprint of the key so that the key can be recognised later
    // without being written to disk. The fingerprint is that of the trimmed key.
    EXPECT_EQ(job->credential_sha256, recording_upload_job::credential_fingerprint(key));

    // The key itself: in no argument list or environment, status, event or log line, diagnostic,
    // nor any file of the take.
    EXPECT_EQ(cmdlines.find(key), std::string::npos);
    EXPECT_EQ(environments.find(key), std::string::npos);
    EXPECT_EQ(ended.dump().find(key), std::string::npos);
    // Covers everything sent to the pages, log lines included, not just the status events.
    for (const auto& [event, payload] : events_heard()) EXPECT_EQ(payload.dump().find(key), std::string::npos) << event;
    EXPECT_FALSE(log_lines("stdout").empty()) << "the capture program's output reached the pages";
    EXPECT_EQ(diagnostics.find(key), std::string::npos) << diagnostics;
    // Walks the take with its subfolders, so the job record, the manifest and the media files are
    // all searched.
    for (const auto& entry : fs::recursive_directory_iterator(recordings() / id)) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(file_text(entry.path()).find(key), std::string::npos) << entry.path();
    }
    // Only the API's own origin saw it; the signed storage (another origin) never did.
    for (const auto& r : api->server().requests()) {
        if (r.path.starts_with("/api/")) continue;
        EXPECT_FALSE(r.has_header("x-quillo-access-key")) << r.method << " " << r.path;
    }
}

// Each row breaks one condition of a start and expects the same aftermath: no take folder, a free
// slot and an untouched control folder.
TEST_F(RecordingCommands, RefusedStartsLeaveNoEmptyTakeFolder) {
    const std::string mic513(513, 'm');
    const std::string invalid_mic = "The selected microphone is not valid. Choose it again.";
    struct Row {
        const char* what;
        json request;
        // Spoils the surroundings after the control folder has been rebuilt; null for rows whose
        // request is itself the fault. Giving the folder to another user works only with root
        // rights.
        std::function<void()> prepare;
        std::string error;  // the whole text, or its start when it ends in "..."
    } rows[] = {
        {"upload without a key", json::object(), nullptr, std::string(kUploadNeedsKey)},
        {"microphone of 513 bytes", {{"zoomMode", true}, {"microphone", mic513}}, nullptr, invalid_mic},
        {"blank microphone", {{"zoomMode", true}, {"microphone", "  "}}, nullptr, invalid_mic},
        {"microphone with U+0085", {{"zoomMode", true}, {"microphone", "USB\xc2\x85mic"}}, nullptr, invalid_mic},
        {"a base URL that may not see the key", {{"zoomMode", true}, {"apiBaseUrl", "https://elsewhere.example"}}, nullptr,
         "..."},
        {"a control folder with mode 0755", {{"zoomMode", true}},
         [&] { fs::permissions(control(), fs::perms(0755)); },
         "Could not create desktop control directory: " + control().string() + " has mode 0755; expected 0700."},
        {"a control folder of another user", {{"zoomMode", true}},
         [&] { ASSERT_EQ(::chown(control().c_str(), 65534, 65534), 0); },
         "Could not create desktop control directory: " + control().string() + " is not owned by the current user."},
        {"no camera bubble to keep", {{"zoomMode", true}, {"camera", true}},
         [&] { backend_.fail_number_label = "recorder-camera"; },
         std::string(kCameraWindowMissing)},
    };
    // A valid target for all rows, so that a refusal can come only from the fault named in the
    // row.
    target_->target = {Kind::region, 0, {10, 10, 200, 100}, 0};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Rebuilds the control folder for each row, so that a mode, an owner or a file from the
        // row before cannot cause the next refusal.
        fs::remove_all(control());
        ASSERT_TRUE(recording_pause::ensure_control_dir());
        if (r.prepare) r.prepare();
        auto refused = answer("start_recording", {{"request", r.request}});
        ASSERT_FALSE(refused);
        const std::string text = refused.error().get<std::string>();
        // For the foreign base URL only the refusal itself is checked, not its wording.
        if (r.error != "...") {
            EXPECT_EQ(text, r.error);
        }
        EXPECT_EQ(names_in(recordings()), std::vector<std::string>{}) << "no take folder left";
        // A failed status query would turn into "?" and not into null, so an error cannot pass for
        // a free slot.
        EXPECT_EQ(answer("get_recording_status", {{"recordingId", nullptr}}).value_or(json("?")), json(nullptr))
            << "the slot is free";
        // From here the row's changes are undone, whether it made them or not. This has to come
        // before the control folder is listed and before the next row removes it.
        backend_.fail_number_label.reset();
        fs::permissions(control(), fs::perms(0700));
        (void)::chown(control().c_str(), 0, 0);
        EXPECT_EQ(names_in(control()), std::vector<std::string>{}) << "nothing changed in the control folder";
    }
    // A start after the camera refusal gets the chrome back where it was.
    backend_.run_pending();
    // The camera row stands last and does not run the window queue itself. Its queued work is run
    // just above, so what is seen here is the state after its refusal.
    EXPECT_TRUE(visible("recorder"));
    EXPECT_TRUE(visible("capture-bounds"));
}

TEST_F(RecordingCommands, AProgramThatClosesItsInputEarlyFreesTheSlot) {
    // In the capture program's place: a program that closes its standard input, then lingers.
    const fs::path early = app_dir_ / "closes-input";
    // The first exec closes standard input, the second replaces the shell with sleep. The process
    // id stays the same, so the /proc path watched below belongs to the right process, and the
    // program is still alive when the write to it fails.
    std::ofstream(early) << "#!/bin/sh\nexec 0<&-\nexec sleep 5\n";
    fs::permissions(early, fs::perms::owner_all);
    settings_->launcher = early;
    // The original function is copied before it is replaced. The wrapper calls this copy; if it
    // went through settings_ it would call itself without end.
    auto real = settings_->authorize;
    settings_->authorize = [real](process::Child& child, std::optional<std::string_view> key) {
        // The frame is written only once the program has closed its end: no race with the write.
        const fs::path fd0 = fmt::format("/proc/{}/fd/0", child.pid());
        // Waits at most 500 times 10 ms, that is 5 s, and then goes on whether or not the input
        // was closed, so a stuck program cannot hang the test.
        for (int i = 0; i < 500 && fs::exists(fd0); ++i) std::this_thread::sleep_for(10ms);
        return real(child, key);
    };
    target_->target = {Kind::display, 0, {}, 0};
    auto refused = answer("start_recording", {{"request", {{"zoomMode", true}}}});
    EXPECT_EQ(error_of(refused), "Could not authorize the capture helper.");
    // The failure comes after the program was launched, so the start has to take back what it had
    // prepared for it.
    EXPECT_EQ(names_in(control()), std::vector<std::string>{}) << "no stop file";
    EXPECT_EQ(answer("get_recording_status", {{"recordingId", nullptr}}).value_or(json("?")), json(nullptr));
    EXPECT_FALSE(store_->recording_capture_is_active());
    // The take keeps its first job record; its folder is not empty, so it stays for the sweep.
    auto takes = names_in(recordings());
    // Unlike the refusals in the test above, this start fails late enough to leave a folder with a
    // job record in it.
    ASSERT_EQ(takes.size(), 1u);
    EXPECT_TRUE(recording_upload_job::read(recordings() / takes[0]));
    // The slot takes the next start.
    auto next = answer("start_recording", {{"request", {{"zoomMode", true}, {"microphone", std::string(513, 'm')}}}});
    // An invalid microphone shows that the slot is free without launching anything: were it still
    // taken, the error would be the one for a recording already running.
    EXPECT_EQ(error_of(next), "The selected microphone is not valid. Choose it again.");
}

}  // namespace
}  // namespace quillo::desktop::recording_process

namespace quillo::desktop::recording_process {
namespace {

class StaleRuntime : public test::TempHomeTest {};

// The cleanup goes by name and age together: only a stop file more than a day old is removed.
// 86,400 s is a day to the second and stays, 86,401 s goes. The pause file and notes.txt are older
// still but stay because of their names.
TEST_F(StaleRuntime, DayOldStopFilesGoTheirPauseFilesStay) {
    ManualClock clock;
    RecordingStartSettings settings;
    // The cleanup has to measure age by this clock. The file times below are set against it, so
    // the limit can be tested to the second.
    settings.pause.clock = &clock;
    auto control = recording_pause::ensure_control_dir();
    ASSERT_TRUE(control);
    const auto now = std::chrono::system_clock::to_time_t(clock.wall_now());
    struct Row {
        const char* name;
        std::time_t age;
        bool stays;
    } rows[] = {
        {"stop-1-1.signal", 86'400, true},
        {"stop-1-2.signal", 86'401, false},
        {"stop-1-2.signal.pause.json", 90'000, true},
        {"stop-1-3.signal", 10, true},
        {"notes.txt", 90'000, true},
    };
    for (const auto& r : rows) {
        std::ofstream(*control / r.name) << "x";
        // utimensat takes the access time first and the modification time second. Both get the
        // same age, and whole seconds keep the comparison at the limit exact.
        timespec times[2] = {{now - r.age, 0}, {now - r.age, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (*control / r.name).c_str(), times, 0), 0);
    }
    // The path passed here is not created, so the cleanup must also cope with a take folder that
    // does not exist.
    run_stale_runtime_cleanup(temp_home_.home() / "no-take", settings);
    for (const auto& r : rows) EXPECT_EQ(fs::exists(*control / r.name), r.stays) << r.name;
}

}  // namespace
}  // namespace quillo::desktop::recording_process
