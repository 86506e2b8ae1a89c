/*
 * Turns image paths and query texts into vectors by sending one JSON line at a time to a child
 * process and reading one line back. A request goes through call, which checks the model status
 * and takes client_mutex_, then call_locked, which reuses or starts the child in slot_, then
 * exchange, which does the timed pipe work. Setup takes setup_lock_, marks setup_state_ as running
 * and takes client_mutex_ last, so requests already under way finish first. An exception caught
 * under client_mutex_ sets client_poisoned_, which nothing here clears, and later requests are
 * refused.
 */
#include "search/embedding_client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "quillo/common/fd.h"
#include "quillo/common/utf8.h"

namespace quillo::desktop::screenshot_embeddings {

namespace assets = nembra_embed::assets;
using namespace std::chrono_literals;

namespace {

std::unexpected<Error> failure(std::string_view text) { return fail(std::string(text)); }

Status check_active(const std::atomic<bool>& cancel) {
    if (cancel.load()) return failure(kIndexingStopped);
    return {};
}

// The worker is this same program started with the worker switch, so the link to the running
// executable is resolved here.
Result<fs::path> own_executable() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return failure(kCannotLocate);
    return self;
}

// Keeps the descriptor's other flags. Poll reports that some bytes fit, not that a whole request
// does, so a blocking write of a long line could outlast the deadline.
bool set_nonblocking_fd(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Gives a single line: dump without indentation escapes line feeds inside strings, so the line
// feed that exchange appends is the only one and marks the end. Strings that are not UTF-8 make
// dump throw, which exchange turns into kCannotEncode.
std::string encode_request(const WorkerRequest& request) {
    nlohmann::ordered_json j;
    switch (request.op) {
        case WorkerRequest::Op::prepare: j["op"] = "prepare"; break;
        case WorkerRequest::Op::image:
            j["op"] = "image";
            j["path"] = request.path;
            break;
        case WorkerRequest::Op::query:
            j["op"] = "query";
            j["text"] = request.text;
            break;
    }
    return j.dump();
}

// Whole seconds since t, as the reuse and idle rules count them.
std::chrono::seconds whole_seconds_since(const Clock& clock, MonoTime t) {
    // Fractions are cut off, so with a limit of 60 seconds a worker idle for 59.9 counts 59 and is
    // still reused, while at 60.0 it is stopped. A clock reading at or before t counts as zero.
    auto now = clock.now();
    if (now <= t) return 0s;
    return std::chrono::duration_cast<std::chrono::seconds>(now - t);
}

}  // namespace

nlohmann::ordered_json to_json(const EmbeddingModelStatus& s) {
    nlohmann::ordered_json j;
    j["ready"] = s.ready;
    j["downloading"] = s.downloading;
    j["downloadedBytes"] = s.downloaded_bytes;
    j["totalBytes"] = s.total_bytes;
    j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
    j["configured"] = s.configured;
    return j;
}

EmbeddingClient::EmbeddingClient(ClientOptions options) : options_(std::move(options)) {
    if (!options_.worker_program) options_.worker_program = own_executable;
    if (!options_.download) {
        // The folder argument is ignored because download_model fills the application's own model
        // folder, which is also the default model_folder. Options that name another folder need
        // their own download function.
        options_.download = [](const fs::path&, const std::atomic<bool>& cancel) { return download_model(cancel); };
    }
    if (options_.start_reaper) {
        reaper_ = std::thread([this] {
            std::unique_lock lock(reaper_mutex_);
            while (!reaper_stop_) {
                reaper_wake_.wait_for(lock, options_.reaper_interval, [this] { return reaper_stop_; });
                if (reaper_stop_) break;
                // The mutex is released for the round so that the destructor can set the stop flag
                // while a worker is being stopped.
                lock.unlock();
                try {
                    // An exception leaving the thread function would end the whole process, so a
                    // failed round is dropped and the next one tries again.
                    reap_idle();
                } catch (...) {
                }
                lock.lock();
            }
        });
    }
}

EmbeddingClient::~EmbeddingClient() {
    {
        std::lock_guard lock(reaper_mutex_);
        // Set under the mutex, so the change cannot fall between the reaper's check of the flag
        // and its wait, where the notification would be lost.
        reaper_stop_ = true;
    }
    reaper_wake_.notify_all();
    // Joined before the members go, since the thread uses the slot, the options and the client
    // mutex through this.
    if (reaper_.joinable()) reaper_.join();
    std::lock_guard lock(client_mutex_);
    slot_.reset();
}

EmbeddingClient& client() {
    // No destructor runs for this object. A worker still alive at exit finds the end of its input
    // and finishes by itself.
    static EmbeddingClient* instance = new EmbeddingClient();  // lives until the process exits
    return *instance;
}

// Works from the files on disk and the given setup state, without asking the worker. Without pins
// it returns early with zero byte counts and configured false.
EmbeddingModelStatus EmbeddingClient::status_of(const SetupState& state) const {
    EmbeddingModelStatus s;
    if (!options_.pins.configured()) {
        s.configured = false;
        return s;
    }
    bool verified = std::holds_alternative<assets::Ready>(assets::inspect(options_.model_folder, options_.pins));
    for (const auto& f : options_.pins.files) {
        struct stat st {};
        std::uint64_t have = 0;
        // The finished file is looked for first and the partial download second; when neither
        // exists the file counts as zero bytes.
        if (::stat((options_.model_folder / f.name).c_str(), &st) == 0) {
            have = static_cast<std::uint64_t>(st.st_size);
        } else if (::stat((options_.model_folder / (f.name + std::string(assets::kPartialSuffix))).c_str(), &st) == 0) {
            have = static_cast<std::uint64_t>(st.st_size);
        }
        // Capped at the pinned size so that progress cannot pass the total: a file pinned at 100
        // bytes counts 40 when 40 are there, and 100 when 120 are.
        s.downloaded_bytes += std::min(have, f.size);
    }
    s.downloading = state.running;
    // Verified files are not enough: a running setup, or an error kept from the last one, also
    // holds ready back.
    s.ready = verified && !state.running && !state.error;
    s.error = state.error;
    s.total_bytes = options_.pins.total_size();
    return s;
}

Result<EmbeddingModelStatus> EmbeddingClient::model_status() {
    return setup_state_.with([this](SetupState& state) { return status_of(state); });
}

Result<Vector> EmbeddingClient::embed_image(const std::string& path, const std::atomic<bool>& cancel) {
    TRY(check_active(cancel));
    TRY(validate_image(path));
    // The path travels inside JSON, which cannot carry other bytes, so such a path is refused
    // before a worker is involved.
    if (!utf8::is_valid(path)) return failure(kPathNotUtf8);
    WorkerRequest request;
    request.op = WorkerRequest::Op::image;
    request.path = path;
    return call(request, false, cancel);
}

Result<Vector> EmbeddingClient::embed_query(const std::string& text, const std::atomic<bool>& cancel) {
    TRY(check_active(cancel));
    if (text.size() > kMaxQueryBytes || paths::trim_white_space(text).empty()) return failure(kBadQuery);
    WorkerRequest request;
    request.op = WorkerRequest::Op::query;
    request.text = text;
    // Counted from before the wait for the lock until the answer is back. While the count is above
    // zero image requests leave the lock alone, but one already running is not interrupted.
    waiting_queries_.fetch_add(1);
    auto result = call(request, true, cancel);
    waiting_queries_.fetch_sub(1);
    return result;
}

// Takes the client lock by polling and checks the state on both sides of the wait. A refusal
// before call_locked leaves a running worker as it is, whereas a failed exchange or an unusable
// answer stops it.
Result<Vector> EmbeddingClient::call(const WorkerRequest& request, bool query, const std::atomic<bool>& cancel) {
    TRY(check_active(cancel));
    EmbeddingModelStatus status = TRY(model_status());
    if (status.downloading) return failure(kBeingPrepared);
    if (!status.ready) return failure(kSetUpFirst);

    // Polled, so that a query can overtake background requests and a cancel is seen at once.
    const MonoTime deadline = options_.clock->now() + options_.lock_wait;
    std::unique_lock lock(client_mutex_, std::defer_lock);
    for (;;) {
        TRY(check_active(cancel));
        // With one query waiting, an image request skips try_lock and sleeps for lock_poll, 10 ms
        // by default, so the query finds the lock free once the current holder is done.
        if ((query || waiting_queries_.load() == 0) && lock.try_lock()) break;
        if (options_.clock->now() >= deadline) return failure(kBusy);
        std::this_thread::sleep_for(options_.lock_poll);
    }
    if (client_poisoned_.load()) return failure(kUnavailable);
    try {
        TRY(check_active(cancel));
        // Asked again because a setup may have begun during the wait. It marks itself as running
        // before it waits for this same lock.
        bool running = TRY(setup_state_.with([](SetupState& s) { return s.running; }));
        if (running) return failure(kBeingPrepared);
        auto answer = call_locked(request, cancel);
        Result<Vector> vector = answer ? validate_response(*answer, true) : Result<Vector>(std::unexpected(answer.error()));
        // A worker that answered with an error ends after that answer, so it must not stay in the
        // slot for the next request.
        if (!vector) stop_worker();
        return vector;
    } catch (...) {
        client_poisoned_.store(true);
        return failure(kUnavailable);
    }
}

// The caller must hold client_mutex_. On success the worker stays in the slot for reuse; on a
// failed exchange the slot is emptied.
Result<WorkerResponse> EmbeddingClient::call_locked(const WorkerRequest& request, const std::atomic<bool>& cancel) {
    TRY(check_active(cancel));
    if (slot_) {
        if (whole_seconds_since(*options_.clock, slot_->last_used) < options_.idle_limit) {
            // An empty result means the child still runs and can be reused. One that has exited is
            // dropped and replaced below, within the same request.
            auto exited = slot_->child.try_wait();
            if (!exited) return failure(kCannotInspect);
            if (exited->has_value()) stop_worker();
        } else {
            stop_worker();
        }
    }
    if (!slot_) {
        TRY(check_active(cancel));
        slot_ = TRY(start_worker());
    }
    Result<WorkerResponse> result = cancel.load() ? Result<WorkerResponse>(failure(kIndexingStopped))
                                                  : exchange(*slot_, request, cancel);
    // Written before a possible stop, because the slot no longer holds a worker afterwards. Idle
    // time therefore counts from the end of an exchange, not from its start.
    slot_->last_used = options_.clock->now();
    if (!result) stop_worker();
    return result;
}

Result<EmbeddingClient::Worker> EmbeddingClient::start_worker() {
    auto program = options_.worker_program();
    if (!program) return failure(kCannotLocate);
    process::SpawnOptions o;
    o.program = program->string();
    o.args = {std::string(kWorkerSwitch)};
    o.stdin_mode = process::Stream::pipe;
    o.stdout_mode = process::Stream::pipe;
    o.stderr_mode = process::Stream::inherit;
    o.env = process::Environment::inherit_all();
    auto child = process::spawn(o);
    if (!child) return failure(kCannotStart);
    if (!child->stdin_pipe() || !child->stdout_pipe()) {
        (void)child->kill();
        (void)child->wait_for(5s);
        return failure(kCannotConnect);
    }
    if (!set_nonblocking_fd(child->stdin_pipe().get()) || !set_nonblocking_fd(child->stdout_pipe().get()))
        return failure(kCannotConfigure);  // the child is killed and reaped as it goes out of scope
    // The model's threads are made later and inherit this; a failure only costs responsiveness.
    if (options_.worker_nice > 0) {
        // Minus one is also a valid priority, so errno is cleared first and tells a failure apart.
        // With the default of 10, a child at 0 is set to 10.
        errno = 0;
        int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(child->pid()));
        if (errno == 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(child->pid()), current + options_.worker_nice);
    }
    return Worker{std::move(*child), options_.clock->now()};
}

