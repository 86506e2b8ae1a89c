/*
 * Checks the file lock between real processes and within one: who is kept out, how long a wait
 * lasts and what frees a lock. Holder starts a helper program and waits in its constructor for
 * that program to report its lock, so a test can try the same path straight away. An attempt has
 * two layers of result: the outer one fails on an error, while an empty optional inside it means
 * that the lock was busy. A lock becomes free again when the helper ends, by a closed input or a
 * signal, or when the lock object is released or destroyed.
 */
#include "quillo/common/file_lock.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "quillo/common/process.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillo::LockKind;
using quillo::testing::TempDir;

// Another process holding a lock, as another program instance would.
class Holder {
public:
    // Uses ADD_FAILURE and EXPECT because the fatal ASSERT macros expand to a return that a
    // constructor does not allow. After a failed spawn child_ stays default-constructed and the
    // test goes on with the failure recorded.
    Holder(const fs::path& path, LockKind kind) {
        quillo::process::SpawnOptions o;
        o.program = quillo::testing::helper_path("lock_holder");
        o.args = {path.string(), kind == LockKind::shared ? "shared" : "exclusive"};
        // The helper keeps its lock for as long as this pipe is open.
        o.stdin_mode = quillo::process::Stream::pipe;
        o.stderr_mode = quillo::process::Stream::inherit;
        auto c = quillo::process::spawn(o);
        if (!c) {
            ADD_FAILURE() << c.error().message;
            return;
        }
        child_ = std::move(*c);
        // Wait for "locked\n".
        std::string got;
        // A pipe may hand over the line in pieces, such as "loc" and then "ked\n", so they are
        // gathered up to the newline. End of file or a read error leaves the loop, and the
        // comparison below then fails and shows what did arrive.
        while (got.find('\n') == std::string::npos) {
            char buf[16];
            auto n = quillo::read_some(child_.stdout_pipe().get(), buf, sizeof buf);
            if (!n || *n == 0) break;
            got.append(buf, *n);
        }
        EXPECT_EQ(got, "locked\n");
    }
    quillo::process::Child& child() { return child_; }
    // Closing its input makes it release the lock and exit.
    void let_go() {
        child_.close_stdin();
        // The limit turns a helper that does not exit into a failure instead of a hang. Both
        // layers are checked before the status is dereferenced.
        auto st = child_.wait_for(5000ms);
        ASSERT_TRUE(st && *st);
        EXPECT_TRUE((*st)->success()) << (*st)->describe();
    }

private:
    quillo::process::Child child_;
};

TEST(FileLock, ExclusiveLockInAnotherProcessMakesTryBusy) {
    TempDir dir;
    const auto path = dir / "capture.lock";
    Holder holder(path, LockKind::exclusive);

    auto busy = quillo::try_lock(path, LockKind::exclusive);
    ASSERT_TRUE(busy) << busy.error().message;
    EXPECT_FALSE(busy->has_value()) << "busy is an outcome, not a lock";
    // An exclusive holder keeps shared requests out too, not just exclusive ones.
    auto shared = quillo::try_lock(path, LockKind::shared);
    ASSERT_TRUE(shared);
    EXPECT_FALSE(shared->has_value());

    // The steady clock does not jump with the wall clock, and it is read before the call, so a
    // wait that uses up its limit must measure at least 150 ms.
    const auto start = std::chrono::steady_clock::now();
    auto timed = quillo::lock_within(path, LockKind::exclusive, 150ms);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(timed);
    EXPECT_FALSE(timed->has_value());
    EXPECT_GE(waited, 150ms);

    holder.let_go();
    // let_go has already waited for the helper to exit, so one try without a wait is enough.
    auto free = quillo::try_lock(path, LockKind::exclusive);
    ASSERT_TRUE(free && free->has_value());
    EXPECT_TRUE((*free)->held());
}

TEST(FileLock, BlockingTakeSucceedsOnceTheHolderLetsGo) {
    TempDir dir;
    const auto path = dir / "pause.lock";
    Holder holder(path, LockKind::exclusive);
    // lock_within blocks this thread, so the release has to come from another one. The helper
    // keeps the lock for about 100 ms of a 10 s limit, and success shows that the waiter noticed
    // the release.
    std::thread release([&] {
        std::this_thread::sleep_for(100ms);
        holder.let_go();
    });
    auto got = quillo::lock_within(path, LockKind::exclusive, 10'000ms);
    // Joined before any ASSERT: a fatal one returns from the test, and destroying a thread that is
    // still joinable ends the whole program.
    release.join();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->has_value());
}

