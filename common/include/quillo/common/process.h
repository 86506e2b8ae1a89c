// Child processes: spawn with chosen standard streams and environment, talk to them, and
// always reap them. Every wait here has a time limit.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillo/common/fd.h"
#include "quillo/common/result.h"

namespace quillo::process {

using std::chrono::milliseconds;

// What a child's standard stream is connected to.
enum class Stream {
    pipe,     // a new pipe; the parent keeps the other end
    null,     // /dev/null
    inherit,  // the parent's own descriptor
};

// The child's environment: an exact list, or names copied from ours (an allow-list), plus
// values set on top. Built before the child starts; the parent's environment is not changed.
class Environment {
public:
    // Exactly these variables and nothing else.
    static Environment exact(std::vector<std::pair<std::string, std::string>> vars);
    // Only the named variables of the current process (those that are set).
    static Environment scrubbed(std::vector<std::string> allowed_names);
    // scrubbed(default_allow_list()).
    static Environment scrubbed_default();
    // Everything of the current process. Prefer scrubbed().
    static Environment inherit_all();

    // Sets (or replaces) one variable on top of the base.
    Environment& set(std::string name, std::string value);
    // Removes one variable from the result.
    Environment& unset(std::string name);

    // "NAME=value" entries as the child will see them (sorted by name).
    std::vector<std::string> build() const;

    // PATH, HOME, USER, LOGNAME, SHELL, LANG, LANGUAGE, LC_* , TZ, TMPDIR, DISPLAY, XAUTHORITY,
    // WAYLAND_DISPLAY, XDG_RUNTIME_DIR, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME,
    // XDG_CONFIG_HOME, DBUS_SESSION_BUS_ADDRESS.
    static const std::vector<std::string>& default_allow_list();

private:
    enum class Base { exact, scrubbed, inherit };
    Base base_ = Base::scrubbed;
    std::vector<std::pair<std::string, std::string>> exact_;
    std::vector<std::string> allowed_;
    std::vector<std::pair<std::string, std::string>> set_;
    std::vector<std::string> unset_;
};

// One descriptor of ours that the child inherits, at child_fd (any number; 0-2 are refused).
struct InheritedFd {
    int parent_fd = -1;
    int child_fd = 3;
};

struct SpawnOptions {
    // The program. With a '/' it is used as given; without, it is looked up in the PATH of the
    // child's environment (else "/usr/bin:/bin") before the child starts.
    std::string program;
    // argv[1..].
    std::vector<std::string> args;
    // argv[0]; the program text when absent.
    std::optional<std::string> argv0;
    Stream stdin_mode = Stream::null;
    Stream stdout_mode = Stream::pipe;
    Stream stderr_mode = Stream::pipe;
    Environment env = Environment::scrubbed_default();
    // Exactly one extra inherited descriptor, when asked for. Every other descriptor of ours is
    // closed in the child, close-on-exec or not.
    std::optional<InheritedFd> extra_fd;
    std::optional<std::filesystem::path> cwd;
    // Put the child in its own process group (kill_group then reaches its children too).
    bool new_process_group = false;
};

// How a child ended: an exit status or a signal, kept apart.
struct ExitStatus {
    enum class Kind { exited, signaled };
    Kind kind = Kind::exited;
    int code = 0;    // exit status when exited
    int signal = 0;  // signal number when signaled

    bool success() const { return kind == Kind::exited && code == 0; }
    bool exited() const { return kind == Kind::exited; }
    bool signaled() const { return kind == Kind::signaled; }
    // "exit status 3" or "signal 9 (Killed)".
    std::string describe() const;
    bool operator==(const ExitStatus&) const = default;
};

struct CommunicateOptions {
    // Bytes kept of each stream; more is read and dropped, so the child never blocks on a full pipe.
    std::size_t stdout_cap = 16 * 1024 * 1024;
    std::size_t stderr_cap = 1024 * 1024;
    // From the start of the call. When it passes: SIGTERM, then SIGKILL after kill_grace.
    milliseconds time_limit{60'000};
    milliseconds kill_grace{2'000};
    // Once the child has exited, how long to keep draining pipes that a grandchild may hold open.
    milliseconds drain_after_exit{500};
    // Polled at least every 100 ms; when it becomes true the child is ended as on a time-out.
    const std::atomic<bool>* cancel = nullptr;
};

struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
    bool out_truncated = false;
    bool err_truncated = false;
    bool timed_out = false;  // the time limit ended the child
    bool canceled = false;   // the cancel flag ended the child
};

// A started child. Destroying one that is still running kills it (SIGKILL) and reaps it.
class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !status_; }
    // The exit status once reaped.
    const std::optional<ExitStatus>& status() const { return status_; }

    // The parent's ends of piped streams (invalid when not piped or taken).
    UniqueFd& stdin_pipe() { return stdin_; }
    UniqueFd& stdout_pipe() { return stdout_; }
    UniqueFd& stderr_pipe() { return stderr_; }
    void close_stdin() { stdin_.reset(); }

    // Sends sig to the child (or, with new_process_group, to its group). Nothing once reaped.
    Status kill(int sig = SIGKILL);
    Status kill_group(int sig = SIGKILL);

    // Reaps the child if it has exited; std::nullopt while it runs. Never blocks.
    Result<std::optional<ExitStatus>> try_wait();
    // Waits at most limit for the child to exit; std::nullopt when it still runs.
    Result<std::optional<ExitStatus>> wait_for(milliseconds limit);
    // SIGTERM, up to grace for it to exit, then SIGKILL and reap (waiting at most 5 s more).
    Result<ExitStatus> terminate(milliseconds grace);

    // Writes input to stdin (then closes it) while draining stdout and stderr together with
    // poll, until the child exits and the pipes are drained, within the options' limits.
    // Input needs stdin piped; unpiped output streams are simply not collected. Always reaps.
    Result<Output> communicate(std::string_view input, const CommunicateOptions& options = {});

private:
    friend Result<Child> spawn(const SpawnOptions& options);
    void kill_and_reap_quietly() noexcept;

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    bool own_group_ = false;
    std::optional<ExitStatus> status_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

// Starts a child. Fails when the program cannot be found or executed (the exec error is
// reported from the child before spawn returns).
Result<Child> spawn(const SpawnOptions& options);

// spawn + communicate.
Result<Output> run(const SpawnOptions& options, std::string_view input = {},
                   const CommunicateOptions& communicate_options = {});

// Reads what is available on a non-blocking descriptor, appending to out: the number of bytes
// read, 0 at end of file, std::nullopt when nothing is available yet.
Result<std::optional<std::size_t>> read_available(int fd, std::string& out,
                                                  std::size_t max_bytes = 64 * 1024);

}  // namespace quillo::process