// Sends one line and reads one line under a single deadline, so time spent writing is taken from
// the time left for the answer. After a failure the pipe may hold half a message, which is why
// callers drop the worker.
Result<WorkerResponse> EmbeddingClient::exchange(Worker& worker, const WorkerRequest& request,
                                                 const std::atomic<bool>& cancel) {
    std::string line;
    try {
        line = encode_request(request);
    } catch (...) {
        return failure(kCannotEncode);
    }
    // Leaves room for the line feed, so the full message is at most kMaxLineBytes, the most that
    // the worker's read loop accepts.
    if (line.size() >= kMaxLineBytes) return failure(kRequestTooLarge);
    line.push_back('\n');

    const Clock& clock = *options_.clock;
    const MonoTime deadline = clock.now() + options_.exchange_limit;
    const int in = worker.child.stdin_pipe().get();
    const int out = worker.child.stdout_pipe().get();
    std::size_t written = 0;
    while (written < line.size()) {
        TRY(wait_io(in, POLLOUT, deadline, &cancel, clock));
        ssize_t n = ::write(in, line.data() + written, line.size() - written);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return failure(kCannotWrite);
        }
        if (n == 0) return failure(kConnectionClosed);
        written += static_cast<std::size_t>(n);
    }

    std::string answer;
    char chunk[kReadChunkBytes];
    for (;;) {
        TRY(wait_io(out, POLLIN, deadline, &cancel, clock));
        ssize_t n = ::read(out, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return failure(kCannotRead);
        }
        if (n == 0) return failure(answer.empty() ? kStoppedBeforeAnswer : kClosedWithinMessage);
        if (answer.size() + static_cast<std::size_t>(n) > kMaxLineBytes) return failure(kMessageTooLarge);
        answer.append(chunk, static_cast<std::size_t>(n));
        std::size_t lf = answer.find('\n');
        if (lf == std::string::npos) continue;
        // One request has one answer. Bytes after the line feed would otherwise be taken for the
        // answer to the next request.
        if (lf + 1 != answer.size()) return failure(kExtraMessages);
        break;
    }
    auto decoded = decode_response(answer);
    if (!decoded) return failure(kInvalidAnswer);
    return std::move(*decoded);
}

