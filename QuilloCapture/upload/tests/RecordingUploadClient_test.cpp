// The upload client and the background upload against a loopback fake of the web API and its
// storage. Waits between background passes run in virtual time (each scaled to a few real
// milliseconds so that a writer thread can interleave).
#include "upload/RecordingUploadClient.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/h2_front.h"
#include "take/MediaManifestReading.h"
#include "tests/support/fake_recording_api.h"
#include "tests/support/take_fixtures.h"
#include "upload/recording-upload-job.h"

namespace quillo::capture {
namespace {

namespace fs = std::filesystem;
using apitest::FakeRecordingAPI;
using mediatest::TempDir;
using mediatest::writeFile;
using namespace std::chrono_literals;

// The job file written by store() and the options given to the client both carry this key. They
// have to match, because opening a take folder checks its job against the options.
const std::string kKey = "access-key-1";
const std::string kId = "rec_aaaaaaaaaaaaaaaa";
const std::string kPrefix = "org_1/rec_aaaaaaaaaaaaaaaa";

std::string obj(const std::string& relative) { return kPrefix + "/" + relative; }

// Logs each requested wait in virtual time and sleeps it divided by a scale.
class ScaledSleeper final : public UploadSleeper {
public:
    // With the default scale one second of virtual time lasts 20 ms, so a threshold of 3 s is over
    // after 60 ms.
    explicit ScaledSleeper(int scale = 50) : scale_(scale) {}
    // Returns true when the whole wait has passed and false when the token ended it early. The
    // wait is logged before it begins, so a cancelled one appears in waits() too. The mutex is
    // free during the wait itself, so that a test can call now() and waits() from its own thread
    // meanwhile.
    bool sleep(std::chrono::nanoseconds d, const UploadCancelToken& token) override {
        {
            std::lock_guard lock(mutex_);
            waits_.push_back(d);
        }
        bool cancelled = token.waitFor(d / scale_);
        if (!cancelled) {
            std::lock_guard lock(mutex_);
            // Virtual time moves by the full requested length, not the scaled one, and a cancelled
            // wait adds nothing. Differences between two readings are therefore exact and can be
            // compared with EXPECT_EQ.
            now_ += d;
        }
        return !cancelled;
    }
    std::chrono::nanoseconds now() const {
        std::lock_guard lock(mutex_);
        return now_;
    }
    std::vector<std::chrono::nanoseconds> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    int scale_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::nanoseconds> waits_;
    std::chrono::nanoseconds now_{0};
};

// Holds one fake API, one take folder and one open store per test. Clients are cheap and made anew
// for each call; what has to survive between calls lives in the RecordingUploadRunState that the
// test passes in.
class UploadClient : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path / "take";
        fs::create_directories(root_);
    }
    // Passing std::nullopt leaves the recording id out of the options, while the job on disk still
    // names kId.
    RecordingUploadOptions options(std::optional<std::string> id = kId, double threshold = 3) {
        RecordingUploadOptions o;
        o.accessKey = kKey;
        o.apiBaseURL = api_.baseURL();
        o.recordingId = std::move(id);
        o.backgroundUploadThresholdSeconds = threshold;
        return o;
    }
    // Writes the job file and opens the folder on the first call, then hands out the same store,
    // since that store holds the folder's ownership lock. The state argument therefore counts on
    // the first call alone: after run() has opened the store as `recording`, a plain store() does
    // not turn the job into `ready`.
    RecordingUploadJobFileStore& store(RecordingUploadJobState state = RecordingUploadJobState::ready) {
        if (!store_) {
            // The job must be on disk before open(): the store creates a missing one only when
            // capturing, and capturing is false here.
            taketest::writeJob(root_, taketest::uploadJobFor(api_.baseURL(), kKey, kId, state));
            store_ = RecordingUploadJobFileStore::open(root_, options(), false, false, false).value();
        }
        return *store_;
    }
    RecordingUploadClientSettings settings() {
        RecordingUploadClientSettings s;
        s.http.inactivityLimit = 10s;
        // The background task prints from its own thread, hence the mutex. The callback refers to
        // the fixture, so no client or run may outlive it.
        s.printLine = [this](const std::string& line) {
            std::lock_guard lock(linesMutex_);
            lines_.push_back(line);
        };
        return s;
    }
    RecordingUploadWebClient client(std::optional<std::string> id = kId) {
        return RecordingUploadWebClient(options(id), store(), UploadArtifactBuilder(), settings());
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(linesMutex_);
        return lines_;
    }
    // Filters the copy that lines() returns, so linesMutex_ is not held here and is not locked
    // twice.
    std::vector<std::string> linesStartingWith(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.starts_with(prefix)) out.push_back(l);
        return out;
    }

    FakeRecordingAPI api_;
    TempDir dir_;
    fs::path root_;
    // Declared after dir_, so it is destroyed first and lets go of the ownership lock before the
    // temporary folder goes away.
    std::unique_ptr<RecordingUploadJobFileStore> store_;
    std::mutex linesMutex_;
    std::vector<std::string> lines_;
};

