// The switch, the work requests, the indexer thread and its cycles, the capture hooks and the
// status of local screenshot search.
#include <sys/stat.h>

#include <ctime>
#include <system_error>

#include "quillo/common/ids.h"
#include "quillo/common/paths.h"
#include "quillo/common/utf8.h"
#include "search/screenshot_search.h"
#include "search/video_index.h"

namespace quillo::desktop::screenshot_search {

using screenshot_search_store::ScreenshotLibrary;
using namespace std::chrono_literals;

namespace {

std::unexpected<Error> failure(std::string_view text) { return fail(std::string(text)); }

// The flag is true once the session must stop. Code compares the pointers, not the flag values, so
// each turn of the switch needs a fresh object even if the value would be the same.
Session new_session(bool stopped) { return std::make_shared<std::atomic<bool>>(stopped); }

// Runs in the constructor's initialiser list, before the constructor body fills in any fallback,
// so it must cope with an empty read_settings itself. Settings that cannot be read leave search
// off, with a session that is already stopped and the reason kept in last_error.
IndexControl initial_control(const Dependencies& deps) {
    IndexControl c;
    auto settings = deps.read_settings ? deps.read_settings() : Result<SearchSettings>(SearchSettings{});
    c.enabled = settings && settings->offline_search_enabled;
    c.session = new_session(!c.enabled);
    if (!settings) c.last_error = settings.error().message;
    return c;
}

}  // namespace

// UTC text with exactly three decimals; finer parts are cut off, not rounded. For 1,500 ms after
// the epoch, 1500 / 1000 gives second 1 and 1500 % 1000 gives 500, so the result is
// "1970-01-01T00:00:01.500Z". Times before the epoch are refused, because the remainder would be
// negative there.
Result<std::string> timestamp_at(WallTime t) {
    auto since = t.time_since_epoch();
    if (since < Duration::zero()) {
        return fail("System clock is before Unix epoch: {}",
                    fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(-since).count()));
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// Returns the first 20-byte run that starts with "sht_" and passes ids::is_screenshot_id. In a
// 24-byte name a hit at 4 just fits (4 + 20 = 24); in a 23-byte name it is skipped. After a
// rejected hit the search resumes one byte further on, so an overlapping later hit is still found.
std::optional<std::string> id_in_filename(std::string_view name) {
    // A UTF-8 continuation byte has the top bits 10, so a cut in front of one would split a
    // character. The end of the name counts as a boundary.
    auto boundary = [&](std::size_t at) {
        return at >= name.size() || (static_cast<unsigned char>(name[at]) & 0xC0) != 0x80;
    };
    for (std::size_t at = name.find("sht_"); at != std::string_view::npos; at = name.find("sht_", at + 1)) {
        if (at + 20 > name.size() || !boundary(at) || !boundary(at + 20)) continue;
        std::string_view candidate = name.substr(at, 20);
        if (ids::is_screenshot_id(candidate)) return std::string(candidate);
    }
    return std::nullopt;
}

nlohmann::ordered_json to_json(const ScreenshotSearchStatus& s) {
    nlohmann::ordered_json j;
    j["enabled"] = s.enabled;
    j["indexed"] = s.counts.indexed;
    j["total"] = s.counts.total;
    j["pending"] = s.counts.pending;
    j["failed"] = s.counts.failed;
    j["indexing"] = s.indexing;
    j["discovering"] = s.discovering;
    // The key is written even without an error, as an explicit null, so a reader can rely on its
    // presence.
    j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
    j["model"] = screenshot_embeddings::to_json(s.model);
    j["videos"] = video_search::to_json(s.videos);
    return j;
}

Dependencies default_dependencies(std::function<Result<SearchSettings>()> read_settings) {
    Dependencies d;
    d.data_folder = [] { return paths::app_support_dir(); };
    d.read_settings = std::move(read_settings);
    d.expand_tilde = [](std::string_view p) { return paths::expand_tilde_path(p); };
    d.timestamp_at = timestamp_at;
    // No upload jobs exist in this build: there is nothing to cancel.
    d.cancel_upload = [](std::string_view) -> Status { return {}; };
    // The process-wide client is never destroyed; the pointer does not own it.
    d.embeddings = std::shared_ptr<screenshot_embeddings::EmbeddingService>(
        std::shared_ptr<void>(), &screenshot_embeddings::client());
    // One object serves both as text extractor and as image clipboard.
    auto capture = std::make_shared<screenshot::CaptureProgram>();
    d.text = capture;
    d.image_clipboard = capture;
    d.text_clipboard = std::make_shared<screenshot::X11TextClipboard>();
    // remove_artifact is wired by the screenshot road at start-up, where the artifact store lives.
    d.videos = std::make_shared<video_search::VideoIndex>();
    return d;
}

// Only the members given a fallback here may be left empty by the caller. data_folder, embeddings
// and text are used later without a check, so they must be set. control_ is built from deps_,
// which therefore has to be initialised first.
ScreenshotSearch::ScreenshotSearch(Dependencies deps)
    : deps_(std::move(deps)), control_(std::string(kControlUnavailable), initial_control(deps_)) {
    // The null object lets the other methods call deps_.videos without testing the pointer.
    if (!deps_.videos) deps_.videos = std::make_shared<video_search::NullVideoSearch>();
    if (!deps_.timestamp_at) deps_.timestamp_at = timestamp_at;
    if (!deps_.expand_tilde) deps_.expand_tilde = [](std::string_view p) { return paths::expand_tilde_path(p); };
    if (!deps_.cancel_upload) deps_.cancel_upload = [](std::string_view) -> Status { return {}; };
    // Video search lives as long as this search: it asks for the session through it.
    deps_.videos->attach({[this] { return session(); },
                          [this](const std::string& query, const std::atomic<bool>& stop) { return query_vector(query, stop); },
                          deps_.embeddings, deps_.text});
}

// The order matters: wait for start-up posts (at most 500 x 10 ms, about 5 seconds), stop the
// session so a running cycle gives up early, mark the channel as gone, and join last. Joining
// before the stop flag is set could wait for the whole backlog.
ScreenshotSearch::~ScreenshotSearch() {
    // The start-up thread uses this object until it has posted its request.
    for (int i = 0; startup_posts_.load() > 0 && i < 500; ++i) std::this_thread::sleep_for(10ms);
    // Whatever runs ends at its next stop check; then the thread sees the channel gone.
    (void)control_.with([](IndexControl& c) { c.session->store(true); });
    {
        // Set under the mutex, so the thread cannot test its wait condition, miss this change and
        // then sleep through the notification.
        std::lock_guard lock(wake_mutex_);
        disconnected_ = true;
    }
    wake_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Result<fs::path> ScreenshotSearch::library_folder() {
    fs::path data = TRY(deps_.data_folder());
    return data / "Screenshots" / "Library";
}

// ---- session, switch, requests ----

Result<std::optional<Session>> ScreenshotSearch::session() {
    return control_.with([](IndexControl& c) { return c.enabled ? std::optional<Session>(c.session) : std::nullopt; });
}

// Merges the work into what is already waiting, so several requests before the next cycle cost one
// cycle. A request from a stopped or replaced session is dropped and still returns success; only a
// failure to reach the control state is an error. A retry also clears the last error at once,
// before any work has run.
Status ScreenshotSearch::request_work(const Session& session, RequestedWork work) {
    bool recorded = TRY(control_.with([&](IndexControl& c) {
        if (!c.enabled || !session || c.session != session || session->load()) return false;
        c.requested.pending |= work.pending;
        c.requested.import |= work.import;
        c.requested.setup |= work.setup;
        c.requested.retry |= work.retry;
        if (work.retry) c.last_error.reset();
        return true;
    }));
    if (recorded) wake();
    return {};
}

// Stops the old session and installs a new one in a single locked step. Holders of the old session
// are refused by request_work from then on, and a cycle still running under it no longer writes
// its result. That is why running and discovering are reset here: the old cycle will not do it.
void ScreenshotSearch::set_enabled(bool enabled) {
    auto switched = control_.with([&](IndexControl& c) {
        c.session->store(true);
        c.enabled = enabled;
        c.session = new_session(!enabled);
        c.running = false;
        c.discovering = false;
        c.last_error.reset();
        c.requested = enabled ? RequestedWork::all() : RequestedWork{};
    });
    if (!switched) return;
    if (enabled) {
        wake();
    } else {
        // The thread is woken so that run_requested_work sees the switch off and releases the
        // embedding worker. wake() is not used here because it would start a thread just for that;
        // if none was started, nothing is done.
        std::lock_guard lock(wake_mutex_);
        if (thread_.joinable()) {
            wake_pending_ = true;
            wake_cv_.notify_all();
        }
    }
}

void ScreenshotSearch::start_indexing() {
    // Counted before the thread exists, so the destructor and wait_idle cannot overlook a post
    // that is about to happen.
    ++startup_posts_;
    try {
        std::thread([this] {
            try {
                auto s = session();
                if (s && *s) (void)request_work(**s, {true, true, true, false});
            } catch (...) {
            }
            // Must stay the last use of this object in the detached thread: once the count is back
            // to zero, the destructor may go on.
            --startup_posts_;
        }).detach();
    } catch (...) {
        // No thread was created, so nobody else would undo the count.
        --startup_posts_;
        throw;
    }
}

void ScreenshotSearch::refresh_local_videos() {
    auto s = session();
    if (s && *s) (void)request_work(**s, {true, true, false, false});
}

// The thread starts with the first wake, not with the object, so a search that is never used has
// none; the destructor checks joinable() for that case.
void ScreenshotSearch::ensure_thread() {
    std::call_once(thread_once_, [this] { thread_ = std::thread([this] { thread_body(); }); });
}

void ScreenshotSearch::wake() {
    ensure_thread();
    {
        std::lock_guard lock(wake_mutex_);
        wake_pending_ = true;
    }
    wake_cv_.notify_all();
}

// Holds wake_mutex_ except while working. A wake runs the requested work; a wait that ends without
// one looks for deferred video work and, if there is some, posts a request, whose wake brings the
// loop round again to do it.
void ScreenshotSearch::thread_body() {
    std::unique_lock lock(wake_mutex_);
    for (;;) {
        bool woken = wake_cv_.wait_for(lock, deps_.deferral_check, [this] { return wake_pending_ || disconnected_; });
        if (disconnected_) return;
        // Set in the same locked stretch that clears wake_pending_, so wait_idle cannot see both
        // as false while a message is being handled.
        busy_ = true;
        bool message = woken && wake_pending_;
        // Cleared before the work starts, so a wake that arrives during the work is kept for
        // another round.
        wake_pending_ = false;
        // request_work ends in wake(), which locks this same mutex, so holding it here would
        // deadlock; it would also block other callers for the length of a cycle.
        lock.unlock();
        try {
            if (message) {
                run_requested_work();
            } else {
                auto s = session();
                auto deferred = deps_.videos->has_deferred();
                if (s && *s && deferred && *deferred) (void)request_work(**s, {true, false, false, false});
            }
        } catch (...) {
        }
        lock.lock();
        busy_ = false;
        wake_cv_.notify_all();
    }
}

// Polls every 10 ms and tests the state at least once, even with a limit of zero. Idle means no
// wake waiting, no handler busy, no start-up post open, and no work requested or running.
bool ScreenshotSearch::wait_idle(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool idle = false;
        {
            std::lock_guard lock(wake_mutex_);
            idle = !wake_pending_ && !busy_ && startup_posts_.load() == 0;
        }
        auto c = control_.with([](IndexControl& c) { return !c.requested.any() && !c.running; });
        if (idle && c && *c) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// ---- cycles ----

void ScreenshotSearch::run_requested_work() {
    for (;;) {
        struct Taken {
            bool import = false, setup = false, retry = false;
            Session session;
        };
        bool release = false;
        auto took = control_.with([&](IndexControl& c) -> std::optional<Taken> {
            if (!c.enabled) {
                release = true;
                return std::nullopt;
            }
            if (!c.requested.any()) return std::nullopt;
            // Taken and cleared under one lock, so requests made during the cycle collect for the
            // next turn. The pending flag is not copied, because a cycle that gets that far
            // indexes pending work whatever was asked.
            Taken t{c.requested.import, c.requested.setup, c.requested.retry, c.session};
            c.requested = {};
            c.running = true;
            c.discovering = t.import;
            return t;
        });
        // Done after the control lock is released, so a slow release does not hold up status or
        // switch calls.
        if (release) deps_.embeddings->release_worker();
        if (!took || !*took) return;
        // This copy of the session pointer keeps the stop flag alive after set_enabled has
        // replaced the session; the reference below depends on it.
        const Taken taken = **took;
        const std::atomic<bool>& stop = *taken.session;

        std::optional<std::string> error;
        // Keeps the latest failure: a later one replaces it, and a later success does not clear
        // it.
        auto record = [&](const Status& s) {
            if (!s) error = s.error().message;
            return static_cast<bool>(s);
        };
        // False (and the cycle ends as stopped) once the flag is set.
        auto active = [&] {
            if (!stop.load()) return true;
            error = std::string(kStopped);
            return false;
        };
        // An immediately called lambda, so that each early return still reaches the block below
        // that resets running and publishes the error.
        [&] {
            if (!active()) return;
            if (taken.retry) {
                Status retried = library_lock_.with([&](std::monostate&) -> Status {
                    // The flag is tested again after the lock and after the opening, since either
                    // may take long enough for search to be switched off.
                    if (stop.load()) return failure(kStopped);
                    auto library = TRY(ScreenshotLibrary::open(TRY(library_folder())));
                    if (stop.load()) return failure(kStopped);
                    return library.retry();
                });
                if (retried) retried = deps_.videos->retry(stop);
                if (!record(retried)) return;
            }
            if (taken.import) {
                if (!active()) return;
                if (deps_.retry_refused_captures) deps_.retry_refused_captures();
                auto settings = deps_.read_settings ? deps_.read_settings() : Result<SearchSettings>(SearchSettings{});
                if (!settings) {
                    error = settings.error().message;
                } else if (auto data = deps_.data_folder(); !data) {
                    error = data.error().message;
                } else {
                    // The temporary folder is scanned in any case. If the user's own folder cannot
                    // be expanded, the error is recorded and the temporary folder is still
                    // imported.
                    std::vector<fs::path> folders{*data / "Screenshots" / "Temporary"};
                    bool expanded_ok = true;
                    if (settings->offline_folder) {
                        auto expanded = deps_.expand_tilde(*settings->offline_folder);
                        if (expanded) folders.emplace_back(*expanded);
                        else error = expanded.error().message, expanded_ok = false;
                    }
                    (void)expanded_ok;
                    bool failed = false;
                    for (const auto& folder : folders) {
                        bool stopped = false;
                        // A failure in one folder does not keep the next from being scanned; only
                        // a stop ends the import.
                        failed |= import_folder(folder, stop, stopped);
                        if (stopped) {
                            error = std::string(kStopped);
                            return;
                        }
                    }
                    if (failed) error = std::string(kImportFailed);
                }
                if (!active()) return;
                // Runs even after a failed screenshot import, so one kind of media does not hold
                // back the other.
                record(deps_.videos->discover(stop));
                (void)control_.with([&](IndexControl& c) {
                    // Discovery is over while the cycle goes on indexing. The session test
                    // protects the flag of a newer session.
                    if (c.session == taken.session) c.discovering = false;
                });
            }
            if (!active()) return;
            bool setup_needed = false;
            if (taken.setup) {
                auto model = deps_.embeddings->model_status();
                if (!model) {
                    error = model.error().message;
                    return;
                }
                setup_needed = !model->ready;
            }
            // If the model still has to be prepared, this is a single turn, so a long preparation
            // is not held back by the backlog; otherwise it works through everything pending.
            record(index_pending(stop, setup_needed));
            if (!active()) return;
            if (setup_needed) {
                // A failure here is recorded but does not end the cycle: the last pass still does
                // the work that needs no vectors.
                Status prepared = deps_.embeddings->prepare_model(stop);
                if (!active()) return;
                record(prepared);
            }
            if (!active()) return;
            record(index_pending(stop, false));
        }();

        (void)control_.with([&](IndexControl& c) {
            // After a switch these fields belong to another session and must be left alone.
            if (c.session != taken.session) return;
            c.running = false;
            c.discovering = false;
            // A stop is not shown as an error. A cycle without an error leaves last_error as it
            // was; a retry or the switch clears it.
            if (error && !stop.load()) c.last_error = error;
        });
    }
}

// Returns true if something failed and reports a stop separately through stopped. Subfolders are
// not entered, and a folder that does not exist counts as empty, not as a failure.
bool ScreenshotSearch::import_folder(const fs::path& folder, const std::atomic<bool>& stop, bool& stopped) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return ec != std::errc::no_such_file_or_directory;
    bool failed = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (stop.load()) {
            stopped = true;
            return failed;
        }
        if (ec) {
            failed = true;
            break;
        }
        const std::string name = it->path().filename().native();
        // Skipped names are not failures. The ending is matched by case, so "x.PNG" is passed
        // over.
        if (!utf8::is_valid(name) || name.size() < 4 || !name.ends_with(".png")) continue;
        auto id = id_in_filename(name);
        if (!id) continue;
        if (!retain_saved_file(*id, name, it->path(), stop)) failed = true;
    }
    // A failed increment turns the iterator into the end iterator, so the loop can finish without
    // its own check seeing the error.
    if (ec) failed = true;
    return failed;
}

Status ScreenshotSearch::retain_saved_file(std::string_view id, std::string_view name, const fs::path& source,
                                           const std::atomic<bool>& stop) {
    return library_lock_.with([&](std::monostate&) -> Status {
        if (stop.load()) return failure(kStopped);
        auto library = TRY(ScreenshotLibrary::open(TRY(library_folder())));
        if (stop.load()) return failure(kStopped);
        // Lets the same folders be scanned again and again: a known id succeeds without touching
        // the file.
        if (TRY(library.contains(id))) return {};
        struct stat st {};
        // lstat does not follow a symbolic link, so the time is that of the entry itself. It
        // becomes the creation time, as a file found on disk brings no other.
        if (::lstat(source.c_str(), &st) != 0) return fail("{}", std::strerror(errno));
        WallTime mtime{std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
        std::string created = TRY(deps_.timestamp_at(mtime));
        return library.retain({std::string(id), std::string(name), created, source});
    });
}

// Each turn does at most one video step and one screenshot, so neither backlog starves the other.
// With single_pass it ends after one turn; otherwise it goes on until both report nothing to do.
Status ScreenshotSearch::index_pending(const std::atomic<bool>& stop, bool single_pass) {
    if (stop.load()) return failure(kStopped);
    std::optional<std::string> video_error;
    for (bool first = true;; first = false) {
        if (!first && single_pass) break;
        // Asked again each turn, so vectors start as soon as the model is ready, even in the
        // middle of a backlog.
        auto model = TRY(deps_.embeddings->model_status());
        const bool vectors = model.ready;
        bool video_work = false;
        // After a video error the video steps are left out for the rest of this call while
        // screenshots continue; the error is returned at the end.
        if (!video_error) {
            auto step = deps_.videos->index_next(stop, vectors);
            if (!step) video_error = step.error().message;
            else video_work = *step;
        }
        if (stop.load()) return failure(kStopped);
        auto opened = [&](auto&& fn) -> Status {
            return library_lock_.with([&](std::monostate&) -> Status {
                if (stop.load()) return failure(kStopped);
                auto library = TRY(ScreenshotLibrary::open(TRY(library_folder())));
                if (stop.load()) return failure(kStopped);
                return fn(library);
            });
        };
        std::optional<screenshot_search_store::PendingCapture> pending;
        // The library is locked only to fetch or store. Text extraction and embedding run without
        // the lock, so captures can be added or removed meanwhile.
        TRY(opened([&](ScreenshotLibrary& library) -> Status {
            pending = TRY(library.next_pending(vectors));
            return {};
        }));
        if (!pending) {
            if (!video_work) break;
            continue;
        }
        if (pending->needs_text) {
            if (stop.load()) return failure(kStopped);
            auto path = capture_path(pending->id);
            Result<std::string> text = path ? deps_.text->extract_text(*path, stop) : Result<std::string>(std::unexpected(path.error()));
            // Tested before storing, so the outcome of an interrupted extraction is not recorded
            // for the screenshot.
            if (stop.load()) return failure(kStopped);
            // A failed extraction is passed on as a result, not returned, so one bad screenshot
            // does not end the loop.
            TRY(opened([&](ScreenshotLibrary& library) { return library.store_text(*pending, text); }));
        }
        if (pending->needs_vector) {
            if (stop.load()) return failure(kStopped);
            // The path is looked up again because the lock was free during text extraction and the
            // screenshot may be gone.
            auto path = capture_path(pending->id);
            screenshot_search_store::VectorOutcome vector =
                path ? deps_.embeddings->embed_image(path->string(), stop)
                     : screenshot_search_store::VectorOutcome(std::unexpected(path.error()));
            if (stop.load()) return failure(kStopped);
            TRY(opened([&](ScreenshotLibrary& library) { return library.store_vector(*pending, vector); }));
        }
        if (stop.load()) return failure(kStopped);
    }
    if (video_error) return fail(*video_error);
    return {};
}

// ---- hooks ----

Status ScreenshotSearch::retain_capture(const RetainedCapture& capture) {
    // With search off nothing is kept and the call succeeds. Otherwise the session taken here is
    // used throughout, so a switch in between is noticed.
    auto current = TRY(session());
    if (!current) return {};
    const Session& s = *current;
    Status retained = library_lock_.with([&](std::monostate&) -> Status {
        if (s->load()) return failure(kStopped);
        auto library = TRY(ScreenshotLibrary::open(TRY(library_folder())));
        if (s->load()) return failure(kStopped);
        return library.retain({capture.artifact_id, capture.file_name, capture.created_at, capture.temp_path});
    });
    return finish_retain(s, retained);
}

// Once the session has stopped, the outcome is success whatever retained holds, so switching
// search off does not make a capture fail. In a live session a failure is passed on, and a success
// asks for indexing.
Status ScreenshotSearch::finish_retain(const Session& session, const Status& retained) {
    if (session && session->load()) {
        (void)request_work(session, {true, false, false, false});
        return {};
    }
    if (!retained) return retained;
    return request_work(session, {true, false, false, false});
}

Status ScreenshotSearch::keep_old_capture(std::string_view id, std::string_view file_name, const fs::path& path) {
    auto current = TRY(session());
    // Search off: nothing keeps screenshots, and the old file may go.
    if (!current) return {};
    return finish_retain(*current, retain_saved_file(id, file_name, path, **current));
}

// Does not look at the switch, so screenshots kept earlier can be removed while search is off. A
// failed upload cancellation ends the call before anything is removed.
Status ScreenshotSearch::remove_capture(std::string_view id) {
    TRY(deps_.cancel_upload(id));
    fs::path folder = TRY(library_folder());
    struct stat st {};
    // Without a regular database file there is nothing to remove, and the library is not opened at
    // all.
    if (::stat((folder / "search.sqlite3").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return library_lock_.with([&](std::monostate&) -> Status {
        auto library = TRY(ScreenshotLibrary::open(folder));
        return library.remove(id);
    });
}

Result<fs::path> ScreenshotSearch::capture_path(std::string_view id) {
    return library_lock_.with([&](std::monostate&) -> Result<fs::path> {
        auto library = TRY(ScreenshotLibrary::open_existing(TRY(library_folder())));
        if (!library) return failure(screenshot_search_store::kNotFound);
        return library->path(id);
    });
}

// ---- status ----

Result<ScreenshotSearchStatus> ScreenshotSearch::search_status() {
    ScreenshotSearchStatus status;
    status.model = TRY(deps_.embeddings->model_status());
    status.counts = TRY(library_lock_.with([&](std::monostate&) -> Result<screenshot_search_store::StatusCounts> {
        auto library = TRY(ScreenshotLibrary::open_existing(TRY(library_folder())));
        if (!library) return screenshot_search_store::StatusCounts{};
        return library->status_counts(status.model.configured);
    }));
    // A build without the model never makes vectors: nothing waits for one.
    status.videos = TRY(deps_.videos->counts(status.model.configured));
    // Asked before the control lock is taken: the video search holds a callback to session(),
    // which needs that lock.
    const bool deferred = TRY(deps_.videos->has_deferred());
    TRY(control_.with([&](IndexControl& c) {
        status.enabled = c.enabled;
        if (c.enabled) {
            // The first match wins: the last cycle's error, then failed screenshots, failed video
            // frames and the model's own error. Three failed screenshots and no last error give "3
            // screenshots could not be indexed. Retry indexing."
            if (c.last_error) status.error = c.last_error;
            else if (status.counts.failed == 1) status.error = std::string(kOneFailed);
            else if (status.counts.failed >= 2)
                status.error = fmt::format("{} screenshots could not be indexed. Retry indexing.", status.counts.failed);
            else if (status.videos.failed_frames > 0) status.error = std::string(kFramesFailed);
            else if (status.model.error) status.error = status.model.error;
        }
        const auto& r = c.requested;
        status.indexing = c.enabled && (c.running || r.any() || deferred);
        // A requested import counts as discovery before its cycle begins; one queued behind a
        // running cycle does not count yet.
        status.discovering = c.enabled && (c.discovering || (r.import && !c.running));
    }));
    return status;
}

// ---- the process-wide instance ----

namespace {
std::mutex g_instance_mutex;
std::optional<Dependencies> g_pending_deps;
ScreenshotSearch* g_instance = nullptr;
}  // namespace

// Has an effect only before the first call of instance(); later dependencies are dropped without
// notice.
void install(Dependencies deps) {
    std::lock_guard lock(g_instance_mutex);
    if (!g_instance) g_pending_deps = std::move(deps);
}

ScreenshotSearch& instance() {
    // Held while the object is built, so its constructor must not call instance(), directly or
    // through a dependency.
    std::lock_guard lock(g_instance_mutex);
    if (!g_instance) {
        // Lives until the process exits: its thread and hooks are used until then.
        g_instance = new ScreenshotSearch(g_pending_deps ? std::move(*g_pending_deps)
                                                         : default_dependencies([] { return Result<SearchSettings>(SearchSettings{}); }));
        g_pending_deps.reset();
    }
    return *g_instance;
}

recording_storage::VideoSearch& storage_link() {
    class Link final : public recording_storage::VideoSearch {
    public:
        Status remove_recording(std::string_view id) override {
            // The instance is looked up at each call, so getting the link creates nothing; the
            // first call through it may.
            return instance().dependencies().videos->remove_recording(id);
        }
        void refresh_local_videos() override { instance().refresh_local_videos(); }
    };
    static Link link;
    return link;
}

void set_enabled(bool enabled) { instance().set_enabled(enabled); }
void start_indexing() { instance().start_indexing(); }
CaptureIntake& intake() { return instance(); }

}  // namespace quillo::desktop::screenshot_search
