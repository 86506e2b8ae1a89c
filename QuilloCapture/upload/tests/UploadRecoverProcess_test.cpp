// The real capture program's upload and recover commands, started by a test parent and given a
// credential frame: uploads to a loopback fake of the web API, and the recovery of a take whose
// writer was killed mid-run.
#include <signal.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "support/fake_web_api.h"
#include "support/virtual_display.h"
#include "take/MediaManifestReading.h"
#include "tests/support/capture_process.h"
#include "tests/support/fake_recording_api.h"
#include "tests/support/take_fixtures.h"

namespace quillo::capture {
namespace {

using apitest::FakeRecordingAPI;
using nlohmann::json;

// The tests pass this key in the credential frame on the program's input, not on its command line;
// the route test later looks for it in the request headers.
const std::string kKey = "access-key-1";
// Doubles as the name of the take's folder and as a part of each stored object's key, as in
// "org_1/<id>/manifest.json".
const std::string kId = "rec_aaaaaaaaaaaaaaaa";

// Keeps the order of the text. An empty prefix matches each line, blank ones too, and a last line
// without a newline still counts.
std::vector<std::string> linesOf(const std::string& text, const std::string& prefix = "") {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) out.push_back(line);
    return out;
}

// The program mixes JSON events with plain lines, so only lines that begin with a brace are tried.
// Parsing runs with exceptions off: a malformed line gives a discarded value, fails is_object()
// and is passed over. The kinds come back in the order they were printed, which the tests compare
// exactly.
std::vector<std::string> eventKinds(const std::string& out) {
    std::vector<std::string> kinds;
    for (const auto& line : linesOf(out, "{")) {
        auto e = json::parse(line, nullptr, false);
        if (e.is_object() && e.contains("kind")) kinds.push_back(e["kind"]);
    }
    return kinds;
}

// GoogleTest builds a new fixture for each test, so no test sees another's fake API or take. The
// commands run as real processes and meet the test only through the take's files, the API's log
// and the captured output.
class UploadRecoverProcess : public CaptureProcessTest {
protected:
    // Sets only the path. The folder itself is made later, by a synthetic take or by the process
    // that records into it.
    void SetUp() override {
        CaptureProcessTest::SetUp();
        take_ = temp_home_.home() / "takes" / kId;
    }
    process::Output upload() {
        return uploadWith(throughParent("quillo-capture", {"upload", "--dir", take_.string(), "--api-base-url",
                                                            api_.baseURL(), "--recording-id", kId}));
    }
    // Split from upload() so that a test can add environment variables to the spawn options before
    // the program starts.
    process::Output uploadWith(const process::SpawnOptions& o) { return runHolding(o, frame(kKey)); }
    // Reads the file again on each call, so a call after the program's exit shows the state it
    // left on disk. value() throws if the record does not decode, which fails the test.
    RecordingUploadJobRecord job() {
        return decodeUploadJob(mediatest::readFile(take_ / "upload-job.json")).value();
    }
    // No recording id is passed, yet the output has to name it, so the program must get it from
    // the folder or from what lies in it.
    process::Output recover() {
        return runHolding(throughParent("quillo-capture", {"recover", "--dir", take_.string()}), frame(""));
    }
    // Recovers a take whose writer was killed: every fragment file in place is kept (at most
    // the one being written is lost, as it never was in place), and the take plays.
    std::optional<MediaManifest> expectRecovered(std::size_t videoFragments) {
        // This helper returns a value, so it can't use the ASSERT macros, which need a void
        // function. The checks go on after a failure, and only an undecodable manifest ends it
        // early, before it would be dereferenced.
        auto out = recover();
        EXPECT_EQ(out.status.describe(), "exit status 0") << out.err;
        EXPECT_EQ(out.out, "Recovered recording: " + kId + "\n");
        EXPECT_EQ(out.err, "");
        auto manifest = decodeMediaManifest(mediatest::readFile(take_ / "manifest.json"));
        EXPECT_TRUE(manifest.has_value());
        if (!manifest) return std::nullopt;
        // One manifest segment for each fragment file: a lower count means that recovery dropped
        // footage, a higher one that it listed a file which is not there.
        EXPECT_EQ(manifest->segments.size(), videoFragments);
        // Decodes the whole playlist and throws the pictures away. With "-v error" ffmpeg prints
        // only errors, and it can exit with 0 in spite of some, so the empty output is checked as
        // well as the status.
        auto decode =
            mediatest::run("ffmpeg -v error -i " + mediatest::quoted(take_ / "segments/playlist.m3u8") + " -f null -");
        EXPECT_EQ(decode.status, 0);
        EXPECT_EQ(decode.output, "");
        EXPECT_TRUE(fs::exists(take_ / "thumbnail.jpg"));
        EXPECT_EQ(job().state, RecordingUploadJobState::completed);
        // A recovered job is completed and still has text in lastError, so that field alone does
        // not mean failure.
        EXPECT_EQ(job().lastError, std::string(kRecoveredNote));
        return *manifest;
    }