TEST_F(UploadClient, UploadsATakeInBatchesWithSixTransfersAtMost) {
    taketest::syntheticTake(root_, 125);  // with manifest, playlist, init and thumbnail: 129 objects
    // The delay keeps transfers open long enough to overlap; without it the count in flight might
    // never reach its limit of six.
    api_.with([](auto& a) { a.script.transferDelay = 15ms; return 0; });
    RecordingUploadRunState state;
    auto result = client().finishUpload(root_, state);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->recordingId, kId);
    EXPECT_EQ(result->state, "finalized");
    EXPECT_EQ(result->checkedObjectCount, 129);

    auto calls = api_.callLog();
    ASSERT_GE(calls.size(), 4u);
    // The status request comes first because the options name a recording id. The fake knows no
    // such recording yet, so create and the first batch of URLs follow.
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
              (std::vector<std::string>{"status", "create", "upload-urls"}));
    EXPECT_EQ(calls.back(), "complete");
    // The second batch asks for its URLs only after every transfer of the first.
    auto second = std::find(calls.begin() + 3, calls.end(), "upload-urls");
    ASSERT_NE(second, calls.end());
    // The search for `second` began behind the first "upload-urls" at index 2, so this range holds
    // the transfers of the first batch. A batch takes at most 128 objects, which splits 129 into
    // 128 and 1.
    EXPECT_EQ(std::count(calls.begin() + 3, second, "put"), 128);
    EXPECT_EQ(std::count(second, calls.end(), "put"), 1);

    api_.with([](auto& a) {
        EXPECT_EQ(a.batches.size(), 2u);
        EXPECT_EQ(a.batches.at(0).size(), 128u);
        EXPECT_EQ(a.batches.at(1).size(), 1u);
        EXPECT_EQ(a.createBodies.at(0), nlohmann::json({{"recordingId", kId}}));
        return 0;
    });
    // An exact match checks both sides: the limit is never passed, and it is really used.
    EXPECT_EQ(api_.maxInFlight.load(), 6);
    EXPECT_EQ(api_.storedKeys().size(), 129u);
    EXPECT_EQ(state.uploadedObjectKeys().size(), 129u);

    // One line per success.
    auto uploaded = linesStartingWith("Uploaded object: ");
    EXPECT_EQ(uploaded.size(), 129u);
    std::set<std::string> printed;
    // 17 is the length of "Uploaded object: ", so what remains is the bare object key. With 129
    // lines and 129 distinct keys, no object can have been reported twice.
    for (const auto& l : uploaded) printed.insert(l.substr(17));
    EXPECT_EQ(printed, api_.storedKeys());

    // The manifest goes up under object keys.
    auto manifest = decodeMediaManifest(api_.with([](auto& a) { return a.stored.at(kPrefix + "/manifest.json"); }));
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->segments.at(3).key, obj("segments/video/segment_003.m4s"));
}

