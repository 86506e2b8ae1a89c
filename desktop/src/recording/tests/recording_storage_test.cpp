// Take storage on a private data folder: ids to folders, listing, the editor's pin, removal, the
// sweep of abandoned takes and stale exports, the legacy migration and the staging clean-up, and
// that no link ever leads any of them outside the data folder.
#include "recording/recording_storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "quillo/common/threads.h"
#include "support/temp_home.h"

namespace quillo::desktop::recording_storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only the tail of the log line: the link test puts the prefix, the root's label and its path in
// front, so rewording either half breaks that comparison.
constexpr std::string_view kSymlinkMessage =
    "is a symlink; skipping maintenance so nothing outside the store is touched.";

// Creates missing parent folders and replaces a file that already exists, which lets the sweep
// rows overwrite upload-job.json. Adding an entry also touches the folder that holds it, so set
// times after the writes, not before.
void write_file(const fs::path& p, std::string_view text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Changes a link's own time, never its target's, because of AT_SYMLINK_NOFOLLOW. The ASSERT only
// leaves this helper: the calling test is marked as failed but goes on.
void set_mtime(const fs::path& p, WallTime t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec ts[2];
    // Splits one nanosecond count into whole seconds and the rest, so 1'500'000'000 becomes 1 s
    // and 500'000'000 ns. Access and modification time get the same value. Expects a time at or
    // after the epoch, since a negative rest is not a valid tv_nsec.
    ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
    ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Sets every entry under p (p included) to t.
void set_tree_mtime(const fs::path& p, WallTime t) {
    std::vector<fs::path> all{p};
    // symlink_status does not follow p, so a link to a folder counts as a single entry. The
    // iterator likewise lists linked folders further down without entering them, which keeps a
    // link cycle finite.
    if (fs::is_directory(fs::symlink_status(p))) {
        for (const auto& e : fs::recursive_directory_iterator(p)) all.push_back(e.path());
    }
    // The iterator names a folder before its contents; reversed, the contents are handled first
    // and p last.
    std::reverse(all.begin(), all.end());
    for (const auto& e : all) set_mtime(e, t);
}

// Sequences rise across the tests of one process, since the pin is process-wide.
std::uint64_t fresh_sequence() {
    // The first call returns 2'000 and each later one adds 1'000. The gap leaves room for a test
    // to use small offsets such as s + 8 and still stay below the number the next fixture takes.
    static std::uint64_t next = 1'000;
    next += 1'000;
    return next;
}

class RecordingRecorder final : public VideoSearch {
public:
    Status remove_recording(std::string_view id) override {
        // Noted before the failure check, so a removal that fails still shows up as an attempt.
        removed.emplace_back(id);
        if (fail_removal) return fail("index is locked");
        return {};
    }
    void refresh_local_videos() override { refreshed_on = current_thread_name(); }
    std::vector<std::string> removed;
    bool fail_removal = false;
    std::string refreshed_on;
};

// Points the storage settings at a manual clock, a recording search index and folders below the
// temporary home. settings_ holds raw pointers to clock_ and search_, which are declared before it
// and so outlive it; a thread given these settings must end before the fixture does.
class TakeStorage : public test::TempHomeTest {
protected:
    TakeStorage() {
        settings_.clock = &clock_;
        settings_.video_search = &search_;
        settings_.legacy_root = temp_home_.home() / "tmp" / "quillo-desktop" / "recordings";
        // The pin outlives a test, so each fixture clears it with a higher sequence than any
        // handed out before; a lower one would be ignored and the previous test's pin would stay.
        set_active_take(fresh_sequence(), std::nullopt);
    }
    fs::path data() const { return temp_home_.data_home() / "Quillo"; }
    fs::path root() const { return data() / "Recordings"; }
    fs::path exports() const { return data() / "Exports"; }
    // A folder outside the data folder that links may point at.
    fs::path outside() const { return temp_home_.home() / "outside"; }

    // Builds the text of upload-job.json for a take created age before the manual clock's present.
    // Mode and state are parameters so that a row can differ from an abandoned local take in just
    // one of them.
    std::string job(std::string_view id, std::chrono::hours age, std::string_view mode = "local",
                    std::string_view state = "prepared") const {
        auto created = unix_ms(clock_.wall_now() - age);
        // Only an upload job names a destination. The fragment ends in a comma because it is
        // placed between mode and state; for a local job it is empty and the JSON stays valid.
        std::string dest = mode == "upload"
                               ? R"("apiBaseUrl":"https://api.example.test","credentialSha256":")" + std::string(64, 'a') + "\","
                               : "";
        // Doubled braces are fmt's escape for a literal brace; the single pairs are the
        // placeholders, filled in the order id, mode, destination, state, creation time.
        return fmt::format(
            R"({{"version":1,"recordingId":"{}","mode":"{}",{}"state":"{}","uploadAttempts":0,"createdAtUnixMs":{}}})", id,
            mode, dest, state, created);
    }
    // The take a start leaves behind when the capture program never got going.
    fs::path abandoned_take(const fs::path& parent, const std::string& id, std::chrono::hours age,
                            std::string_view mode = "local") const {
        // Leaves an empty segments folder, a prepared job and an unlocked lock file, the form the
        // sweep is expected to remove once old enough. Returns the take's folder so a test can
        // alter it.
        fs::path t = parent / id;
        fs::create_directories(t / "segments");
        write_file(t / "upload-job.json", job(id, age, mode));
        write_file(t / ".recording-owner.lock", "");
        return t;
    }

    ManualClock clock_;
    RecordingRecorder search_;
    StorageSettings settings_;
};

TEST_F(TakeStorage, TakeDirOfAnId) {
    auto ok = take_dir("rec_123", settings_);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, root() / "rec_123");
    // Refused are the empty id, the two dot names, either kind of slash, and the prefix of the
    // staging folders, which would otherwise let an id address a half-finished migration.
    for (std::string_view bad : {"", ".", "..", "a/b", "a\\b", ".migrate-x"}) {
        auto r = take_dir(bad, settings_);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message, fmt::format("Invalid recording id for local storage: {}", bad));
    }
    // With both variables gone there is nothing to derive a data folder from, so even a valid id
    // fails, and the error speaks of HOME rather than of the id.
    temp_home_.set_env("HOME", std::nullopt);
    temp_home_.set_env("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(take_dir("rec_123").error().message, "HOME is unavailable.");
}

TEST_F(TakeStorage, RecordingsLinkMakesEveryListingEmptyAndEveryChangeANoOp) {
    fs::create_directories(data());
    // Bait for each operation: "old" is old enough to be swept, and "listed" has a manifest, so it
    // could be listed or removed by id. Following the link would make one of the checks below
    // fail.
    abandoned_take(outside(), "old", 48h);
    write_file(outside() / "listed" / "manifest.json");
    fs::create_directory_symlink(outside(), root());

    testing::internal::CaptureStderr();
    EXPECT_TRUE(take_dirs(settings_).empty());
    auto ids = local_take_ids(settings_);
    ASSERT_TRUE(ids.has_value());
    EXPECT_TRUE(ids->empty());
    sweep_recording_storage(std::nullopt, settings_);
    remove_local_take("listed", settings_);
    remove_orphaned_migration_staging(settings_);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(fs::exists(outside() / "old" / "upload-job.json"));
    EXPECT_TRUE(fs::exists(outside() / "listed" / "manifest.json"));
    // Searched for rather than compared whole, because several of the calls above may write to the
    // log.
    EXPECT_NE(log.find(fmt::format("Quillo recording storage: recordings root at {} {}", root().string(), kSymlinkMessage)),
              std::string::npos)
        << log;
}

TEST_F(TakeStorage, RootThatIsAFileIsRefusedWithItsMessage) {
    write_file(exports());
    testing::internal::CaptureStderr();
    // Only the root that exists as a file earns a log line. The missing one is refused silently,
    // which the exact comparison of the captured text proves.
    EXPECT_FALSE(is_traversable_root(exports(), "exports root"));
    EXPECT_FALSE(is_traversable_root(data() / "missing", "exports root"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              fmt::format("Quillo recording storage: exports root at {} exists but is not a directory; skipping "
                          "maintenance.\n",
                          exports().string()));
}

TEST_F(TakeStorage, SweepRemovesOnlyEmptyPreparedTakesOlderThanADay) {
    // change runs after the abandoned take has been built and alters one thing about it; removed
    // is the expected outcome. 25h and 23h bracket the one-day limit, and "nested-file" shows that
    // a job file's name is no excuse below the top folder.
    struct Row {
        const char* id;
        std::chrono::hours age;
        bool removed;
        std::function<void(const fs::path&)> change = nullptr;
        std::string_view mode = "local";
    } rows[] = {
        {"day-old", 25h, true},
        {"recent", 23h, false},
        {"pinned", 25h, false},
        {"thumbnail", 25h, false, [](const fs::path& t) { write_file(t / "thumbnail.jpg"); }},
        {"nested-file", 25h, false, [](const fs::path& t) { write_file(t / "segments" / "upload-job.json"); }},
        {"manifest", 25h, false, [](const fs::path& t) { write_file(t / "manifest.json"); }},
        {"empty-folders", 25h, true, [](const fs::path& t) { fs::create_directories(t / "segments" / "video"); }},
        {"inner-link", 25h, false, [](const fs::path& t) { fs::create_symlink("/etc/hostname", t / "segments" / "l"); }},
        {"upload-canceled", 25h, false, [](const fs::path& t) { write_file(t / ".upload-canceled", ""); }, "upload"},
        {"upload", 25h, true, nullptr, "upload"},
        {"started", 25h, false,
         [this](const fs::path& t) { write_file(t / "upload-job.json", job("started", 25h, "local", "recording")); }},
        {"unreadable-job", 25h, false, [](const fs::path& t) { write_file(t / "upload-job.json", "{"); }},
        {"spared", 25h, false},
    };
    for (const auto& row : rows) {
        fs::path t = abandoned_take(root(), row.id, row.age, row.mode);
        if (row.change) row.change(t);
    }
    // "pinned" and "spared" are otherwise removable takes: one is protected by its id through the
    // process-wide pin, the other by the path handed to the sweep.
    set_active_take(fresh_sequence(), "pinned");

    sweep_recording_storage(root() / "spared", settings_);

    for (const auto& row : rows) EXPECT_EQ(!fs::exists(root() / row.id), row.removed) << row.id;
}

TEST_F(TakeStorage, SweepLeavesATakeWhoseLockIsHeld) {
    fs::path t = abandoned_take(root(), "busy", 25h);
    // flock locks belong to the open file description, so a lock taken through this descriptor
    // also conflicts with a separate open of the file in the same process. No second process is
    // needed to play the owner.
    int fd = ::open((t / ".recording-owner.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    sweep_recording_storage(std::nullopt, settings_);
    EXPECT_TRUE(fs::exists(t / "upload-job.json"));
    ::close(fd);
    // Closing the descriptor released the lock and nothing else changed, so the removal now shows
    // that the lock alone had protected the take.
    sweep_recording_storage(std::nullopt, settings_);
    EXPECT_FALSE(fs::exists(t));
}

TEST_F(TakeStorage, SweepRemovesExportsUnchangedForAWeek) {
    const WallTime now = clock_.wall_now();
    write_file(exports() / "old.mp4");
    // Eight days and six days lie on either side of the week.
    set_mtime(exports() / "old.mp4", now - 8 * 24h);
    write_file(exports() / "recent.mp4");
    set_mtime(exports() / "recent.mp4", now - 6 * 24h);
    write_file(exports() / "folder" / "a.mp4");
    write_file(exports() / "folder" / "deep" / "b.mp4");
    set_tree_mtime(exports() / "folder", now - 30 * 24h);
    // Must come after the whole tree was aged, or that call would overwrite it. One file changed a
    // day ago, two levels down, keeps the entire folder, a.mp4 included.
    set_mtime(exports() / "folder" / "deep" / "b.mp4", now - 24h);
    write_file(exports() / "stale-folder" / "a.mp4");
    set_tree_mtime(exports() / "stale-folder", now - 9 * 24h);
    // A link to an old folder outside: the link goes, its target stays.
    write_file(outside() / "kept" / "file.mp4");
    set_tree_mtime(outside() / "kept", now - 30 * 24h);
    fs::create_directory_symlink(outside() / "kept", exports() / "link");
    // A new link carries the current time, so its own time has to be aged too; the old target does
    // not make the link old.
    set_mtime(exports() / "link", now - 30 * 24h);

    sweep_recording_storage(std::nullopt, settings_);

    EXPECT_FALSE(fs::exists(exports() / "old.mp4"));
    EXPECT_TRUE(fs::exists(exports() / "recent.mp4"));
    EXPECT_TRUE(fs::exists(exports() / "folder" / "a.mp4"));
    EXPECT_FALSE(fs::exists(exports() / "stale-folder"));
    // Asks about the link itself instead of following it; the target is checked separately on the
    // next line.
    EXPECT_FALSE(fs::exists(fs::symlink_status(exports() / "link")));
    EXPECT_TRUE(fs::exists(outside() / "kept" / "file.mp4"));
}

TEST_F(TakeStorage, ListingIsNewestChangeInsideFirst) {
    const WallTime now = clock_.wall_now();
    for (const char* id : {"a", "b", "c"}) {
        write_file(root() / id / "manifest.json");
        set_tree_mtime(root() / id, now - 10 * 24h);
    }
    write_file(root() / "b" / "segments" / "video" / "segment_000.m4s");
    set_tree_mtime(root() / "b" / "segments", now - 10 * 24h);
    // The times set here put the change in b one hour back, in c two hours and in a ten days,
    // hence the expected order b, c, a.
    set_mtime(root() / "b" / "segments" / "video" / "segment_000.m4s", now - 1h);
    set_mtime(root() / "c" / "manifest.json", now - 2h);
    // Three entries that must not be listed: a folder with neither manifest nor job, a staging
    // folder, and a link to a real take, which would otherwise show the same take twice.
    write_file(root() / "not-a-take" / "notes.txt");
    fs::create_directories(root() / ".migrate-a-1" / "segments" / "video");
    fs::create_directory_symlink(root() / "a", root() / "linked");

    auto ids = local_take_ids(settings_);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, (std::vector<std::string>{"b", "c", "a"}));
    auto dirs = take_dirs(settings_);
    // Compared as sets because the test makes no demand on the order of take_dirs, unlike that of
    // local_take_ids.
    EXPECT_EQ(std::set<fs::path>(dirs.begin(), dirs.end()), (std::set<fs::path>{root() / "a", root() / "b", root() / "c"}));
}

TEST_F(TakeStorage, NewestTimeEndsOnALinkCycle) {
    write_file(root() / "a" / "file");
    // The link leads back to the folder that holds it, so a walk that followed links would go
    // round in it.
    fs::create_directory_symlink(root() / "a", root() / "a" / "loop");
    set_tree_mtime(root() / "a", clock_.wall_now() - 5h);
    EXPECT_EQ(newest_modification_time(root() / "a"), clock_.wall_now() - 5h);
    // A missing path yields no time at all, so callers can tell it from something very old.
    EXPECT_EQ(newest_modification_time(root() / "missing"), std::nullopt);
}

TEST_F(TakeStorage, PinKeepsToTheNewestSequence) {
    const std::uint64_t s = fresh_sequence();
    set_active_take(s + 7, "seven");
    // A start numbered 5 that arrives after number 7 is out of date and does not replace the pin.
    set_active_take(s + 5, "five");
    EXPECT_EQ(active_take(), "seven");
    // Clearing needs both a matching id and a sequence that is not older: here the id is wrong, in
    // the next call the sequence 6 is below 7, and only the third call, with "seven" and 8, clears
    // the pin.
    clear_active_take_if_current(s + 8, "other");
    EXPECT_EQ(active_take(), "seven");
    clear_active_take_if_current(s + 6, "seven");
    EXPECT_EQ(active_take(), "seven");
    clear_active_take_if_current(s + 8, "seven");
    EXPECT_EQ(active_take(), std::nullopt);
    // A late start numbered 7 must not bring a pin back once it has been cleared at 8; the start
    // numbered 8 below is accepted.
    set_active_take(s + 7, "late");
    EXPECT_EQ(active_take(), std::nullopt);
    set_active_take(s + 8, "again");
    EXPECT_EQ(active_take(), "again");
}

TEST_F(TakeStorage, RemovalDeletesTheTakeAndItsSearchData) {
    write_file(root() / "t" / "segments" / "video" / "segment_000.m4s");
    // The index refuses, yet the take's folder must still go; the failure is only logged.
    search_.fail_removal = true;
    testing::internal::CaptureStderr();
    remove_local_take("t", settings_);
    remove_local_take("..", settings_);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(root() / "t"));
    // Two attempts are expected for the one take. The id ".." adds none, since it is refused
    // before the index is asked.
    EXPECT_EQ(search_.removed, (std::vector<std::string>{"t", "t"}));
    EXPECT_NE(log.find("Could not remove video search data: index is locked\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Quillo recording storage: Invalid recording id for local storage: ..\n"), std::string::npos);
}

TEST_F(TakeStorage, LinksNamedLikeTakesOrStagingAreRemovedAsLinks) {
    // One victim for each place a link can stand: instead of a take, instead of a staging folder,
    // and inside a real take. Each holds files that a removal following the link would delete.
    for (const char* name : {"victim-take", "victim-staging", "victim-inner"}) {
        write_file(outside() / name / "segments" / "video" / "segment_000.m4s");
        write_file(outside() / name / "manifest.json");
    }
    fs::create_directories(root());
    fs::create_directory_symlink(outside() / "victim-take", root() / "linked");
    fs::create_directory_symlink(outside() / "victim-staging", root() / ".migrate-linked-42");
    write_file(root() / ".migrate-real-42" / "segments" / "video" / "segment_000.m4s");
    write_file(root() / "real" / "manifest.json");
    fs::create_directory_symlink(outside() / "victim-inner", root() / "real" / "segments");

    remove_local_take("linked", settings_);
    remove_orphaned_migration_staging(settings_);
    remove_local_take("real", settings_);

    for (const char* gone : {"linked", ".migrate-linked-42", ".migrate-real-42", "real"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(root() / gone))) << gone;
    for (const char* name : {"victim-take", "victim-staging", "victim-inner"}) {
        EXPECT_TRUE(fs::exists(outside() / name / "segments" / "video" / "segment_000.m4s")) << name;
        EXPECT_TRUE(fs::exists(outside() / name / "manifest.json")) << name;
    }
}

TEST_F(TakeStorage, LegacyTakesMoveUnlessTheNameIsTaken) {
    const fs::path legacy = *settings_.legacy_root;
    // The three-byte text lets the file size checked below show that the content arrived with the
    // move.
    write_file(legacy / "moved" / "manifest.json", "new");
    write_file(legacy / "taken" / "manifest.json", "legacy");
    write_file(root() / "taken" / "manifest.json", "current");
    write_file(legacy / "not-a-take" / "notes.txt");

    migrate_legacy_temp_recordings(settings_);

    EXPECT_EQ(fs::file_size(root() / "moved" / "manifest.json"), 3u);
    EXPECT_FALSE(fs::exists(legacy / "moved"));
    EXPECT_TRUE(fs::exists(legacy / "taken" / "manifest.json"));
    std::ifstream current(root() / "taken" / "manifest.json");
    // The name was taken, so the take already in the data folder keeps its content and the legacy
    // one stays in place; neither overwrites the other.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(current), {}), "current");
    EXPECT_TRUE(fs::exists(legacy / "not-a-take"));
}

TEST_F(TakeStorage, LegacyTakesCrossVolumesThroughACopy) {
    // The private runtime folder is usually on another file system than the data folder.
    const fs::path shm = "/dev/shm";
    struct stat a {}, b {};
    fs::create_directories(data());
    // Differing st_dev values mean two file systems, between which a plain rename fails. On a
    // single one the copy would not be exercised, so the test is skipped.
    if (::stat(shm.c_str(), &a) != 0 || ::stat(data().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to migrate across";
    // This folder lies outside the temporary home and has to be removed by the test itself. The
    // process id keeps test processes running side by side apart.
    const fs::path legacy = shm / fmt::format("quillo-storage-test-{}", ::getpid());
    settings_.legacy_root = legacy;
    // The process id becomes part of the staging folder's name; a fixed value lets the test check
    // for .migrate-take-77.
    settings_.process_id = 77;
    write_file(legacy / "take" / "segments" / "video" / "segment_000.m4s", "media");
    write_file(legacy / "take" / "upload-job.json", "{}");
    fs::create_symlink("/etc/hostname", legacy / "take" / "link");

    migrate_legacy_temp_recordings(settings_);

    EXPECT_EQ(fs::file_size(root() / "take" / "segments" / "video" / "segment_000.m4s"), 5u);
    // Links are left out of the copy. Checking without following matters, as a copied link to a
    // target that does not exist would otherwise pass for absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "take" / "link")));
    EXPECT_FALSE(fs::exists(root() / ".migrate-take-77"));
    EXPECT_FALSE(fs::exists(legacy / "take"));
    fs::remove_all(legacy);
}

// A take in the shared temporary folder is adopted only when nobody but the user could have put
// it there or changed it; anything else stays where it is, with a line saying why.
struct PlantedLegacyTake {
    // Also becomes the test's name, so it must be unique and consist of letters, digits and
    // underscores.
    const char* name;
    bool needs_root;  // to hand a file to another user
    // Spoils one thing about the legacy root (its folder, the folder above it) or the take.
    void (*spoil)(const fs::path& legacy, const fs::path& take);
    // Text that must appear in the log: one wording is for a fault within the take, the other for
    // the legacy root or the folder above it.
    const char* log;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would print the
// struct as raw bytes.
void PrintTo(const PlantedLegacyTake& c, std::ostream* os) { *os << c.name; }

// Serves as user and group id, and only has to differ from the user running the test, which is
// root in the cases that use it.
constexpr uid_t kOtherUser = 65534;
const PlantedLegacyTake kPlantedLegacyTakes[] = {
    {"world_writable_take", false, [](const fs::path&, const fs::path& t) { fs::permissions(t, fs::perms::all); },
     "leaving legacy take"},
    {"group_writable_file", false,
     [](const fs::path&, const fs::path& t) { ::chmod((t / "segments" / "video" / "init.mp4").c_str(), 0664); },
     "leaving legacy take"},
    {"world_writable_root", false, [](const fs::path& l, const fs::path&) { ::chmod(l.c_str(), 0777); },
     "belongs to another user or others may write to it; leaving it where it is."},
    {"open_folder_above_the_root", false,
     [](const fs::path& l, const fs::path&) { ::chmod(l.parent_path().c_str(), 0777); },
     "belongs to another user or others may write to it; leaving it where it is."},
    {"file_of_another_user", true,
     [](const fs::path&, const fs::path& t) { (void)::lchown((t / "manifest.json").c_str(), kOtherUser, kOtherUser); },
     "leaving legacy take"},
    {"root_of_another_user", true,
     [](const fs::path& l, const fs::path&) { (void)::lchown(l.c_str(), kOtherUser, kOtherUser); },
     "belongs to another user or others may write to it; leaving it where it is."},
    {"folder_above_of_another_user", true,
     [](const fs::path& l, const fs::path&) { (void)::lchown(l.parent_path().c_str(), kOtherUser, kOtherUser); },
     "belongs to another user or others may write to it; leaving it where it is."},
};

class PlantedLegacyTakes : public TakeStorage, public ::testing::WithParamInterface<PlantedLegacyTake> {};

TEST_P(PlantedLegacyTakes, StayWhereTheyAreAndAreNotListed) {
    if (GetParam().needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
    const fs::path legacy = *settings_.legacy_root;
    const fs::path take = legacy / "planted-take";
    // The manifest makes this a proper take that would be adopted, so a refusal can only come from
    // what spoil changes afterwards.
    write_file(take / "manifest.json", "{}");
    write_file(take / "segments" / "video" / "init.mp4", "init");
    GetParam().spoil(legacy, take);

    ::testing::internal::CaptureStderr();
    migrate_legacy_temp_recordings(settings_);
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(fs::exists(take / "manifest.json"));
    EXPECT_FALSE(fs::exists(root() / "planted-take"));
    EXPECT_EQ(local_take_ids(settings_).value(), std::vector<std::string>{});
    EXPECT_NE(log.find(GetParam().log), std::string::npos) << log;
    // The fixture's home is removed by the test user.
    ::chmod(legacy.parent_path().c_str(), 0755);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedLegacyTakes, ::testing::ValuesIn(kPlantedLegacyTakes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TakeStorage, CopyReportsTheFirstFailure) {
    write_file(temp_home_.home() / "src" / "a" / "b.txt", "bee");
    // Neither dst nor deep exists yet, so the copy has to create the whole destination path.
    auto ok = copy_dir_recursive(temp_home_.home() / "src", temp_home_.home() / "dst" / "deep");
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(fs::file_size(temp_home_.home() / "dst" / "deep" / "a" / "b.txt"), 3u);
    auto missing = copy_dir_recursive(temp_home_.home() / "nope", temp_home_.home() / "dst2");
    ASSERT_FALSE(missing.has_value());
    // Only the start is compared, up to the path, because the reason after it is not fixed by this
    // test.
    EXPECT_TRUE(missing.error().message.starts_with("could not read " + (temp_home_.home() / "nope").string() + ": "));
}

TEST_F(TakeStorage, StartupThreadCleansMigratesSweepsThenRefreshesSearch) {
    write_file(root() / ".migrate-left-9" / "x");
    // Two days old and with its lock free, so it qualifies for the sweep, but only after the
    // migration has brought it into the data folder.
    write_file(settings_.legacy_root.value() / "old" / "upload-job.json", job("old", 48h));
    write_file(settings_.legacy_root.value() / "old" / ".recording-owner.lock", "");

    auto thread = start_startup_storage_maintenance(settings_);
    ASSERT_TRUE(thread.has_value());
    // The checks below read folders and refreshed_on that the thread changes; joining first makes
    // sure its work is complete and visible here.
    thread->join();

    EXPECT_FALSE(fs::exists(root() / ".migrate-left-9"));
    // Migrated first, so the sweep saw it as an abandoned take.
    EXPECT_FALSE(fs::exists(root() / "old"));
    EXPECT_FALSE(fs::exists(settings_.legacy_root.value() / "old"));
    // The recorded name shows that the refresh ran on the maintenance thread and not on the
    // caller's.
    EXPECT_EQ(search_.refreshed_on, "quillo-recording-storage-startup");
}

}  // namespace
}  // namespace quillo::desktop::recording_storage