    FakeRecordingAPI api_;
    fs::path take_;
};

// The count is chosen to cross a batch limit: 125 segments make 129 objects with the take's other
// files, one more than the 128 whose URLs are asked for at once. Hence the two batches of 128 and
// 1 below.
TEST_F(UploadRecoverProcess, UploadsATakeAndCompletesTheJob) {
    taketest::syntheticTake(take_, 125);
    taketest::writeJob(take_, taketest::uploadJobFor(api_.baseURL(), kKey));
    // Holds each transfer open for a moment so that several overlap; without it the check for at
    // least two in flight could miss them.
    api_.with([](auto& a) { a.script.transferDelay = 10ms; return 0; });
    auto out = upload();
    EXPECT_EQ(out.status.describe(), "exit status 0") << out.err;
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(linesOf(out.out, "Uploaded object: ").size(), 129u);
    EXPECT_EQ(linesOf(out.out, "Uploaded recording: "), (std::vector<std::string>{"Uploaded recording: " + kId}));
    EXPECT_EQ(linesOf(out.out, "Checked objects: "), (std::vector<std::string>{"Checked objects: 129"}));
    EXPECT_EQ(linesOf(out.out, "QUILLO_RECORDING_STATUS="),
              (std::vector<std::string>{"QUILLO_RECORDING_STATUS=finalized"}));
    EXPECT_EQ(eventKinds(out.out), (std::vector<std::string>{"uploaded", "page_url", "finalized"}));

    // The transfers run side by side, so only the fixed ends of the log are compared: the three
    // calls before the first transfer, and "complete", which has to come after the last one.
    auto calls = api_.callLog();
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
              (std::vector<std::string>{"status", "create", "upload-urls"}));
    EXPECT_EQ(calls.back(), "complete");
    api_.with([](auto& a) {
        EXPECT_EQ(a.batches.size(), 2u);
        EXPECT_EQ(a.batches.at(0).size(), 128u);
        EXPECT_EQ(a.batches.at(1).size(), 1u);
        return 0;
    });
    // The upper bound is the program's limit on parallel transfers, the lower one shows that it
    // does not send the objects one after another.
    EXPECT_LE(api_.maxInFlight.load(), 6);
    EXPECT_GE(api_.maxInFlight.load(), 2);
    EXPECT_EQ(job().state, RecordingUploadJobState::completed);
    EXPECT_EQ(job().uploadAttempts, 1u);
}