// A take of 20 objects: the requests reuse their connections instead of opening one each. Over
// HTTP/1.1 a connection carries one request at a time, so the six transfers in flight hold at
// most six; where the server speaks HTTP/2, everything goes over one, the six as streams on it.
TEST_F(UploadClient, ATakeReusesItsConnections) {
    taketest::syntheticTake(root_, 16);  // with manifest, playlist, init and thumbnail: 20 objects
    api_.with([](auto& a) { a.script.transferDelay = 30ms; return 0; });
    RecordingUploadRunState plain;
    ASSERT_TRUE(client().finishUpload(root_, plain).has_value());
    EXPECT_EQ(api_.storedKeys().size(), 20u);
    const auto requests = api_.server->request_count();
    EXPECT_GE(requests, 24u);  // status, create, upload URLs, 20 objects, complete
    EXPECT_LE(api_.server->connection_count(), 6u) << "over " << requests << " requests";

    // The second half repeats the upload through an HTTP/2 front that passes requests on to the
    // same fake server.
    auto front = test::H2Front::start(api_.server->port());
    ASSERT_TRUE(front) << front.error().message;
    api_.with([&](auto& a) {
        // The signed URLs have to point at the front as well, otherwise the transfers would go
        // straight to the plain server and the front would see the API calls alone.
        a.script.storageBase = (*front)->url();
        // Emptied so that the 20 keys counted below come from the second run.
        a.stored.clear();
        return 0;
    });
    // The first run has already raised this maximum, so it must start from zero for the last check
    // to say anything about HTTP/2.
    api_.maxInFlight = 0;
    RecordingUploadOptions o = options();
    // Just this client gets the front's address. The store is already open and was checked against
    // the plain one, so the difference does not matter to it.
    o.apiBaseURL = (*front)->url();
    RecordingUploadClientSettings s = settings();
    s.http.caFile = (*front)->ca_file();
    // A fresh state is needed, because `plain` already counts all 20 objects as uploaded.
    RecordingUploadRunState state;
    auto done = RecordingUploadWebClient(o, store(), UploadArtifactBuilder(), s).finishUpload(root_, state);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(api_.storedKeys().size(), 20u);
    // One connection is expected; the bound leaves room for a second.
    EXPECT_LE((*front)->connections(), 2u);
    EXPECT_GT(api_.maxInFlight.load(), 1) << "the transfers still run side by side";
}

TEST_F(UploadClient, ASmallBatchStartsAllItsTransfersAndReportsThemAsTheyFinish) {
    taketest::syntheticTake(root_, 0);  // manifest, playlist, init, thumbnail
    api_.with([](auto& a) {
        a.script.transferDelay = 100ms;
        a.script.slowKeySuffix = "/manifest.json";  // first in the list, last to finish
        // The manifest needs 600 ms and the other three 100 ms. All four fit under the limit of
        // six and start together, so the manifest's line comes last although it is first in the
        // list: lines follow completion, not list order.
        a.script.slowDelay = 600ms;
        return 0;
    });
    RecordingUploadRunState state;
    ASSERT_TRUE(client().finishUpload(root_, state).has_value());
    EXPECT_EQ(api_.maxInFlight.load(), 4);
    auto uploaded = linesStartingWith("Uploaded object: ");
    ASSERT_EQ(uploaded.size(), 4u);
    EXPECT_EQ(uploaded.back(), "Uploaded object: " + obj("manifest.json"));
}

