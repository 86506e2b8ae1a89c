// The video index on a private data folder: folders and modes, the refusal of linked files,
// the life of a recording row (waiting, deferred, extracted, changed, reset, tombstone), the
// guards of every store, and the frame cache clean-up that never touches a running job.
#include "search/video_search_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quillo/common/fd.h"
#include "quillo/common/paths.h"
#include "search/tests/support/take_fixtures.h"
#include "support/temp_home.h"

namespace quillo::desktop::video_search_store {
namespace {

using video_search::source::Source;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

Source take(std::string id, std::string fingerprint, std::string created = "2026-03-01T10:00:00.000Z") {
    Source s;
    s.id = std::move(id);
    s.title = "Title of " + s.id;
    s.created_at = std::move(created);
    s.fingerprint = std::move(fingerprint);
    s.duration = 60;
    return s;
}

class VideoStore : public test::TempHomeTest {
protected:
    fs::path data = paths::app_support_dir().value();
    fs::path root = data / "VideoSearch";

    VideoLibrary open() {
        auto l = VideoLibrary::open(root);
        EXPECT_TRUE(l) << l.error().message;
        return std::move(*l);
    }
    RecordingRow row(VideoLibrary& l, const std::string& id) { return l.recording(id).value().value(); }
    // An extracted row with n frames named frame-0000.jpg, … at 5 s steps.
    RecordingRow extracted(VideoLibrary& l, const std::string& id, int n, std::string generation = std::string(32, 'a')) {
        std::vector<ExtractedFrame> frames;
        for (int i = 0; i < n; ++i) frames.push_back({fmt::format("frame-{:04}.jpg", i), i * 5.0});
        EXPECT_TRUE(l.store_frames(row(l, id), generation, frames, 59.5));
        return row(l, id);
    }
};

TEST_F(VideoStore, OpenMakesPrivateFoldersAndRefusesLinks) {
    fs::create_directories(data);
    fs::permissions(data, fs::perms(0755));
    auto l = open();
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(root / "frames"), 0700u);
    EXPECT_EQ(mode_of(root / "search.sqlite3"), 0600u);
    EXPECT_EQ(l.counts().value(), IndexCounts{});

    // The database as a symbolic link, and the index folder as one.
    const fs::path elsewhere = data / "elsewhere.sqlite3";
    fs::rename(root / "search.sqlite3", elsewhere);
    fs::create_symlink(elsewhere, root / "search.sqlite3");
    EXPECT_EQ(VideoLibrary::open(root).error().message, kFileInvalid);
    EXPECT_EQ(VideoLibrary::open_existing(root).error().message, kFileInvalid);
    fs::remove(root / "search.sqlite3");
    fs::rename(root, data / "real");
    fs::create_directory_symlink(data / "real", root);
    EXPECT_EQ(VideoLibrary::open(root).error().message, kDirectoryInvalid);
}

TEST_F(VideoStore, OpenExistingCreatesNothing) {
    auto l = VideoLibrary::open_existing(root);
    ASSERT_TRUE(l);
    EXPECT_FALSE(*l);
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(VideoStore, LifeOfARecording) {
    auto l = open();
    ASSERT_TRUE(l.retain(take("rec_a", "f1")));
    ASSERT_TRUE(l.retain(take("rec_b", "f1", "2026-03-02T10:00:00.000Z")));
    // The newest first; a deferred row is skipped but still counted as deferred.
    EXPECT_EQ(l.next_extraction().value()->id, "rec_b");
    ASSERT_TRUE(l.defer(row(l, "rec_b")));
    EXPECT_EQ(l.next_extraction().value()->id, "rec_a");
    EXPECT_TRUE(l.has_deferred().value());
    EXPECT_EQ(l.counts().value().pending_recordings, 2u);

    RecordingRow a = extracted(l, "rec_a", 3);
    EXPECT_EQ(a.generation, std::string(32, 'a'));
    EXPECT_EQ(a.duration, 59.5);
    auto frames = l.frames("rec_a", -1, false).value();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].ordinal, 2u);
    EXPECT_EQ(frames[2].file_name, "frame-0002.jpg");
    EXPECT_TRUE(frames[0].needs_text);
    // Storing again for the same row fails: it has a generation now.
    EXPECT_EQ(l.store_frames(a, std::string(32, 'b'), {{"x.jpg", 0}}, 1).error().message, kChangedBeforeSave);

    // Text first; a failure is stored as the fixed text and ends the need.
    ASSERT_TRUE(l.store_text(a, 0, std::string("hello")));
    ASSERT_TRUE(l.store_text(a, 1, fail("tesseract crashed")));
    EXPECT_EQ(l.next_frame(false).value()->second, 2u);
    EXPECT_EQ(l.counts().value().failed_frames, 1u);
    // Without the model only the texts are waited for.
    const IndexCounts text_only = l.counts(false).value();
    EXPECT_EQ(text_only.indexed_frames, 1u);
    EXPECT_EQ(text_only.failed_frames, 1u);
    EXPECT_EQ(text_only.pending_frames, 1u);
    ASSERT_TRUE(l.retry());
    EXPECT_EQ(l.counts().value().failed_frames, 0u);

    // A changed take: frames gone, waiting again, same row.
    ASSERT_TRUE(l.retain(take("rec_a", "f2")));
    EXPECT_TRUE(l.frames("rec_a", -1, false).value().empty());
    EXPECT_EQ(row(l, "rec_a").generation, std::nullopt);
    // Results for the old state change nothing.
    ASSERT_TRUE(l.store_text(a, 2, std::string("stale")));
    EXPECT_FALSE(l.current(a).value());