// Each row sets how the fake answers and the state the job starts in, then gives the exit code,
// messages, events and final state. The rows also show which starting states may be uploaded:
// ready, failed and uploading go ahead, while completed and canceled are refused before any call
// is made.
TEST_F(UploadRecoverProcess, OutcomesOfAnUpload) {
    struct Case {
        std::string name;
        std::function<void(FakeRecordingAPI::Script&)> script;
        RecordingUploadJobState initial;
        int exit;
        std::string err;  // empty: not checked beyond its start
        RecordingUploadJobState final;
        std::vector<std::string> events;
        // Without a value the call log is not compared; an empty list is a check of its own and
        // means that no call may be made.
        std::optional<std::vector<std::string>> calls;
    };
    const std::vector<std::string> failed{"failed"};
    // The remote state decides how much is left to do. After "uploaded" only the completion call
    // follows the status call, and after "finalized" or "finalizing" nothing does. None of the
    // three creates the recording again or sends an object, yet the parent still gets the uploaded
    // and page_url events.
    std::vector<Case> cases = {
        {"another id from create", [](auto& s) { s.createRecordingId = "rec_other"; }, RecordingUploadJobState::ready, 1,
         "error: Upload API returned a different recording ID.\n", RecordingUploadJobState::failed, failed,
         std::vector<std::string>{"status", "create"}},
        {"another id from completion", [](auto& s) { s.completeRecordingId = "rec_other"; }, RecordingUploadJobState::ready,
         1, "error: Upload completion returned a different recording ID.\n", RecordingUploadJobState::failed, failed,
         std::nullopt},
        {"no eighth URL", [](auto& s) { s.missingUrlAt = 7; }, RecordingUploadJobState::failed, 1, "",
         RecordingUploadJobState::failed, failed, std::nullopt},
        {"503 for the URLs", [](auto& s) { s.failUploadUrls = 1; }, RecordingUploadJobState::uploading, 1,
         "error: HTTP 503 for /api/recordings/" + kId + "/upload-urls: Service unavailable.\n",
         RecordingUploadJobState::failed, failed, std::nullopt},
        {"remote uploaded", [](auto& s) { s.remoteState = "uploaded"; }, RecordingUploadJobState::ready, 0, "",
         RecordingUploadJobState::completed, {"uploaded", "page_url", "finalized"},
         std::vector<std::string>{"status", "complete"}},
        {"remote finalized", [](auto& s) { s.remoteState = "finalized"; }, RecordingUploadJobState::ready, 0, "",
         RecordingUploadJobState::completed, {"uploaded", "page_url", "finalized"}, std::vector<std::string>{"status"}},
        {"remote finalizing", [](auto& s) { s.remoteState = "finalizing"; }, RecordingUploadJobState::ready, 0, "",
         RecordingUploadJobState::completed, {"uploaded", "page_url", "processing"}, std::vector<std::string>{"status"}},
        // A job that already ended is refused without telling the parent it failed.
        {"job already completed", [](auto&) {}, RecordingUploadJobState::completed, 1,
         "error: Recording job is not pending upload.\n", RecordingUploadJobState::completed, {},
         std::vector<std::string>{}},
        {"job already canceled", [](auto&) {}, RecordingUploadJobState::canceled, 1,
         "error: Recording job is not pending upload.\n", RecordingUploadJobState::canceled, {},
         std::vector<std::string>{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so the folder, the script, the call log and the stored
        // objects are all reset; otherwise a row would see what the one before it left behind.
        fs::remove_all(take_);
        taketest::syntheticTake(take_, 10);
        taketest::writeJob(take_, taketest::uploadJobFor(api_.baseURL(), kKey, kId, c.initial));
        api_.with([&](auto& a) {
            a.script = FakeRecordingAPI::Script{};
            c.script(a.script);
            a.calls.clear();
            a.stored.clear();
            return 0;
        });
        auto out = upload();
        EXPECT_EQ(out.status.describe(), "exit status " + std::to_string(c.exit)) << out.err;
        if (!c.err.empty()) {
            EXPECT_EQ(out.err, c.err);
        } else if (c.exit != 0) {
            EXPECT_TRUE(out.err.starts_with("error: ")) << out.err;
        }
        EXPECT_EQ(eventKinds(out.out), c.events);
        // A run that reports events prints exactly one status line, whether it succeeds or fails.
        // A refused job prints neither.
        EXPECT_EQ(linesOf(out.out, "QUILLO_RECORDING_STATUS=").size(), c.events.empty() ? 0u : 1u);
        EXPECT_EQ(job().state, c.final);
        if (c.final == RecordingUploadJobState::failed) {
            // The job stores the message without its frame: 7 characters of "error: " in front and
            // one newline behind, 8 in all. For "error: abc\n", 11 characters long, this is
            // substr(7, 3), or "abc".
            EXPECT_EQ(job().lastError, out.err.substr(7, out.err.size() - 8));
        }
        if (c.calls) {
            EXPECT_EQ(api_.callLog(), *c.calls);
        }
    }
}

// The marker is written once six transfers are under way, which is the most the program runs at a
// time. With 40 segments many objects are still waiting then, so a seventh "put" in the log would
// mean that the program went on after the cancel.
TEST_F(UploadRecoverProcess, TheCancelMarkerEndsAnUploadMidRun) {
    taketest::syntheticTake(take_, 40);
    taketest::writeJob(take_, taketest::uploadJobFor(api_.baseURL(), kKey));
    // Half a second is long against the 5 ms polling below, so the six transfers are still open
    // when the marker appears.
    api_.with([](auto& a) { a.script.transferDelay = 500ms; return 0; });
    std::thread marker([&] {
        // Gives up after 2000 rounds of 5 ms, about 10 s, so that the thread ends and join()
        // returns even if six transfers never run together.
        for (int i = 0; i < 2000 && api_.inFlight.load() < 6; ++i) std::this_thread::sleep_for(5ms);
        mediatest::writeFile(take_ / ".upload-canceled", "");
    });
    auto out = upload();
    marker.join();
    EXPECT_EQ(out.status.describe(), "exit status 1");
    EXPECT_EQ(out.err, "error: The recording upload was canceled.\n");
    // A cancel is recorded as a state of its own, not as a failure, and a canceled job is refused
    // by later uploads, as the table above shows.
    EXPECT_EQ(job().state, RecordingUploadJobState::canceled);
    auto calls = api_.callLog();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "put"), 6);  // no transfer started after it
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "complete"), 0);
}

