/*
 * Checks the file helpers on real files in a temporary folder: atomic replacement, writing in
 * place, opening private files and reading under a size cap. Besides the returned result, tests
 * look at contents, mode bits and the names in the folder, since a leftover temporary or a changed
 * link target shows only there. The parameterized suites run one body over kinds of file or over
 * sizes around the cap, with the expected outcome stored in the case. The umask belongs to the
 * whole process, so tests that depend on it set it through a scope object that restores it.
 */
#include "quillo/common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "quillo/common/process.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace files = quillo::files;
using quillo::testing::slurp;
using quillo::testing::spit;
using quillo::testing::TempDir;

// Sorted because directory_iterator promises no order. Callers compare the whole list, so an extra
// file fails the test as surely as a missing one.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Keeps the permission bits together with the set-user-ID, set-group-ID and sticky bits, and drops
// the file type. stat follows links, so a link would show its target's mode. st starts zeroed, so
// a path that cannot be read gives 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Sets the umask for one scope; umask returns the mask it replaces, which is kept for the
// destructor. Two of them in one block end in reverse order, so the last to go restores the mask
// from before the first.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(AtomicWrite, CreatesAndReplacesLeavingOnlyTheTarget) {
    // Syncing must make no visible difference, so both settings go through the same steps, in a
    // new folder per round.
    for (bool sync : {true, false}) {
        SCOPED_TRACE(sync ? "synced" : "not synced");
        TempDir dir;
        const auto target = dir / "settings.json";
        files::AtomicWriteOptions o;
        o.sync = sync;
        ASSERT_TRUE(files::write_atomic(target, "first", o));
        EXPECT_EQ(slurp(target), "first");
        // The contents go from 5 bytes to 14 and then to none, so the last write must leave no
        // tail of the longer text.
        ASSERT_TRUE(files::write_atomic(target, "second, longer", o));
        EXPECT_EQ(slurp(target), "second, longer");
        ASSERT_TRUE(files::write_atomic(target, "", o));
        EXPECT_EQ(slurp(target), "");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
    }
}

TEST(AtomicWrite, ModeIsExactWhateverTheUmask) {
    TempDir dir;
    ScopedUmask umask(0);  // a permissive umask must not widen a job file
    const auto job = dir / "upload-job.json";
    files::AtomicWriteOptions o;
    o.mode = 0600;
    ASSERT_TRUE(files::write_atomic(job, "{}", o));
    EXPECT_EQ(mode_of(job), 0600u);

    ScopedUmask strict(0777);  // nor a strict one narrow it
    // An explicit mode also applies when a file is replaced: the 0600 from the first write must
    // become 0644. Creation alone would give 0644 & ~0777 = 0 under this mask.
    o.mode = 0644;
    ASSERT_TRUE(files::write_atomic(job, "{}", o));
    EXPECT_EQ(mode_of(job), 0644u);
}

TEST(AtomicWrite, ReplacementKeepsTheModeOfTheFileItReplaces) {
    TempDir dir;
    ScopedUmask umask(022);
    const auto target = dir / "private.json";
    files::AtomicWriteOptions o;
    o.mode = 0600;
    ASSERT_TRUE(files::write_atomic(target, "1", o));
    // No options here, so the mode comes from the existing file. fresh.json below has nothing to
    // take over and ends up with 0644.
    ASSERT_TRUE(files::write_atomic(target, "2"));
    EXPECT_EQ(mode_of(target), 0600u) << "a rewrite must not make a private file readable by others";
    ASSERT_TRUE(files::write_atomic(dir / "fresh.json", "x"));
    EXPECT_EQ(mode_of(dir / "fresh.json"), 0644u);
}

TEST(AtomicWrite, FailureBeforeRenameKeepsOldFileAndRemovesTemporary) {
    TempDir dir;
    const auto target = dir / "edit.json";
    spit(target, "old contents");
    files::AtomicWriteOptions o;
    bool temp_existed = false;
    // Runs while the temporary exists and the target is still the old file. The names are counted
    // here because the temporary is gone once write_atomic returns: two names are edit.json and
    // its sibling. The error returned from here must reach the caller unchanged.
    o.before_rename = [&]() -> quillo::Status {
        temp_existed = names_in(dir.path()).size() == 2;
        return quillo::fail("injected");
    };
    auto r = files::write_atomic(target, "new contents", o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "injected");
    EXPECT_TRUE(temp_existed) << "the data goes to a sibling first";
    EXPECT_EQ(slurp(target), "old contents");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"edit.json"});
}

