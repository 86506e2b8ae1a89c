/*
 * Runs the capture program as a one-shot child process. A session starts the child, sends it one
 * JSON request line on stdin, then polls for exit, abandonment and the time limit while draining
 * both output pipes. The answer is the last object-shaped line on stdout, or, when that gives
 * nothing usable, what can be measured from the PNG written at the requested path. Sessions can
 * also be started early and parked in a single mutex-guarded slot, tagged with a region flow's id
 * or with none for full screen. Taking from the slot empties it, and a generation number makes
 * prewarm tasks queued before a claim give up.
 */
#include "screenshots/screenshot_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "quillo/common/diagnostic.h"
#include "quillo/common/fd.h"
#include "quillo/common/json.h"
#include "quillo/common/utf8.h"

namespace quillo::desktop::screenshot_helper {

using namespace std::chrono_literals;

namespace {

// Guards g_program, which helper_program copies out whole, so callers work on their own copy and
// hold no lock while spawning.
std::mutex g_program_mutex;
HelperProgram g_program;
std::atomic<std::uint64_t> g_started{0};

// Resolves a name next to the running executable. If the /proc link cannot be read, the path
// becomes relative to the current folder.
fs::path beside_self(std::string_view name) {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::path(".") : self.parent_path()) / name;
}

// A clock set before 1970 gives a negative value, which would turn into a huge number when cast to
// unsigned, so it is raised to 0 first.
std::uint64_t unix_ms() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, system_clock().unix_ms_now())); }

// JSON has no NaN or infinity, so a non-finite coordinate is sent as null.
nlohmann::ordered_json float_or_null(double d) { return std::isfinite(d) ? nlohmann::ordered_json(d) : nullptr; }

// Reads what the pipe holds now; the pipe is non-blocking.
void drain(UniqueFd& fd, std::string& into, bool& eof) {
    // Once eof is set the pipe is left alone, so callers can keep calling this in a loop. A read
    // error also counts as the end, and the text collected so far is kept.
    if (!fd || eof) return;
    for (;;) {
        auto got = process::read_available(fd.get(), into);
        if (!got) {
            eof = true;
            return;
        }
        // An empty inner value means that nothing is waiting at the moment and the pipe is still
        // open. A count of 0 below means that the writers have closed it.
        if (!*got) return;
        if (**got == 0) {
            eof = true;
            return;
        }
    }
}

// After the child exited: the rest of both pipes, at most limit for a grandchild holding them.
Status drain_to_end(process::Child& child, std::string& out, std::string& err, std::chrono::milliseconds limit) {
    // A pipe that was never opened counts as already ended, so the loop waits for real pipes only.
    bool out_eof = !child.stdout_pipe(), err_eof = !child.stderr_pipe();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!(out_eof && err_eof)) {
        pollfd fds[2];
        int n = 0;
        if (!out_eof) fds[n++] = {child.stdout_pipe().get(), POLLIN, 0};
        if (!err_eof) fds[n++] = {child.stderr_pipe().get(), POLLIN, 0};
        // The cast drops fractions, so 0.4 ms left becomes 0 and ends the loop. Leaving here also
        // keeps a negative timeout away from poll, which would take it as waiting forever. Running
        // out of time is not an error: what was read so far stands.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        // An interrupted poll falls through to the drains, which is harmless because the pipes are
        // non-blocking, and the next round works out the remaining time again.
        if (::poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::unexpected(errno_error("poll"));
        drain(child.stdout_pipe(), out, out_eof);
        drain(child.stderr_pipe(), err, err_eof);
    }
    child.stdout_pipe().reset();
    child.stderr_pipe().reset();
    return {};
}

}  // namespace

// Takes over the output collected so far, kills the child and adds what is still in the pipes.
// None means that there was no text or that reading failed, and the caller then reports its own
// message.
std::optional<std::string> stderr_after_kill(process::Child& child, std::string out, std::string err) {
    (void)child.kill(SIGKILL);
    (void)child.wait_for(5s);
    if (!drain_to_end(child, out, err, 500ms)) return std::nullopt;
    std::string message = sidecar_stderr_message(err);
    if (message.empty()) return std::nullopt;
    return message;
}

