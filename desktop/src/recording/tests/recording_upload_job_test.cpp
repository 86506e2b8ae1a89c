// The desktop's reading of a take's upload job, its cancel marker and the ownership lock, against
// the files the capture program writes and a second process holding the lock.
#include "recording/recording_upload_job.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quillo/build_settings.h"
#include "quillo/common/sha256.h"
#include "support/temp_home.h"

namespace quillo::desktop::recording_upload_job {
namespace {

namespace fs = std::filesystem;

// Built from the source folder, so the tests find the files whatever folder they run in.
const fs::path kFixtures = fs::path(QUILLO_SOURCE_DIR) / "tests/fixtures/take-upload-job";
// A well-formed owner of 64 hex digits. It is the one in the take-upload fixture, and it also
// serves the rows in which something other than the owner is wrong.
const std::string kOwner = "85dbe15d75ef9308c7ae0f33c7a324cc6f4bf519a2ed2f3027bd33c140a4f9aa";

// Binary mode, so comparisons see the exact bytes of the file.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TakeUploadJob : public test::TempHomeTest {
protected:
    // Makes a take folder, with a job file only if text is given. The folder's name matters:
    // `read` accepts a job only if its `recordingId` equals it.
    fs::path take(const std::string& name, const std::optional<std::string>& job_text = std::nullopt) {
        fs::path p = temp_home_.home() / "takes" / name;
        fs::create_directories(p);
        if (job_text) std::ofstream(p / "upload-job.json", std::ios::binary) << *job_text;
        return p;
    }
};

// `base` and `owner` go in as raw JSON, so callers pass either null or a string with its quotes.
// `extra` lands just before the closing brace and must bring its own leading comma.
std::string job_text(std::string_view id, std::string_view mode, std::string_view base, std::string_view owner,
                     std::string_view extra = "") {
    return fmt::format(
        R"({{"version":1,"recordingId":"{}","mode":"{}","apiBaseUrl":{},"credentialSha256":{},"state":"prepared","uploadAttempts":0,"createdAtUnixMs":1765900000000,"lastError":null{}}})",
        id, mode, base, owner, extra);
}

// The two fixtures cover both modes. The local one yields no origin, owner or last error; the
// upload one fills each field, including a state and an attempt count that a first record does not
// have.
TEST_F(TakeUploadJob, ReadsTheRecordsTheCaptureProgramWrites) {
    // Written byte for byte as the capture program's job store writes them (its own test checks
    // the same files): optional keys left out, "/" escaped.
    auto local = read(take("take-local", read_text(kFixtures / "take-local.json")));
    ASSERT_TRUE(local.has_value()) << local.error().message;
    EXPECT_EQ(*local, (RecordingUploadJob{1, "take-local", UploadMode::local, std::nullopt, std::nullopt,
                                          UploadState::prepared, 0, 1765900000000u, std::nullopt}));

    auto upload = read(take("take-upload", read_text(kFixtures / "take-upload.json")));
    ASSERT_TRUE(upload.has_value()) << upload.error().message;
    EXPECT_EQ(*upload, (RecordingUploadJob{1, "take-upload", UploadMode::upload, "https://api.example.test", kOwner,
                                           UploadState::ready, 2, 1765900000000u,
                                           "Recovered saved media after an interrupted recording."}));
}

// The reader is strict: unknown keys, repeated keys and trailing text are refused, and then the
// fields must agree with each other and with the folder. Upload needs a canonical origin and an
// owner; local must have no origin.
TEST_F(TakeUploadJob, RefusesRecordsThatAreNotExactlyTheJob) {
    const std::string base = "\"https://api.example.test\"", owner = "\"" + kOwner + "\"";
    struct Row {
        const char* what;
        // The name of the folder. It equals the `recordingId` in the text except in the "other
        // folder" row, where a record for "a" lies in folder "b".
        std::string id;
        // Two rows mark the edge of the owner rule: 64 upper-case hex digits read, 63 digits do
        // not. The "key twice" row adds a second `state` to the one the template already has.
        std::string text;
        std::string error;  // empty: reads
    } rows[] = {
        {"desktop's first record", "a", job_text("a", "local", "null", "null"), ""},
        {"one key more", "a", job_text("a", "local", "null", "null", R"(,"extra":1)"), "unknown field `extra`"},
        {"a key twice", "a", job_text("a", "local", "null", "null", R"(,"state":"ready")"), "duplicate field `state`"},
        {"unknown state", "a",
         R"({"version":1,"recordingId":"a","mode":"local","state":"paused","uploadAttempts":0,"createdAtUnixMs":1})",
         "unknown variant `paused`"},
        {"trailing data", "a", job_text("a", "local", "null", "null") + " {}", "trailing characters"},
        {"missing createdAtUnixMs", "a", R"({"version":1,"recordingId":"a","mode":"local","state":"ready","uploadAttempts":0})",
         "missing field `createdAtUnixMs`"},
        {"other folder", "b", job_text("a", "local", "null", "null"),
         "Recording upload job has an invalid version or recording ID."},
        {"version 2", "a",
         R"({"version":2,"recordingId":"a","mode":"local","state":"ready","uploadAttempts":0,"createdAtUnixMs":1})",
         "Recording upload job has an invalid version or recording ID."},
        {"upper-case owner", "a", job_text("a", "upload", base, "\"" + std::string(64, 'A') + "\""), ""},
        {"63-digit owner", "a", job_text("a", "upload", base, "\"" + std::string(63, 'a') + "\""),
         "Upload job owner is invalid."},
        {"no owner", "a", job_text("a", "upload", base, "null"), "Upload job has no owner."},
        {"no origin", "a", job_text("a", "upload", "null", owner), "Upload job has no origin."},
        {"trailing slash", "a", job_text("a", "upload", "\"https://api.example.test/\"", owner),
         "Upload job origin is not canonical."},
        {"local with origin", "a", job_text("a", "local", base, "null"),
         "Local recording job contains an upload destination."},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A new parent for each row, as most share the id "a": case0/a, case1/a and so on. The
        // last folder must still be the bare id, since that is what the record is checked against.
        fs::path dir = temp_home_.home() / fmt::format("case{}", n++) / row.id;
        fs::create_directories(dir);
        std::ofstream(dir / "upload-job.json", std::ios::binary) << row.text;
        auto job = read(dir);
        if (row.error.empty()) {
            EXPECT_TRUE(job.has_value()) << job.error().message;
        } else {
            ASSERT_FALSE(job.has_value());
            // Compares only the start of the message, which leaves room for a parser to add where
            // in the text it stopped.
            EXPECT_TRUE(job.error().message.starts_with(row.error)) << job.error().message;
        }
    }
}

// `create` writes the first record once. The text is compared byte for byte, which fixes the order
// of the keys and the explicit nulls, and a second call must neither succeed nor alter the file.
TEST_F(TakeUploadJob, TheFirstRecordReadsBackAndIsNeverReplaced) {
    // Stands still, so the time formatted into the expected text is the same one `create` writes.
    ManualClock clock;
    const std::string key = "qk_live_0123456789";
    struct Row {
        const char* id;
        // No credential makes a local job. The upload row passes the origin with a slash and the
        // key with a newline; both must be gone from the record, or `read` would refuse the origin
        // and the owner would not match the bare key.
        std::optional<UploadCredential> credential;
        std::string text;  // empty: refused with error
        std::string error;
    } rows[] = {
        {"rec_local", std::nullopt,
         fmt::format(R"({{"version":1,"recordingId":"rec_local","mode":"local","apiBaseUrl":null,"credentialSha256":null,"state":"prepared","uploadAttempts":0,"createdAtUnixMs":{},"lastError":null}})",
                     clock.unix_ms_now()),
         ""},
        {"rec_upload", UploadCredential{std::string(build_settings::product_web_origin) + "/", key + "\n"},
         fmt::format(R"({{"version":1,"recordingId":"rec_upload","mode":"upload","apiBaseUrl":"{}","credentialSha256":"{}","state":"prepared","uploadAttempts":0,"createdAtUnixMs":{},"lastError":null}})",
                     build_settings::product_web_origin, credential_fingerprint(key), clock.unix_ms_now()),
         ""},
        {"rec_elsewhere", UploadCredential{"https://elsewhere.example", key}, "", "https://elsewhere.example"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        fs::path dir = take(r.id);
        auto made = create(dir, r.id, r.credential, clock);
        // For an origin that is not accepted, the refusal has to come before anything is written,
        // so no job file may exist afterwards.
        if (r.text.empty()) {
            ASSERT_FALSE(made);
            EXPECT_FALSE(fs::exists(dir / "upload-job.json"));
            continue;
        }
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ(read_text(dir / "upload-job.json"), r.text);
        // Closes the circle: what `create` writes must pass the strict rules of `read`.
        ASSERT_TRUE(read(dir)) << read(dir).error().message;
        struct stat st {};
        ASSERT_EQ(::stat((dir / "upload-job.json").c_str(), &st), 0);
        // Readable and writable by the owner alone, as the record names the upload's origin and
        // the key's fingerprint.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Asks for a local job even where an upload job exists, so the check on the text below
        // would also catch an upload turned into a local take.
        auto again = create(dir, r.id, std::nullopt, clock);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, kJobExists);
        EXPECT_EQ(read_text(dir / "upload-job.json"), r.text);
    }
    // A key pasted with a line end must give the same owner as the bare key. The next line fixes
    // the formula: plain SHA-256 of the key, as hex.
    EXPECT_EQ(credential_fingerprint(key + "\n"), credential_fingerprint(key));
    EXPECT_EQ(credential_fingerprint(key), sha256::hex(key));
}

// The marker is an empty file whose presence is the whole message. Making it must work twice, but
// must never write through a link.
TEST_F(TakeUploadJob, CancelMarkerIsPrivateAndRefusesALink) {
    fs::path dir = take("t");
    ASSERT_TRUE(cancel(dir));
    ASSERT_TRUE(cancel(dir)) << "a second cancel is harmless";
    EXPECT_TRUE(is_canceled(dir));
    struct stat st {};
    // `lstat` looks at the marker itself; `stat` would follow a link and report on the wrong file.
    ASSERT_EQ(::lstat((dir / ".upload-canceled").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);

    fs::path other = take("u");
    const fs::path outside = temp_home_.home() / "outside";
    std::ofstream(outside) << "keep";
    // The link leads to a file outside the take. Following it could truncate that file, so both
    // the refusal and the untouched "keep" are checked.
    fs::create_symlink(outside, other / ".upload-canceled");
    EXPECT_FALSE(cancel(other));
    EXPECT_EQ(read_text(outside), "keep");
}

TEST_F(TakeUploadJob, JobFileThatIsALinkIsRefused) {
    // The record's id is "linked", the name of the folder that holds the link. The content would
    // pass, so the link alone is the reason for the refusal.
    fs::path real = take("real", job_text("linked", "local", "null", "null"));
    fs::path dir = take("linked");
    fs::create_symlink(real / "upload-job.json", dir / "upload-job.json");
    auto job = read(dir);
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(job.error().message, "Recording upload job must be a regular file.");
}

// Only presence counts, not the kind of entry. Asking for a regular file would make a canceled
// take look active as soon as something else stood there.
TEST_F(TakeUploadJob, CancelMarkerCountsWhateverItHasBecome) {
    fs::path dir = take("t");
    EXPECT_FALSE(is_canceled(dir));
    fs::create_directory(dir / ".upload-canceled");
    EXPECT_TRUE(is_canceled(dir));
}

// A second process takes the lock the way the capture program does and keeps it until told.
class LockHolder {
public:
    // Forks a child that takes the lock and reports "1" or "0" through one pipe, then waits on the
    // other. The constructor returns only after that report, so `locked` is settled by then. If a
    // pipe or the fork fails, it stays false.
    explicit LockHolder(const fs::path& lock_file) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only the parent may hold the write end, or the release never arrives.
            ::close(release[1]);
            ::close(ready[0]);
            // `O_NOFOLLOW` refuses a lock file that is a link, and `O_CREAT` lets whoever comes
            // first make the file, private to its owner.
            int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            // `LOCK_NB` makes a lock held elsewhere fail at once. A blocking call would leave the
            // parent waiting for its report.
            char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            // Nothing is ever written to this pipe: the read returns at end of file, when the
            // parent closes its end. `_exit` then drops the lock with the process, without running
            // the test program's exit handlers a second time in the child.
            char c;
            (void)!::read(release[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        // Kept open for as long as the lock should last, because closing it is the signal to let
        // go.
        release_ = release[1];
        // Starts as "0", so a child that dies without reporting counts as not locked.
        char ok = '0';
        (void)!::read(ready[0], &ok, 1);
        ::close(ready[0]);
        locked_ = ok == '1';
    }
    ~LockHolder() { end(); }
    bool locked() const { return locked_; }
    // Closes the pipe and waits for the child. The lock goes with the child's last descriptor, so
    // it is free once this returns and the next `try_lock` does not race with it.
    void end() {
        // Makes a second call harmless, as the destructor calls this again after an explicit
        // `end`. It also covers a fork that never happened.
        if (pid_ <= 0) return;
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

// `try_lock` has three results: an error, a success without a handle when someone else holds the
// lock, and a success with one. `flock` belongs to the open file rather than the process, so a
// second attempt in this same process is turned away too.
TEST_F(TakeUploadJob, OwnershipLockIsSharedWithOtherProcessesAndHandles) {
    fs::path dir = take("t");
    LockHolder other(dir / ".recording-owner.lock");
    ASSERT_TRUE(other.locked());
    auto busy = try_lock(dir);
    ASSERT_TRUE(busy.has_value()) << busy.error().message;
    EXPECT_FALSE(busy->has_value());

    other.end();
    // `held` must stay in scope to the end of the test, since the two refusals below depend on its
    // lock.
    auto held = try_lock(dir);
    ASSERT_TRUE(held.has_value() && held->has_value());
    auto second = try_lock(dir);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->has_value());
    // While we hold it, the capture program's way of locking fails as well.
    LockHolder capture(dir / ".recording-owner.lock");
    EXPECT_FALSE(capture.locked());
    capture.end();

    struct stat st {};
    ASSERT_EQ(::stat((dir / ".recording-owner.lock").c_str(), &st), 0);
    // The child made the file first, with mode 0600, and the later locking left that mode as it
    // was.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A link to a take would let one take be reached under two names. The refusal must come before the
// lock file is made, so the real folder stays without one.
TEST_F(TakeUploadJob, LockRefusesATakeThatIsALink) {
    fs::path real = take("real");
    fs::create_directory_symlink(real, temp_home_.home() / "link");
    auto r = try_lock(temp_home_.home() / "link");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Recording take must be a real directory.");
    EXPECT_FALSE(fs::exists(real / ".recording-owner.lock"));
}

}  // namespace
}  // namespace quillo::desktop::recording_upload_job