TEST(AtomicWrite, ProcessKilledBeforeRenameLeavesOldFile) {
    TempDir dir;
    const auto target = dir / "manifest.json";
    spit(target, "old manifest");
    quillo::process::SpawnOptions o;
    o.program = quillo::testing::helper_path("atomic_writer");
    o.args = {target.string(), "new manifest"};
    auto out = quillo::process::run(o, {}, {.time_limit = std::chrono::milliseconds(10'000)});
    ASSERT_TRUE(out) << out.error().message;
    // A normal exit would mean that the helper got past the point where it kills itself, so its
    // own error text goes into the failure message.
    ASSERT_TRUE(out->status.signaled()) << out->status.describe() << " " << out->err;
    EXPECT_EQ(out->status.signal, SIGKILL);
    // Only the target is checked. A killed process has no chance to clean up, so its temporary may
    // still lie in the folder.
    EXPECT_EQ(slurp(target), "old manifest");
}

TEST(AtomicWrite, NamedTemporaryTakesOverAStaleOne) {
    TempDir dir;
    const auto target = dir / "take.json";
    // Longer than "new", so reusing the file without emptying it would leave a tail of the old
    // text in the result.
    spit(dir / "take.json.partial", "left by a crash, and longer than the new text");
    files::AtomicWriteOptions o;
    o.temp_name = "take.json.partial";
    ASSERT_TRUE(files::write_atomic(target, "new", o));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"take.json"});
}

TEST(AtomicWrite, NamedTemporaryThatIsASymlinkIsNotFollowed) {
    TempDir dir;
    spit(dir / "victim", "keep me");
    fs::create_symlink(dir / "victim", dir / "x.tmp");
    files::AtomicWriteOptions o;
    o.temp_name = "x.tmp";
    // The link sits where the temporary would be written; following it would put "data" into
    // victim. The whole write has to fail instead.
    EXPECT_FALSE(files::write_atomic(dir / "x", "data", o));
    EXPECT_EQ(slurp(dir / "victim"), "keep me");
}

TEST(AtomicWrite, MissingFolderIsAnErrorAndCreatesNothing) {
    TempDir dir;
    // The message must name the missing folder, and the folder must not be made on the way.
    auto r = files::write_atomic(dir / "no-such-folder" / "a.json", "x");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("no-such-folder"), std::string::npos) << r.error().message;
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteAndSync, WritesInPlaceAndRefusesASymlink) {
    TempDir dir;
    ASSERT_TRUE(files::write_and_sync(dir / "segment.m4s", "abc", 0600));
    EXPECT_EQ(slurp(dir / "segment.m4s"), "abc");
    EXPECT_EQ(mode_of(dir / "segment.m4s"), 0600u);
    ASSERT_TRUE(files::write_and_sync(dir / "segment.m4s", "x"));
    EXPECT_EQ(slurp(dir / "segment.m4s"), "x") << "truncated, not overwritten in part";

    spit(dir / "elsewhere", "keep");
    fs::create_symlink(dir / "elsewhere", dir / "link");
    // This function opens the target itself instead of a sibling, so a followed link would empty
    // elsewhere and write into it.
    auto r = files::write_and_sync(dir / "link", "overwrite");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, (dir / "link").string() + " is a symbolic link.");
    EXPECT_EQ(slurp(dir / "elsewhere"), "keep");
}

// ---- private files ----

struct PrivateCase {
    const char* name;
    // Puts the object under test at target; dir gives room for a second file that a link can point
    // to. As a plain function pointer it takes only lambdas without captures.
    void (*make)(const fs::path& dir, const fs::path& target);
    // The part of the expected message that follows the path.
    const char* error_suffix;  // nullptr: opens
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the bytes of
// the struct.
void PrintTo(const PrivateCase& c, std::ostream* os) { *os << c.name; }


// The dangling link must be reported as a link and not as a missing file, which shows that the
// name itself is examined and not what it leads to.
const PrivateCase kPrivateCases[] = {
    {"regular", [](const fs::path&, const fs::path& t) { spit(t, "secret"); }, nullptr},
    {"symlink_to_regular",
     [](const fs::path& d, const fs::path& t) {
         spit(d / "real", "secret");
         fs::create_symlink(d / "real", t);
     },
     " is a symbolic link."},
    {"dangling_symlink", [](const fs::path& d, const fs::path& t) { fs::create_symlink(d / "missing", t); },
     " is a symbolic link."},
    {"fifo", [](const fs::path&, const fs::path& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); },
     " is not a regular file."},
    {"folder", [](const fs::path&, const fs::path& t) { fs::create_directory(t); }, " is not a regular file."},
};

class OpenPrivate : public ::testing::TestWithParam<PrivateCase> {};

TEST_P(OpenPrivate, ReadsOnlyRegularFilesWithoutFollowingLinks) {
    TempDir dir;
    const auto target = dir / "job";
    GetParam().make(dir.path(), target);
    // A FIFO without a writer would block a plain open for ever; this must return at once.
    auto r = files::read_private_file(target, 1024);
    if (!GetParam().error_suffix) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, "secret");
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, target.string() + GetParam().error_suffix);
    }
}

