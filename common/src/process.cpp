/*
 * Starts child processes, exchanges data with them and sees that they are reaped. spawn() prepares
 * the environment, arguments and descriptors, starts the child with clone and returns a Child once
 * the exec is known to have worked; communicate() then feeds input, collects output and applies
 * the limits, and run() joins the two. A Child owns the process id, our pipe ends and, where the
 * kernel offers it, a pidfd. Its status_ is filled when waitpid reaps the process, and later waits
 * return that stored value. The code between clone and execve runs in the caller's memory, so what
 * it needs is made ready beforehand.
 */
#include "quillo/common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "quillo/common/signals.h"

extern char** environ;

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace quillo::process {
namespace {

using clock = std::chrono::steady_clock;

// ---- environment ----

bool name_allowed(std::string_view name, const std::vector<std::string>& allowed) {
    // A trailing * makes an entry a prefix: LC_* lets LC_ALL and LC_TIME through. Other entries
    // must equal the whole name.
    for (const auto& a : allowed) {
        if (!a.empty() && a.back() == '*') {
            if (name.starts_with(std::string_view(a).substr(0, a.size() - 1))) return true;
        } else if (name == a) {
            return true;
        }
    }
    return false;
}

// The views given to f point into environ itself, so f must copy what it wants to keep.
template <class F>
void for_each_environ(F&& f) {
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        // Only the first = splits, so A=b=c gives the name A and the value b=c. Entries with no =
        // or no name are passed over.
        if (eq == std::string_view::npos || eq == 0) continue;
        f(entry.substr(0, eq), entry.substr(eq + 1));
    }
}

// ---- child-side helpers: async-signal-safe only ----

[[noreturn]] void child_fail(int report_fd, int err) {
    // Sends errno as the raw bytes of one int, the size spawn() reads at the other end. _exit is
    // used because exit would run the parent's exit handlers and flush its streams in the shared
    // memory.
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

int close_range_syscall(unsigned first, unsigned last, unsigned flags) {
#ifdef SYS_close_range
    return static_cast<int>(::syscall(SYS_close_range, first, last, flags));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Marks [first, last] close-on-exec (falls back to closing them, sparing keep).
void cloexec_range(unsigned first, unsigned last, int keep, long max_fd) {
    // Happens when extra_child is 3: the range before it is 3 to 2, which is empty.
    if (first > last) return;
    if (close_range_syscall(first, last, CLOSE_RANGE_CLOEXEC) == 0) return;
    // last can be ~0U, far more than a loop should walk. With max_fd 1024 the loop ends at 1023.
    // keep is spared because the report pipe must stay usable until the exec; it already has
    // close-on-exec set.
    long stop = std::min<long>(static_cast<long>(last), max_fd - 1);
    for (long fd = first; fd <= stop; ++fd)
        if (fd != keep) ::close(static_cast<int>(fd));
}

// What the child of spawn() needs, prepared before it starts: it may not allocate.
struct ChildSetup {
    int child_src[3];
    // Both extra numbers are -1 when no descriptor is handed over. The pointers below belong to
    // locals of spawn(), which stay alive while the child uses them.
    int extra_parent, extra_child, report_w, high;
    bool new_group;
    const char* cwd;
    const char* path;
    char* const* argv;
    char* const* envp;
    long max_fd;
};

constexpr std::size_t kChildStackBytes = 64 * 1024;

// Runs in the child and ends in execve or child_fail, so it doesn't return. The order matters:
// signals first, then the report descriptor, so later failures can be told, then the copies, their
// final places, the cleanup of other descriptors and at last the working folder and the exec.
int spawned_child_main(void* arg) {
    const ChildSetup& c = *static_cast<const ChildSetup*>(arg);
    // Handlers go back to default before the mask is opened; otherwise a pending signal could run
    // a handler of the parent in the shared memory. The handler table is the child's own, as clone
    // gets no CLONE_SIGHAND, so the parent's handlers stay in place.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);  // ignored signals too (SIGPIPE)
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Gives the lowest free number from high upward, so the dup2 calls below can't overwrite the
    // report descriptor. Close-on-exec makes a successful exec close it, which spawn() sees as end
    // of file.
    int rep = ::fcntl(c.report_w, F_DUPFD_CLOEXEC, c.high);
    if (rep < 0) child_fail(c.report_w, errno);
    // The group gets the child's own process id as its number, which is what kill_group() relies
    // on when it signals -pid_.
    if (c.new_group && ::setpgid(0, 0) != 0) child_fail(rep, errno);
    int moved[4];
    // All sources are copied before any is put in place. If the caller had 0 closed, the pipe end
    // for stdout could itself be number 0, and placing stdin first would destroy it. The copies
    // also differ from their targets; dup2 onto the same number would leave close-on-exec set.
    for (int i = 0; i < 3; ++i) {
        moved[i] = ::fcntl(c.child_src[i], F_DUPFD_CLOEXEC, c.high);
        if (moved[i] < 0) child_fail(rep, errno);
    }
    if (c.extra_parent >= 0) {
        moved[3] = ::fcntl(c.extra_parent, F_DUPFD_CLOEXEC, c.high);
        if (moved[3] < 0) child_fail(rep, errno);
    }
    // dup2 clears close-on-exec on the new numbers.
    for (int i = 0; i < 3; ++i)
        if (::dup2(moved[i], i) < 0) child_fail(rep, errno);
    if (c.extra_parent >= 0 && ::dup2(moved[3], c.extra_child) < 0) child_fail(rep, errno);
    // Everything else goes at exec, whatever flags it had.
    if (c.extra_child >= 0) {
        // Two ranges leave out the handed-over descriptor: with extra_child 5 they are 3 to 4 and
        // 6 upward. The child has its own descriptor table, so the parent's descriptors are not
        // affected.
        cloexec_range(3, static_cast<unsigned>(c.extra_child) - 1, rep, c.max_fd);
        cloexec_range(static_cast<unsigned>(c.extra_child) + 1, ~0U, rep, c.max_fd);
    } else {
        cloexec_range(3, ~0U, rep, c.max_fd);
    }
    // Comes before execve, so a relative program path containing a slash is looked up from cwd,
    // not from the caller's working folder.
    if (c.cwd && ::chdir(c.cwd) != 0) child_fail(rep, errno);
    ::execve(c.path, c.argv, c.envp);
    // Reached only when execve failed, as it doesn't return on success.
    child_fail(rep, errno);
}

int pidfd_open_syscall(pid_t pid) {
#ifdef SYS_pidfd_open
    // Without a pidfd a Child still works: it checks for the exit at short intervals and signals
    // by process id.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

int pidfd_signal_syscall(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
    // A pidfd stands for one process, so this signal can't reach a later process that got the same
    // number.
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
    (void)pidfd;
    (void)sig;
    errno = ENOSYS;
    return -1;
#endif
}

// Two cases are enough, because the waits here don't ask for stopped or continued children. Exit
// code 3 becomes exited with code 3; a death by SIGKILL becomes signaled with 9.
ExitStatus decode_status(int raw) {
    ExitStatus s;
    if (WIFSIGNALED(raw)) {
        s.kind = ExitStatus::Kind::signaled;
        s.signal = WTERMSIG(raw);
    } else {
        s.kind = ExitStatus::Kind::exited;
        s.code = WEXITSTATUS(raw);
    }
    return s;
}

// A child that would not die in time is still reaped, later, so no zombie stays behind.
void reap_in_background(pid_t pid) {
    // Starting a thread can throw, and the caller may be noexcept. The id is captured by value
    // since the Child may be gone by then; callers set pid_ to -1 afterwards, so that two waits
    // don't compete for one process.
    try {
        std::thread([pid] {
            int raw = 0;
            while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
    }
}

// Searches the PATH the child will get, not the one of this process. An empty result means not
// found; a name with a slash is not searched for at all.
std::string resolve_program(const std::string& program, const std::vector<std::string>& env) {
    if (program.find('/') != std::string::npos) return program;
    std::string path_var = "/usr/bin:/bin";
    for (const auto& e : env)
        if (e.starts_with("PATH=")) path_var = e.substr(5);
    std::string_view rest(path_var);
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty or relative PATH entry would search the working folder; skip it.
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate = fmt::format("{}/{}", dir, program);
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        // Must come before remove_prefix: npos + 1 wraps to 0, so the last entry would be tried
        // over and over.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

}  // namespace

// ---- Environment ----

Environment Environment::exact(std::vector<std::pair<std::string, std::string>> vars) {
    Environment e;
    e.base_ = Base::exact;
    e.exact_ = std::move(vars);
    return e;
}

Environment Environment::scrubbed(std::vector<std::string> allowed_names) {
    Environment e;
    // Only the names are kept here. The values are read from environ when build() runs.
    e.base_ = Base::scrubbed;
    e.allowed_ = std::move(allowed_names);
    return e;
}

Environment Environment::scrubbed_default() { return scrubbed(default_allow_list()); }

Environment Environment::inherit_all() {
    Environment e;
    e.base_ = Base::inherit;
    return e;
}

Environment& Environment::set(std::string name, std::string value) {
    // set() and unset() each take the name out of the other's list, so the last call for a name
    // decides. Setting a name twice leaves two entries, and build() lets the later one win.
    std::erase(unset_, name);
    set_.emplace_back(std::move(name), std::move(value));
    return *this;
}

Environment& Environment::unset(std::string name) {
    std::erase_if(set_, [&](const auto& kv) { return kv.first == name; });
    unset_.push_back(std::move(name));
    return *this;
}

std::vector<std::string> Environment::build() const {
    std::map<std::string, std::string, std::less<>> vars;
    switch (base_) {
        case Base::exact:
            // Duplicates end differently by source: here the last value wins, while emplace in the
            // cases below keeps the first, as getenv does. A=1 then A=2 gives 2 here and 1 from
            // environ.
            for (const auto& [k, v] : exact_) vars[k] = v;
            break;
        case Base::scrubbed:
            for_each_environ([&](std::string_view k, std::string_view v) {
                if (name_allowed(k, allowed_)) vars.emplace(std::string(k), std::string(v));
            });
            break;
        case Base::inherit:
            for_each_environ([&](std::string_view k, std::string_view v) { vars.emplace(std::string(k), std::string(v)); });
            break;
    }
    // Applied after the base, so set() can add a name that the allow list would have dropped.
    for (const auto& [k, v] : set_) vars[k] = v;
    for (const auto& k : unset_) vars.erase(k);
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

const std::vector<std::string>& Environment::default_allow_list() {
    static const std::vector<std::string> list = {
        "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE", "LC_*", "TZ", "TMPDIR",
        "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_DATA_HOME",
        "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS",
    };
    return list;
}

// ---- ExitStatus ----

std::string ExitStatus::describe() const {
    if (kind == Kind::exited) return fmt::format("exit status {}", code);
    // Null for a number without a description. Signal 9 reads "signal 9 (Killed)".
    const char* d = ::sigdescr_np(signal);
    return d ? fmt::format("signal {} ({})", signal, d) : fmt::format("signal {}", signal);
}

// ---- Child ----

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      own_group_(other.own_group_),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The process held so far is ended first; overwriting pid_ would leave nobody to reap it.
        // This can block for about 5 seconds.
        kill_and_reap_quietly();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        own_group_ = other.own_group_;
        status_ = std::exchange(other.status_, std::nullopt);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

Child::~Child() { kill_and_reap_quietly(); }

void Child::kill_and_reap_quietly() noexcept {
    if (!running()) return;
    stdin_.reset();
    (void)kill(SIGKILL);
    auto done = wait_for(milliseconds(5000));
    // done is a Result around an optional, so a failed wait and a timeout both lead here.
    if (!done || !*done) reap_in_background(pid_);
    pid_ = -1;
}

Status Child::kill(int sig) {
    if (!running()) return {};
    // The pidfd is tried first, and any failure falls through to the process id. That number still
    // belongs to our child, since an id isn't given out again before the process is reaped. ESRCH
    // counts as success: there is nothing left to signal.
    if (pidfd_ && pidfd_signal_syscall(pidfd_.get(), sig) == 0) return {};
    if (::kill(pid_, sig) != 0 && errno != ESRCH)
        return fail(errno_error(fmt::format("Could not signal process {}", pid_)));
    return {};
}

Status Child::kill_group(int sig) {
    if (!running()) return {};
    // Without a group of its own, -pid_ would not name the child's group, so only the process is
    // signalled.
    if (!own_group_) return kill(sig);
    if (::kill(-pid_, sig) != 0 && errno != ESRCH)
        return fail(errno_error(fmt::format("Could not signal process group {}", pid_)));
    return {};
}

// Three outcomes: a status once the child has ended, an empty optional while it runs, an error if
// waitpid fails. waitpid hands out a status once, which is why it is stored.
Result<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return fail("No child process.");
    int raw = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = decode_status(raw);
            pidfd_.reset();
            return status_;
        }
        if (r == 0) return std::optional<ExitStatus>();
        if (errno == EINTR) continue;
        return fail(errno_error(fmt::format("Could not wait for process {}", pid_)));
    }
}

Result<std::optional<ExitStatus>> Child::wait_for(milliseconds limit) {
    const auto deadline = clock::now() + limit;
    for (;;) {
        // Asked before the deadline is checked, so a limit of 0 still makes one attempt.
        auto st = TRY(try_wait());
        if (st) return st;
        auto now = clock::now();
        if (now >= deadline) return std::optional<ExitStatus>();
        // The cast rounds down: with 0.4 ms left it gives 0, and the loop would spin. Adding 1 ms
        // makes it sleep past the deadline.
        auto left = std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
        if (pidfd_) {
            // A pidfd becomes readable when the process ends, so poll wakes at once. Its result
            // isn't needed, as the loop asks try_wait() again; the 1000 ms cap keeps the count
            // within an int.
            pollfd p{pidfd_.get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::min(left, milliseconds(5)));
        }
    }
}

// Asks with SIGTERM, waits for grace, then sends SIGKILL and waits up to 5 more seconds. Both
// signals go to the whole group if the child leads one.
Result<ExitStatus> Child::terminate(milliseconds grace) {
    if (status_) return *status_;
    TRY(kill_group(SIGTERM));
    if (auto st = TRY(wait_for(grace))) return *st;
    TRY(kill_group(SIGKILL));
    if (auto st = TRY(wait_for(milliseconds(5000)))) return *st;
    // Kept for the message, because pid_ is cleared before it is written.
    pid_t pid = pid_;
    reap_in_background(pid);
    pid_ = -1;
    return fail("Process {} did not exit after SIGKILL.", pid);
}

// One loop serves all three pipes without blocking on any. Writing the whole input first could
// hang both sides: the child stops when its output pipe is full, and we stop when its input pipe
// is.
Result<Output> Child::communicate(std::string_view input, const CommunicateOptions& options) {
    if (!input.empty() && !stdin_) return fail("The child's standard input is not a pipe.");
    if (pid_ <= 0) return fail("No child process.");

    Output out;
    if (stdin_) TRY(set_nonblocking(stdin_.get()));
    if (stdout_) TRY(set_nonblocking(stdout_.get()));
    if (stderr_) TRY(set_nonblocking(stderr_.get()));
    // With nothing to send, closing the pipe lets the child read end of file at once.
    if (input.empty()) stdin_.reset();

    // Moves one way: running until cancel or the time limit, terminating after SIGTERM, killed
    // after kill_grace more. If the child outlasts another 5 seconds, the call fails.
    enum class Phase { running, terminating, killed };
    Phase phase = Phase::running;
    const auto start = clock::now();
    const auto deadline = start + options.time_limit;
    clock::time_point kill_at{}, give_up_at{};
    std::optional<clock::time_point> drain_until;
    std::size_t written = 0;
    char buf[64 * 1024];

    auto drain = [&](UniqueFd& fd, std::string& into, std::size_t cap, bool& truncated) -> Status {
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) {
                // The inner min keeps the subtraction from going below zero. With cap 10, 8 bytes
                // held and 5 read, keep is 2 and the output is marked truncated. Reading goes on
                // past the cap, so the child doesn't block on a full pipe.
                std::size_t keep = std::min(static_cast<std::size_t>(n), cap - std::min(cap, into.size()));
                into.append(buf, keep);
                if (keep < static_cast<std::size_t>(n)) truncated = true;
                continue;
            }
            if (n == 0) {
                // Closing takes the pipe out of the next poll, which would otherwise return at
                // once for the hang-up each time.
                fd.reset();
                return {};
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
            fd.reset();
            return fail(errno_error("Could not read the child's output"));
        }
    };

    for (;;) {
        auto now = clock::now();
        if (!status_) {
            TRY(try_wait());
            if (status_) drain_until = clock::now() + options.drain_after_exit;
        }
        // The exit alone doesn't end the loop: output may still sit in the pipes, so it is read to
        // end of file or until the drain time is over.
        if (status_ && ((!stdout_ && !stderr_) || now >= *drain_until)) break;

        // Limits.
        if (!status_) {
            bool cancel = options.cancel && options.cancel->load(std::memory_order_relaxed);
            if (phase == Phase::running && (cancel || now >= deadline)) {
                // If both hold, the result counts as canceled. The phase changes below, so only
                // one of the two flags gets set.
                if (cancel)
                    out.canceled = true;
                else
                    out.timed_out = true;
                stdin_.reset();
                TRY(kill_group(SIGTERM));
                phase = Phase::terminating;
                kill_at = now + options.kill_grace;
            } else if (phase == Phase::terminating && now >= kill_at) {
                TRY(kill_group(SIGKILL));
                phase = Phase::killed;
                give_up_at = now + milliseconds(5000);
            } else if (phase == Phase::killed && now >= give_up_at) {
                pid_t pid = pid_;
                reap_in_background(pid);
                pid_ = -1;
                return fail("Process {} did not exit after SIGKILL.", pid);
            }
        }

        pollfd fds[4];
        int nfds = 0;
        // Slots are filled without gaps, so a stream's place depends on which are open: once
        // stdin_ is closed, stdout_ takes slot 0. -1 marks a stream that isn't polled.
        int in_i = -1, out_i = -1, err_i = -1;
        if (stdin_) { in_i = nfds; fds[nfds++] = {stdin_.get(), POLLOUT, 0}; }
        if (stdout_) { out_i = nfds; fds[nfds++] = {stdout_.get(), POLLIN, 0}; }
        if (stderr_) { err_i = nfds; fds[nfds++] = {stderr_.get(), POLLIN, 0}; }
        // No index is kept for this slot: it only ends the sleep, and try_wait() at the top of the
        // loop picks up the exit.
        if (!status_ && pidfd_) fds[nfds++] = {pidfd_.get(), POLLIN, 0};

        // Sleep until the next limit, never more than 100 ms (the cancel flag), or 10 ms when
        // the child's exit can only be seen by asking.
        auto next = now + milliseconds(100);
        if (!status_ && !pidfd_) next = now + milliseconds(10);
        if (status_) next = std::min(next, *drain_until);
        else if (phase == Phase::running) next = std::min(next, deadline);
        else if (phase == Phase::terminating) next = std::min(next, kill_at);
        else next = std::min(next, give_up_at);
        // Rounded up by 1 ms as in wait_for(). A limit already well past gives 0, because a
        // negative timeout would make poll wait without end.
        int wait_ms = static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<milliseconds>(next - now).count() + 1));

        int r = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error("poll failed"));
        }
        if (in_i >= 0 && fds[in_i].revents) {
            if (fds[in_i].revents & (POLLERR | POLLHUP)) {
                stdin_.reset();  // the child closed its input; the rest is not wanted
            } else {
                ScopedSigpipeBlock no_sigpipe;  // a child that stops reading must not kill us
                // May take only part: 100,000 bytes into an empty pipe of 65,536 leave 34,464 for
                // later rounds. Closing after the last byte tells the child that the input is
                // complete.
                ssize_t n = ::write(stdin_.get(), input.data() + written, input.size() - written);
                if (n > 0) {
                    written += static_cast<std::size_t>(n);
                    if (written == input.size()) stdin_.reset();
                } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                    stdin_.reset();  // EPIPE and the like: the child stopped reading
                }
            }
        }
        // Any event counts, not just POLLIN: a hang-up without data must also reach read(), which
        // returns 0 and closes the pipe.
        if (out_i >= 0 && fds[out_i].revents) TRY(drain(stdout_, out.out, options.stdout_cap, out.out_truncated));
        if (err_i >= 0 && fds[err_i].revents) TRY(drain(stderr_, out.err, options.stderr_cap, out.err_truncated));
    }
    // A grandchild may still hold the pipes; what it writes later is not ours to wait for.
    stdout_.reset();
    stderr_.reset();
    stdin_.reset();
    out.status = *status_;
    return out;
}