TEST_F(UploadRecoverProcess, TheTestRouteTakesTheProductHostToALoopbackFake) {
    // The product's own https origin, as the desktop program passes it, reaching a loopback fake
    // signed by a test CA; a mapping to another machine in the same list is not taken.
    auto api = test::FakeWebApi::start("quillo.app");
    ASSERT_TRUE(api) << api.error().message;
    (*api)->serve_recording_uploads();
    taketest::syntheticTake(take_, 3);
    taketest::writeJob(take_, taketest::uploadJobFor("https://quillo.app", kKey));
    auto o = throughParent("quillo-capture", {"upload", "--dir", take_.string(), "--api-base-url", "https://quillo.app",
                                              "--recording-id", kId});
    // The program gets the fake's CA and the host mapping through its environment, which is why
    // this test builds the spawn options itself instead of calling upload().
    o.env.set("QUILLO_TEST_API_CA", (*api)->ca_file().string());
    o.env.set("QUILLO_TEST_API_CONNECT_TO", "quillo.app:443:10.1.2.3:443," + (*api)->connect_to());
    auto out = uploadWith(o);
    EXPECT_EQ(out.status.describe(), "exit status 0") << out.err;
    EXPECT_EQ(linesOf(out.out, "Uploaded recording: "), (std::vector<std::string>{"Uploaded recording: " + kId}));
    const auto stored = (*api)->stored_objects();
    for (const char* key : {"/manifest.json", "/segments/video/init.mp4", "/segments/video/segment_002.m4s"})
        EXPECT_TRUE(stored.contains("org_1/" + kId + key)) << key;
    // The key went with the API calls only, never to the signed storage of another origin.
    const auto requests = (*api)->server().requests();
    // With no requests logged the loop below would check nothing and still pass.
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) {
        if (r.path.starts_with("/api/")) {
            EXPECT_EQ(r.header("x-quillo-access-key"), kKey) << r.method << " " << r.path;
        } else {
            EXPECT_FALSE(r.has_header("x-quillo-access-key")) << r.method << " " << r.path;
        }
    }
}

