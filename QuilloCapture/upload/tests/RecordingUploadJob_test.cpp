// The take's upload job store: ownership lock across processes, the desktop program's first
// record, state transitions, option checks, overwrite and the cancel marker.
#include "upload/recording-upload-job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quillo/common/ids.h"
#include "quillo/common/process.h"
#include "quillo/common/sha256.h"
#include "support/temp_home.h"

namespace quillo::capture {
namespace {

namespace fs = std::filesystem;
using State = RecordingUploadJobState;
using Mode = RecordingUploadJobMode;

// The link /proc/self/exe leads to the running test binary, so helper programs must be placed in
// the same folder as the test.
fs::path helperProgram(const std::string& name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// A missing file reads as an empty string, so a comparison with expected text fails instead of
// throwing.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary that closes at the end of its statement, so the text is on file before
// the mode is set. Setting the mode afterwards makes it independent of the umask.
void writeText(const fs::path& p, const std::string& text, mode_t mode = 0600) {
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, static_cast<fs::perms>(mode));
}

const std::string kKey = "secret-key";
const std::string kBase = "https://api.example.test";

// The defaults match what desktopJob writes for an upload job, so a test changes one argument to
// cause one mismatch.
RecordingUploadOptions uploadOptions(std::optional<std::string> id = std::nullopt, std::string base = kBase,
                                     std::optional<std::string> key = kKey) {
    RecordingUploadOptions o;
    o.accessKey = std::move(key);
    o.apiBaseURL = std::move(base);
    o.recordingId = std::move(id);
    return o;
}

// The record the desktop program writes before it starts a recording (nulls and all).
std::string desktopJob(std::string_view id, std::string_view mode, std::string_view state = "prepared",
                       std::uint32_t attempts = 0, std::string_view lastError = "null") {
    // An upload job is tied to its origin and to the SHA-256 of the key, not the key itself. A
    // local job has null for both.
    std::string base = mode == "upload" ? "\"" + kBase + "\"" : "null";
    std::string owner = mode == "upload" ? "\"" + sha256::hex(kKey) + "\"" : "null";
    // Braces of the JSON object are doubled for fmt. lastError is inserted as raw JSON, so callers
    // pass either null or a string with its quotes.
    return fmt::format(
        R"({{"version":1,"recordingId":"{}","mode":"{}","apiBaseUrl":{},"credentialSha256":{},"state":"{}","uploadAttempts":{},"createdAtUnixMs":1765900000000,"lastError":{}}})",
        id, mode, base, owner, state, attempts, lastError);
}

class JobStore : public quillo::test::TempHomeTest {
protected:
    // Takes are created outside the recordings folder given in settings(). The rule that a
    // folder's name must equal its job's id therefore does not apply to them.
    fs::path take(const std::string& name = "rec_abcdefghijklmnop") {
        fs::path p = temp_home_.home() / "takes" / name;
        fs::create_directories(p);
        return p;
    }
    RecordingUploadJobStoreSettings settings() {
        RecordingUploadJobStoreSettings s;
        s.clock = &clock_;
        s.recordingsFolder = temp_home_.home() / "Recordings";
        return s;
    }
    // Whether options are present and which flags are set tells the store what the caller wants:
    // capturing for a new recording, recovering for one left behind, neither for an upload of an
    // existing take.
    Result<std::unique_ptr<RecordingUploadJobFileStore>> open(const fs::path& dir,
                                                              std::optional<RecordingUploadOptions> options,
                                                              bool capturing, bool recovering = false,
                                                              bool overwrite = false) {
        return RecordingUploadJobFileStore::open(dir, options, capturing, recovering, overwrite, settings());
    }
    // Boils the outcome down to a string for comparison. A store that did open is destroyed on
    // return and gives up its lock, so the same folder can be opened again straight away.
    std::string openError(const fs::path& dir, std::optional<RecordingUploadOptions> options, bool capturing,
                          bool recovering = false, bool overwrite = false) {
        auto s = open(dir, std::move(options), capturing, recovering, overwrite);
        return s ? std::string("opened") : s.error().message;
    }
    ManualClock clock_;
};

TEST_F(JobStore, SecondProcessHoldingTheLockMakesOpeningFail) {
    fs::path dir = take();
    writeText(dir / "upload-job.json", desktopJob(dir.filename().string(), "local"));

    process::SpawnOptions o;
    o.program = helperProgram("capture_lock_holder").string();
    // The helper takes the lock file the store itself uses. Its stdin is a pipe, so that closing
    // it later tells the helper to finish.
    o.args = {(dir / ".recording-owner.lock").string()};
    o.stdin_mode = process::Stream::pipe;
    auto child = process::spawn(o);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    std::string line;
    // Waits until the helper reports that it holds the lock; opening earlier would be a race. The
    // loop also ends if the helper closes its output, and the assertion then fails on the
    // incomplete line.
    char c;
    while (line.find('\n') == std::string::npos && ::read(child->stdout_pipe().get(), &c, 1) == 1) line += c;
    ASSERT_EQ(line, "locked\n");

    EXPECT_EQ(openError(dir, std::nullopt, false, true), "Recording is in use by another process.");

    child->close_stdin();
    // The helper's lock is gone for certain once the process has ended, so the wait must come
    // before the next opening.
    ASSERT_TRUE(child->wait_for(std::chrono::seconds(10)).has_value());
    auto store = open(dir, std::nullopt, false, true);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    // While this store lives, a second opening in this process is refused too.
    EXPECT_EQ(openError(dir, std::nullopt, false, true), "Recording is in use by another process.");
    // Destroying the store releases the lock. The same folder then opens again without any other
    // cleanup.
    store->reset();
    EXPECT_EQ(openError(dir, std::nullopt, false, true), "opened");
}

TEST_F(JobStore, DesktopRecordWithNullsReadsBackAndIsRewrittenCompactKeepingItsMode) {
    fs::path dir = take();
    std::string id = dir.filename().string();
    writeText(dir / "upload-job.json", desktopJob(id, "local"), 0600);
    auto store = open(dir, std::nullopt, true);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    auto job = (*store)->readJob();
    ASSERT_TRUE(job.has_value()) << job.error().message;
    EXPECT_EQ(job->recordingId, id);
    EXPECT_EQ(job->mode, Mode::local);
    // A null in the desktop program's record reads as an absent value, just as if the member were
    // not there.
    EXPECT_FALSE(job->apiBaseUrl || job->credentialSha256 || job->lastError);
    EXPECT_EQ(job->createdAtUnixMs, 1765900000000u);
    // Opening changed nothing.
    EXPECT_EQ(readText(dir / "upload-job.json"), desktopJob(id, "local"));

    // The first change of state rewrites the whole record. Null members disappear, the slash in
    // the error is written as \/, and the creation time is carried over from the old record.
    ASSERT_TRUE((*store)->setState(State::recording, "a/b").has_value());
    EXPECT_EQ(readText(dir / "upload-job.json"),
              R"({"version":1,"recordingId":")" + id +
                  R"(","mode":"local","state":"recording","uploadAttempts":0,"createdAtUnixMs":1765900000000,"lastError":"a\/b"})");
    // The record holds a credential hash in upload mode, so the rewritten file must stay readable
    // for its owner alone. The mask 07777 also covers the set-id and sticky bits.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "upload-job.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The desktop program reads these files in its own tests: they must stay exactly what this
// store writes.
TEST_F(JobStore, SharedFixturesAreTheBytesTheStoreWrites) {
    const fs::path fixtures = fs::path(QUILLO_SOURCE_DIR) / "tests/fixtures/take-upload-job";
    for (const char* id : {"take-local", "take-upload"}) {
        SCOPED_TRACE(id);
        const std::string text = readText(fixtures / (std::string(id) + ".json"));
        auto decoded = decodeUploadJob(text);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        // Decoding and encoding must give back the same bytes. A fixture with other spacing,
        // member order or null members would fail here even if it decodes well.
        EXPECT_EQ(encodeUploadJob(*decoded).value(), text);

        fs::path dir = take(id);
        writeText(dir / "upload-job.json", text);
        auto store = open(dir, std::nullopt, false, true);
        ASSERT_TRUE(store.has_value()) << store.error().message;
        // Writes the decoded record back through an open store, so the path to the file is checked
        // as well as the encoder.
        ASSERT_TRUE((*store)->writeJob(*decoded).has_value());
        EXPECT_EQ(readText(dir / "upload-job.json"), text);
    }
}

TEST_F(JobStore, CapturingIntoAFolderWithoutJobCreatesOne) {
    fs::path dir = take("capture-1");
    auto local = open(dir, std::nullopt, true);
    ASSERT_TRUE(local.has_value()) << local.error().message;
    auto job = (*local)->readJob().value();
    // A local take without options takes its id from the folder name, and its creation time from
    // the clock in the settings.
    EXPECT_EQ(job.recordingId, "capture-1");
    EXPECT_EQ(job.mode, Mode::local);
    EXPECT_EQ(job.createdAtUnixMs, static_cast<std::uint64_t>(clock_.unix_ms_now()));
    local->reset();

    fs::path up = take("upload-1");
    // Without an id in the options, an upload take gets a newly made one. The origin loses its
    // trailing slashes and the key its white space before either is stored, so later openings that
    // differ in just these still match.
    auto store = open(up, uploadOptions(std::nullopt, kBase + "//", "  " + kKey + "\n"), true);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    job = (*store)->readJob().value();
    EXPECT_TRUE(ids::is_recording_id(job.recordingId)) << job.recordingId;
    EXPECT_EQ(job.apiBaseUrl, kBase);
    EXPECT_EQ(job.credentialSha256, sha256::hex(kKey));
    EXPECT_EQ(job.state, State::prepared);
    store->reset();

    // Not capturing: nothing is created.
    fs::path none = take("none");
    // Without the capturing flag a missing job is an error, whether or not there are upload
    // options. A folder of unknown origin is thus not uploaded by accident.
    EXPECT_EQ(openError(none, uploadOptions(), false), "Recording has no upload job. Automatic upload is not allowed.");
    EXPECT_EQ(openError(none, std::nullopt, false, true), "Recording has no upload job. Automatic upload is not allowed.");
    EXPECT_FALSE(fs::exists(none / "upload-job.json"));
    // Capturing with upload options and a blank key fails before any job exists.
    EXPECT_EQ(openError(none, uploadOptions(std::nullopt, kBase, " \n"), true), "Recording upload requires an access key.");
    EXPECT_FALSE(fs::exists(none / "upload-job.json"));
}

TEST_F(JobStore, RefusedStartInTheRecordingsFolderLeavesNoJobBehind) {
    fs::path recordings = temp_home_.home() / "Recordings";
    // The test does not create this folder. The second opening below succeeds all the same, so a
    // capture makes its missing take folder.
    fs::path dir = recordings / "rec_aaaaaaaaaaaaaaaa";
    EXPECT_EQ(openError(dir, uploadOptions("rec_bbbbbbbbbbbbbbbb"), true),
              "Recording upload job ID does not match its local take directory.");
    // Had the refused start left a job with the wrong id, the next opening with the right id would
    // be refused by it.
    EXPECT_FALSE(fs::exists(dir / "upload-job.json"));
    // The right id then opens the folder.
    EXPECT_EQ(openError(dir, uploadOptions("rec_aaaaaaaaaaaaaaaa"), true), "opened");

    // A job inside the recordings folder named unlike its id is refused; moved elsewhere it opens.
    fs::path odd = recordings / "rec_cccccccccccccccc";
    fs::create_directories(odd);
    writeText(odd / "upload-job.json", desktopJob("rec_dddddddddddddddd", "local"));
    // The recovery that just failed inside the recordings folder succeeds after the move. The name
    // check depends on the parent folder, not on the record.
    EXPECT_EQ(openError(odd, std::nullopt, false, true), "Recording upload job ID does not match its local take directory.");
    fs::path moved = temp_home_.home() / "elsewhere" / "rec_cccccccccccccccc";
    fs::create_directories(moved.parent_path());
    fs::rename(odd, moved);
    EXPECT_EQ(openError(moved, std::nullopt, false, true), "opened");
}

TEST_F(JobStore, OpeningChecksTheJobAgainstOptionsAndFlags) {
    struct Case {
        std::string name;
        std::string mode;
        std::optional<RecordingUploadOptions> options;
        bool capturing, recovering;
        std::string expected;
    };
    const std::string id = "rec_abcdefghijklmnop";
    // Recovery opens either mode. Upload options need a job in upload mode whose origin, key hash
    // and, if one is given, id agree. The origin is compared with its case, so API.example.test
    // differs from api.example.test. A blank or absent key is reported as such and not as a
    // mismatch.
    std::vector<Case> cases = {
        {"local job for recover", "local", std::nullopt, false, true, "opened"},
        {"local job for record", "local", std::nullopt, true, false, "opened"},
        {"local job for upload", "local", uploadOptions(), false, false,
         "Recording upload destination or credential does not match its original job."},
        {"upload job for recover", "upload", std::nullopt, false, true, "opened"},
        {"upload job for local record", "upload", std::nullopt, true, false,
         "Upload recording cannot be opened as a local recording."},
        {"upload job for upload", "upload", uploadOptions(), false, false, "opened"},
        {"trailing slashes match", "upload", uploadOptions(std::nullopt, kBase + "///"), false, false, "opened"},
        {"key with white space", "upload", uploadOptions(std::nullopt, kBase, "\t" + kKey + " \n"), false, false, "opened"},
        {"other origin", "upload", uploadOptions(std::nullopt, "https://API.example.test"), false, false,
         "Recording upload destination or credential does not match its original job."},
        {"other key", "upload", uploadOptions(std::nullopt, kBase, "other"), false, false,
         "Recording upload destination or credential does not match its original job."},
        {"blank key", "upload", uploadOptions(std::nullopt, kBase, "   "), false, false,
         "Recording upload requires an access key."},
        {"no key", "upload", uploadOptions(std::nullopt, kBase, std::nullopt), false, false,
         "Recording upload requires an access key."},
        {"same id", "upload", uploadOptions(id), false, false, "opened"},
        {"other id", "upload", uploadOptions("rec_zzzzzzzzzzzzzzzz"), false, false,
         "Recording upload destination or credential does not match its original job."},
    };
    for (const auto& c : cases) {
        fs::path dir = take(id);
        writeText(dir / "upload-job.json", desktopJob(id, c.mode));
        EXPECT_EQ(openError(dir, c.options, c.capturing, c.recovering), c.expected) << c.name;
        // The next case uses the same folder, so job and lock file must be gone before it starts.
        // The store was already closed inside openError.
        fs::remove_all(dir);
    }

    fs::path dir = take(id);
    // These records also carry an id unlike the folder's name. The errors about their content are
    // what the caller gets.
    writeText(dir / "upload-job.json", R"({"version":2,"recordingId":"x","mode":"local","state":"prepared","uploadAttempts":0,"createdAtUnixMs":0})");
    EXPECT_EQ(openError(dir, std::nullopt, false, true), "Recording upload job version is not supported.");
    writeText(dir / "upload-job.json", R"({"version":1,"recordingId":"x","mode":"cloud","state":"prepared","uploadAttempts":0,"createdAtUnixMs":0})");
    // The first 25 characters end after the comma. The list of accepted names that follows is not
    // part of the check.
    EXPECT_EQ(openError(dir, std::nullopt, false, true).substr(0, 25), "unknown variant `cloud`, ");
    // 4294967296 is 2^32, one more than a 32-bit counter can hold. It must be an error and not
    // wrap to 0.
    writeText(dir / "upload-job.json", R"({"version":1,"recordingId":"x","mode":"local","state":"prepared","uploadAttempts":4294967296,"createdAtUnixMs":0})");
    EXPECT_NE(openError(dir, std::nullopt, false, true).find("u32"), std::string::npos);
}

TEST_F(JobStore, StateTransitions) {
    struct Case {
        std::string mode, state;
        std::string op;
        std::string expectedState;  // or the error
        std::uint32_t attempts = 0;
    };
    const std::string kNotPending = "Recording job is not pending upload.";
    // beginUpload works from any state of an upload job except completed and canceled, and counts
    // one attempt; a job already uploading may begin again, as after a crash. finishRecovery leads
    // to ready for an upload job and to completed for a local one, and leaves a completed job as
    // it is.
    std::vector<Case> cases = {
        {"upload", "prepared", "beginUpload", "uploading", 1},
        {"upload", "recording", "beginUpload", "uploading", 1},
        {"upload", "ready", "beginUpload", "uploading", 1},
        {"upload", "uploading", "beginUpload", "uploading", 1},
        {"upload", "failed", "beginUpload", "uploading", 1},
        {"upload", "completed", "beginUpload", kNotPending},
        {"upload", "canceled", "beginUpload", kNotPending},
        {"local", "prepared", "beginUpload", kNotPending},
        {"upload", "uploading", "finishRecovery", "ready"},
        {"local", "recording", "finishRecovery", "completed"},
        {"upload", "completed", "finishRecovery", "completed"},
        {"upload", "failed", "setState completed", "completed"},
        {"local", "recording", "setState failed", "failed"},
    };
    const std::string id = "rec_abcdefghijklmnop";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + " " + c.state + " " + c.op);
        fs::path dir = take(id);
        // Starts with an error text in place, so that the cases can tell whether an operation
        // keeps, replaces or clears it.
        std::string before = desktopJob(id, c.mode, c.state, 0, "\"earlier\"");
        writeText(dir / "upload-job.json", before);
        auto store = open(dir, std::nullopt, false, true).value();
        Status r = c.op == "beginUpload"      ? store->beginUpload()
                   : c.op == "finishRecovery" ? store->finishRecovery()
                   : c.op == "setState failed" ? store->setState(State::failed, "boom")
                                               : store->setState(State::completed, std::nullopt);
        if (c.expectedState == kNotPending) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, kNotPending);
            // A refused operation must leave the file byte for byte as it was, with no attempt
            // counted.
            EXPECT_EQ(readText(dir / "upload-job.json"), before);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            auto job = store->readJob().value();
            EXPECT_EQ(jobStateName(job.state), c.expectedState);
            EXPECT_EQ(job.uploadAttempts, c.attempts);
            // finishRecovery keeps an existing error, a failure stores its own, and both
            // beginUpload and a completed state clear it.
            std::optional<std::string> lastError = c.op == "finishRecovery"    ? std::optional<std::string>("earlier")
                                                   : c.op == "setState failed" ? std::optional<std::string>("boom")
                                                                               : std::nullopt;
            EXPECT_EQ(job.lastError, lastError);
            if (c.state == "completed" && c.op == "finishRecovery") {
                // The store writes slashes as \/, while this record has the plain ones of the
                // origin URL. Equal bytes therefore prove that no write took place, not merely
                // that the values are the same.
                EXPECT_EQ(readText(dir / "upload-job.json"), before);
            }
        }
        // Closes the store before its folder is deleted, so the lock of this round does not reach
        // into the next.
        store.reset();
        fs::remove_all(dir);
    }
}

