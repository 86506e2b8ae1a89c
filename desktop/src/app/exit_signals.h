// SIGTERM, SIGINT and SIGHUP (a session ending, a plain kill, Ctrl+C) end the program the way Quit
// does, so its exit steps run: the first one starts the exit; a second one, or the time limit
// passing without the process gone, ends it at once. The handler only writes the signal's number
// to a pipe; a thread of its own does the rest.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "quillo/common/result.h"

namespace quillo::desktop::exit_signals {

// From the first signal to the forced end: the exit steps' own limits (the recording's wait, the
// crash-report flush) fit inside it.
inline constexpr std::chrono::milliseconds kExitLimit{9000};

struct Options {
    // The first signal: start the ordinary exit (called on the watcher thread, returns at once).
    std::function<void(int signal)> begin_exit;
    std::chrono::milliseconds limit = kExitLimit;
    // A second signal, or the limit passed: end now. The default ends the process by that signal.
    std::function<void(int signal)> end_now;
};

// Watches while it lives; dropping it puts the default handlers back. One at a time per process.
class Watcher {
public:
    virtual ~Watcher() = default;
};

Result<std::unique_ptr<Watcher>> install(Options options);

// The default forced end: the signal's own default action, as though no handler were installed.
[[noreturn]] void end_by_signal(int signal);

}  // namespace quillo::desktop::exit_signals