namespace {

struct PrewarmEntry {
    ScreenshotHelperSession session;
    // None: parked for the next full-screen capture.
    std::optional<std::uint32_t> flow_id;
};

// At most one helper is parked at a time. The mutex covers both fields and is held across a spawn,
// so a take that arrives while a helper is starting waits for it instead of missing it.
struct PrewarmSlot {
    std::mutex mutex;
    std::uint64_t generation = 0;
    std::optional<PrewarmEntry> entry;
};

PrewarmSlot& slot() {
    static PrewarmSlot s;
    return s;
}

}  // namespace

HelperProgram helper_program() {
    std::lock_guard lock(g_program_mutex);
    HelperProgram p = g_program;
    // The default path is filled into the copy, so g_program stays empty and the lookup is
    // repeated on each call.
    if (p.program.empty()) p.program = beside_self("quillo-screenshot");
    return p;
}

void set_helper_program(HelperProgram program) {
    std::lock_guard lock(g_program_mutex);
    g_program = std::move(program);
}

Status check_program() {
    const fs::path program = helper_program().program;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes. The path checked is the
    // program itself, not the launcher that may run it.
    if (::stat(program.c_str(), &st) != 0) return fail("Embedded recorder is missing at {}.", program.string());
    if (!S_ISREG(st.st_mode)) return fail("Embedded recorder path is not a file at {}.", program.string());
    if (::access(program.c_str(), X_OK) != 0) return fail("Embedded recorder is not executable at {}.", program.string());
    return {};
}

process::SpawnOptions spawn_options(std::vector<std::string> args) {
    const HelperProgram p = helper_program();
    process::SpawnOptions o;
    if (p.launcher) {
        o.program = p.launcher->string();
        // With a launcher, the program's path becomes the first argument: launcher L, program P
        // and arguments "a b" run as L P a b.
        args.insert(args.begin(), p.program.string());
    } else {
        o.program = p.program.string();
    }
    o.args = std::move(args);
    // The program runs as the desktop program does: same environment, same folder.
    o.env = process::Environment::inherit_all();
    return o;
}

nlohmann::ordered_json target_json(const ScreenshotCaptureTarget& target) {
    nlohmann::ordered_json j;
    if (const auto* d = std::get_if<DisplayTarget>(&target)) {
        j["kind"] = "display";
        j["display_index"] = d->display_index;
    } else {
        const auto& r = std::get<RegionTarget>(target);
        j["kind"] = "region";
        j["x"] = float_or_null(r.x);
        j["y"] = float_or_null(r.y);
        j["width"] = float_or_null(r.width);
        j["height"] = float_or_null(r.height);
    }
    return j;
}

Result<std::string> encode_request(const ScreenshotHelperRequest& request) {
    nlohmann::ordered_json j;
    // Without a target the child is asked for the display under the cursor, so that choice is made
    // on its side.
    j["target"] = request.target ? target_json(*request.target) : nlohmann::ordered_json{{"kind", "displayUnderCursor"}};
    const std::string output = request.output.string();
    // Linux paths may hold any bytes, but JSON text must be valid Unicode, so such a path is
    // refused here instead of being sent altered.
    if (!utf8::is_valid(output)) return fail("Could not encode screenshot request: the output path is not valid UTF-8");
    j["output"] = output;
    j["includedQuilloWindowIDs"] = request.included_window_ids;
    j["applyWatermark"] = request.apply_watermark;
    // The mode and clipboard keys are left out when unset or false, not sent as null or false.
    if (request.mode) j["mode"] = *request.mode;
    if (request.copy_to_clipboard) j["copyToClipboard"] = true;
    auto line = json::write_compact(j);
    if (!line) return fail("Could not encode screenshot request: {}", line.error().message);
    return *line;
}

Result<SidecarScreenshotOutput> parse_sidecar_output(std::string_view line) {
    json::ParseOptions options;
    // A repeated key makes the whole line an error, so neither of the two values is silently
    // picked.
    options.refuse_duplicate_keys = true;
    auto doc = TRY(json::parse(line, options));
    return decode_sidecar_output(doc);
}

