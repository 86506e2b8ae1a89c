/*
 * Decides whether this launch becomes the listening instance or gives its arguments to one already
 * running, over a Unix stream socket. A launch takes a lock, probes the socket by connecting, and
 * only when nobody answers binds the socket itself and starts a listener thread. The exchange is
 * one JSON line with args and cwd, answered by "ok" or "error". The plugin part maps the result to
 * an exit status or a normal start, and moves received hand-overs from the listener thread to the
 * main thread.
 */
#include "shell/single_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "quillo/common/diagnostic.h"
#include "quillo/common/file_lock.h"
#include "quillo/common/paths.h"
#include "quillo/common/private_dir.h"

namespace quillo::shell {

namespace {

constexpr std::size_t kMaxMessage = 256 * 1024;

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    // The terminating NUL must fit too: with the 108 bytes Linux gives sun_path, the longest
    // accepted path has 107.
    if (s.size() >= sizeof(addr.sun_path)) return fail("single-instance socket path is too long: {}", s);
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

// The kernel supplies these credentials, so the peer cannot claim another uid. Both sides call
// this: the launch before sending its arguments, the listener before reading any.
Status peer_is_same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(errno_error("SO_PEERCRED"));
    if (cred.uid != getuid()) return fail("single-instance peer belongs to uid {}", cred.uid);
    return {};
}

// Waits until fd is ready for events or the limit passes.
Status wait_fd(int fd, short events, std::chrono::milliseconds limit) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, static_cast<int>(limit.count()));
        if (r > 0) return {};
        if (r == 0) return fail("single-instance peer did not answer in time");
        if (errno != EINTR) return fail(errno_error("poll"));
    }
}

// Reads one line (without "\n") within the limit.
Result<std::string> read_line(int fd, std::chrono::milliseconds limit) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A remainder under one millisecond truncates to 0 and counts as expired. A negative value
        // must not reach poll, which would wait without end.
        if (left.count() <= 0) return fail("single-instance peer did not answer in time");
        // The deadline is fixed once, so data arriving in pieces does not restart it: with a limit
        // of 2000 ms and a first piece after 1500, about 500 remain for the rest.
        TRY(wait_fd(fd, POLLIN, left));
        std::size_t n = TRY(read_some(fd, buf, sizeof buf));
        if (n == 0) return fail("single-instance peer closed the connection");
        out.append(buf, n);
        if (auto nl = out.find('\n'); nl != std::string::npos) {
            // Bytes after the newline are dropped, since a connection carries one line each way.
            out.resize(nl);
            return out;
        }
        // Checked after the search for a newline, so the buffer can exceed the limit by up to one
        // 4096-byte read before the message is refused.
        if (out.size() > kMaxMessage) return fail("single-instance message is too large");
    }
}

}  // namespace

// "org.demo-app" becomes "org_demo_app_si.sock". Identifiers that differ only in "." and "-" share
// a name, and so share the instance and its lock.
std::string single_instance_socket_name(std::string_view identifier) {
    std::string id(identifier);
    for (char& c : id) {
        if (c == '.' || c == '-') c = '_';
    }
    return id + "_si.sock";
}

SingleInstance::SingleInstance(std::filesystem::path folder, std::string identifier, std::chrono::milliseconds limit)
    : folder_(std::move(folder)), limit_(limit) {
    socket_path_ = folder_ / single_instance_socket_name(identifier);
    lock_path_ = folder_ / (single_instance_socket_name(identifier) + ".lock");
}

SingleInstance::~SingleInstance() { stop(); }

// May be called again, as the destructor does after a cleanup: the second call finds no joinable
// thread and no valid listener.
void SingleInstance::stop() {
    if (thread_.joinable()) {
        // The stop is requested before the wake-up is written, so the woken thread sees it when it
        // tests its loop condition.
        thread_.request_stop();
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
        // The thread polls and accepts on listen_fd_, so it must end before that descriptor
        // closes.
        thread_.join();
    }
    // Only a launch that became the listener gets here. One that handed over leaves the running
    // instance's socket file alone.
    if (listen_fd_.valid()) {
        listen_fd_.reset();
        std::error_code ec;
        std::filesystem::remove(socket_path_, ec);
    }
}

