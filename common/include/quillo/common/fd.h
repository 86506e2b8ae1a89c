// Owned file descriptors and EINTR-safe whole reads and writes.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "quillo/common/result.h"

namespace quillo {

// A move-only owner of one file descriptor; closes it when destroyed or reset.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the current descriptor (errors ignored: the descriptor is gone either way).
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Error code given to a non-blocking read or write that would block (EAGAIN).
inline constexpr std::string_view kWouldBlock = "would_block";

// strerror(err): the system's text for an errno value.
std::string errno_text(int err = errno);
// "{what}: {strerror(err)}", the one way errno becomes an Error. EAGAIN gets code kWouldBlock.
Error errno_error(std::string_view what, int err = errno);

// One read(2), retried on EINTR. 0 means end of file. EAGAIN is an error with code kWouldBlock.
Result<std::size_t> read_some(int fd, void* buf, std::size_t len);

// Writes all of data, looping on partial writes and EINTR. On a non-blocking descriptor EAGAIN
// is returned as an error with code kWouldBlock (part of the data may have been written).
Status write_all(int fd, std::string_view data);

// Reads until end of file. Refuses (code "too_large") once more than max_bytes arrive.
Result<std::string> read_to_end(int fd, std::size_t max_bytes);

// A pipe with both ends close-on-exec (pipe2). flags may add O_NONBLOCK.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
Result<Pipe> make_pipe(int extra_flags = 0);

Status set_nonblocking(int fd, bool on = true);
Status set_cloexec(int fd, bool on = true);

}  // namespace quillo