TEST_P(OpenPrivate, WritingRefusesTheSameThings) {
    TempDir dir;
    const auto target = dir / "job";
    GetParam().make(dir.path(), target);
    // A plain open with these flags would empty the target of a link, or create the missing target
    // of a dangling one. The refusal must come before either happens, so only the regular file may
    // open.
    auto r = files::open_private(target, O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_EQ(r.has_value(), GetParam().error_suffix == nullptr);
    // Only symlink_to_regular creates this file.
    if (fs::exists(dir / "real")) {
        EXPECT_EQ(slurp(dir / "real"), "secret") << "the link target is untouched";
    }
}

// The last argument turns the case name into the end of the test name, as in "fifo". Such names
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, OpenPrivate, ::testing::ValuesIn(kPrivateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpenPrivateOwner, FileOfAnotherUserIsRefusedAndNotTruncated) {
    // Giving a file to another user takes root, so other runs report a skip and not a pass.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
    TempDir dir;
    const auto target = dir / "job";
    spit(target, "theirs");
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    // Root can open and empty this file whatever its mode bits say, so the refusal has to come
    // from a check of the owner. O_TRUNC acts during the open itself, so the contents are compared
    // as well.
    auto r = files::open_private(target, O_WRONLY | O_TRUNC);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, target.string() + " is not owned by the current user.");
    EXPECT_EQ(slurp(target), "theirs");
}

TEST(OpenPrivateCreate, CreatesWithMode0600) {
    TempDir dir;
    ScopedUmask umask(0);
    // O_EXCL fails on an existing file, so the mode seen below belongs to a file made by this
    // call, with no help from the umask.
    auto fd = files::open_private(dir / "new", O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_TRUE(fd) << fd.error().message;
    EXPECT_EQ(mode_of(dir / "new"), 0600u);
    // The descriptor is blocking again and close-on-exec.
    EXPECT_FALSE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
}

// ---- read with a cap ----

struct CapCase {
    const char* name;
    std::size_t size;
    std::size_t cap;
    bool ok;
};

void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }


// The cap is inclusive: 100'000 bytes pass under a cap of 100'000 and 100'001 do not. A cap of 0
// still lets an empty file through.
const CapCase kCapCases[] = {
    {"empty", 0, 0, true},
    {"under", 10, 11, true},
    {"exactly_the_cap", 100'000, 100'000, true},
    {"one_over", 100'001, 100'000, false},
    {"empty_cap", 1, 0, false},
};

class ReadCapped : public ::testing::TestWithParam<CapCase> {};

TEST_P(ReadCapped, RefusesOverTheCap) {
    TempDir dir;
    const auto p = dir / "f";
    spit(p, std::string(GetParam().size, 'x'));
    // Both readers share one signature, so a loop over their addresses holds them to the same cap,
    // error code and wording.
    for (auto* read : {&files::read_file, &files::read_private_file}) {
        auto r = read(p, GetParam().cap);
        ASSERT_EQ(r.has_value(), GetParam().ok) << (r ? "" : r.error().message);
        if (r) {
            EXPECT_EQ(r->size(), GetParam().size);
        } else {
            EXPECT_EQ(r.error().code, files::kTooLarge);
            EXPECT_EQ(r.error().message, fmt::format("{} is larger than {} bytes.", p.string(), GetParam().cap));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReadCapped, ::testing::ValuesIn(kCapCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadCapped, HugeFileIsRefusedFromItsSizeWithoutReadingIt) {
    TempDir dir;
    const auto p = dir / "huge";
    {
        quillo::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT, 0600));
        // ftruncate sets the length without writing data, so the file takes hardly any disk space.
        // The block closes the descriptor before the read.
        ASSERT_EQ(::ftruncate(fd.get(), 64LL << 30), 0);  // sparse 64 GiB
    }
    // The cap is 1 MiB, a 65,536th of the file's length.
    auto r = files::read_file(p, 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, files::kTooLarge);
}

TEST(ReadCapped, NonRegularSourceIsCappedWhileReading) {
    // A pipe has no size to check up front: the cap must hold while reading.
    auto p = quillo::make_pipe();
    ASSERT_TRUE(p);
    // Nothing reads yet, but 5000 bytes fit in the default pipe buffer on Linux, so the write does
    // not block.
    ASSERT_TRUE(quillo::write_all(p->write.get(), std::string(5000, 'y')));
    // Without this a reader that had drained the pipe would wait for ever instead of seeing the
    // end of file.
    p->write.reset();
    // A bare descriptor has no path, so the caller supplies the name that opens the error message.
    auto over = files::read_fd_capped(p->read.get(), 4096, "the pipe");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "the pipe is larger than 4096 bytes.");
}

TEST(ReadFile, FifoIsRefusedWithoutBlocking) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto r = files::read_file(dir / "fifo", 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, (dir / "fifo").string() + " is not a regular file.");
}

TEST(SyncDir, SyncsAFolderAndReportsAMissingOne) {
    TempDir dir;
    EXPECT_TRUE(files::sync_dir(dir.path()));
    EXPECT_FALSE(files::sync_dir(dir / "missing"));
}

}  // namespace