// True means a same-user instance listens and, if allowed, took the message. False means nobody
// listens and the caller may bind. An error must not be read as false.
Result<bool> SingleInstance::try_handover(const Handover& ours, bool may_hand_over) {
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    auto addr = TRY(socket_address(socket_path_));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(errno_error("socket"));
    // A stopped listener with a full backlog would hold connect (and a large write) forever.
    timeval tv{static_cast<time_t>(limit_.count() / 1000), static_cast<suseconds_t>(limit_.count() % 1000 * 1000)};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail(errno_error("SO_SNDTIMEO"));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        if (err == ECONNREFUSED || err == ENOENT) return false;  // nobody runs, or a stale socket
        // A Unix socket connect that runs into the send timeout reports EAGAIN.
        if (err == EAGAIN) return fail("the running instance did not accept the connection in time");
        return fail(errno_error("connect to the running instance", err));
    }
    // The socket folder is private, but check the listener too: never hand arguments to another user.
    TRY(peer_is_same_user(fd.get()));
    // Nothing was written, so the listener reads an immediate end of stream and drops the
    // connection.
    if (!may_hand_over) return true;
    nlohmann::json msg = {{"args", ours.args}, {"cwd", ours.cwd}};
    // The compact dump escapes line breaks inside strings, so the added "\n" is the only one.
    // Arguments that are not valid UTF-8 get replacement characters instead of making dump throw.
    TRY(write_all(fd.get(), msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At least 1 ms is left even when connecting and writing used up the limit, so an answer
    // already received can still be read.
    std::string answer = TRY(read_line(fd.get(), std::max(left, std::chrono::milliseconds(1))));
    if (answer != "ok") return fail("the running instance refused the hand-over");
    return true;
}

Status SingleInstance::listen_here() {
    auto addr = TRY(socket_address(socket_path_));
    std::error_code ec;
    // Whatever is here answers no connection: a crashed instance left it behind.
    std::filesystem::remove(socket_path_, ec);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(errno_error("socket"));
    // bind creates the socket file with mode 0777 less the umask, here 0600. The umask belongs to
    // the whole process, so it is put back at once.
    mode_t old = ::umask(0177);
    int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ::umask(old);
    if (rc != 0) return fail(errno_error("bind the single-instance socket", err));
    if (::listen(fd.get(), 8) != 0) return fail(errno_error("listen on the single-instance socket"));
    listen_fd_ = std::move(fd);
    return {};
}

// The lock is held until this returns, so a launch waiting for it finds the socket already
// listening when it probes.
Result<SingleInstance::Role> SingleInstance::start(const Handover& ours, Callback on_handover, bool may_hand_over) {
    TRY(ensure_private_dir(folder_));
    // Two launches at once must not both decide that nobody runs: the check and the bind happen
    // under one lock.
    auto lock = TRY(lock_within(lock_path_, LockKind::exclusive, limit_));
    if (!lock) {
        // Another launch holds the lock (it is live: the lock goes with its process) and is
        // still deciding; going on here would make a second primary.
        why_ = "another launch is still starting";
        return Role::unanswered;
    }
    auto handed = try_handover(ours, may_hand_over);
    if (handed && *handed) return may_hand_over ? Role::handed_over : Role::refused;
    if (!handed) {
        // Someone holds the socket but did not take the hand-over: a second primary without the
        // socket would run beside it, so this launch ends.
        why_ = handed.error().message;
        return Role::unanswered;
    }
    TRY(listen_here());
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return fail(errno_error("create the single-instance wake-up"));
    // Set before the thread starts, because serve reads callback_ and wake_ without a lock.
    callback_ = std::move(on_handover);
    thread_ = TRY(start_thread("quillo-single-instance", [this](std::stop_token st) { serve(st); }));
    return Role::primary;
}

void SingleInstance::serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd p[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        // A wake-up, or a poll interrupted by a signal, goes back to the loop condition. The
        // eventfd is never drained, since only stop writes to it.
        if (r <= 0 || !(p[0].revents & POLLIN)) continue;
        UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) continue;
        if (auto same = peer_is_same_user(conn.get()); !same) {
            native_diagnostic::write_line("Quillo single instance: refused a hand-over: {}", same.error().message);
            continue;
        }
        auto line = read_line(conn.get(), limit_);
        if (!line) continue;
        // With exceptions off, bad JSON gives a discarded value that is not an object, so it is
        // answered with "error" like a wrong shape, such as a number among args.
        auto msg = nlohmann::json::parse(*line, nullptr, false);
        Handover h;
        bool ok = msg.is_object() && msg.contains("args") && msg["args"].is_array() && msg.contains("cwd") &&
                  msg["cwd"].is_string();
        if (ok) {
            for (const auto& a : msg["args"]) {
                if (!a.is_string()) {
                    ok = false;
                    break;
                }
                h.args.push_back(a.get<std::string>());
            }
            h.cwd = msg["cwd"].get<std::string>();
        }
        (void)write_all(conn.get(), ok ? "ok\n" : "error\n");
        // The answer goes out first, so the other launch does not wait for the callback.
        if (ok && callback_) callback_(std::move(h));
    }
}

