/*
 * Starts a dbus-daemon with its output on a pipe and takes the first line it prints as the bus
 * address. A bus is handed out once that line has come, and its destructor ends the daemon.
 */
#include "support/session_bus.h"

#include <poll.h>

#include <chrono>

#include "quillo/common/fd.h"

namespace quillo::test {

using namespace std::chrono_literals;

namespace {

// Reads one line from a child's standard output within the limit.
Result<std::string> read_line(process::Child& child, std::chrono::milliseconds limit) {
    TRY(set_nonblocking(child.stdout_pipe().get()));
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.find('\n') == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return fail("no address from dbus-daemon");
        // Waits 100 ms at most, so that a silent daemon cannot hold up the deadline check.
        pollfd p{child.stdout_pipe().get(), POLLIN, 0};
        ::poll(&p, 1, 100);
        auto got = TRY(process::read_available(child.stdout_pipe().get(), out));
        if (got && *got == 0) return fail("dbus-daemon ended before it printed its address");
    }
    return out.substr(0, out.find('\n'));
}

}  // namespace

Result<std::unique_ptr<SessionBus>> SessionBus::start(process::Environment env) {
    std::unique_ptr<SessionBus> bus(new SessionBus());
    process::SpawnOptions o;
    o.program = "/usr/bin/dbus-daemon";
    // Without a fork, the spawned child stays the daemon that the destructor terminates.
    o.args = {"--session", "--nofork", "--print-address=1"};
    o.env = std::move(env);
    o.stdout_mode = process::Stream::pipe;
    o.stderr_mode = process::Stream::null;
    bus->daemon_ = TRY_CTX("dbus-daemon", process::spawn(o));
    // An early return here destroys bus, which ends the daemon already running.
    bus->address_ = TRY(read_line(bus->daemon_, 5'000ms));
    return bus;
}

SessionBus::~SessionBus() { (void)daemon_.terminate(2'000ms); }

}  // namespace quillo::test
