#include "quillo/common/diagnostic.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "quillo/common/signals.h"

namespace quillo::native_diagnostic {

std::recursive_mutex& stderr_lock() noexcept {
    // Never destroyed: lines may be written while static objects are torn down at exit.
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

void write_text_line(std::string_view text) noexcept {
    std::unique_lock<std::recursive_mutex> lock(stderr_lock(), std::defer_lock);
    try {
        lock.lock();
    } catch (...) {
        return;
    }

    // A reader that went away must cost the line, not the process.
    ScopedSigpipeBlock no_sigpipe;
    static const char newline = '\n';
    iovec iov[2];
    iov[0].iov_base = const_cast<char*>(text.data());
    iov[0].iov_len = text.size();
    iov[1].iov_base = const_cast<char*>(&newline);
    iov[1].iov_len = 1;
    iovec* cur = iov;
    int count = 2;
    if (cur->iov_len == 0) {
        ++cur;
        --count;
    }
    while (count > 0) {
        ssize_t n = ::writev(STDERR_FILENO, cur, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // closed, broken or full: the line is lost, the caller goes on
        }
        if (n == 0) return;
        auto done = static_cast<std::size_t>(n);
        while (count > 0 && done >= cur->iov_len) {
            done -= cur->iov_len;
            ++cur;
            --count;
        }
        if (count > 0) {
            cur->iov_base = static_cast<char*>(cur->iov_base) + done;
            cur->iov_len -= done;
        }
    }
}

}  // namespace quillo::native_diagnostic