// Each row sets what the status request reports and checks what the client does next. An
// "uploaded" recording just needs completing, the finalizing and finalized states are returned as
// they are, and "uploading" or an unknown recording leads to a full upload of 6 objects: 2
// segments and the 4 other files.
TEST_F(UploadClient, RemoteStatesDecideWhatIsSent) {
    taketest::syntheticTake(root_, 2);
    struct Case {
        std::optional<std::string> remote;
        std::vector<std::string> calls;  // before any transfer
        std::string state;
        std::int64_t checked;
    };
    std::vector<Case> cases = {
        {"uploaded", {"status", "complete"}, "finalized", 0},
        {"finalized", {"status"}, "finalized", 0},
        {"finalizing", {"status"}, "finalizing", 0},
        {"finalization_failed", {"status"}, "finalization_failed", 0},
        {"uploading", {"status", "create", "upload-urls"}, "finalized", 6},
        {std::nullopt, {"status", "create", "upload-urls"}, "finalized", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote.value_or("404"));
        api_.with([&](auto& a) {
            a.script.remoteState = c.remote;
            a.calls.clear();
            a.stored.clear();
            return 0;
        });
        RecordingUploadRunState state;
        auto r = client().finishUpload(root_, state);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->state, c.state);
        EXPECT_EQ(r->checkedObjectCount, c.checked);
        auto calls = api_.callLog();
        // The front of the log is compared, so the transfers and the closing call of the uploading
        // rows are left aside. std::min keeps the range inside a log that is shorter than
        // expected.
        EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + std::min(calls.size(), c.calls.size())), c.calls);
    }
}

TEST_F(UploadClient, EveryReturnedIdIsChecked) {
    taketest::syntheticTake(root_, 1);
    struct Case {
        std::string name;
        std::function<void(FakeRecordingAPI::Script&)> script;
        std::string message;
    };
    std::vector<Case> cases = {
        {"create", [](auto& s) { s.createRecordingId = "rec_other"; }, "Upload API returned a different recording ID."},
        {"prefix", [](auto& s) { s.objectPrefix = "org_1/other"; },
         "API returned mismatched recording prefix and uploadInstructions.objectPrefix."},
        {"status",
         [](auto& s) {
             // A state is set along with the wrong id because an unset one stands for a 404, which
             // would lead on to create instead of the id check.
             s.remoteState = "uploading";
             s.statusRecordingId = "rec_other";
         },
         "Recording status returned a different recording ID."},
        {"completion", [](auto& s) { s.completeRecordingId = "rec_other"; }, "Upload completion returned a different recording ID."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api_.with([&](auto& a) {
            // A whole new script per row, so that the wrong id of one row does not reach the next.
            a.script = FakeRecordingAPI::Script{};
            c.script(a.script);
            a.stored.clear();
            return 0;
        });
        RecordingUploadRunState state;
        auto r = client().finishUpload(root_, state);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
        // The completion id arrives last, when all 5 objects (1 segment and 4 other files) are
        // already stored. The create and prefix rows fail before any response is kept in the
        // state.
        if (c.name == "completion") {
            EXPECT_EQ(api_.storedKeys().size(), 5u);  // after all transfers
        } else if (c.name != "status") {
            // Nothing kept: the next call creates again.
            EXPECT_FALSE(state.preparedCreateResponse().has_value());
        }
    }
}

TEST_F(UploadClient, CreateBodyWithoutARecordingId) {
    RecordingUploadRunState state;
    // The fake answers with its own id, which is the job's.
    ASSERT_TRUE(client(std::nullopt).prepareUpload(state).has_value());
    // Without an id in the options the body is an empty object, not one with a null id.
    EXPECT_EQ(api_.with([](auto& a) { return a.createBodies.at(0); }), nlohmann::json::object());
    // The create call is made once per run state.
    ASSERT_TRUE(client(std::nullopt).prepareUpload(state).has_value());
    // The second call goes through a different client, so it is the run state that remembers the
    // create response. prepareUpload on its own does not ask for the status.
    EXPECT_EQ(api_.callLog(), (std::vector<std::string>{"create"}));
}

TEST_F(UploadClient, AMissingSignedURLFailsWhenItsTurnComes) {
    taketest::syntheticTake(root_, 10);
    api_.with([](auto& a) {
        a.script.missingUrlAt = 7;  // the eighth artifact
        a.script.transferDelay = 20ms;
        return 0;
    });
    RecordingUploadRunState state;
    auto c = client();
    // Prepares and builds by hand instead of calling finishUpload, so that the test has the
    // artifact list and can name the eighth key.
    auto prepared = c.prepareUpload(state).value();
    auto artifacts = UploadArtifactBuilder().buildUploadArtifacts(root_, prepared.recording, prepared.uploadInstructions, {});
    ASSERT_TRUE(artifacts.has_value());
    auto r = c.upload(*artifacts, state);
    ASSERT_FALSE(r.has_value());
    const std::string eighth = (*artifacts)[7].key;
    EXPECT_EQ(r.error().message, "API did not return a signed upload URL for " + eighth + ".");
    // The transfers that finished stay recorded; the eighth was never sent.
    auto sent = state.uploadedObjectKeys();
    // Six transfers start at once. The seventh starts when one of them ends and the eighth's turn
    // comes when a second one ends, so at least two have finished by the time the missing URL is
    // noticed.
    EXPECT_GE(sent.size(), 2u);
    EXPECT_LT(sent.size(), artifacts->size());
    EXPECT_FALSE(sent.contains(eighth));
    auto stored = api_.storedKeys();
    // Transfers still running at the failure are waited for and recorded, so the state matches the
    // storage exactly and a later call can go on from it.
    EXPECT_EQ(sent, UploadedKeySet(stored.begin(), stored.end()));
}

TEST_F(UploadClient, FailuresOfTheAPIPassThrough) {
    taketest::syntheticTake(root_, 1);
    api_.with([](auto& a) { a.script.failUploadUrls = 1; return 0; });
    RecordingUploadRunState state;
    auto r = client().finishUpload(root_, state);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "HTTP 503 for /api/recordings/" + kId + "/upload-urls: Service unavailable.");
    // The same state goes on where it stopped: no second create.
    ASSERT_TRUE(client().finishUpload(root_, state).has_value());
    // Both counts cover the two finishUpload calls together. A state that already holds the create
    // response skips the status request as well as create.
    auto calls = api_.callLog();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "create"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "status"), 1);
}