TEST_F(JobStore, UploadAttemptsSaturateAndRecoveryAddsItsNoteOnlyWhenEmpty) {
    fs::path dir = take();
    std::string id = dir.filename().string();
    // Starts with the counter at 4294967295, the largest 32-bit value. One more attempt must leave
    // it there, since a wrap would make it 0.
    writeText(dir / "upload-job.json", desktopJob(id, "upload", "failed", 4294967295u));
    auto store = open(dir, std::nullopt, false, true).value();
    ASSERT_TRUE(store->beginUpload().has_value());
    EXPECT_EQ(store->readJob()->uploadAttempts, 4294967295u);
    // beginUpload has just cleared the error, so recovery finds none and puts in its note. In the
    // transition cases above an existing text stays.
    ASSERT_TRUE(store->finishRecovery().has_value());
    EXPECT_EQ(store->readJob()->lastError, std::string(kRecoveredNote));
    EXPECT_EQ(store->readJob()->state, State::ready);
}

TEST_F(JobStore, OverwriteResetsOnlyAFailedJobWithoutCapturedMedia) {
    const std::string id = "rec_abcdefghijklmnop";
    const std::string started = "Recording output already belongs to a started recording.";
    struct Case {
        std::string state;
        bool overwrite;
        std::vector<std::string> files;  // "d:" prefix makes a folder
        std::string expected;
    };
    // A failed job may be reset if its folder holds no more than the capture request and empty
    // folders below segments. A single segment, a thumbnail, an unknown file or a plain file named
    // segments is enough to refuse. So is any of the other states listed, even with overwrite set.
    std::vector<Case> cases = {
        {"failed", false, {}, started},
        {"failed", true, {"capture-request.json", "d:segments/video", "d:segments/audio/x"}, "opened"},
        {"failed", true, {"d:segments/video", "segments/video/segment_000.m4s"}, started},
        {"failed", true, {"thumbnail.jpg"}, started},
        {"failed", true, {"notes.txt"}, started},
        {"failed", true, {"segments"}, started},
        {"recording", true, {}, started},
        {"ready", true, {}, started},
        {"completed", true, {}, started},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state + " " + std::to_string(c.overwrite) + " " + std::to_string(c.files.size()));
        fs::path dir = take(id);
        // Seven attempts and an old error are put in so that a reset is visible in both fields.
        writeText(dir / "upload-job.json", desktopJob(id, "local", c.state, 7, "\"old\""));
        for (const auto& f : c.files) {
            if (f.starts_with("d:")) fs::create_directories(dir / f.substr(2));
            else {
                fs::create_directories((dir / f).parent_path());
                writeText(dir / f, "x");
            }
        }
        auto store = open(dir, std::nullopt, true, false, c.overwrite);
        if (c.expected == "opened") {
            ASSERT_TRUE(store.has_value()) << store.error().message;
            auto job = (*store)->readJob().value();
            EXPECT_EQ(job.state, State::prepared);
            EXPECT_EQ(job.uploadAttempts, 0u);
            EXPECT_FALSE(job.lastError);
            // A reset clears state, attempts and error but keeps the creation time, so the job is
            // the old one started afresh and not a new one.
            EXPECT_EQ(job.createdAtUnixMs, 1765900000000u);
        } else {
            ASSERT_FALSE(store.has_value());
            EXPECT_EQ(store.error().message, c.expected);
        }
        // Replacing the result with an error destroys the store it held and frees the lock before
        // the folder is deleted.
        store = std::unexpected(Error());
        fs::remove_all(dir);
    }
}

