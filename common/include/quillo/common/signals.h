// Process-wide signal set-up.
#pragma once

namespace quillo {

// Ignores SIGPIPE for the whole process, so a write to a pipe whose reader has gone fails with
// EPIPE instead of killing us. Call once at the start of each program; safe to call again.
// Children started through quillo::process get the default disposition back.
void ignore_sigpipe() noexcept;

}  // namespace quillo
