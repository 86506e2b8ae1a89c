// The entry's command sequencing with scripted services, run in this process.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "entry/CaptureEntry.h"
#include "protocol/helper-credential.h"
#include "tests/support/FakeServices.h"
#include "types/CaptureErrors.h"

namespace quillo::capture {
namespace {

using nlohmann::json;

// What one Harness run left behind, taken from two captured streams. The entry's own output and
// the fakes' "# " lines pass through the same stdout stream, so sequence shows their real order
// across store, recorder and events. Standard error is captured apart, so its text has no place in
// that order and is compared on its own.
struct Outcome {
    int status = -1;
    // One entry per stdout line: "event:<kind>", "status:<word>", the fake's calls as written,
    // or "out:<line>" for anything else.
    std::vector<std::string> sequence;
    std::vector<json> events;
    std::string out;
    std::string err;

    // Returns the first event of that kind, or a shared null value when there is none. Indexing
    // the null by key throws in nlohmann::json, so a missing event fails the test instead of
    // passing as an empty field. A test that expects absence asks is_null().
    const json& event(const std::string& kind) const {
        for (const auto& e : events)
            if (e["kind"] == kind) return e;
        static const json none;
        return none;
    }
};

// Scripted surroundings for the entry. The script, key and errors are inputs set before run(),
// which builds new fakes, clock and guards from them, so one Harness can run several commands with
// the script changed in between. openCalls is the exception: it is not cleared and gathers across
// runs.
struct Harness {
    json script = json::object();
    // Given to the commands that need a credential. The fake store prints it back in its
    // store.open line as upload=..., which is how the tests see that it arrived.
    std::optional<std::string> key = "key-123";
    std::optional<Error> lockError;
    std::vector<std::string> openCalls;
    std::optional<Error> openError;

    // Runs one command line through runCaptureEntry in this process, then turns the captured text
    // into an Outcome. The arguments are those after the program name, as cleanedArguments would
    // deliver them.
    Outcome run(std::vector<std::string> args) {
        char* buffer = nullptr;
        std::size_t size = 0;
        // open_memstream allocates the buffer itself and sets buffer and size at a flush or close,
        // so neither may be read before the fclose below.
        std::FILE* memory = open_memstream(&buffer, &size);
        // The entry writes its error lines to a descriptor, not to a FILE, so an anonymous memory
        // file stands in for the terminal.
        int errFd = memfd_create("stderr", 0);
        CaptureOutput output(memory);
        ManualClock clock;
        QuilloCaptureEventEmitter emitter(output, clock);
        // The fakes log through the same CaptureOutput as the emitter. A second stream would lose
        // the order between a service call and the event before or after it.
        fake::Services services(script, [&](const std::string& line) { output.writeLine("# " + line); });

        EntryGuards guards;
        guards.validateCaller = [] { return Result<bool>(true); };
        // Commands without need of a credential pass through unchanged; the others go through the
        // real HelperCredential::applyKey, with the key from the Harness in place of one read from
        // standard input.
        guards.applyCredential = [this](Command c, bool) -> Result<Command> {
            if (!HelperCredential::needsCredential(c)) return c;
            return HelperCredential::applyKey(std::move(c), key);
        };
        guards.acquireLock = [this](const Command& c) -> Status {
            // The scripted lock error reaches just the commands that take the lock, so a single
            // setting can show both sides: the refused commands and those that run beside a busy
            // capture.
            if (lockError && ScreenCaptureProcessLockNeeds(c)) return std::unexpected(*lockError);
            return {};
        };
        EntryContext context{services.view(), emitter};
        context.stderrFd = errFd;
        // A fixed folder keeps argument parsing independent of where the test program was started.
        context.parseEnvironment.currentDirectory = "/work";
        // Flattens the action and its arguments into one string: "reveal file" with {"-R",
        // "/takes/b"} becomes "reveal file -R /takes/b". The call is recorded before openError is
        // returned, so failed attempts show in openCalls too.
        context.open = [this](const std::vector<std::string>& a, std::string_view action) -> Status {
            std::string call(action);
            for (const auto& x : a) call += " " + x;
            openCalls.push_back(call);
            if (openError) return std::unexpected(*openError);
            return {};
        };

        Outcome o;
        o.status = runCaptureEntry(args, guards, context);
        // Closing flushes the last bytes and settles buffer and size. The text has to be copied
        // out before the buffer, which belongs to the caller, is freed.
        std::fclose(memory);
        o.out.assign(buffer, size);
        std::free(buffer);
        char chunk[4096];
        // The entry's writes left the shared file offset at the end, so without this rewind the
        // read would return nothing.
        lseek(errFd, 0, SEEK_SET);
        for (ssize_t n; (n = ::read(errFd, chunk, sizeof chunk)) > 0;) o.err.append(chunk, n);
        ::close(errFd);

        std::istringstream lines(o.out);
        for (std::string line; std::getline(lines, line);) {
            // Both conditions are needed: the result line of --stdout-json is a JSON object too,
            // and without the type check it would be counted as an event instead of an "out:"
            // line.
            if (line.starts_with("{") && line.find("\"recording_lifecycle\"") != std::string::npos) {
                json e = json::parse(line);
                o.events.push_back(e);
                o.sequence.push_back("event:" + e["kind"].get<std::string>());
            } else if (line.starts_with("QUILLO_RECORDING_STATUS=")) {
                // 24 is the length of "QUILLO_RECORDING_STATUS=", so
                // "QUILLO_RECORDING_STATUS=stopped" is kept as "status:stopped".
                o.sequence.push_back("status:" + line.substr(24));
            } else if (line.starts_with("# ")) {
                o.sequence.push_back(line.substr(2));
            } else {
                o.sequence.push_back("out:" + line);
            }
        }
        return o;
    }