TEST_F(UploadClient, TheCancelMarkerStopsEverything) {
    taketest::syntheticTake(root_, 30);
    // Opens the store while the folder has no marker, so that the checks below concern the
    // client's calls and not the opening.
    store();
    // Present before: nothing is asked for.
    writeFile(root_ / ".upload-canceled", "");
    RecordingUploadRunState state;
    auto c = client();
    for (auto r : {c.prepareUpload(state).error(), c.readCompletedUpload().error(), c.completeRemoteUpload(kId).error(),
                   c.finishUpload(root_, state).error()})
        EXPECT_TRUE(isCancellation(r)) << r.message;
    // An empty list succeeds even with the marker present, since there is nothing to send.
    EXPECT_TRUE(c.upload({}, state).has_value());
    EXPECT_TRUE(api_.callLog().empty());

    // Made while transfers run: running ones end, no new one starts.
    fs::remove(root_ / ".upload-canceled");
    // The marker thread waits until all six slots are busy. The 400 ms delay then gives it time to
    // write the marker before a slot comes free, which is why exactly six puts are expected.
    api_.with([](auto& a) { a.script.transferDelay = 400ms; return 0; });
    std::thread marker([&] {
        while (api_.inFlight.load() < 6) std::this_thread::sleep_for(5ms);
        writeFile(root_ / ".upload-canceled", "");
    });
    auto r = client().finishUpload(root_, state);
    // Joined before any ASSERT: a failed one returns from the test, and destroying a thread that
    // is still joinable ends the whole process.
    marker.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(isCancellation(r.error())) << r.error().message;
    auto calls = api_.callLog();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "put"), 6);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "complete"), 0);
}

TEST_F(UploadClient, ACancelledTokenEndsTheBatch) {
    taketest::syntheticTake(root_, 20);
    api_.with([](auto& a) { a.script.transferDelay = 400ms; return 0; });
    // Shared between the client and the cancelling thread. No marker is written here, so the token
    // alone must stop the batch, with the same cancellation error as the marker gives.
    auto token = std::make_shared<UploadCancelToken>();
    RecordingUploadWebClient c(options(), store(), UploadArtifactBuilder(), settings(), token);
    std::thread cancel([&] {
        while (api_.inFlight.load() < 6) std::this_thread::sleep_for(5ms);
        token->cancel();
    });
    RecordingUploadRunState state;
    auto r = c.finishUpload(root_, state);
    cancel.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(isCancellation(r.error())) << r.error().message;
    auto calls = api_.callLog();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "put"), 6);
}

