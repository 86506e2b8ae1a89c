// The entry's warnings on standard error.
#pragma once

#include <string_view>

namespace quillo::capture {

// "Warning: <message>\n" in one unbuffered write to standard error (or fd).
void warn(std::string_view message, int fd = 2);
// A line that carries its own prefix ("warning: ..."), written the same way.
void warnLine(std::string_view line, int fd = 2);

}  // namespace quillo::capture