    // Tombstones stay; retain does not bring them back.
    ASSERT_TRUE(l.remove("rec_a", true));
    EXPECT_TRUE(l.deleted("rec_a").value());
    EXPECT_EQ(l.recording("rec_a").value(), std::nullopt);
    ASSERT_TRUE(l.retain(take("rec_a", "f3")));
    EXPECT_EQ(l.recording("rec_a").value(), std::nullopt);
    ASSERT_TRUE(l.remove("rec_a", false));
    EXPECT_TRUE(l.deleted("rec_a").value());
    ASSERT_TRUE(l.remove("rec_new", true));
    EXPECT_TRUE(l.deleted("rec_new").value());
}

TEST_F(VideoStore, StoredTextsAndVectors) {
    auto l = open();
    ASSERT_TRUE(l.retain(take("rec_a", "f1")));
    RecordingRow a = extracted(l, "rec_a", 40);
    // 70,000 bytes of a two-byte character: cut to a boundary under 65,536 bytes.
    std::string text;
    for (int i = 0; i < 35'000; ++i) text += "\xc3\xa9";
    ASSERT_TRUE(l.store_text(a, 0, text));
    auto first = l.frames("rec_a", -1, true).value();
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(first[0].text.size(), 65'536u);
    EXPECT_EQ(l.frames("rec_a", 31, true).value().front().ordinal, 32u);

    std::vector<float> bad(1'023, 0.5f);
    ASSERT_TRUE(l.store_vector(a, 0, bad));
    std::vector<float> nan(1'024, 0.5f);
    nan[7] = std::nanf("");
    ASSERT_TRUE(l.store_vector(a, 1, nan));
    ASSERT_TRUE(l.store_vector(a, 2, std::vector<float>(1'024, 0.25f)));
    auto f = l.frames("rec_a", -1, true).value();
    EXPECT_FALSE(f[0].vector);
    EXPECT_FALSE(f[0].needs_vector);
    EXPECT_FALSE(f[1].needs_vector);
    ASSERT_TRUE(f[2].vector);
    EXPECT_EQ(f[2].vector->size(), 4'096u);
    EXPECT_EQ(l.counts().value().failed_frames, 2u);

    // A failure recorded under another model is retried after the next open.
    sqlite3_exec(l.connection(), "UPDATE frames SET model = 'old-model' WHERE ordinal = 0", nullptr, nullptr, nullptr);
    auto again = open();
    EXPECT_TRUE(again.frames("rec_a", -1, true).value()[0].needs_vector);
}

// The frame cache: generation folders go, a job whose lock is held stays with its lock file.
TEST_F(VideoStore, CachedFilesAndJobs) {
    auto l = open();
    const fs::path cache = l.frame_root("rec_a");
    const std::string busy(32, 'b'), free_gen(32, 'c');
    testing::write_file(cache / std::string(32, 'a') / "frame-0000.jpg");
    testing::write_file(cache / (".job-" + busy) / "frame-0000.jpg");
    testing::write_file(cache / (".job-" + busy + ".lock"), "");
    testing::write_file(cache / (".job-" + free_gen) / "frame-0000.jpg");
    testing::write_file(cache / (".job-" + free_gen + ".lock"), "");
    UniqueFd held(::open((cache / (".job-" + busy + ".lock")).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

    ASSERT_TRUE(cleanup_abandoned_jobs(root));
    EXPECT_FALSE(fs::exists(cache / (".job-" + free_gen)));
    EXPECT_FALSE(fs::exists(cache / (".job-" + free_gen + ".lock")));
    EXPECT_TRUE(fs::exists(cache / std::string(32, 'a')));
    EXPECT_TRUE(fs::exists(cache / (".job-" + busy)));

    ASSERT_TRUE(remove_cached_files(root, "rec_a"));
    EXPECT_FALSE(fs::exists(cache / std::string(32, 'a')));
    EXPECT_TRUE(fs::exists(cache / (".job-" + busy + ".lock")));
    held.reset();
    ASSERT_TRUE(remove_cached_files(root, "rec_a"));
    EXPECT_FALSE(fs::exists(cache));

    // A frame cache path that is a file is unlinked.
    testing::write_file(l.frame_root("rec_b"), "x");
    ASSERT_TRUE(remove_cached_files(root, "rec_b"));
    EXPECT_FALSE(fs::exists(l.frame_root("rec_b")));
}

TEST_F(VideoStore, JobNamesAndIdFolders) {
    const std::string g = "0123456789abcdefABCDEF0123456789";
    EXPECT_EQ(job_generation(".job-" + g), g);
    EXPECT_EQ(job_generation(".job-" + g + ".lock"), g);
    for (std::string bad : {".job-" + g.substr(1), ".job-" + g + "0", ".job-" + g + ".lck", ".job-" + g.substr(1) + "g",
                            "job-" + g + "x"})
        EXPECT_EQ(job_generation(bad), std::nullopt) << bad;
    EXPECT_EQ(id_directory("rec_a"), id_directory("rec_a"));
    EXPECT_EQ(id_directory("rec_a").size(), 64u);
    EXPECT_TRUE(remove_entry(root / "missing"));
    EXPECT_TRUE(remove_empty_directory(root / "missing"));
    fs::create_directories(root / "a");
    fs::create_directory_symlink(root / "a", root / "link");
    EXPECT_EQ(private_directory(root / "link").error().message, kDirectoryInvalid);
    ASSERT_TRUE(private_directory(root / "x/y/z"));
    EXPECT_EQ(mode_of(root / "x/y/z"), 0700u);
}

}  // namespace
}  // namespace quillo::desktop::video_search_store