// A storage that takes an object and then says nothing: the upload ends once nothing has moved
// for the limit, here shortened to 2 s through the test build's switch, with curl's time-out.
TEST_F(UploadRecoverProcess, AStorageThatStallsEndsTheUploadWithTheTimeOut) {
    taketest::syntheticTake(take_, 2);
    taketest::writeJob(take_, taketest::uploadJobFor(api_.baseURL(), kKey, kId, RecordingUploadJobState::ready));
    // Only the object whose key ends in this suffix is held back; the others go through, so the
    // run gets as far as a single stalled transfer.
    api_.with([](auto& a) {
        a.script.slowKeySuffix = "/manifest.json";
        a.script.slowDelay = std::chrono::seconds(12);
        return 0;
    });
    auto o = throughParent("quillo-capture", {"upload", "--dir", take_.string(), "--api-base-url", api_.baseURL(),
                                              "--recording-id", kId});
    o.env.set("QUILLO_TEST_UPLOAD_INACTIVITY_SECONDS", "2");
    const auto began = std::chrono::steady_clock::now();
    auto out = uploadWith(o);
    // The storage would answer after 12 s. Ending sooner shows that the program gave up by itself
    // and did not wait for that answer.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(12));
    EXPECT_EQ(out.status.describe(), "exit status 1") << out.err;
    EXPECT_TRUE(out.err.starts_with("error: Operation too slow.")) << out.err;
    EXPECT_EQ(job().state, RecordingUploadJobState::failed);
}

// ---- recovery of a take whose writer was killed --------------------------------------------

std::vector<fs::path> fragmentFiles(const fs::path& folder) {
    std::vector<fs::path> out;
    // Looks at this folder only and in no fixed order, which is enough as the callers use just the
    // count. The extension leaves out init.mp4, so the count can be compared with the manifest's
    // segments.
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".m4s") out.push_back(e.path());
    return out;
}

// Uses a helper that writes a take with audio, so that recovery of both tracks is checked without
// a display or the real recorder.
TEST_F(UploadRecoverProcess, RecoversATakeKilledWhileItWasWritten) {
    process::SpawnOptions writer;
    writer.program = helperProgram("capture_take_writer").string();
    writer.args = {take_.string(), "--audio"};
    auto child = process::spawn(writer);
    ASSERT_TRUE(child.has_value());
    // Waits up to 3000 rounds of 5 ms, about 15 s, for a given fragment. The kill then lands while
    // the writer is at work, with several whole fragments already on disk.
    for (int i = 0; i < 3000 && !fs::exists(take_ / "segments/video/segment_004.m4s"); ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(take_ / "segments/video/segment_004.m4s")) << "the writer made no segments";
    // SIGKILL can't be caught, so the writer gets no chance to finish the take. The missing
    // manifest checked below confirms that it had not finished by itself before.
    ASSERT_TRUE(child->kill(SIGKILL).has_value());
    (void)child->wait_for(5s);
    EXPECT_FALSE(fs::exists(take_ / "manifest.json"));
    // Every fragment file on disk was written whole; the one being written was not in place yet.
    const auto videoFiles = fragmentFiles(take_ / "segments/video");
    // Both counts are taken before recovery runs, so they describe what the kill left and not what
    // recovery made of it.
    const auto audioFiles = fragmentFiles(take_ / "segments/audio");

    auto manifest = expectRecovered(videoFiles.size());
    ASSERT_TRUE(manifest.has_value());
    ASSERT_TRUE(manifest->audioSegments.has_value());
    EXPECT_EQ(manifest->audioSegments->size(), audioFiles.size());
    EXPECT_EQ(manifest->audio->source, "system");

    // Now intact: a second run rebuilds nothing and still names the recording.
    auto before = taketest::snapshot(take_);
    auto again = recover();
    EXPECT_EQ(again.status.describe(), "exit status 0") << again.err;
    EXPECT_EQ(again.out, "Recovered recording: " + kId + "\n");
    // The snapshot was taken after the first recovery, so equality means that the second run left
    // the take as it was.
    EXPECT_EQ(taketest::snapshot(take_), before);
}