Status EmbeddingClient::prepare_model(const std::atomic<bool>& cancel) {
    TRY(check_active(cancel));
    // Nothing to set up: indexing and search go on by text alone.
    if (!options_.pins.configured()) return {};
    // Tried without waiting: a second setup in this process is refused at once. The file lock
    // below does the same between processes.
    std::unique_lock setup(setup_lock_, std::try_to_lock);
    if (!setup.owns_lock()) return failure(kSetupRunning);
    TRY(check_active(cancel));
    std::error_code ec;
    fs::create_directories(options_.model_folder, ec);
    if (ec) return failure(kCannotCreateFolder);
    UniqueFd lock_file(
        ::open((options_.model_folder / kSetupLockName).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!lock_file) return failure(kCannotLockSetup);
    if (::flock(lock_file.get(), LOCK_EX | LOCK_NB) != 0) return failure(kSetupRunning);
    // Marked before prepare_locked waits for the client lock, so new requests are turned away
    // while the current one finishes. The refusals above return without touching this state.
    TRY(setup_state_.with([](SetupState& s) {
        s.running = true;
        s.error.reset();
    }));
    Status result = prepare_locked(cancel);
    (void)setup_state_.with([&](SetupState& s) {
        s.running = false;
        // A cancelled setup leaves no error behind, so files that were already verified count as
        // ready again.
        if (!result && !cancel.load()) s.error = result.error().message;
        else s.error.reset();
    });
    return result;
}

Status EmbeddingClient::prepare_locked(const std::atomic<bool>& cancel) {
    std::lock_guard lock(client_mutex_);
    if (client_poisoned_.load()) return failure(kUnavailable);
    try {
        // A running worker keeps its loaded model in memory. It is stopped so that the trial below
        // loads from the folder as the download leaves it.
        stop_worker();
        if (cancel.load()) return failure(kIndexingStopped);
        Status downloaded = options_.download(options_.model_folder, cancel);
        // Looked at before the download's own result, so a cancel is reported as stopped whatever
        // error the download gave.
        if (cancel.load()) return failure(kIndexingStopped);
        TRY(downloaded);
        WorkerRequest prepare;
        auto answer = call_locked(prepare, cancel);
        Status outcome = answer ? Status() : Status(std::unexpected(answer.error()));
        if (answer) {
            if (auto checked = validate_response(*answer, false); !checked) outcome = std::unexpected(checked.error());
        }
        // Stopped after a successful trial too, which frees the model's memory; the next request
        // starts a new worker.
        stop_worker();
        if (!outcome && cancel.load()) return failure(kIndexingStopped);
        return outcome;
    } catch (...) {
        client_poisoned_.store(true);
        return failure(kUnavailable);
    }
}

void EmbeddingClient::release_worker() {
    // A held lock means a request or a setup is using the worker, so it is left alone.
    std::unique_lock lock(client_mutex_, std::try_to_lock);
    if (!lock.owns_lock() || client_poisoned_.load()) return;
    stop_worker();
}

void EmbeddingClient::reap_idle() {
    std::unique_lock lock(client_mutex_, std::try_to_lock);
    if (!lock.owns_lock() || client_poisoned_.load()) return;
    if (slot_ && whole_seconds_since(*options_.clock, slot_->last_used) >= options_.idle_limit) stop_worker();
}

std::optional<pid_t> EmbeddingClient::worker_pid() {
    // Empty also when the client is busy, so an empty result does not prove that no worker runs.
    std::unique_lock lock(client_mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !slot_) return std::nullopt;
    return slot_->child.pid();
}

void EmbeddingClient::poison_client_for_test() {
    std::lock_guard lock(client_mutex_);
    client_poisoned_.store(true);
}

}  // namespace quillo::desktop::screenshot_embeddings