Result<SidecarScreenshotOutput> decode_sidecar_output(const json::Value& doc) {
    auto o = TRY(doc.object("struct SidecarScreenshotOutput"));
    SidecarScreenshotOutput r;
    r.byte_size = TRY(o.optional<std::uint64_t>("byteSize"));
    r.capture_kind = TRY(o.optional<std::string>("captureKind"));
    r.format = TRY(o.optional<std::string>("format"));
    r.height = TRY(o.optional<std::uint32_t>("height"));
    r.path = TRY(o.optional<std::string>("path"));
    r.width = TRY(o.optional<std::uint32_t>("width"));
    r.pixels_after_request_ms = TRY(o.optional<double>("pixelsAfterRequestMs"));
    r.copied_to_clipboard = TRY(o.optional<bool>("copiedToClipboard"));
    r.clipboard_error = TRY(o.optional<std::string>("clipboardError"));
    return r;
}

std::optional<SidecarScreenshotOutput> last_result_line(std::string_view out) {
    // Invalid bytes are replaced before the search, so stray binary output does not stop a later
    // result line from being found. The views below point into this string, which must outlive
    // them.
    const std::string text = utf8::encode(utf8::decode_lossy(out));
    std::string_view rest = text;
    while (!rest.empty()) {
        if (rest.back() == '\n') rest.remove_suffix(1);
        const auto nl = rest.rfind('\n');
        std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
        // Walks backwards one line per round and keeps the newline that ends the remainder, which
        // the next round strips. For "log\n{...}\n" the first round looks at "{...}" and leaves
        // "log\n".
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(0, nl + 1);
        line = utf8::trim_white_space(line);
        if (line.empty() || line.front() != '{' || line.back() != '}') continue;
        // Only the last object-shaped line counts, whatever it holds.
        auto parsed = parse_sidecar_output(line);
        if (!parsed) return std::nullopt;
        return *parsed;
    }
    return std::nullopt;
}

std::string sidecar_stderr_message(std::string_view bytes) {
    return std::string(utf8::trim_white_space(utf8::encode(utf8::decode_lossy(bytes))));
}

Result<PngSize> png_dimensions(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail("Could not read screenshot PNG header {}: {}", path.string(), errno_text());
    // 24 bytes reach just past the two sizes: 8 of signature, 4 of chunk length, 4 of chunk type,
    // then width at 16 and height at 20.
    unsigned char head[24];
    std::size_t have = 0;
    // A read may return fewer bytes than asked for, so it repeats until the header is full. A file
    // that ends early is an error.
    while (have < sizeof head) {
        auto got = read_some(fd.get(), head + have, sizeof head - have);
        if (!got) return fail("Could not read screenshot PNG header {}: {}", path.string(), got.error().message);
        if (*got == 0) return fail("Could not read screenshot PNG header {}: failed to fill whole buffer", path.string());
        have += *got;
    }
    static constexpr unsigned char kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (std::memcmp(head, kSignature, 8) != 0) return fail("Screenshot output is not a PNG file.");
    // PNG stores numbers with the highest byte first: 00 00 07 80 gives 7 * 256 + 128 = 1920.
    auto be32 = [&](int at) {
        return (std::uint32_t(head[at]) << 24) | (std::uint32_t(head[at + 1]) << 16) | (std::uint32_t(head[at + 2]) << 8) |
               std::uint32_t(head[at + 3]);
    };
    return PngSize{be32(16), be32(20)};
}

Result<ScreenshotHelperSession> ScreenshotHelperSession::spawn() {
    auto options = spawn_options({"screenshot", "--await-capture-request"});
    options.stdin_mode = process::Stream::pipe;
    // A group of its own: a scrolling capture that stops answering is killed with all it started.
    options.new_process_group = true;
    TRY(check_program());
    auto child = process::spawn(options);
    if (!child) return fail("Could not start screenshot capture helper: {}", child.error().message);
    // Counted after a successful start, so failed attempts do not show up in sessions_started.
    g_started.fetch_add(1);
    ScreenshotHelperSession s;
    s.started_ = std::chrono::steady_clock::now();
    (void)set_nonblocking(child->stdout_pipe().get());
    (void)set_nonblocking(child->stderr_pipe().get());
    s.child_.emplace(std::move(*child));
    return s;
}

