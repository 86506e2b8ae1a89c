/*
 * Turns SIGTERM, SIGINT and SIGHUP into an orderly exit with a time limit. install() makes a pipe
 * and a watcher; the signal handler only writes the signal's number into the pipe, and the
 * watcher's thread reads it and calls begin_exit. A second signal, or the limit passing, ends the
 * program through end_now or, without one, end_by_signal(). Destroying the watcher gives the
 * signals their default action again and joins the thread.
 */
#include "app/exit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "quillo/common/diagnostic.h"
#include "quillo/common/fd.h"
#include "quillo/common/threads.h"

namespace quillo::desktop::exit_signals {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
std::atomic<int> g_write_fd{-1};

// Keeps to what a signal handler may do: an atomic load and write(). errno is put back because the
// interrupted code may be about to read it.
extern "C" void on_signal(int signal) {
    const int saved = errno;
    const int fd = g_write_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

class PipeWatcher final : public Watcher {
public:
    PipeWatcher(UniqueFd read_end, UniqueFd write_end, Options options)
        : read_(std::move(read_end)), write_(std::move(write_end)), options_(std::move(options)) {}

    // The order matters: the reading thread and the pipe's descriptor are in place before the
    // first handler can run.
    Status start() {
        thread_ = TRY(start_thread("quillo-exit-signals", [this](std::stop_token st) { watch(st); }));
        g_write_fd.store(write_.get());
        struct sigaction sa{};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int s : kSignals) {
            if (::sigaction(s, &sa, nullptr) != 0) return fail("could not handle signal {}: {}", s, std::strerror(errno));
        }
        return {};
    }

    ~PipeWatcher() override {
        struct sigaction sa{};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        for (int s : kSignals) (void)::sigaction(s, &sa, nullptr);
        g_write_fd.store(-1);
        // Requested before the wake byte is written: otherwise the thread could read the byte, see
        // no stop and wait in poll again without limit.
        thread_.request_stop();
        const unsigned char wake = 0;
        (void)!::write(write_.get(), &wake, 1);
        thread_.join();
    }

private:
    void watch(std::stop_token stop) {
        int first = 0;
        std::chrono::steady_clock::time_point deadline{};
        while (!stop.stop_requested()) {
            int wait_ms = -1;
            if (first != 0) {
                // Rounded up, so that 0.4 ms left waits 1 ms; rounding down would give 0 and end
                // the program early.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    native_diagnostic::write_line("Quillo exit: the exit did not end within {} ms; ending now",
                                                  options_.limit.count());
                    return end(first);
                }
                wait_ms = static_cast<int>(left.count());
            }
            pollfd p{read_.get(), POLLIN, 0};
            int r = ::poll(&p, 1, wait_ms);
            if (r <= 0) continue;
            unsigned char byte = 0;
            // No signal has the number 0, so that byte can only be the destructor's wake-up; the
            // loop condition then sees the stop.
            if (::read(read_.get(), &byte, 1) != 1 || byte == 0) continue;
            const int signal = byte;
            if (first != 0) {
                native_diagnostic::write_line("Quillo exit: SIG{} again; ending now", sigabbrev_np(signal));
                return end(signal);
            }
            first = signal;
            deadline = std::chrono::steady_clock::now() + options_.limit;
            native_diagnostic::write_line("Quillo exit: SIG{} received; quitting", sigabbrev_np(signal));
            // Runs on this thread, so it has to return soon: until then neither the deadline nor a
            // second signal is noticed.
            if (options_.begin_exit) options_.begin_exit(signal);
        }
    }

    void end(int signal) {
        if (options_.end_now) options_.end_now(signal);
        else end_by_signal(signal);
    }

    UniqueFd read_;
    UniqueFd write_;
    Options options_;
    NamedThread thread_;
};

}  // namespace

void end_by_signal(int signal) {
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(signal, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    // A blocked signal would stay pending instead of ending the process.
    sigaddset(&set, signal);
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    (void)::kill(::getpid(), signal);
    // The fallback should the process still run, with the shell's convention for the exit status:
    // 143 for SIGTERM, which is 15.
    std::_Exit(128 + signal);
}

Result<std::unique_ptr<Watcher>> install(Options options) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail("could not make the signal pipe: {}", std::strerror(errno));
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    // The thread waits in poll; only the handler's writes must never block.
    int flags = ::fcntl(read_end.get(), F_GETFL);
    (void)::fcntl(read_end.get(), F_SETFL, flags & ~O_NONBLOCK);
    auto watcher = std::make_unique<PipeWatcher>(std::move(read_end), std::move(write_end), std::move(options));
    TRY(watcher->start());
    return std::unique_ptr<Watcher>(std::move(watcher));
}

}  // namespace quillo::desktop::exit_signals