TEST_F(JobStore, CancelMarkerBlocksOpeningAndTurnsLaterStatesIntoCanceled) {
    fs::path dir = take();
    std::string id = dir.filename().string();
    writeText(dir / "upload-job.json", desktopJob(id, "upload"));
    auto store = open(dir, std::nullopt, false, true).value();
    // The marker appears while the store is already open, so it has to be looked up at each
    // operation and not just on opening.
    writeText(dir / ".upload-canceled", "");
    // The caller asks for failed but the record says canceled: the marker overrides the state,
    // while the error text is still kept.
    ASSERT_TRUE(store->setState(State::failed, "it broke").has_value());
    auto job = store->readJob().value();
    EXPECT_EQ(job.state, State::canceled);
    EXPECT_EQ(job.lastError, "it broke");
    auto begun = store->beginUpload();
    ASSERT_FALSE(begun.has_value());
    EXPECT_TRUE(isCancellation(begun.error()));
    EXPECT_FALSE(store->finishRecovery().has_value());
    // The lock must be free here. Otherwise the next opening could fail because the recording is
    // in use, and not because of the marker.
    store.reset();

    auto again = open(dir, std::nullopt, false, true);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(isCancellation(again.error()));

    // A marker that is a link counts without being followed, even a dangling one.
    fs::remove(dir / ".upload-canceled");
    // The target of this link does not exist. A check that follows links would see no marker and
    // open the take.
    fs::create_symlink(dir / "nowhere", dir / ".upload-canceled");
    again = open(dir, std::nullopt, false, true);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(isCancellation(again.error()));
}