bool ScreenshotHelperSession::still_running() {
    // False once capture has taken the child, and also when its state cannot be read, so a
    // doubtful helper is not handed out from the slot.
    if (!child_) return false;
    auto st = child_->try_wait();
    return st && !*st;
}

Result<SidecarScreenshotOutput> ScreenshotHelperSession::capture(const ScreenshotHelperRequest& request,
                                                                 const std::atomic<bool>* abandoned) {
    // Encoding comes before the child is taken, so a request that cannot be encoded leaves the
    // session usable.
    auto line = encode_request(request);
    if (!line) return std::unexpected(line.error());
    *line += "\n";
    if (!child_) return fail(std::string(kAlreadyUsed));
    // The child moves into this call, which makes the session single-use: a second capture finds
    // none and fails with kAlreadyUsed.
    process::Child child = std::move(*child_);
    child_.reset();
    const auto limit = helper_program().capture_limit;

    Status written = child.stdin_pipe() ? write_all(child.stdin_pipe().get(), *line) : fail("stdin was unavailable");
    child.close_stdin();
    // The time limit runs from here, so the time a prewarmed helper spent parked does not count
    // against it.
    const auto requested = std::chrono::steady_clock::now();
    std::string out, err;
    if (!written) {
        // A failed write often means that the child has already died, so its own stderr text is
        // preferred over the pipe error.
        if (auto text = stderr_after_kill(child, std::move(out), std::move(err))) return fail("{}", *text);
        return fail("Could not send the screenshot request to the capture helper: {}", written.error().message);
    }

    std::optional<process::ExitStatus> status;
    bool out_eof = false, err_eof = false;
    for (;;) {
        // Exit is tested before abandonment and the limit, so a helper that has already finished
        // still gets its result read.
        auto st = child.try_wait();
        if (!st) {
            (void)child.kill(SIGKILL);
            (void)child.wait_for(5s);
            return fail("Could not wait for screenshot capture helper: {}", st.error().message);
        }
        if (*st) {
            status = **st;
            break;
        }
        if (abandoned && abandoned->load()) {
            (void)child.kill(SIGKILL);
            (void)child.wait_for(5s);
            return fail(std::string(kAbandoned));
        }
        if (std::chrono::steady_clock::now() - requested >= limit) {
            if (auto text = stderr_after_kill(child, std::move(out), std::move(err))) return fail("{}", *text);
            return fail(std::string(kTimedOut));
        }
        // Draining keeps a chatty child from stalling on a full pipe.
        drain(child.stdout_pipe(), out, out_eof);
        drain(child.stderr_pipe(), err, err_eof);
        std::this_thread::sleep_for(1ms);
    }
    // Taken before the final drain, so up to 500 ms of waiting on pipes held open by a grandchild
    // is not reported as capture time.
    const auto exited_after = std::chrono::steady_clock::now() - requested;
    if (auto s = drain_to_end(child, out, err, 500ms); !s) {
        return fail("Could not read screenshot capture helper output: {}", s.error().message);
    }
    if (!status->success()) {
        std::string message = sidecar_stderr_message(err);
        return fail(message.empty() ? std::string(kFailed) : message);
    }

    SidecarScreenshotOutput result;
    // A parsed line is taken as it stands, without looking at the file. Otherwise a readable PNG
    // at the requested path still makes the capture a success, with size, format and path filled
    // in here.
    if (auto parsed = last_result_line(out)) {
        result = *parsed;
    } else {
        auto size = TRY(png_dimensions(request.output));
        std::error_code ec;
        const auto bytes = fs::file_size(request.output, ec);
        if (ec) return fail("Could not read screenshot output metadata: {}", ec.message());
        result.byte_size = bytes;
        result.format = "png";
        result.path = request.output.string();
        result.width = size.width;
        result.height = size.height;
    }
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    native_diagnostic::write_line(
        "[{}] Quillo screenshot: helper {} ({}ms before request), exited {}ms after request{}", unix_ms(),
        prewarmed_ ? "prewarmed" : "started for capture", ms(requested - started_), ms(exited_after),
        result.pixels_after_request_ms ? fmt::format(", pixels {:.1f}ms after request", *result.pixels_after_request_ms)
                                       : std::string());
    return result;
}

