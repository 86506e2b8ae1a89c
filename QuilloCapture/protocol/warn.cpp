/*
 * Sends newline-terminated text to a file descriptor through write_all and discards the result, so
 * a failed write goes unreported.
 */
#include "protocol/warn.h"

#include <string>

#include "quillo/common/fd.h"

namespace quillo::capture {

void warn(std::string_view message, int fd) { warnLine("Warning: " + std::string(message), fd); }

void warnLine(std::string_view text, int fd) {
    std::string line(text);
    line += '\n';
    (void)write_all(fd, line);
}

}  // namespace quillo::capture
