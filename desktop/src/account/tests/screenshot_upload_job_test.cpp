/*
 * Tests the on-disk store for screenshot uploads: one folder per screenshot id, holding the image,
 * a small JSON record, lock files and a cancel marker. JobStoreTest gives each test a temporary
 * home, and prepared() brings a job to its starting state: folder, image, owner lock, then first
 * record. The JobGuard it returns holds the owner lock and is what read(), write(),
 * validate_image(), finish() and the cleanup calls work on. The tests alter one file or field at a
 * time and compare the error text, with "ok" for success.
 */
#include "account/screenshot_upload_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "quillo/build_settings.h"
#include "quillo/common/sha256.h"
#include "account/tests/account_fixture.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace quillo::desktop::screenshot_upload_job {
namespace {

// The prefix "sht_" and sixteen lower-case letters.
constexpr std::string_view kId = "sht_abcdefghijklmnop";
using account_test::png_bytes;

// The explicit chmod matters: the umask limits the mode of a new file, and opening an existing one
// does not change its mode. The default 0600 is what the store accepts.
void put(const fs::path& p, std::string_view bytes, mode_t mode = 0600) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(p.c_str(), mode);
}

std::string error_of(const Status& s) { return s ? std::string("ok") : s.error().message; }
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("ok") : r.error().message;
}

class JobStoreTest : public ::testing::Test {
protected:
    // The attempt count and next attempt time keep their defaults of 0, which the round trip test
    // relies on.
    ScreenshotUploadJob job_for(const std::string& image) {
        ScreenshotUploadJob job;
        job.screenshot_id = std::string(kId);
        job.byte_size = image.size();
        job.image_sha256 = sha256::hex(image);
        job.api_base_url = std::string(build_settings::product_web_origin);
        job.credential_sha256 = sha256::hex("key-1");
        return job;
    }
    // A prepared job folder: the image and its first record.
    JobGuard prepared(const std::string& image) {
        auto folder = ensure_job_directory(kId);
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(folder) << error_of(folder);
        put(*folder / kImage, image);
        JobGuard g = guard();
        EXPECT_EQ(error_of(persist(g, job_for(image))), "ok");
        return g;
    }
    JobGuard guard() {
        const fs::path folder = *root() / std::string(kId);
        auto dir = open_directory(folder);
        auto owner = lock(dir->get(), kOwnerLock, true);
        // Two levels: the outer result tells whether locking worked, the inner value is empty when
        // another holder has the lock. Calling this while an earlier guard for the same job is
        // alive therefore fails.
        EXPECT_TRUE(owner && *owner);
        return JobGuard(folder, std::move(**owner), std::move(*open_directory(folder)));
    }
    fs::path folder() { return *root() / std::string(kId); }

    test::TempHome home_;
};

TEST_F(JobStoreTest, IdsAndDirectoryPaths) {
    EXPECT_EQ(error_of(validate_id(kId)), "ok");
    // One letter short, an upper-case letter, another prefix, and empty.
    for (std::string_view bad : {"sht_abcdefghijklmno", "sht_abcdefghijklmnoP", "rec_abcdefghijklmnop", ""})
        EXPECT_EQ(error_of(validate_id(bad)), kInvalidId) << bad;
    const fs::path base = *root();
    EXPECT_EQ(error_of(validate_directory_path(base / std::string(kId))), "ok");
    EXPECT_EQ(error_of(validate_directory_path(fs::path(base.string() + "//" + std::string(kId)))), "ok");
    EXPECT_EQ(error_of(validate_directory_path(base / "Sht_abcdefghijklmnop")), kInvalidId);
    EXPECT_EQ(error_of(validate_directory_path(fs::path("/tmp") / std::string(kId))), kOutsideRoot);
    // The path would lead back to the right folder once resolved, yet any detour through ".." is
    // refused. A doubled slash, as above, is harmless.
    EXPECT_EQ(error_of(validate_directory_path(base / "x" / ".." / std::string(kId))), kOutsideRoot);
    EXPECT_EQ(error_of(validate_directory_path(fs::path("/"))), kInvalidDirectory);
}

