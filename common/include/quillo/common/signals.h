// Process-wide signal set-up.
#pragma once

#include <csignal>

namespace quillo {

// Ignores SIGPIPE for the whole process, so a write to a pipe whose reader has gone fails with
// EPIPE instead of killing us. Call once at the start of each program; safe to call again.
// Children started through quillo::process get the default disposition back.
void ignore_sigpipe() noexcept;

// Blocks SIGPIPE on the calling thread while it lives; a SIGPIPE that this thread's writes raise
// meanwhile is discarded. Lets a writer survive a reader gone whatever the process disposition.
class ScopedSigpipeBlock {
public:
    ScopedSigpipeBlock() noexcept;
    ~ScopedSigpipeBlock();
    ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
    ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

private:
    sigset_t old_{};
    bool was_pending_ = false;
    bool was_blocked_ = false;
};

}  // namespace quillo