    // The command kinds that the scripted lock can refuse: window listing, screenshot, record and
    // sources. Help, permission, recover and upload are absent, which EntryGuardsOrder relies on.
    static bool ScreenCaptureProcessLockNeeds(const Command& c) {
        return std::holds_alternative<WindowListOptions>(c) || std::holds_alternative<ScreenshotOptions>(c) ||
               std::holds_alternative<RecordOptions>(c) || std::holds_alternative<SourcesCommand>(c);
    }
};

using Seq = std::vector<std::string>;

// What a successful fake recording adds to the sequence, with or without an upload. Only the
// recording and stopped events are followed by a status line here; the tests put their own head
// and tail around this run.
const Seq kRecorderEvents = {"recorder.record",       "event:capture_starting", "event:recording", "status:recording",
                             "event:stopping_capture", "event:stopped",          "status:stopped",  "event:finalizing",
                             "event:completed"};

// Joins the parts in order, so an expected sequence can be written as a head, the shared recorder
// run and a tail.
Seq concat(std::initializer_list<Seq> parts) {
    Seq out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The job is stored as recording before the launched event goes out, and as completed after the
// result line. No status line follows kRecorderEvents, as there is no upload whose end could be
// reported.
TEST(EntryRecord, WithoutUploadRunsToCompletedWithoutStatusLinesOfItsOwn) {
    Harness h;
    auto o = h.run({"record", "-o", "/takes/a", "--stdout-json"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.sequence, concat({{"store.open capturing=true recovering=false overwrite=false upload=none",
                                   "store.saveCaptureRequest", "store.setState recording", "event:launched"},
                                  kRecorderEvents,
                                  {R"(out:{"path":"/takes/a","segments":1})", "store.setState completed"}}));
    // Without an upload there is no recording id and no page, and the fields have to be absent,
    // not null or empty.
    for (const auto& e : o.events) {
        EXPECT_FALSE(e.contains("recordingId")) << e.dump();
        EXPECT_FALSE(e.contains("pageUrl")) << e.dump();
        EXPECT_EQ(e["schemaVersion"], 1);
        EXPECT_EQ(e["type"], "recording_lifecycle");
    }
    EXPECT_EQ(o.err, "");
}

// An API base URL turns the upload on without --upload. The id from the job wins over the one on
// the command line: "cli-id" is passed, yet the events carry "job-7". Just the exact word
// "finalized" counts as final, so "Finalized" ends as processing.
TEST(EntryRecord, WithUploadUsesTheJobsIdAndReportsTheFinalState) {
    struct Case {
        std::string state;
        std::string finalKind;
    };
    // A state with stray white space is still the finalized state once trimmed.
    for (const Case& c : {Case{"finalized", "finalized"}, Case{"finalized ", "finalized"}, Case{"processing", "processing"},
                          Case{"Finalized", "processing"}}) {
        Harness h;
        h.script = {{"uploads",
                     {{"store", {{"recordingId", "job-7"}}},
                      {"run", {{"result", {{"checkedObjectCount", 4}, {"recordingId", "job-7"}, {"state", c.state}}}}}}}};
        // The base URL ends in a slash, while the expected page address has a single slash before
        // "recordings", so the join must not double it.
        auto o = h.run({"record", "-o", "/takes/b", "--api-base-url", "https://api.example/", "--recording-id", "cli-id",
                        "--reveal"});
        ASSERT_EQ(o.status, 0) << o.err;
        // The upload is made and started before the recorder runs and completed after it. The job
        // turns ready between the two, so the recording is marked as whole before uploading is
        // announced.
        EXPECT_EQ(o.sequence,
                  concat({{"store.open capturing=true recovering=false overwrite=false upload=key-123", "store.read",
                           "store.saveCaptureRequest", "store.setState recording", "event:launched", "event:page_url",
                           "run.make job-7", "run.start"},
                          kRecorderEvents,
                          {"store.setState ready", "event:uploading", "status:uploading", "run.complete",
                           "out:Uploaded recording: job-7", "out:State: " + c.state, "out:Checked objects: 4",
                           "event:uploaded", "event:page_url", "event:" + c.finalKind, "status:" + c.finalKind}}))
            << c.state;
        // This covers the launched event as well: the id is read from the store before the first
        // event is sent.
        for (const auto& e : o.events) {
            EXPECT_EQ(e["recordingId"], "job-7") << e.dump();
            EXPECT_EQ(e["pageUrl"], "https://api.example/recordings/job-7") << e.dump();
        }
        const json& uploaded = o.event("uploaded");
        // The event carries the trimmed state, while the "State:" line on stdout shows it as
        // received: "finalized " keeps its space there.
        EXPECT_EQ(uploaded["state"], CLI::trimmed(c.state));
        EXPECT_EQ(uploaded["checkedObjectCount"], 4);
        EXPECT_EQ(h.openCalls, (std::vector<std::string>{"reveal file -R /takes/b"}));
    }
}

// Each failure comes after the job is open, so the cleanup is the same: cancel the upload, store
// the failure, then send the event and its status line. The code depends on the cause: a failed
// start gives upload_failed, an error with its own code keeps it, a missing permission gives
// screen_permission_denied, and the rest becomes recording_failed.
TEST(EntryRecord, FailuresCancelTheUploadMarkTheJobAndChooseTheirCode) {
    struct Case {
        std::string name;
        json script;
        // Begins with run.start, since the steps up to run.make are the same in each case and
        // stand in head.
        Seq tail;  // after the recorder or start
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"start fails",
         {{"uploads", {{"run", {{"startError", {{"message", "HTTP 500 from the service"}}}}}}}},
         {"run.start", "run.cancel", "store.setState failed: HTTP 500 from the service", "event:failed", "status:failed"},
         "upload_failed",
         "HTTP 500 from the service"},
        {"window gone",
         {{"recorder", {{"error", {{"code", "window_not_found"}, {"message", "The window is gone."}}}}}},
         {"run.start", "recorder.record", "event:capture_starting", "run.cancel", "store.setState failed: The window is gone.",
          "event:failed", "status:failed"},
         "window_not_found",
         "The window is gone."},
        {"no permission",
         {{"preflight", false}},
         {"run.start", "recorder.record", "event:capture_starting", "run.cancel",
          "store.setState failed: Screen Recording permission is not granted for quillo-capture.", "event:failed",
          "status:failed"},
         "screen_permission_denied",
         "Screen Recording permission is not granted for quillo-capture."},
        {"plain recording failure",
         {{"recorder", {{"error", {{"message", "encoder broke"}}}}}},
         {"run.start", "recorder.record", "event:capture_starting", "run.cancel", "store.setState failed: encoder broke",
          "event:failed", "status:failed"},
         "recording_failed",
         "encoder broke"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.script = c.script;
        auto o = h.run({"record", "-o", "/t", "--upload", "--recording-id", "r"});
        EXPECT_EQ(o.status, 1) << c.name;
        Seq head = {"store.open capturing=true recovering=false overwrite=false upload=key-123", "store.read",
                    "store.saveCaptureRequest", "store.setState recording", "event:launched", "event:page_url", "run.make job-id"};
        EXPECT_EQ(o.sequence, concat({head, c.tail})) << c.name;
        EXPECT_EQ(o.event("failed")["error"]["code"], c.code) << c.name;
        // "job-id" comes from the fake job; the "r" of the command line is not used once the store
        // has an id.
        EXPECT_EQ(o.event("failed")["recordingId"], "job-id") << c.name;
        // Recording failures leave the permission object out even when permission is the cause.
        // The screenshot failures below do carry it.
        EXPECT_FALSE(o.event("failed").contains("permission")) << c.name;
        EXPECT_EQ(o.err, "error: " + c.message + "\n") << c.name;
    }
}

// The recorder fails with "first", and storing that failure fails as well. The second error is the
// one printed, and the failed event is not sent, because the store call comes before the event and
// ends the path.
TEST(EntryRecord, AStateErrorWhileFailingReplacesTheFirstError) {
    Harness h;
    h.script = {{"recorder", {{"error", {{"message", "first"}}}}},
                {"uploads", {{"store", {{"setState:failed", {{"message", "Could not write upload-job.json."}}}}}}}};
    auto o = h.run({"record", "-o", "/t"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.sequence.back(), "store.setState failed: first");
    EXPECT_TRUE(o.event("failed").is_null());
    EXPECT_EQ(o.err, "error: Could not write upload-job.json.\n");
}

// Both failures come before the launched event: one when the store opens, the other when the job
// is set to recording. The parent has seen no event by then, so it gets none about the end either.
TEST(EntryRecord, EarlyStoreFailuresWriteOnlyTheErrorLine) {
    for (const char* key : {"openError", "store"}) {
        Harness h;
        if (std::string(key) == "openError")
            h.script = {{"uploads", {{"openError", {{"message", "Recording is in use by another process."}}}}}};
        else
            h.script = {{"uploads", {{"store", {{"setState:recording", {{"message", "Recording is in use by another process."}}}}}}}};
        auto o = h.run({"record", "-o", "/t"});
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(o.events.empty()) << key;
        EXPECT_EQ(o.err, "error: Recording is in use by another process.\n");
    }
}

// The recording is already stored when the completion fails, so the kind of error decides what the
// parent hears. A libcurl error such as 7 (no connection) or 28 (timeout) leaves the upload
// pending; an HTTP 403 is an answer from the service and counts as failed.
TEST(EntryRecord, UploadCompletionFailureIsPendingForNetworkTroubleElseFailed) {
    struct Case {
        Error error;
        std::string kind;
    };
    for (const Case& c : {Case{systemError(kCurlDomain, 7, "Could not connect to api.example."), "upload_pending"},
                          Case{systemError(kCurlDomain, 28, "Timed out."), "upload_pending"},
                          Case{Error("Upload failed with HTTP 403."), "failed"}}) {
        Harness h;
        h.script = {{"uploads", {{"run", {{"completeError", {{"code", c.error.code}, {"message", c.error.message}}}}}}}};
        auto o = h.run({"record", "-o", "/t", "--upload"});
        EXPECT_EQ(o.status, 1);
        Seq tail(o.sequence.end() - 3, o.sequence.end());
        // The recorder and ready steps are covered above, so just the last three entries matter
        // here: the failed call, its event and its status line.
        EXPECT_EQ(tail, (Seq{"run.complete", "event:" + c.kind, "status:" + c.kind})) << c.error.message;
        // Pending and failed share the code upload_failed, so a reader has to tell them apart by
        // the event kind.
        EXPECT_EQ(o.event(c.kind)["error"]["code"], "upload_failed");
        EXPECT_EQ(o.event(c.kind)["error"]["message"], c.error.message);
    }
}

// Three paths of the upload command: one that succeeds, one where the store refuses to begin, and
// one where the network fails in the middle.
TEST(EntryUpload, SequenceAndFailures) {
    {
        Harness h;
        h.script = {{"uploads", {{"client", {{"result", {{"checkedObjectCount", 9}, {"recordingId", " r-1 "}, {"state", "finalized"}}}}}}}};
        auto o = h.run({"upload", "--dir", "/t", "--api-base-url", "http://127.0.0.1:9/api", "--recording-id", "r-1"});
        EXPECT_EQ(o.status, 0) << o.err;
        // The job is stored as completed before the result is printed. The printed id keeps the
        // spaces of " r-1 " as received, while the event below carries it trimmed.
        EXPECT_EQ(o.sequence, (Seq{"store.open capturing=false recovering=false overwrite=false upload=key-123",
                                   "store.beginUpload", "client.finishUpload /t", "store.setState completed",
                                   "out:Uploaded recording:  r-1 ", "out:State: finalized", "out:Checked objects: 9",
                                   "event:uploaded", "event:page_url", "event:finalized", "status:finalized"}));
        EXPECT_EQ(o.event("uploaded")["recordingId"], "r-1");
        // The base URL has a path of its own here, and "/recordings/r-1" is added after "/api"
        // instead of replacing it.
        EXPECT_EQ(o.event("page_url")["pageUrl"], "http://127.0.0.1:9/api/recordings/r-1");
    }
    // A refused start leaves the job alone. It tells the parent of a failure, except for a job
    // that already ended: that recording was not failed by this run.
    for (std::string state : {"prepared", "completed", "canceled"}) {
        SCOPED_TRACE(state);
        Harness h;
        h.script = {{"uploads",
                     {{"store", {{"state", state}, {"beginUploadError", {{"message", "Recording job is not pending upload."}}}}}}}};
        auto o = h.run({"upload", "--dir", "/t", "--api-base-url", "https://a.example", "--recording-id", "r"});
        EXPECT_EQ(o.status, 1);
        // The store is read after the refusal to learn the job's state, which decides whether
        // events follow. No client call and no setState may appear.
        Seq expected{"store.open capturing=false recovering=false overwrite=false upload=key-123", "store.beginUpload",
                     "store.read"};
        if (state == "prepared") {
            expected.insert(expected.end(), {"event:failed", "status:failed"});
            EXPECT_EQ(o.event("failed")["pageUrl"], "https://a.example/recordings/r");
        }
        EXPECT_EQ(o.sequence, expected);
        EXPECT_EQ(o.err, "error: Recording job is not pending upload.\n");
    }
    {
        Harness h;
        h.script = {{"uploads", {{"client", {{"error", {{"code", "curl:6"}, {"message", "Could not resolve host."}}}}}}}};
        auto o = h.run({"upload", "--dir", "/t", "--api-base-url", "https://a.example", "--recording-id", "r"});
        EXPECT_EQ(o.status, 1);
        Seq tail(o.sequence.end() - 4, o.sequence.end());
        // The job is stored as failed although the parent is told upload_pending: the two records
        // differ on purpose of use, and a change to one must not be carried over to the other
        // unseen.
        EXPECT_EQ(tail, (Seq{"client.finishUpload /t", "store.setState failed: Could not resolve host.",
                             "event:upload_pending", "status:upload_pending"}));
    }
}

// The command line gives no id, so the printed one must come from the job. The store is opened
// without an upload, and it is read after finishRecovery.
TEST(EntryRecover, PrintsTheJobsRecordingId) {
    Harness h;
    h.script = {{"uploads", {{"store", {{"recordingId", "rec-from-job"}}}}}};
    auto o = h.run({"recover", "--dir", "/takes/x"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.sequence, (Seq{"store.open capturing=false recovering=true overwrite=false upload=none",
                               "recover /takes/x", "store.finishRecovery", "store.read",
                               "out:Recovered recording: rec-from-job"}));
    // The same Harness runs again with a new script that leaves out the store's id. The failure
    // gives an error line and status 1, but no lifecycle event.
    h.script = {{"uploads", {{"recoverError", {{"message", "No saved fragments."}}}}}};
    auto failed = h.run({"recover", "--dir", "/takes/x"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(failed.events.empty());
    EXPECT_EQ(failed.err, "error: No saved fragments.\n");
}

// A screenshot that is saved counts as a success whatever its follow-ups do. Copying, revealing
// and opening are tried in turn, and each failure adds a warning without stopping the next or
// changing status 0.
TEST(EntryScreenshot, ResultLinesAndFollowUps) {
    Harness h;
    auto plain = h.run({"screenshot", "-o", "/shots/a.png"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.sequence, (Seq{"screenshot.capture", "out:Screenshot: /shots/a.png", "out:Format: png, 640x480, 1234 bytes"}));

    h.script = {{"clipboard", {{"error", {{"message", "No clipboard owner."}}}}}};
    h.openError = Error("Could not open file.");
    auto json = h.run({"screenshot", "-o", "/shots/b.png", "--stdout-json", "--copy-image", "--reveal", "--open"});
    EXPECT_EQ(json.status, 0);
    // Index 1 follows the screenshot.capture call at index 0. The keys stand in alphabetical
    // order, as nlohmann::json sorts them by default.
    EXPECT_EQ(json.sequence[1],
              R"(out:{"byteSize":1234,"captureKind":"display","format":"png","height":480,"path":"/shots/b.png","width":640})");
    EXPECT_EQ(json.err, "Warning: No clipboard owner.\nWarning: Could not open file.\nWarning: Could not open file.\n");
    EXPECT_EQ(h.openCalls, (std::vector<std::string>{"reveal file -R /shots/b.png", "open file /shots/b.png"}));

    Harness scrolling;
    scrolling.script = {{"screenshot", {{"scrolling", true}}}};
    auto s = scrolling.run({"screenshot", "-o", "/shots/c.png", "--copy-image", "--open"});
    EXPECT_EQ(s.status, 0);
    // A scrolling capture prints no result lines here and skips the follow-ups, though
    // --copy-image and --open were given.
    EXPECT_EQ(s.sequence, (Seq{"screenshot.capture"}));
    EXPECT_TRUE(scrolling.openCalls.empty());
}

// A failed screenshot sends one event that also tells the state of the permission. With the
// preflight refused, the code is screen_permission_denied whatever the grab reported; otherwise
// the error's own code is kept, or screenshot_failed used. The last case has no grab error: its
// NaN timing has no JSON number form, and the command must fail.
TEST(EntryScreenshot, FailureEmitsOneFailedEventWithThePermission) {
    struct Case {
        json script;
        std::string code;
        std::string screenRecording;
    };
    for (const Case& c : {Case{{{"preflight", false}, {"screenshot", {{"error", {{"message", "grab failed"}}}}}},
                               "screen_permission_denied", "denied"},
                          Case{{{"screenshot", {{"error", {{"message", "grab failed"}}}}}}, "screenshot_failed", "granted"},
                          Case{{{"screenshot", {{"error", {{"code", "window_not_found"}, {"message", "grab failed"}}}}}},
                               "window_not_found", "granted"},
                          Case{{{"screenshot", {{"pixelsAfterRequestMs", std::nan("")}}}}, "screenshot_failed", "granted"}}) {
        Harness h;
        h.script = c.script;
        auto o = h.run({"screenshot", "-o", "/shots/a.png", "--stdout-json"});
        EXPECT_EQ(o.status, 1);
        // Has to be an ASSERT, as the next line reads events[0].
        ASSERT_EQ(o.events.size(), 1u) << o.out;
        const json& e = o.events[0];
        EXPECT_EQ(e["kind"], "failed");
        EXPECT_EQ(e["error"]["code"], c.code);
        EXPECT_EQ(e["permission"]["screenRecording"], c.screenRecording);
        EXPECT_FALSE(e.contains("recordingId"));
        EXPECT_FALSE(e.contains("pageUrl"));
        // Status lines belong to recordings; a screenshot's failure is told by the event alone.
        EXPECT_EQ(std::count_if(o.sequence.begin(), o.sequence.end(), [](auto& s) { return s.starts_with("status:"); }), 0);
        EXPECT_TRUE(o.err.starts_with("error: ")) << o.err;
    }
}

// One busy lock is set for the whole test. The locked commands end with the error line and an
// empty stdout, so a refused screenshot does not send a failed event either.
TEST(EntryGuardsOrder, BusyLockStopsOnlyTheLockedCommands) {
    Harness h;
    h.lockError = lifecycleError(kCaptureBusy, "Screen capture is in use. Finish the active capture before starting another capture command.");
    for (auto args : std::vector<std::vector<std::string>>{{"windows-json"}, {"sources"}, {"screenshot", "-o", "/a.png"}, {"record"}}) {
        auto o = h.run(args);
        EXPECT_EQ(o.status, 1) << args[0];
        EXPECT_EQ(o.out, "") << args[0];
        EXPECT_EQ(o.err, "error: Screen capture is in use. Finish the active capture before starting another capture command.\n");
    }
    for (auto args : std::vector<std::vector<std::string>>{{"help"}, {"permission-json"}, {"recover", "--dir", "/t"},
                                                           {"upload", "--dir", "/t", "--api-base-url", "https://a.example", "--recording-id", "r"}}) {
        auto o = h.run(args);
        EXPECT_EQ(o.status, 0) << args[0] << o.err;
    }
    auto permission = h.run({"permission-json"});
    EXPECT_EQ(permission.out, "{\"preflightGranted\":true,\"screenRecording\":\"granted\"}\n");
    auto help = h.run({});
    EXPECT_EQ(help.out, CLI::usageText() + "\n");
    // The lock is still busy here, yet the error is about -r. Arguments are therefore checked
    // before the lock is asked for.
    auto bad = h.run({"record", "-r", "0"});
    EXPECT_EQ(bad.err, "error: -r must be between 1 and 120.\n");
    EXPECT_EQ(bad.out, "");
}

// Seven entries go in: the program name, three switches and three real arguments. The name is
// dropped along with the switches, and the order of the rest is kept.
TEST(EntryArguments, CredentialPipeSwitchIsRemovedEverywhere) {
    const char* argv[] = {"/app/quillo-capture", "--native-credential-pipe", "record", "--native-credential-pipe",
                          "-o", "/t", "--native-credential-pipe"};
    EXPECT_EQ(cleanedArguments(7, argv), (std::vector<std::string>{"record", "-o", "/t"}));
}

}  // namespace
}  // namespace quillo::capture
