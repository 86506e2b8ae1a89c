// Advisory flock(2) locks on lock files.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>

#include "quillo/common/fd.h"
#include "quillo/common/result.h"

namespace quillo {

enum class LockKind { exclusive, shared };

// A held lock. Released (and the lock file closed, never removed) when destroyed or released.
class FileLock {
public:
    FileLock() = default;
    FileLock(UniqueFd fd, std::filesystem::path path, LockKind kind)
        : fd_(std::move(fd)), path_(std::move(path)), kind_(kind) {}
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    ~FileLock() { release(); }

    bool held() const { return fd_.valid(); }
    const std::filesystem::path& path() const { return path_; }
    LockKind kind() const { return kind_; }
    int fd() const { return fd_.get(); }
    void release() noexcept;

private:
    UniqueFd fd_;
    std::filesystem::path path_;
    LockKind kind_ = LockKind::exclusive;
};

struct LockOptions {
    // Mode of a lock file created by the call.
    mode_t mode = 0600;
    // Refuse a lock file that is not owned by the current user.
    bool require_owner = true;
};

// One non-blocking attempt. The lock file is created when missing and opened with
// O_NOFOLLOW | O_CLOEXEC; it must be a regular file. Busy (held by another open file) is
// std::nullopt, not an error; errors are for files that cannot be opened or locked at all.
Result<std::optional<FileLock>> try_lock(const std::filesystem::path& path, LockKind kind,
                                         const LockOptions& options = {});

// Retries try_lock every poll_step until time_limit has passed (std::nullopt: still busy) or
// cancel becomes true (std::nullopt as well). A zero limit makes one attempt.
Result<std::optional<FileLock>> lock_within(const std::filesystem::path& path, LockKind kind,
                                            std::chrono::milliseconds time_limit,
                                            const LockOptions& options = {},
                                            std::chrono::milliseconds poll_step = std::chrono::milliseconds(10),
                                            const std::atomic<bool>* cancel = nullptr);

}  // namespace quillo