// ---- the real recorder ----------------------------------------------------------------------

class RealRecording : public UploadRecoverProcess {
protected:
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so a test never runs with a
    // null display_.
    void SetUp() override {
        UploadRecoverProcess::SetUp();
        test::VirtualDisplayOptions options;
        options.width = 640;
        options.height = 480;
        // This process keeps its own DISPLAY; record() sets the variable for the recorder alone.
        options.set_display_env = false;
        auto display = test::VirtualDisplay::start(options);
        ASSERT_TRUE(display.has_value()) << display.error().message;
        display_ = std::move(*display);
        // Lies in the runtime folder, outside the take, so it is never among the files that are
        // uploaded or recovered.
        stopFile_ = temp_home_.runtime_dir() / "control" / "stop-1.signal";
    }
    // The recorder ends only when the stop file appears. Half-second segments let the tests see
    // finished fragments soon after the start. Extra arguments go last; without any, as in the
    // kill test, no upload is set up.
    process::SpawnOptions record(std::vector<std::string> extra) {
        std::vector<std::string> args{"record", "-o", take_.string(), "--display", "0", "-r", "10", "--segment-duration",
                                      "0.5", "--until-stopped", "--stop-file", stopFile_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto o = throughParent("quillo-capture", args);
        o.env.set("DISPLAY", display_->name());
        return o;
    }
    void stop() {
        fs::create_directories(stopFile_.parent_path());
        mediatest::writeFile(stopFile_, "finish recording\n");
    }
    template <class Done>
    static bool waitUntil(Done done, std::chrono::milliseconds limit = 30s) {
        // Polls every 10 ms and returns as soon as the condition holds. On a time-out it returns
        // false and leaves the failure to the caller.
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(10ms))
            if (done()) return true;
        return false;
    }

    // Held by the fixture because the X server has to outlive the recorder that captures it.
    std::unique_ptr<test::VirtualDisplay> display_;
    fs::path stopFile_;
};