// ---- run state ------------------------------------------------------------------------------

TEST_F(UploadClient, SegmentDiscovery) {
    fs::create_directories(root_ / "segments/video");
    fs::create_directories(root_ / "segments/audio");
    for (int i = 0; i < 30; ++i) writeFile(root_ / fmt::format("segments/video/segment_{:03d}.m4s", i), "x");
    writeFile(root_ / "segments/video/segment_031.m4s", "after a gap");
    fs::create_directories(root_ / "segments/audio/segment_000.m4s");  // a folder in its place
    RecordingUploadRunState state;
    auto first = state.discoverAndTakePending(root_, kPrefix, 24).value();
    EXPECT_EQ(first.size(), 24u);
    // Taking segments does not remove them from the pending set: 24 were handed out and all 30 are
    // still there. They leave it through markUploaded, so a segment whose transfer fails is
    // offered again.
    EXPECT_EQ(state.pendingSegmentObjectKeys().size(), 30u);
    // Discovery stops at the first missing number, so 031 stays unseen until 030 exists.
    EXPECT_EQ(state.nextVideoSegmentIndex(), 30);
    // A folder with a segment's name does not count as a segment, so the audio index does not
    // move.
    EXPECT_EQ(state.nextAudioSegmentIndex(), 0);
    for (const auto& k : first) state.markUploaded(k);
    writeFile(root_ / "segments/video/segment_030.m4s", "x");
    auto second = state.discoverAndTakePending(root_, kPrefix, 24).value();
    EXPECT_EQ(second.size(), 8u);  // the other 6, then 030 and 031
    EXPECT_EQ(state.nextVideoSegmentIndex(), 32);
    EXPECT_TRUE(state.pendingSegmentObjectKeys().contains(obj("segments/video/segment_031.m4s")));

    EXPECT_EQ(segmentFileName(7), "segment_007.m4s");
    // Three digits are the minimum width; larger numbers grow instead of being cut.
    EXPECT_EQ(segmentFileName(1000), "segment_1000.m4s");
}

// ---- background run -------------------------------------------------------------------------

class BackgroundUpload : public UploadClient {
protected:
    // Call this before any other use of store() in a test, since the first call decides the job's
    // state, and a run belongs to a job that is still `recording`.
    std::unique_ptr<RecordingUploadWebRun> run(double threshold) {
        RecordingUploadRunSettings s;
        s.client = settings();
        s.sleeper = &sleeper_;
        return std::make_unique<RecordingUploadWebRun>(options(kId, threshold), store(RecordingUploadJobState::recording),
                                                       root_, s);
    }
    void finishTake(int segments) {
        // The recorder's last steps: the rest of the files, then the job is ready.
        taketest::syntheticTake(root_, segments);
        // Set last, once all files are in place. complete() is called after this step.
        ASSERT_TRUE(store().setState(RecordingUploadJobState::ready, std::nullopt).has_value());
    }
    // Counts from the ordered log, because storedKeys() is a set and would hide an object sent
    // twice.
    std::map<std::string, int> putsPerKey() {
        std::map<std::string, int> out;
        api_.with([&](auto& a) {
            for (const auto& k : a.storedInOrder) ++out[k];
            return 0;
        });
        return out;
    }
    // Polls for about 5 s at most. A failed ASSERT leaves this helper but not the calling test.
    // The condition runs without a lock held, so it must take the locks it needs.
    void waitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(done());
    }
    ScaledSleeper sleeper_;
};

