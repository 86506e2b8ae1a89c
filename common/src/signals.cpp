/*
 * Keeps a write to a closed pipe or socket from killing the process with SIGPIPE, either by
 * ignoring the signal process-wide or by blocking it in the calling thread for an object's
 * lifetime.
 */
#include "quillo/common/signals.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace quillo {

void ignore_sigpipe() noexcept {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

ScopedSigpipeBlock::ScopedSigpipeBlock() noexcept {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_);
    was_blocked_ = sigismember(&old_, SIGPIPE) == 1;
}

ScopedSigpipeBlock::~ScopedSigpipeBlock() {
    if (!was_pending_) {
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        // Consumed before the mask is restored, or unblocking would deliver it. A signal already
        // pending at construction is left alone.
        if (sigismember(&pending, SIGPIPE) == 1) {
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, SIGPIPE);
            const timespec zero{0, 0};
            while (::sigtimedwait(&only, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
    }
    if (!was_blocked_) ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace quillo