SingleInstancePlugin::SingleInstancePlugin(std::string identifier, Handover ours,
                                           std::function<void(Application&, Handover)> callback,
                                           std::chrono::milliseconds limit, Refusal refusal)
    : identifier_(std::move(identifier)),
      ours_(std::move(ours)),
      callback_(std::move(callback)),
      limit_(limit),
      refusal_(std::move(refusal)) {}

Result<PluginOutcome> SingleInstancePlugin::initialize(Application& app) {
    // A folder of that name planted by another user is passed over for a private one beside it,
    // which every later launch of ours finds again.
    auto folder = paths::ensure_private_runtime_dir("quillo");
    if (!folder) {
        native_diagnostic::write_line("Quillo single instance: {}", folder.error().message);
        return PluginOutcome{};
    }
    instance_ = std::make_unique<SingleInstance>(*folder, identifier_, limit_);
    // Worked out before start, which must know whether it may send. The lines are printed only if
    // an instance turns out to run.
    const std::vector<std::string> refused = refusal_ ? refusal_(ours_) : std::vector<std::string>{};
    auto role = instance_->start(
        ours_,
        [this, &app](Handover h) {
            // The callback arrives on the listener thread, so the work is posted to the backend.
            app.backend().post([this, &app, h = std::move(h)]() mutable {
                if (callback_) callback_(app, std::move(h));
            });
        },
        refused.empty());
    if (!role) {
        // No hand-over is possible (a refused folder, a lock held too long): note it and start.
        native_diagnostic::write_line("Quillo single instance: {}", role.error().message);
        return PluginOutcome{};
    }
    // A status in the outcome ends this launch, here with 0, while an empty outcome lets start-up
    // go on.
    if (*role == SingleInstance::Role::handed_over) return PluginOutcome{0};
    if (*role == SingleInstance::Role::refused) {
        for (const std::string& line : refused) native_diagnostic::write_line("{}", line);
        return PluginOutcome{kRefusedHandoverExitCode};
    }
    if (*role == SingleInstance::Role::unanswered) {
        native_diagnostic::write_line("{} ({})", kUnansweredText, instance_->why());
        return PluginOutcome{kUnansweredExitCode};
    }
    return PluginOutcome{};
}

void SingleInstancePlugin::cleanup(Application&) {
    // There is no instance when the runtime folder could not be set up.
    if (instance_) instance_->stop();
}

}  // namespace quillo::shell
