// Newline-terminated control lines from standard input, with a watch on the parent process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "quillo/common/result.h"

namespace quillo::capture {

struct StdinLineEvent {
    enum class Kind { line, closed, parentExited, unavailable };
    Kind kind = Kind::closed;
    // The line's bytes without its newline (a carriage return stays).
    std::string line;
};

// A plain value: its user passes the one reader along so that bytes read behind a line are
// handed out by the next call. Blocks; never use it on a thread that must stay responsive.
class StdinLineReader {
public:
    // Reads standard input; the parent is the current parent process.
    StdinLineReader();
    // Reads fd instead (tests); pollInterval bounds how late a vanished parent is noticed.
    explicit StdinLineReader(int fd, std::chrono::milliseconds pollInterval = std::chrono::milliseconds(250));

    Result<StdinLineEvent> next();

    pid_t originalParentProcessId() const { return originalParentProcessId_; }
    const std::string& pending() const { return pending_; }

private:
    int fd_ = 0;
    std::chrono::milliseconds pollInterval_{250};
    pid_t originalParentProcessId_ = 0;
    std::string pending_;
};

}  // namespace quillo::capture