TEST_F(JobStore, LinksAreRefusedWithoutBeingFollowed) {
    fs::path real = take();
    std::string id = real.filename().string();
    writeText(real / "upload-job.json", desktopJob(id, "local"));
    // Two places for a link are tried: the take folder itself, and then a folder above it. Both
    // are refused, so checking the last part of the path would not be enough.
    fs::path link = temp_home_.home() / "link-take";
    fs::create_symlink(real, link);
    EXPECT_EQ(openError(link, std::nullopt, false, true), "Recording output must not use symbolic links.");
    fs::path under = temp_home_.home() / "link-parent";
    fs::create_symlink(real.parent_path(), under);
    EXPECT_EQ(openError(under / id, std::nullopt, false, true), "Recording output must not use symbolic links.");

    // A job file that is a link to a valid record.
    fs::path other = take("rec_qqqqqqqqqqqqqqqq");
    fs::rename(real / "upload-job.json", temp_home_.home() / "job.json");
    // The link leads to a complete, valid record, so what is refused here is the kind of file and
    // not its content.
    fs::create_symlink(temp_home_.home() / "job.json", other / "upload-job.json");
    EXPECT_EQ(openError(other, std::nullopt, false, true), "Recording upload job must be a regular file.");

    // A lock file that is a link.
    fs::path third = take("rec_rrrrrrrrrrrrrrrr");
    writeText(third / "upload-job.json", desktopJob("rec_rrrrrrrrrrrrrrrr", "local"));
    // The target does not exist. Opening the lock through the link would create it outside the
    // take, which the last check of this test rules out.
    fs::create_symlink(temp_home_.home() / "elsewhere.lock", third / ".recording-owner.lock");
    EXPECT_EQ(openError(third, std::nullopt, false, true), "Could not open recording ownership file.");
    EXPECT_FALSE(fs::exists(temp_home_.home() / "elsewhere.lock"));
}