// ---- spawn ----

Result<Child> spawn(const SpawnOptions& options) {
    if (options.program.empty()) return fail("No program to start.");
    // env, path, argv_s and cwd are named locals because the child reads them through raw pointers
    // until its exec.
    std::vector<std::string> env = options.env.build();
    const std::string path = resolve_program(options.program, env);
    if (path.empty()) return fail("Could not find program {}.", options.program);

    std::vector<std::string> argv_s;
    argv_s.push_back(options.argv0.value_or(options.program));
    argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    // Pointers are taken only when argv_s is complete; further growth could move the strings and
    // leave them dangling.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int extra_parent = -1, extra_child = -1;
    if (options.extra_fd) {
        extra_parent = options.extra_fd->parent_fd;
        extra_child = options.extra_fd->child_fd;
        // Numbers 0 to 2 belong to the standard streams, which are put in place before this one.
        if (extra_child < 3) return fail("The inherited descriptor must go to number 3 or above.");
        if (::fcntl(extra_parent, F_GETFD) < 0) return fail(errno_error("The descriptor to inherit is not open"));
    }

    // The child's three standard streams: [0] our end (pipes only), [1] the child's end.
    UniqueFd parent_end[3];
    UniqueFd child_end[3];
    UniqueFd null_fd;
    const Stream modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    int child_src[3] = {0, 1, 2};
    for (int i = 0; i < 3; ++i) {
        switch (modes[i]) {
            case Stream::pipe: {
                Pipe p = TRY(make_pipe());
                // The child reads its stdin and writes the other two, so the pipe's ends are
                // swapped between the cases.
                if (i == 0) {
                    child_end[i] = std::move(p.read);
                    parent_end[i] = std::move(p.write);
                } else {
                    child_end[i] = std::move(p.write);
                    parent_end[i] = std::move(p.read);
                }
                child_src[i] = child_end[i].get();
                break;
            }
            case Stream::null:
                // Opened once for reading and writing, so one descriptor can serve all streams set
                // to null.
                if (!null_fd) {
                    null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
                    if (!null_fd) return fail(errno_error("Could not open /dev/null"));
                }
                child_src[i] = null_fd.get();
                break;
            case Stream::inherit:
                child_src[i] = i;
                break;
        }
    }
    Pipe report = TRY(make_pipe());

    rlimit rl{};
    // Bounds the closing loop in cloexec_range: at most 1,048,576, or 65536 when the limit is
    // unknown or infinite.
    long max_fd = (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
                      ? static_cast<long>(std::min<rlim_t>(rl.rlim_cur, 1 << 20))
                      : 65536;
    const std::string cwd = options.cwd ? options.cwd->string() : std::string();
    const bool has_cwd = options.cwd.has_value();
    const bool new_group = options.new_process_group;
    const int report_w = report.write.get();
    // Everything is moved above this before being put in place, so no source is overwritten.
    const int high = std::max({extra_child, 2, extra_parent, report_w}) + 1;

    ChildSetup setup{};
    for (int i = 0; i < 3; ++i) setup.child_src[i] = child_src[i];
    setup.extra_parent = extra_parent;
    setup.extra_child = extra_child;
    setup.report_w = report_w;
    setup.high = high;
    setup.new_group = new_group;
    setup.cwd = has_cwd ? cwd.c_str() : nullptr;
    setup.path = path.c_str();
    setup.argv = argv.data();
    setup.envp = envp.data();
    setup.max_fd = max_fd;
    // The child shares our memory until its exec (as posix_spawn does): nothing of this large,
    // many-threaded process is copied, which a fork would do page table by page table. It runs
    // on a stack of its own and writes nothing but its own frame.
    std::vector<char> child_stack(kChildStackBytes);
    // The stack grows downward, so clone gets the end of the block, rounded down to a multiple of
    // 64: an end at 0x1050 becomes 0x1040, still inside the block.
    void* stack_top = child_stack.data() + child_stack.size();
    stack_top = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(stack_top) & ~std::uintptr_t(63));

    // No signal handler of ours may run in the child before its exec.
    sigset_t all, old;
    // The child inherits this full mask and opens it itself, after its handlers are back at
    // default.
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    // CLONE_VFORK holds this thread until the child execs or exits, so child_stack, setup and the
    // strings outlive their use. SIGCHLD as the exit signal lets plain waitpid reap the child.
    pid_t pid = ::clone(spawned_child_main, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return fail(errno_error(fmt::format("Could not start {}", options.program), fork_errno));

    Child child;
    // From here on each early return destroys child, which kills and reaps a process still
    // running.
    child.pid_ = pid;
    child.own_group_ = new_group;
    child.pidfd_.reset(pidfd_open_syscall(pid));
    // Our copies of the child's ends must go: while we hold a write end, its reader gets no end of
    // file, and the poll on the report pipe below would run into its timeout.
    for (auto& e : child_end) e.reset();
    null_fd.reset();
    report.write.reset();

    // The child reports an exec failure as an errno; end of file means the exec happened.
    pollfd p{report.read.get(), POLLIN, 0};
    int pr;
    do {
        pr = ::poll(&p, 1, 30'000);
    } while (pr < 0 && errno == EINTR);
    if (pr == 0) {
        (void)child.wait_for(milliseconds(0));
        return fail("Could not start {}: it did not start within 30 s.", options.program);
    }
    int child_errno = 0;
    auto n = read_some(report.read.get(), &child_errno, sizeof child_errno);
    // A whole int means that a step before or at the exec failed. The wait reaps the child, which
    // has already left through _exit(127).
    if (n && *n == sizeof child_errno) {
        (void)child.wait_for(milliseconds(5000));
        return fail(errno_error(fmt::format("Could not start {}", options.program), child_errno));
    }
    // Handed over only after a successful start. Streams that aren't pipes stay empty, which
    // communicate() takes as nothing to read or write.
    child.stdin_ = std::move(parent_end[0]);
    child.stdout_ = std::move(parent_end[1]);
    child.stderr_ = std::move(parent_end[2]);
    return child;
}

Result<Output> run(const SpawnOptions& options, std::string_view input, const CommunicateOptions& communicate_options) {
    SpawnOptions o = options;
    // Input needs a pipe whatever mode the caller chose; otherwise communicate() would refuse it.
    // The change is made on a copy of the options.
    if (!input.empty()) o.stdin_mode = Stream::pipe;
    Child child = TRY(spawn(o));
    return child.communicate(input, communicate_options);
}

// Makes one successful read of at most 64 KiB and appends it to out. An empty optional means
// nothing is there yet on a non-blocking descriptor, and 0 means end of file; max_bytes must be
// above 0, or the two meanings of 0 can't be told apart.
Result<std::optional<std::size_t>> read_available(int fd, std::string& out, std::size_t max_bytes) {
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes));
        if (n >= 0) {
            out.append(buf, static_cast<std::size_t>(n));
            return std::optional<std::size_t>(static_cast<std::size_t>(n));
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
        return fail(errno_error("Could not read"));
    }
}

}  // namespace quillo::process