TEST_F(BackgroundUpload, ThresholdZeroSendsEverythingAtTheEnd) {
    auto r = run(0);
    ASSERT_TRUE(r->start().has_value());
    // A threshold of zero means no background task at all, so complete() sends all 7 objects: 3
    // segments and the 4 other files.
    EXPECT_FALSE(r->backgroundTaskRunning());
    finishTake(3);
    auto result = r->complete();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(lines().front(), "Quillo upload: recording session ready");
    EXPECT_TRUE(linesStartingWith("Quillo upload: background").empty());
    EXPECT_EQ(api_.storedKeys().size(), 7u);
    EXPECT_EQ(store().readJob()->state, RecordingUploadJobState::completed);
    EXPECT_EQ(store().readJob()->uploadAttempts, 1u);
}

TEST_F(BackgroundUpload, ACaptureShorterThanTheThresholdSendsNothingInTheBackground) {
    auto r = run(1000);  // far longer than this test
    ASSERT_TRUE(r->start().has_value());
    EXPECT_TRUE(r->backgroundTaskRunning());
    finishTake(2);
    ASSERT_TRUE(r->complete().has_value());
    // At this scale the 1000 s threshold would still last 20 s of real time, so complete() has to
    // end the waiting task early. It then uploads all 6 objects itself.
    EXPECT_FALSE(r->backgroundTaskRunning());
    EXPECT_TRUE(linesStartingWith("Quillo upload: background").empty());
    EXPECT_EQ(api_.storedKeys().size(), 6u);
}

TEST_F(BackgroundUpload, StreamsSegmentsWhileTheyAreWrittenAndSendsEachOnce) {
    auto r = run(3);
    ASSERT_TRUE(r->start().has_value());
    // A writer puts each segment in place whole, one about every 20 ms (1 s of virtual time).
    fs::create_directories(root_ / "segments/video");
    writeFile(root_ / "segments/video/init.mp4", "init");
    auto write = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            // The temporary name does not match a segment's name, so discovery passes over it. The
            // rename within the folder shows the finished file in one step, and a half-written
            // segment is never sent.
            const fs::path tmp = root_ / fmt::format("segments/video/segment_{:03d}.m4s.abcdefgh.tmp", i);
            writeFile(tmp, "frag" + std::to_string(i % 10));
            fs::rename(tmp, root_ / fmt::format("segments/video/segment_{:03d}.m4s", i));
            std::this_thread::sleep_for(20ms);
        }
    };
    write(0, 6);
    // Segments reach the storage while the recording is still going on.
    waitFor([&] { return api_.storedKeys().contains(obj("segments/video/segment_002.m4s")); });
    // The manifest describes the finished take and must wait for complete(), even though segments
    // are already stored.
    EXPECT_FALSE(api_.storedKeys().contains(obj("manifest.json")));
    write(6, 12);
    waitFor([&] { return api_.storedKeys().contains(obj("segments/video/segment_011.m4s")); });

    finishTake(12);
    auto result = r->complete();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // finishTake(12) writes the same segments again, yet they are not sent again: the run goes by
    // the keys already uploaded. The total is 12 segments and 4 other files.
    for (const auto& [key, count] : putsPerKey()) EXPECT_EQ(count, 1) << key;
    EXPECT_EQ(api_.storedKeys().size(), 16u);
    EXPECT_EQ(linesStartingWith("Quillo upload: background upload started").size(), 1u);
    EXPECT_FALSE(linesStartingWith("Quillo upload: background uploaded ").empty());
    // The first pass waited out the threshold; later ones are a second apart.
    auto waits = sleeper_.waits();
    ASSERT_GE(waits.size(), 2u);
    EXPECT_EQ(waits[0], 3s);
    for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_EQ(waits[i], 1s);
}