TEST(FileLock, SharedLocksCoexistAndKeepExclusiveOut) {
    TempDir dir;
    const auto path = dir / "shared.lock";
    Holder holder(path, LockKind::shared);
    auto mine = quillo::try_lock(path, LockKind::shared);
    ASSERT_TRUE(mine);
    ASSERT_TRUE(mine->has_value());
    auto excl = quillo::try_lock(path, LockKind::exclusive);
    ASSERT_TRUE(excl);
    EXPECT_FALSE(excl->has_value());
    EXPECT_EQ((*mine)->kind(), LockKind::shared);
}

TEST(FileLock, HolderKilledWithSigkillFreesTheLock) {
    TempDir dir;
    const auto path = dir / "capture.lock";
    Holder holder(path, LockKind::exclusive);
    ASSERT_FALSE(quillo::try_lock(path, LockKind::exclusive)->has_value());
    // SIGKILL cannot be caught, so the helper runs no code to unlock. The kernel closes its
    // descriptors, and that alone must free the lock.
    ASSERT_TRUE(holder.child().kill(SIGKILL));
    auto st = holder.child().wait_for(5000ms);
    ASSERT_TRUE(st && *st);
    EXPECT_EQ((*st)->signal, SIGKILL);
    auto got = quillo::lock_within(path, LockKind::exclusive, 2000ms);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->has_value());
}

TEST(FileLock, ReleaseAndDestructionFreeTheLockInProcess) {
    TempDir dir;
    const auto path = dir / "a.lock";
    {
        auto first = quillo::try_lock(path, LockKind::exclusive);
        ASSERT_TRUE(first && first->has_value());
        // flock locks belong to the open file: a second open in this process conflicts too.
        EXPECT_FALSE(quillo::try_lock(path, LockKind::exclusive)->has_value());
        (*first)->release();
        EXPECT_FALSE((*first)->held());
        // first is still in scope, so only the explicit release can have freed the lock.
        auto second = quillo::try_lock(path, LockKind::exclusive);
        ASSERT_TRUE(second && second->has_value());
    }
    // second was never released by hand; its destructor ran at the end of the block.
    EXPECT_TRUE(quillo::try_lock(path, LockKind::exclusive)->has_value());
    EXPECT_TRUE(fs::exists(path)) << "the lock file stays";
}

TEST(FileLock, CancelEndsTheWaitEarly) {
    TempDir dir;
    const auto path = dir / "c.lock";
    auto held = quillo::try_lock(path, LockKind::exclusive);
    ASSERT_TRUE(held && held->has_value());
    // Already true when the call starts, so no second thread is needed. A cancelled wait gives an
    // empty optional and no error, and the 5 s bound, half of the limit, tells it from a wait that
    // ran out.
    std::atomic<bool> cancel{true};
    const auto start = std::chrono::steady_clock::now();
    auto r = quillo::lock_within(path, LockKind::exclusive, 10'000ms, {}, 10ms, &cancel);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
}

TEST(FileLock, RefusesSymlinksAndNonRegularLockFiles) {
    TempDir dir;
    // The link leads to an existing regular file, so the link itself is the only ground for
    // refusal.
    quillo::testing::spit(dir / "target", "");
    fs::create_symlink(dir / "target", dir / "link.lock");
    auto link = quillo::try_lock(dir / "link.lock", LockKind::exclusive);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message, "Lock file " + (dir / "link.lock").string() + " is a symbolic link.");

    ASSERT_EQ(::mkfifo((dir / "fifo.lock").c_str(), 0600), 0);
    auto fifo = quillo::try_lock(dir / "fifo.lock", LockKind::exclusive);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().message, "Lock file " + (dir / "fifo.lock").string() + " is not a regular file.");
}

TEST(FileLock, CreatesTheLockFileWithItsMode) {
    TempDir dir;
    // With a umask of 0 the mode on disk is the one asked for. A mask of 077 would turn 0666 into
    // 0600 and hide a mode that is too wide. The old mask is put back before the ASSERT, so a
    // failure does not leave later tests with the wrong one.
    const auto old = ::umask(0);
    auto l = quillo::try_lock(dir / "new.lock", LockKind::exclusive);
    ::umask(old);
    ASSERT_TRUE(l && l->has_value());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "new.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