// runHolding() returns only when the recorder exits, and the recorder exits only after stop(). The
// watcher therefore has its own thread: it waits for a segment to reach the storage, notes the
// state of the take and then ends the recording.
TEST_F(RealRecording, ARecordingWithUploadStreamsItsSegmentsAndCompletesAfterStop) {
    const std::string prefix = "org_1/" + kId + "/";
    bool streamedWhileRecording = false;
    std::optional<RecordingUploadJobState> stateMeanwhile;
    std::thread watcher([&] {
        streamedWhileRecording =
            waitUntil([&] { return api_.storedKeys().contains(prefix + "segments/video/segment_001.m4s"); });
        // Still recording: no manifest anywhere yet, the job not ready.
        streamedWhileRecording = streamedWhileRecording && !fs::exists(take_ / "manifest.json") &&
                                 !api_.storedKeys().contains(prefix + "manifest.json");
        // Tests the result instead of calling value(), as an exception that leaves a thread's
        // function would end the whole test program.
        if (auto job = decodeUploadJob(mediatest::readFile(take_ / "upload-job.json"))) stateMeanwhile = job->state;
        // Reached even when the wait above timed out; otherwise the recorder would be left
        // running.
        stop();
    });
    auto out = runHolding(record({"--api-base-url", api_.baseURL(), "--recording-id", kId,
                                  "--background-upload-threshold", "0.5"}),
                          frame(kKey));
    // Must come before the two results are read: the watcher writes them without a lock, and
    // join() makes those writes visible here.
    watcher.join();
    EXPECT_EQ(out.status.describe(), "exit status 0") << out.err << out.out;
    EXPECT_TRUE(streamedWhileRecording);
    EXPECT_EQ(stateMeanwhile, RecordingUploadJobState::recording);
    EXPECT_EQ(linesOf(out.out, "Quillo upload: recording session ready").size(), 1u);
    EXPECT_EQ(linesOf(out.out, "Quillo upload: background upload started").size(), 1u);
    EXPECT_EQ(linesOf(out.out, "QUILLO_RECORDING_STATUS="),
              (std::vector<std::string>{"QUILLO_RECORDING_STATUS=recording", "QUILLO_RECORDING_STATUS=stopped",
                                        "QUILLO_RECORDING_STATUS=uploading", "QUILLO_RECORDING_STATUS=finalized"}));

    auto job = decodeUploadJob(mediatest::readFile(take_ / "upload-job.json")).value();
    EXPECT_EQ(job.state, RecordingUploadJobState::completed);
    auto calls = api_.callLog();
    // A streamed recording is created at the start without asking for its status first, unlike the
    // upload command, whose first call is "status".
    EXPECT_EQ(calls.front(), "create");
    EXPECT_EQ(calls.back(), "complete");
    // Every segment of the finished take reached the storage, each once.
    auto manifest = decodeMediaManifest(mediatest::readFile(take_ / "manifest.json")).value();
    auto stored = api_.storedKeys();
    for (const auto& s : manifest.segments) EXPECT_TRUE(stored.contains(prefix + s.key)) << s.key;
    EXPECT_TRUE(stored.contains(prefix + "manifest.json"));
    std::map<std::string, int> puts;
    // storedInOrder keeps repeats, so counting its keys shows an object that was sent twice, once
    // while recording and again after the stop. The set of stored keys would hide that.
    api_.with([&](auto& a) {
        for (const auto& k : a.storedInOrder) ++puts[k];
        return 0;
    });
    for (const auto& [key, count] : puts) EXPECT_EQ(count, 1) << key;
}

TEST_F(RealRecording, ARecordingKilledMidRunIsRecovered) {
    auto spawn = record({});
    const fs::path pidfile = temp_home_.home() / "capture.pid";
    // The recorder is a child of the test parent, so spawn() gives a handle on the parent only.
    // The parent writes the recorder's pid to this file so that the test can kill the right
    // process.
    spawn.env.set("QUILLO_TEST_PARENT_PIDFILE", pidfile.string());
    auto parent = process::spawn(spawn);
    ASSERT_TRUE(parent.has_value());
    // The frame is written by hand because runHolding() would wait for the exit, while this test
    // has to act during the run.
    ASSERT_TRUE(write_all(parent->stdin_pipe().get(), frame("")).has_value());
    ASSERT_TRUE(waitUntil([&] { return fs::exists(take_ / "segments/video/segment_002.m4s"); }))
        << "the recorder made no segments";
    int pid = 0;
    std::ifstream(pidfile) >> pid;
    // A failed read leaves pid at 0, and kill() with 0 would signal the test's own process group,
    // so the value is checked first.
    ASSERT_GT(pid, 1);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    (void)parent->wait_for(10s);
    EXPECT_FALSE(fs::exists(take_ / "manifest.json"));
    const auto videoFiles = fragmentFiles(take_ / "segments/video");

    auto manifest = expectRecovered(videoFiles.size());
    ASSERT_TRUE(manifest.has_value());
    // Fragments are numbered from 000, so segment_002 on disk means that at least three were
    // written before the kill.
    EXPECT_GE(manifest->segments.size(), 3u);
}

}  // namespace
}  // namespace quillo::capture