TEST_F(BackgroundUpload, RetriesOnceASecondThroughAStormOf503) {
    fs::create_directories(root_ / "segments/video");
    writeFile(root_ / "segments/video/init.mp4", "init");
    writeFile(root_ / "segments/video/segment_000.m4s", "frag");
    api_.with([](auto& a) { a.script.failUploadUrls = 4; return 0; });
    // Each line stamped with the virtual time it was written at.
    std::vector<std::pair<std::chrono::nanoseconds, std::string>> stamped;
    std::mutex m;
    RecordingUploadRunSettings s;
    s.client = settings();
    // Replaces the fixture's printLine, so lines() stays empty in this test. `stamped` and `m` are
    // declared before the run and thus outlive its thread.
    s.client.printLine = [&](const std::string& line) {
        std::lock_guard lock(m);
        stamped.emplace_back(sleeper_.now(), line);
    };
    s.sleeper = &sleeper_;
    // With a threshold of 1 s the first pass comes at virtual second 1. The four scripted failures
    // fall on seconds 1 to 4 and the fifth pass succeeds.
    RecordingUploadWebRun r(options(kId, 1), store(RecordingUploadJobState::recording), root_, s);
    ASSERT_TRUE(r.start().has_value());
    waitFor([&] {
        std::lock_guard lock(m);
        return !stamped.empty() && stamped.back().second.starts_with("Quillo upload: background uploaded");
    });
    // Ends and joins the task, so `stamped` can be read below without the mutex.
    r.cancel();

    std::vector<std::chrono::nanoseconds> warnings;
    for (const auto& [at, line] : stamped)
        if (line.starts_with("warning: background upload will retry: ")) {
            EXPECT_EQ(line, "warning: background upload will retry: HTTP 503 for /api/recordings/" + kId +
                                "/upload-urls: Service unavailable.");
            warnings.push_back(at);
        }
    ASSERT_EQ(warnings.size(), 4u);
    for (std::size_t i = 1; i < warnings.size(); ++i) EXPECT_EQ(warnings[i] - warnings[i - 1], 1s);
    // The two objects are init.mp4 and segment_000.m4s; the failed passes lost neither.
    EXPECT_EQ(stamped.back().second, "Quillo upload: background uploaded 2 object(s)");
}

TEST_F(BackgroundUpload, TheCancelMarkerEndsTheTaskWithoutALine) {
    auto r = run(1);
    ASSERT_TRUE(r->start().has_value());
    // Written after start(), which would otherwise refuse because of the marker and never start
    // the task.
    writeFile(root_ / ".upload-canceled", "");
    waitFor([&] { return !linesStartingWith("Quillo upload: background upload started").empty(); });
    // The task ends at its next pass; cancel() then only joins it.
    std::this_thread::sleep_for(50ms);
    // The 50 ms cover more than two passes of 20 ms each, enough for a retry warning to show if
    // the cancellation were treated like an ordinary failure.
    EXPECT_TRUE(linesStartingWith("warning:").empty());
    auto done = r->complete();
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(isCancellation(done.error()));
    EXPECT_EQ(store().readJob()->state, RecordingUploadJobState::recording);  // beginUpload refused: unchanged
}

TEST_F(BackgroundUpload, AFailedCompletionMarksTheJobFailed) {
    auto r = run(0);
    ASSERT_TRUE(r->start().has_value());
    finishTake(1);
    // Set after start(), which asks for no upload URLs. With a threshold of zero no background
    // pass can use up the single failure, so it hits complete().
    api_.with([](auto& a) { a.script.failUploadUrls = 1; return 0; });
    auto done = r->complete();
    ASSERT_FALSE(done.has_value());
    auto job = store().readJob().value();
    EXPECT_EQ(job.state, RecordingUploadJobState::failed);
    // The job keeps the very message the caller receives.
    EXPECT_EQ(job.lastError, done.error().message);
}

TEST_F(BackgroundUpload, AStartThatFailsStartsNoTask) {
    api_.with([](auto& a) { a.script.createRecordingId = "rec_other"; return 0; });
    auto r = run(3);
    auto started = r->start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message, "Upload API returned a different recording ID.");
    EXPECT_FALSE(r->backgroundTaskRunning());
    // Even the "recording session ready" line is missing, as it is printed only after the create
    // response has passed its checks.
    EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace quillo::capture