std::uint64_t sessions_started() { return g_started.load(); }

// ---- the slot ----

void claim_capture_lock() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    // Prewarm tasks compare the number they saw when queued: one that recorded 4 finds 5 after
    // this and starts nothing.
    ++s.generation;
    // The parked process is killed and reaped while the lock is held.
    s.entry.reset();
}

void prewarm_for_region(shell::Application& app, std::uint32_t flow_id, FlowIsSelecting is_selecting) {
    std::uint64_t generation;
    {
        // The generation is read on the calling thread, before the task is queued, so a claim made
        // while the task waits for a pool thread is noticed.
        auto& s = slot();
        std::lock_guard lock(s.mutex);
        generation = s.generation;
    }
    app.runtime().spawn_blocking("screenshot prewarm", [generation, flow_id, is_selecting = std::move(is_selecting)] {
        auto& s = slot();
        std::lock_guard lock(s.mutex);
        if (s.generation != generation) return;
        // Runs with the slot locked, so is_selecting must not call back into the slot's functions:
        // the mutex is not recursive.
        if (!is_selecting || !is_selecting(flow_id)) return;
        // A region flow replaces whatever is parked, including a full-screen helper. Dropping it
        // before the spawn keeps two helpers from being alive in the slot's care, and leaves the
        // slot empty if the spawn fails.
        s.entry.reset();
        auto session = ScreenshotHelperSession::spawn();
        if (!session) {
            native_diagnostic::write_line("Could not prewarm the screenshot capture helper: {}", session.error().message);
            return;
        }
        session->set_prewarmed(true);
        s.entry.emplace(PrewarmEntry{std::move(*session), flow_id});
    });
}

std::optional<ScreenshotHelperSession> take_prewarmed_for_region(std::uint32_t flow_id) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    std::optional<PrewarmEntry> entry = std::move(s.entry);
    // Moving from an optional leaves it engaged with a moved-from value, so it has to be reset for
    // the slot to read as empty.
    s.entry.reset();
    if (!entry) return std::nullopt;
    // A full-screen entry has no flow id and so never equals one. A helper that belongs elsewhere
    // or has exited is dropped, not put back, and the caller has to start its own.
    if (entry->flow_id != flow_id || !entry->session.still_running()) return std::nullopt;
    return std::move(entry->session);
}

void discard_prewarmed_for_region(std::uint32_t flow_id) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    // Another flow's helper, or one parked for full screen, stays where it is.
    if (s.entry && s.entry->flow_id == flow_id) s.entry.reset();
}

void prewarm_for_full_screen(shell::Application& app) {
    std::uint64_t generation;
    {
        auto& s = slot();
        std::lock_guard lock(s.mutex);
        generation = s.generation;
    }
    app.runtime().spawn_blocking("screenshot prewarm", [generation] {
        auto& s = slot();
        std::lock_guard lock(s.mutex);
        // A region flow's session, or a capture that claimed the lock since, comes first.
        if (s.generation != generation || s.entry) return;
        auto session = ScreenshotHelperSession::spawn();
        if (!session) {
            native_diagnostic::write_line("Could not prewarm the screenshot capture helper: {}", session.error().message);
            return;
        }
        session->set_prewarmed(true);
        s.entry.emplace(PrewarmEntry{std::move(*session), std::nullopt});
    });
}

std::optional<ScreenshotHelperSession> take_prewarmed_for_full_screen() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    std::optional<PrewarmEntry> entry = std::move(s.entry);
    s.entry.reset();
    // A helper parked for a region flow is refused here too, and is gone from the slot afterwards.
    if (!entry || entry->flow_id || !entry->session.still_running()) return std::nullopt;
    return std::move(entry->session);
}

bool parked_for_full_screen_for_test() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.entry && !s.entry->flow_id;
}

std::optional<std::uint32_t> parked_flow_for_test() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (!s.entry) return std::nullopt;
    // None here means parked for full screen, the same answer as for an empty slot.
    // parked_for_full_screen_for_test tells the two apart.
    return s.entry->flow_id;
}

bool parked_session_running_for_test() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.entry && s.entry->session.still_running();
}

}  // namespace quillo::desktop::screenshot_helper
