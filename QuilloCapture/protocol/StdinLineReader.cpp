/*
 * Turns a file descriptor into a stream of events, one per call. Each pass of the loop first
 * serves a line buffered in pending_, then checks the parent, then polls and reads; fresh bytes
 * only join the buffer and the loop starts again. The buffer carries state between calls, so one
 * reader must see the whole stream.
 */
#include "protocol/StdinLineReader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillo::capture {

StdinLineReader::StdinLineReader() : StdinLineReader(STDIN_FILENO) {}

StdinLineReader::StdinLineReader(int fd, std::chrono::milliseconds pollInterval)
    : fd_(fd), pollInterval_(pollInterval), originalParentProcessId_(getppid()) {}

Result<StdinLineEvent> StdinLineReader::next() {
    char buffer[4096];
    for (;;) {
        // Comes before the parent check, so lines already read are still delivered: once "a\nb\n"
        // is buffered, one call gives a and the next gives b without polling.
        if (auto newline = pending_.find('\n'); newline != std::string::npos) {
            StdinLineEvent event{StdinLineEvent::Kind::line, pending_.substr(0, newline)};
            pending_.erase(0, newline + 1);
            return event;
        }
        pid_t parent = getppid();
        if (parent != originalParentProcessId_ || parent < 2) return StdinLineEvent{StdinLineEvent::Kind::parentExited, {}};

        if (fd_ < 0) return StdinLineEvent{StdinLineEvent::Kind::unavailable, {}};
        pollfd p{fd_, POLLIN | POLLERR | POLLHUP, 0};
        int ready = ::poll(&p, 1, static_cast<int>(pollInterval_.count()));
        if (ready == 0) continue;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail("Could not wait for screenshot trigger input: {}.", std::strerror(errno));
        }
        // A hang-up still goes on to read, which drains what the pipe holds before returning 0 for
        // closed.
        if (!(p.revents & (POLLIN | POLLHUP))) {
            if (p.revents & (POLLERR | POLLNVAL)) return StdinLineEvent{StdinLineEvent::Kind::unavailable, {}};
            continue;
        }
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            pending_.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return StdinLineEvent{StdinLineEvent::Kind::closed, {}};
        if (errno == EINTR) continue;
        return fail("Could not read screenshot trigger input: {}.", std::strerror(errno));
    }
}

}  // namespace quillo::capture
