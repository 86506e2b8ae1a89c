// Diagnostic lines on standard error. Adds nothing to the text: callers put in their own time
// stamps and subjects ("[{ms}] Quillo window: ...").
#pragma once

#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quillo::native_diagnostic {

// The process-wide lock of standard error. Re-entrant, so formatting a value that itself
// writes a line does not deadlock. Every writer of fd 2 in the process should hold it.
std::recursive_mutex& stderr_lock() noexcept;

// Writes text and one "\n" to fd 2 with write(2), in one call where the system takes it whole
// (partial writes continue, EINTR is retried). Any failure drops the rest of the line silently.
// Takes stderr_lock. Safe with fd 2 closed or a pipe reader gone (SIGPIPE is blocked for the write).
void write_text_line(std::string_view text) noexcept;

// Formats under the lock and writes the line: write_line("[{}] Quillo window: {}", ms, what).
// A formatting failure drops the line.
template <class... A>
void write_line(fmt::format_string<A...> format, A&&... args) noexcept {
    std::unique_lock<std::recursive_mutex> lock(stderr_lock(), std::defer_lock);
    try {
        lock.lock();
        fmt::memory_buffer buf;
        fmt::format_to(std::back_inserter(buf), format, std::forward<A>(args)...);
        write_text_line(std::string_view(buf.data(), buf.size()));
    } catch (...) {
    }
}

}  // namespace quillo::native_diagnostic