TEST_F(JobStoreTest, FoldersArePrivateAndTheClockIsBounded) {
    ASSERT_TRUE(ensure_job_directory(kId));
    // The mode is checked on the job folder and the two levels above it.
    for (const fs::path& p : {folder().parent_path().parent_path(), folder().parent_path(), folder()}) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    // A clock set before 1970 gives 0; converted to unsigned unchecked, -5 would become a huge
    // time.
    EXPECT_EQ(unix_ms(std::chrono::system_clock::time_point(std::chrono::milliseconds(-5))), 0u);
    EXPECT_EQ(unix_ms(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'234'567))), 1'234'567u);
}

TEST_F(JobStoreTest, RecordRoundTripsCompactly) {
    const std::string image = png_bytes(100);
    JobGuard g = prepared(image);
    auto text = std::ifstream(folder() / kRecord);
    std::string stored((std::istreambuf_iterator<char>(text)), {});
    // The text is compared as stored, since the field order and the absence of spaces are part of
    // the format.
    EXPECT_EQ(stored.find(' '), std::string::npos);
    EXPECT_TRUE(stored.starts_with(R"({"version":1,"screenshotId":"sht_abcdefghijklmnop","byteSize":100,)"));
    EXPECT_TRUE(stored.ends_with(R"("attempts":0,"nextAttemptUnixMs":0})"));
    auto back = read(g);
    ASSERT_TRUE(back) << error_of(back);
    EXPECT_EQ(*back, job_for(image));
    struct stat st {};
    ASSERT_EQ(::stat((folder() / kRecord).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(JobStoreTest, RecordsThatAreRefused) {
    const std::string image = png_bytes(100);
    JobGuard g = prepared(image);
    const std::string good = serialize(job_for(image));
    // The record without its outer braces, so that a row can add a field, repeat one or cut off
    // the last one and close the object again.
    const std::string body = good.substr(1, good.size() - 2);
    struct Row {
        std::string text;
        std::string error;  // a prefix
    } rows[] = {
        {"{" + body + R"(,"extra":1})", "unknown field `extra`"},
        {"{" + body.substr(0, body.rfind(',')) + "}", "missing field `nextAttemptUnixMs`"},
        {"{" + body + R"(,"attempts":2})", "duplicate field `attempts`"},
        {good + "x", "trailing characters"},
        {"  " + good + "\n", "ok"},
        {good + std::string(4096 - good.size(), ' '), "ok"},
        {good + std::string(4097 - good.size(), ' '), std::string(kTooLarge)},
    };
    // White space around the record is allowed, but it counts towards the size: padded to 4096
    // bytes the record is read, at 4097 it is refused although the JSON is still valid.
    for (const Row& row : rows) {
        put(folder() / kRecord, row.text);
        const std::string got = error_of(read(g));
        EXPECT_TRUE(got.starts_with(row.error)) << row.text.substr(0, 40) << " gave " << got;
    }
}

TEST_F(JobStoreTest, JobFieldsThatAreRefused) {
    const std::string image = png_bytes(100);
    JobGuard g = prepared(image);
    const std::string origin(build_settings::product_web_origin);
    struct Row {
        std::function<void(ScreenshotUploadJob&)> change;
        std::string_view error;
    } rows[] = {
        {[](auto& j) { j.byte_size = 23; }, kImageSize},
        {[](auto& j) { j.byte_size = 52'428'801; }, kImageSize},
        {[](auto& j) { j.version = 2; }, kBadVersion},
        {[](auto& j) { j.screenshot_id = "sht_bbbbbbbbbbbbbbbb"; }, kBadVersion},
        {[&](auto& j) { j.api_base_url = origin + "/"; }, kBadOrigin},
        {[&](auto& j) { j.api_base_url = " " + origin; }, kBadOrigin},
        {[](auto& j) { j.image_sha256[0] = 'A'; }, kBadHash},
        {[](auto& j) { j.credential_sha256.pop_back(); }, kBadHash},
    };
    for (const Row& row : rows) {
        ScreenshotUploadJob job = job_for(image);
        row.change(job);
        EXPECT_EQ(error_of(validate_job(g.path(), job)), row.error);
        // persist() makes the same checks, so a bad job is refused before it replaces the stored
        // record.
        EXPECT_EQ(error_of(persist(g, job)), row.error);
    }
    for (std::uint64_t ok : {24ull, 52'428'800ull}) {
        ScreenshotUploadJob job = job_for(image);
        // The stored image has 100 bytes, so passing here shows that validate_job() checks the
        // record by itself and does not compare it with the image.
        job.byte_size = ok;
        EXPECT_EQ(error_of(validate_job(g.path(), job)), "ok");
    }
}

TEST_F(JobStoreTest, OnlyPrivateOwnedRegularFilesAreRead) {
    const std::string image = png_bytes(100);
    JobGuard g = prepared(image);
    const fs::path record = folder() / kRecord;
    const std::string good = serialize(job_for(image));
    struct Row {
        std::string name;
        std::function<void()> make;
        bool system_error;
    } rows[] = {
        {"mode 0644", [&] { put(record, good, 0644); }, false},
        {"hard link", [&] { put(record, good); ::link(record.c_str(), (folder().parent_path() / "second").c_str()); }, false},
        {"symbolic link",
         [&] {
             put(folder().parent_path() / "elsewhere.json", good);
             fs::remove(record);
             fs::create_symlink(folder().parent_path() / "elsewhere.json", record);
         },
         true},
        {"foreign owner", [&] { put(record, good); ::chown(record.c_str(), 65534, 65534); }, false},
    };
    for (const Row& row : rows) {
        // Giving a file to another user needs root, so other users skip this row.
        if (row.name == "foreign owner" && ::geteuid() != 0) continue;
        // Undoes the row before: a leftover second name would keep the link count at 2, and put()
        // on a leftover symbolic link would write through to its target.
        fs::remove(folder().parent_path() / "second");
        fs::remove(record);
        row.make();
        const std::string got = error_of(read(g));
        // The link already fails when the file is opened, so the message is the system's and
        // starts with the file name. The other cases open and are then refused by their
        // attributes.
        if (row.system_error) EXPECT_TRUE(got.starts_with("upload-job.json: ")) << row.name << ": " << got;
        else EXPECT_EQ(got, kNotPrivate) << row.name;
        // A refused file is never overwritten or removed.
        EXPECT_TRUE(fs::exists(fs::symlink_status(record))) << row.name;
        // cleanup() must fail as well and leave the file where it is.
        EXPECT_FALSE(cleanup(g)) << row.name;
        EXPECT_TRUE(fs::exists(fs::symlink_status(record))) << row.name;
    }
    // The link's target still holds its record, so nothing was written or emptied through the
    // link.
    EXPECT_EQ(std::ifstream(folder().parent_path() / "elsewhere.json").peek(), '{');
}

TEST_F(JobStoreTest, ImagesThatAreRefused) {
    struct Row {
        std::string bytes;
        std::uint64_t expected;
        std::string_view error;
    } rows[] = {
        {png_bytes(24), 24, "ok"},
        {png_bytes(24, 0), 24, kNotPng},
        {"GIF89a" + std::string(30, 'x'), 36, kNotPng},
        {png_bytes(40), 41, kSizeMismatch},
        {png_bytes(40), 23, kImageSize},
    };
    const fs::path p = home_.home() / "img.png";
    for (const Row& row : rows) {
        put(p, row.bytes);
        UniqueFd fd(::open(p.c_str(), O_RDONLY));
        EXPECT_EQ(error_of(hash_image(fd.get(), row.expected, std::nullopt)), row.error == "ok" ? "ok" : row.error)
            << row.bytes.size();
    }
    put(p, png_bytes(24));
    UniqueFd fd(::open(p.c_str(), O_RDONLY));
    EXPECT_EQ(*hash_image(fd.get(), 24, std::nullopt), sha256::hex(png_bytes(24)));
}

TEST_F(JobStoreTest, AFileThatGrowsWhileHashedIsRefused) {
    const fs::path p = home_.home() / "growing.png";
    const std::string image = png_bytes(4 << 20);
    put(p, image);
    // Opened before the writer starts, so the descriptor refers to the same file that grows.
    UniqueFd fd(::open(p.c_str(), O_RDONLY));
    std::atomic<bool> done = false;
    std::thread grow([&] {
        std::ofstream out(p, std::ios::binary | std::ios::app);
        while (!done) out.write("more", 4).flush();
    });
    // Grown before the size check or during the read: either way the size does not match.
    test::wait_until([&] { return fs::file_size(p) > image.size(); }, std::chrono::seconds(10));
    const std::string got = error_of(hash_image(fd.get(), image.size(), std::nullopt));
    // The writer is stopped and joined before the result is checked, because destroying a thread
    // that is still joinable ends the whole process.
    done = true;
    grow.join();
    EXPECT_EQ(got, kSizeMismatch);
}

TEST_F(JobStoreTest, WriteKeepsTheIdentityAndEndsWithTheMarkers) {
    const std::string image = png_bytes(100);
    JobGuard g = prepared(image);
    ScreenshotUploadJob job = job_for(image);
    job.attempts = 3;
    job.next_attempt_unix_ms = 99;
    EXPECT_EQ(error_of(write(g, job)), "ok");
    EXPECT_EQ(read(g)->attempts, 3u);
    ScreenshotUploadJob other = job;
    other.image_sha256 = sha256::hex("else");
    // The attempt count and time may change between writes, but the image hash belongs to the
    // job's identity.
    EXPECT_EQ(error_of(write(g, other)), kIdentityChange);
    EXPECT_EQ(error_of(validate_image(g, job)), "ok");
    // One byte is exchanged and the length stays 100, so only the hash can reveal the change.
    put(folder() / kImage, png_bytes(100).replace(50, 1, "#"));
    EXPECT_EQ(error_of(validate_image(g, job)), kHashMismatch);

    // Without a cancel marker this cleanup refuses and leaves the files, so a running job cannot
    // be deleted by mistake.
    EXPECT_EQ(error_of(cleanup_canceled(g)), kStillActive);
    EXPECT_TRUE(fs::exists(folder() / kRecord));
    EXPECT_EQ(error_of(finish(g)), "ok");
    EXPECT_FALSE(fs::exists(folder() / kRecord));
    EXPECT_FALSE(fs::exists(folder() / kImage));
    // A finished job cannot be written back to life, and the next check shows that finished is not
    // reported as canceled.
    EXPECT_EQ(error_of(write(g, job)), kInactive);
    EXPECT_FALSE(was_canceled(kId));
}

TEST_F(JobStoreTest, CancelOfAScreenshotWithoutUpload) {
    EXPECT_FALSE(was_canceled(kId));
    // An id that is not valid counts as canceled, so a caller asking about it is told to stop.
    EXPECT_TRUE(was_canceled("not-an-id"));
    // No folder exists yet; cancel() creates it, so that the marker is there before any upload
    // starts.
    ASSERT_EQ(error_of(cancel(kId)), "ok");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{".upload-mutation.lock", ".upload-owner.lock", ".upload-canceled"}));
    EXPECT_TRUE(was_canceled(kId));
    auto dir = open_directory(folder());
    EXPECT_EQ(error_of(ensure_active(dir->get())), kInactive);
}

TEST_F(JobStoreTest, CancelWhileARunOwnsTheJob) {
    const std::string image = png_bytes(100);
    JobGuard g = prepared(image);
    ASSERT_EQ(error_of(cancel(kId)), "ok");
    // The guard still owns the job, so cancel() just leaves the marker. The files stay until the
    // owner notices it and calls cleanup_canceled().
    EXPECT_TRUE(fs::exists(folder() / kImage));
    EXPECT_TRUE(fs::exists(folder() / kRecord));
    EXPECT_TRUE(is_canceled(g.dir()));
    EXPECT_EQ(error_of(cleanup_canceled(g)), "ok");
    EXPECT_FALSE(fs::exists(folder() / kImage));
    EXPECT_FALSE(fs::exists(folder() / kRecord));
}

TEST_F(JobStoreTest, TheOwnerLockIsBusyForASecondOpenFile) {
    ASSERT_TRUE(ensure_job_directory(kId));
    auto a = open_directory(folder());
    auto first = lock(a->get(), kOwnerLock, true);
    ASSERT_TRUE(first && *first);
    // Same process and same folder descriptor, yet the lock is refused. It must therefore belong
    // to the open file: classic fcntl locks belong to the process and would let it lock twice. A
    // busy lock is an empty value, not an error.
    auto second = lock(a->get(), kOwnerLock, true);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    // Dropping the first holder frees the lock at once.
    first->reset();
    auto third = lock(a->get(), kOwnerLock, true);
    EXPECT_TRUE(third && *third);
}

}  // namespace
}  // namespace quillo::desktop::screenshot_upload_job
