/*
 * Puts the message between a fixed prefix and a newline, then passes the finished line to
 * write_all in a single call.
 */
#include "warn.h"

#include <string>

#include "quillo/common/fd.h"

namespace quillo::capture {

void warn(std::string_view message, int fd) {
    std::string line = "Warning: ";
    line.append(message);
    line += '\n';
    (void)write_all(fd, line);
}

}  // namespace quillo::capture
