/*
 * Wrappers over Linux descriptor calls that turn errno into Error values. Reads and writes carry
 * on after EINTR; read_to_end loops over read_some and passes its errors up, dropping what it had
 * gathered. The flag setters read the current flags first and write them back only when they
 * change.
 */
#include "quillo/common/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace quillo {

void UniqueFd::reset(int fd) noexcept {
    int old = std::exchange(fd_, fd);
    // Linux closes the descriptor even when close reports EINTR; never retry.
    if (old >= 0) ::close(old);
}

std::string errno_text(int err) { return std::strerror(err); }

Error errno_error(std::string_view what, int err) {
    Error e(fmt::format("{}: {}", what, errno_text(err)));
    // The code lets a caller tell a non-blocking descriptor that is not ready from other failures
    // without comparing message text.
    if (err == EAGAIN || err == EWOULDBLOCK) e.code = std::string(kWouldBlock);
    return e;
}

Result<std::size_t> read_some(int fd, void* buf, std::size_t len) {
    for (;;) {
        ssize_t n = ::read(fd, buf, len);
        // Zero counts as success and means end of file, which is how read_to_end knows to stop.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return fail(errno_error("read failed"));
    }
}

Status write_all(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error("write failed"));
        }
        // A write may take only part of the data: 4 of 10 bytes leaves 6 for the next round. If
        // that round fails, the 4 stay written and the error does not tell how many went out.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::string> read_to_end(int fd, std::size_t max_bytes) {
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        std::size_t n = TRY(read_some(fd, buf, sizeof buf));
        if (n == 0) return out;
        // Checked before appending, so out never grows past the limit. Exactly max_bytes passes;
        // with a limit of 10, holding 8 and reading 3 more fails.
        if (out.size() + n > max_bytes)
            return fail_code("too_large", fmt::format("More than {} bytes to read.", max_bytes));
        out.append(buf, n);
    }
}

Result<Pipe> make_pipe(int extra_flags) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | extra_flags) != 0) return fail(errno_error("Could not create a pipe"));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Status set_nonblocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return fail(errno_error("fcntl failed"));
    int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (want != flags && ::fcntl(fd, F_SETFL, want) != 0) return fail(errno_error("fcntl failed"));
    return {};
}

Status set_cloexec(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return fail(errno_error("fcntl failed"));
    int want = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    if (want != flags && ::fcntl(fd, F_SETFD, want) != 0) return fail(errno_error("fcntl failed"));
    return {};
}

}  // namespace quillo