TEST_F(JobStore, OversizedJobFileIsRefused) {
    fs::path dir = take();
    std::string job = desktopJob(dir.filename().string(), "local");
    // The padding goes in before the closing brace, so the record stays valid JSON. Its 70 * 1024
    // = 71,680 characters alone exceed the limit of 65,536 bytes, which makes size the reason for
    // the refusal.
    job.insert(job.size() - 1, ",\"padding\":\"" + std::string(70 * 1024, 'x') + "\"");
    writeText(dir / "upload-job.json", job);
    auto s = open(dir, std::nullopt, false, true);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message.find("larger than 65536 bytes"), std::string::npos) << s.error().message;
}

TEST_F(JobStore, CaptureRequestAndHelpers) {
    fs::path dir = take();
    auto store = open(dir, std::nullopt, true).value();
    RecordOptions o;
    o.captureSystemAudio = true;
    // The saved request records that a microphone was wanted, not which one: the device id turns
    // into a plain true.
    o.microphoneDeviceID = "mic";
    o.framesPerSecond = 24;
    ASSERT_TRUE(store->saveCaptureRequest(o).has_value());
    EXPECT_EQ(readText(dir / "capture-request.json"),
              R"({"requestedSystemAudio":true,"requestedMicrophone":true,"framesPerSecond":24})");
    EXPECT_EQ(decodeCaptureRequest(readText(dir / "capture-request.json")).value(), (CaptureRequest{true, true, 24}));
    // A request of an earlier version has no rate.
    EXPECT_EQ(decodeCaptureRequest(R"({"requestedSystemAudio":false,"requestedMicrophone":false})").value(),
              (CaptureRequest{false, false, std::nullopt}));

    // Trailing slashes are all that is removed. Port, path and the case of the host stay, which is
    // why a host in other letters fails the match with a job.
    EXPECT_EQ(RecordingUploadJobFileStore::origin("https://Host:8443/Base//"), "https://Host:8443/Base");
    EXPECT_EQ(RecordingUploadJobFileStore::fingerprint(std::string("  k\n")).value(), sha256::hex("k"));
    // The key is trimmed before it is checked, so one made up of white space is refused like an
    // empty one instead of being hashed.
    EXPECT_EQ(RecordingUploadJobFileStore::fingerprint(std::string("\n\t ")).error().message,
              "Recording upload requires an access key.");
    EXPECT_TRUE(ids::is_recording_id(RecordingUploadJobFileStore::newRecordingId().value()));
}

}  // namespace
}  // namespace quillo::capture
