/*
 * Opens or creates a lock file, checks that it is a regular file, and takes an advisory flock on
 * it. The timed call repeats the single try until it succeeds, fails, is cancelled or runs out of
 * time. Contention comes back as an empty optional, so an error means that something actually went
 * wrong.
 */
#include "quillo/common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace quillo {
namespace std_fs = std::filesystem;

void FileLock::release() noexcept {
    // Repeated calls do nothing. The explicit unlock matters because a flock belongs to the open
    // file description: closing alone would keep it held while a forked child still has a copy.
    if (!fd_) return;
    ::flock(fd_.get(), LOCK_UN);
    fd_.reset();
}

namespace {

Result<UniqueFd> open_lock_file(const std_fs::path& path, const LockOptions& options) {
    const std::string shown = path.string();
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, options.mode));
    if (!fd) {
        int err = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return fail("Lock file {} is a symbolic link.", shown);
        return fail(errno_error(fmt::format("Could not open lock file {}", shown), err));
    }
    struct stat st {};
    // The checks look at the opened descriptor, so a later change of the path cannot alter what
    // was checked.
    if (::fstat(fd.get(), &st) != 0) return fail(errno_error(fmt::format("Could not inspect lock file {}", shown)));
    if (!S_ISREG(st.st_mode)) return fail("Lock file {} is not a regular file.", shown);
    if (options.require_owner && st.st_uid != ::geteuid())
        return fail("Lock file {} is not owned by the current user.", shown);
    return fd;
}

}  // namespace

Result<std::optional<FileLock>> try_lock(const std_fs::path& path, LockKind kind, const LockOptions& options) {
    UniqueFd fd = TRY(open_lock_file(path, options));
    const int op = (kind == LockKind::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    for (;;) {
        if (::flock(fd.get(), op) == 0) return std::optional<FileLock>(FileLock(std::move(fd), path, kind));
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<FileLock>();
        return fail(errno_error(fmt::format("Could not lock {}", path.string())));
    }
}

Result<std::optional<FileLock>> lock_within(const std_fs::path& path, LockKind kind,
                                            std::chrono::milliseconds time_limit, const LockOptions& options,
                                            std::chrono::milliseconds poll_step, const std::atomic<bool>* cancel) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + time_limit;
    if (poll_step <= std::chrono::milliseconds::zero()) poll_step = std::chrono::milliseconds(1);
    // The cancel flag is looked at at least every 100 ms.
    poll_step = std::min(poll_step, std::chrono::milliseconds(100));
    for (;;) {
        auto got = TRY(try_lock(path, kind, options));
        if (got) return got;
        if (cancel && cancel->load(std::memory_order_relaxed)) return std::optional<FileLock>();
        auto now = clock::now();
        if (now >= deadline) return std::optional<FileLock>();
        // With a 250 ms limit and a 100 ms step, tries fall at about 0, 100, 200 and 250 ms. A
        // zero limit still gives one try.
        std::this_thread::sleep_for(std::min<clock::duration>(poll_step, deadline - now));
    }
}

}  // namespace quillo
