/*
 * Turns a prepared helper session into a running scrolling capture. start_scrolling writes the
 * request as one JSON line, keeps standard input for a later command and splits the rest over two
 * detached threads. One drains standard error into a future; the other reads standard output line
 * by line, passes progress on, remembers the last terminal line and, once the stream ends, reaps
 * the child and reports the exit. The handle and the reader thread share the child under one
 * mutex, so a kill and a wait cannot overlap.
 */
#include "screenshots/scrolling_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "quillo/common/json.h"
#include "quillo/common/threads.h"
#include "quillo/common/utf8.h"

namespace quillo::desktop::screenshot_helper {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kReadChunk = 8 * 1024;

// read_chunk takes EAGAIN for the end of the stream, so a descriptor left non-blocking would end
// the output at the first pause in the data.
void clear_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// One read of at most kReadChunk bytes; 0 at the end or on an error (both end the stream).
std::size_t read_chunk(int fd, char* buf) {
    for (;;) {
        const ssize_t n = ::read(fd, buf, kReadChunk);
        if (n >= 0) return static_cast<std::size_t>(n);
        // A signal that interrupts the read must not look like the end of the stream, so the read
        // is repeated.
        if (errno == EINTR) continue;
        return 0;
    }
}

std::string read_to_end(UniqueFd fd) {
    std::string out;
    char buf[kReadChunk];
    while (std::size_t n = read_chunk(fd.get(), buf)) out.append(buf, n);
    return out;
}

Result<ScrollingTrackingState> decode_state(const json::Value& v) {
    // The index is cast straight to the enum, so this list must keep the order of
    // ScrollingTrackingState: "lost" gives 1, which is ScrollingTrackingState::lost.
    const auto i = TRY(v.tag_index({"tracking", "lost", "limit"}));
    return static_cast<ScrollingTrackingState>(i);
}

Result<ScrollingHelperLine> decode_line(const json::Value& doc) {
    auto o = TRY(doc.object("enum ScrollingHelperLine"));
    const auto kind = TRY(o.required("event", [](const json::Value& e) {
        return e.tag_index({"scrollingProgress", "scrollingFinished", "scrollingCanceled"});
    }));
    if (kind == 0) {
        ScrollingHelperProgress p;
        p.width = TRY(o.required<std::uint32_t>("width"));
        p.height = TRY(o.required<std::uint32_t>("height"));
        p.state = TRY(o.required("state", decode_state));
        p.preview = TRY(o.optional<std::string>("preview"));
        return p;
    }
    // The whole document is decoded again here, so the output fields sit beside "event" in the
    // same object.
    if (kind == 1) return ScrollingHelperFinished{TRY(decode_sidecar_output(doc))};
    return ScrollingHelperCanceled{};
}

// Follows standard output to its end, then reaps the child and reports the one exit.
void follow_output(UniqueFd out, std::shared_ptr<SharedChild> child, std::future<std::string> errors,
                   const ScrollingProgressCallback& on_progress, const ScrollingExitCallback& on_exit) {
    std::optional<ScrollingHelperLine> terminal;
    std::string pending;
    char buf[kReadChunk];
    // Lines that do not parse are skipped without ending the capture, and a later terminal line
    // replaces an earlier one. on_progress runs on this thread, so a slow callback delays the
    // reading of further output.
    auto take_line = [&](std::string_view line) {
        auto parsed = parse_scrolling_line(line);
        if (!parsed) return;
        if (const auto* p = std::get_if<ScrollingHelperProgress>(&*parsed)) on_progress(*p);
        else terminal = std::move(*parsed);
    };
    while (std::size_t n = read_chunk(out.get(), buf)) {
        pending.append(buf, n);
        std::size_t start = 0;
        // Hands on each complete line and keeps the unfinished rest for the next chunk. With
        // "ab\ncd\nef", start moves to 3 and then 6, the lines "ab" and "cd" are taken, and the
        // erase leaves "ef".
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            take_line(std::string_view(pending).substr(start, nl - start));
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    // A last line without a line break still counts; it may be the terminal one.
    if (!pending.empty()) take_line(pending);
    out.reset();
    const auto waited = wait_for_shared_child(*child);
    std::string stderr_text;
    try {
        // get() blocks until the collector has read standard error to its end and rethrows what
        // the collector threw. The catch keeps such a failure from stopping the exit report.
        stderr_text = sidecar_stderr_message(errors.get());
    } catch (...) {
        stderr_text.clear();
    }
    on_exit(scrolling_helper_exit(waited, terminal, stderr_text));
}

// Once the child is shared, callers hold its mutex here, so a concurrent kill() on the handle can
// wait up to the five seconds.
void kill_and_reap(process::Child& child) {
    (void)child.kill(SIGKILL);
    (void)child.wait_for(5s);
}

}  // namespace

std::string_view to_string(ScrollingTrackingState s) {
    switch (s) {
        case ScrollingTrackingState::tracking: return "tracking";
        case ScrollingTrackingState::lost: return "lost";
        case ScrollingTrackingState::limit: return "limit";
    }
    return "tracking";
}

std::optional<ScrollingHelperLine> parse_scrolling_line(std::string_view line) {
    line = utf8::trim_white_space(line);
    if (line.empty() || line.front() != '{') return std::nullopt;
    json::ParseOptions options;
    // A line that names "event" twice is dropped, so its meaning never depends on which of the two
    // the parser would keep.
    options.refuse_duplicate_keys = true;
    auto doc = json::parse(line, options);
    if (!doc) return std::nullopt;
    auto decoded = decode_line(*doc);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

std::string scrolling_command_line(ScrollingCommand command) {
    return command == ScrollingCommand::finish ? "{\"command\":\"finish\"}\n" : "{\"command\":\"cancel\"}\n";
}

Result<process::ExitStatus> wait_for_shared_child(SharedChild& shared) {
    for (;;) {
        {
            std::lock_guard lock(shared.mutex);
            auto st = shared.child.try_wait();
            if (!st) {
                kill_and_reap(shared.child);
                return fail("Could not wait for the scrolling capture helper: {}", st.error().message);
            }
            // An empty optional means the child is still running; the loop then releases the lock
            // before sleeping, which lets the handle's kill() in.
            if (*st) return **st;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// The checks go from the strongest evidence of failure down: a failed wait, an unsuccessful exit,
// then no terminal line. A helper that prints a finished line but exits unsuccessfully is
// therefore reported as failed. The early returns set only the error because kind starts as
// failed.
ScrollingHelperExit scrolling_helper_exit(const Result<process::ExitStatus>& waited,
                                          const std::optional<ScrollingHelperLine>& terminal,
                                          std::string_view stderr_text) {
    ScrollingHelperExit exit;
    if (!waited) {
        exit.error = waited.error().message;
        return exit;
    }
    if (!waited->success()) {
        exit.error = stderr_text.empty() ? std::string(kScrollingFailed) : std::string(stderr_text);
        return exit;
    }
    if (!terminal) {
        exit.error = std::string(kScrollingNoResult);
        return exit;
    }
    if (const auto* f = std::get_if<ScrollingHelperFinished>(&*terminal)) {
        exit.kind = ScrollingHelperExit::Kind::finished;
        exit.output = f->output;
    } else {
        // Anything but a finished line lands here; follow_output never stores a progress line as
        // terminal.
        exit.kind = ScrollingHelperExit::Kind::canceled;
    }
    return exit;
}

Status ScrollingHelperHandle::send(ScrollingCommand command) {
    if (sent_) return fail(std::string(kScrollingCommandSent));
    // Set before the write, so a failed attempt also uses up the one command.
    sent_ = true;
    if (!stdin_) return fail("Could not send the command to the scrolling capture helper: standard input is closed");
    if (auto w = write_all(stdin_.get(), scrolling_command_line(command)); !w) {
        return fail("Could not send the command to the scrolling capture helper: {}", w.error().message);
    }
    return {};
}

void ScrollingHelperHandle::kill() {
    if (!child_) return;
    std::lock_guard lock(child_->mutex);
    // Checked under the lock so that no signal goes to a process already reaped, whose id the
    // system may have given to another.
    auto st = child_->child.try_wait();
    if (st && !*st) (void)child_->child.kill_group(SIGKILL);
}

Result<ScrollingHelperHandle> start_scrolling(ScreenshotHelperSession session, const ScreenshotHelperRequest& request,
                                              ScrollingProgressCallback on_progress, ScrollingExitCallback on_exit) {
    // Encoding comes first, so a request that cannot be encoded returns before the child is taken.
    auto line = encode_request(request);
    if (!line) return std::unexpected(line.error());
    *line += "\n";
    auto taken = session.take_child();
    if (!taken) return fail(std::string(kAlreadyUsed));
    process::Child child = std::move(*taken);
    if (!child.stdin_pipe()) {
        kill_and_reap(child);
        return fail(std::string(kScrollingStdinUnavailable));
    }
    // When the helper left text on standard error, that text becomes the error in place of the
    // plain write failure.
    if (auto w = write_all(child.stdin_pipe().get(), *line); !w) {
        child.close_stdin();
        if (auto text = stderr_after_kill(child, {}, {})) return fail("{}", *text);
        return fail("Could not send the screenshot request to the capture helper: {}", w.error().message);
    }
    // The pipe ends leave the child before it is shared, so each has one owner and can be used
    // without the mutex: the handle, the reader and the collector.
    UniqueFd stdin_fd = std::move(child.stdin_pipe());
    UniqueFd out = std::move(child.stdout_pipe());
    UniqueFd err = std::move(child.stderr_pipe());
    if (!out || !err) {
        stdin_fd.reset();
        out.reset();
        err.reset();
        kill_and_reap(child);
        return fail(std::string(kScrollingOutputUnavailable));
    }
    // The session left them non-blocking for its own polling; the threads below block.
    clear_nonblocking(out.get());
    clear_nonblocking(err.get());
    auto shared = std::make_shared<SharedChild>();
    shared->child = std::move(child);

    // The collector drains standard error all along, so a long capture never stalls on it.
    std::packaged_task<std::string()> collect([fd = std::make_shared<UniqueFd>(std::move(err))]() mutable {
        return read_to_end(std::move(*fd));
    });
    // Taken before the task moves into its thread; afterwards the moved-from task has no state to
    // give a future from.
    std::future<std::string> errors = collect.get_future();
    try {
        std::thread(std::move(collect)).detach();
    } catch (const std::exception& e) {
        std::lock_guard lock(shared->mutex);
        kill_and_reap(shared->child);
        return fail("Could not watch the scrolling capture helper: {}", e.what());
    }

    // From here the callbacks may run before this function returns, so on_exit can arrive before
    // the caller has stored the handle. When an error is returned instead, on_exit is not called.
    auto reader = start_thread(
        "quillo-scrolling-capture",
        [out = std::make_shared<UniqueFd>(std::move(out)), shared, errors = std::make_shared<std::future<std::string>>(
                                                                          std::move(errors)),
         on_progress = std::move(on_progress), on_exit = std::move(on_exit)]() mutable {
            follow_output(std::move(*out), shared, std::move(*errors), on_progress, on_exit);
        });
    if (!reader) {
        std::lock_guard lock(shared->mutex);
        kill_and_reap(shared->child);
        return fail("Could not watch the scrolling capture helper: {}", reader.error().message);
    }
    reader->detach();
    return ScrollingHelperHandle(shared, std::move(stdin_fd));
}

}  // namespace quillo::desktop::screenshot_helper
