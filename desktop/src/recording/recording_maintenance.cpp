/*
 * Looks through the take folders in the background and finishes what earlier runs left undone: it
 * deletes canceled takes, has interrupted ones repaired and sends unfinished uploads again. Each
 * of the three passes runs on its own thread, first after a delay of its own and then with a gap
 * between rounds. A pass skips takes that are in use, takes the take's lock without waiting and
 * reads the upload job under it before deciding. Repair and upload are done by the capture program
 * as a child process, which needs the lock itself, so it is released before the child starts.
 * Upload results are written to the ended list and announced as events; problems are logged, and
 * the take is left for a later round.
 */
#include "recording/recording_maintenance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "quillo/build_settings.h"
#include "quillo/common/ascii.h"
#include "quillo/common/diagnostic.h"
#include "quillo/common/fd.h"
#include "quillo/common/files.h"
#include "quillo/common/paths.h"
#include "quillo/common/utf8.h"
#include "account/access_control_changes.h"
#include "recording/recording_actor.h"
#include "recording/recording_pipe_reader.h"
#include "recording/recording_process.h"
#include "recording/recording_start.h"

namespace quillo::desktop::recording_maintenance {

namespace fs = std::filesystem;
namespace rp = recording_process;
namespace uj = recording_upload_job;
using native_diagnostic::write_line;
using S = rp::RecordingLifecycleStatus;
using namespace std::chrono_literals;

namespace {

// A cancel counts from either source, so one made after the job was read is still noticed when the
// take itself is asked.
bool canceled(const fs::path& take, const uj::RecordingUploadJob& job) {
    return job.state == uj::UploadState::canceled || uj::is_canceled(take);
}

// The redaction secret of a context: its key trimmed, when anything is left.
std::optional<std::string> secret_of(const std::optional<RecordingUploadResumeContext>& context) {
    if (!context) return std::nullopt;
    // A key of blanks alone gives no secret, since redacting an empty text would make no sense; "
    // ab " gives "ab".
    std::string_view t = paths::trim_white_space(context->access_key);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Captured output is cut at a byte count, which can split a multi-byte character at the front, so
// invalid text is decoded with replacements before anyone uses it.
std::string repaired(std::string_view bytes) {
    if (utf8::is_valid(bytes)) return std::string(bytes);
    return utf8::encode(utf8::decode_lossy(bytes));
}

// ---- the manifest and the media on disk ----

struct Entry {
    // All fields keep these defaults when the entry cannot be examined, so a missing file and an
    // unreadable one look the same to callers.
    bool exists = false;
    bool regular = false;
    bool directory = false;
    bool link = false;
    std::uint64_t size = 0;
};
// Links are not followed: a link to a regular file reports link, with regular and directory both
// false.
Entry lstat_entry(const fs::path& p) {
    struct stat st {};
    Entry e;
    if (::lstat(p.c_str(), &st) != 0) return e;
    e.exists = true;
    e.regular = S_ISREG(st.st_mode);
    e.directory = S_ISDIR(st.st_mode);
    e.link = S_ISLNK(st.st_mode);
    e.size = static_cast<std::uint64_t>(st.st_size);
    return e;
}

// An empty file counts as missing, as does a link to a full one.
bool non_empty_regular_file(const fs::path& p) {
    const Entry e = lstat_entry(p);
    return e.regular && e.size > 0;
}

// A relative key of plain names; every folder on the way a real folder (no link), the last a
// regular file of at least one byte.
bool present(const fs::path& take, std::string_view key) {
    if (key.empty() || key.front() == '/') return false;
    std::vector<std::string_view> parts;
    // Splits at each slash and keeps empty pieces, so "a//b" gives "a", "" and "b" and is refused
    // below, as is a trailing slash.
    for (std::size_t from = 0;;) {
        const std::size_t slash = key.find('/', from);
        parts.push_back(key.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
        if (slash == std::string_view::npos) break;
        from = slash + 1;
    }
    fs::path at = take;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        // Refusing ".." and "." keeps the path inside the take folder, whatever the key says.
        if (part.empty() || part == "." || part == "..") return false;
        at /= std::string(part);
        // Checked folder by folder, because a check of the full path alone would follow a linked
        // folder out of the take. The last part is left to the file check.
        if (i + 1 < parts.size() && !lstat_entry(at).directory) return false;
    }
    return non_empty_regular_file(at);
}

// The JSON parser stores 5 as unsigned, -1 as signed and 5.0 as a float, so of these just 5
// passes.
bool is_unsigned(const nlohmann::json& v) { return v.is_number_unsigned(); }

// True when the list is a non-empty array whose entries are in order without gaps and whose files
// are all present. The first bad entry makes the whole list invalid.
bool valid_entries(const fs::path& take, const nlohmann::json* list, std::string_view kind) {
    if (!list || !list->is_array() || list->empty()) return false;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const nlohmann::json& e = (*list)[i];
        if (!e.is_object()) return false;
        auto index = e.find("index");
        auto duration = e.find("duration");
        auto bytes = e.find("bytes");
        auto key = e.find("key");
        // The index must equal the position, so a missing, repeated or reordered segment is
        // caught. The type is checked before the value is read, because reading a wrong type
        // throws.
        if (index == e.end() || !is_unsigned(*index) || index->get<std::uint64_t>() != i) return false;
        if (duration == e.end() || !duration->is_number() || !(duration->get<double>() > 0)) return false;
        // The byte count has to be above zero, but it is not compared with the size of the file on
        // disk.
        if (bytes == e.end() || !is_unsigned(*bytes) || bytes->get<std::uint64_t>() == 0) return false;
        if (key == e.end() || !key->is_string()) return false;
        // The expected key is built from the position rather than taken from the manifest: entry 7
        // of the video list must be "segments/video/segment_007.m4s", and entry 1000 gets four
        // digits.
        const std::string want = fmt::format("segments/{}/segment_{:03}.m4s", kind, i);
        if (key->get<std::string>() != want || !present(take, want)) return false;
    }
    return true;
}

// Gives null for a missing key and also for a value that is not an object, so lookups can be
// chained. The pointer leads into the parsed document and is valid as long as that lives.
const nlohmann::json* member(const nlohmann::json& o, std::string_view key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

bool is_text(const nlohmann::json* v, std::string_view text) { return v && v->is_string() && v->get<std::string>() == text; }

// segments and segments/video real folders, init.mp4 and one "segment_<digits>.m4s" non-empty
// regular files; any error is false.
bool has_recoverable_media(const fs::path& take) {
    if (!lstat_entry(take / "segments").directory) return false;
    const fs::path video = take / "segments" / "video";
    if (!lstat_entry(video).directory) return false;
    if (!non_empty_regular_file(video / "init.mp4")) return false;
    auto names = files::entry_names(video);
    if (!names) return false;
    for (const std::string& name : *names) {
        constexpr std::string_view prefix = "segment_", suffix = ".m4s";
        // The prefix has 8 characters and the suffix 4, so a name needs at least 13:
        // "segment_.m4s" with no digits is passed over, and the cut below cannot underflow.
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        const std::string_view digits = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        bool all = !digits.empty();
        for (char c : digits) all = all && c >= '0' && c <= '9';
        // One usable segment beside the init file is enough to make a repair worth trying; gaps in
        // the numbering do not matter here.
        if (all && non_empty_regular_file(video / name)) return true;
    }
    return false;
}

// ---- children ----

// The capture program (through the launcher when one is set) with the access-key variable gone.
Result<process::Child> spawn_capture(const fs::path& helper, std::vector<std::string> args, bool stdout_piped,
                                     const MaintenanceSettings& settings) {
    process::SpawnOptions spawn;
    if (settings.launcher) {
        spawn.program = settings.launcher->string();
        // With a launcher the capture program's path becomes the launcher's first argument, so it
        // must be put in front before the arguments are moved away.
        args.insert(args.begin(), helper.string());
    } else {
        spawn.program = helper.string();
    }
    spawn.args = std::move(args);
    spawn.stdin_mode = process::Stream::pipe;
    // Standard output is piped just for callers that read it. Otherwise it is discarded, since a
    // pipe nobody empties would fill up and block the child.
    spawn.stdout_mode = stdout_piped ? process::Stream::pipe : process::Stream::null;
    spawn.stderr_mode = process::Stream::pipe;
    spawn.env = process::Environment::inherit_all();
    spawn.env.unset(std::string(kAccessKeyVariable));
    return process::spawn(spawn);
}

// Used on the failure paths: the wait collects the exit status so that no zombie stays behind, and
// it is bounded so a child that cannot die at once does not hang the pass.
void kill_and_reap(process::Child& child) {
    (void)child.kill(SIGKILL);
    (void)child.wait_for(5s);
}

// Reads what a non-blocking pipe holds now (at most 16 reads of 4,096 bytes), keeping the tail;
// the number of bytes read.
Result<std::size_t> drain(int fd, std::string& tail, bool& ended) {
    std::size_t got = 0;
    if (fd < 0 || ended) return got;
    char buffer[4096];
    // The bound of 16 reads, 65,536 bytes in all, lets the caller get back to its exit and time
    // checks even when the child writes without pause.
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            // An interrupted read got nothing, so it is not counted as one of the 16.
            --i;
            continue;
        }
        // The pipe is empty for now but still open, which is different from the end below.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return got;
        if (n < 0) return fail("Could not read recording helper output: {}", errno_text());
        // Zero bytes means every writer has closed the pipe; the flag saves later calls from
        // reading it again.
        if (n == 0) {
            ended = true;
            return got;
        }
        // Counts every byte read, including those cut from the tail, because the caller uses the
        // sum to tell whether output is still arriving.
        got += static_cast<std::size_t>(n);
        tail.append(buffer, static_cast<std::size_t>(n));
        if (tail.size() > kCapturedTail) tail.erase(0, tail.size() - kCapturedTail);
    }
    return got;
}

rp::RecordingStatus failed_status(std::string_view id, std::string error) {
    rp::RecordingStatus s = rp::recording_status_for_lifecycle(id, S::failed);
    s.error = std::move(error);
    return s;
}

// A take's ownership lock, taken without waiting; none when it is held elsewhere or fails.
std::optional<FileLock> lock_take(const fs::path& take) {
    // The outer value is empty when locking failed, the inner one when another owner holds the
    // lock; a pass treats both as "not now".
    auto lock = uj::try_lock(take);
    if (!lock || !*lock) return std::nullopt;
    return std::move(**lock);
}

bool reserved(const std::vector<fs::path>& reserved_dirs, const fs::path& take) {
    // Paths are compared as written, without resolving links or "..", so both lists must spell a
    // take's folder the same way.
    for (const auto& r : reserved_dirs)
        if (r == take) return true;
    return false;
}

// When the program cannot be located the reason is logged once and the caller gives up its whole
// pass, since no take could be handled without it.
std::optional<fs::path> capture_program(const MaintenanceSettings& settings, std::string_view log_prefix) {
    auto helper = rp::bundled_capture_helper_path(rp::kCaptureProgramName, settings.executable);
    if (!helper) {
        write_line("{}: {}", log_prefix, helper.error().message);
        return std::nullopt;
    }
    return *helper;
}

}  // namespace

RemoteRecordingDelete default_remote_recording_delete() {
    return [](std::string_view base, std::optional<std::string_view> key, std::string_view id) -> Status {
        auto deleted = access_control::delete_remote_recording(base, key, id);
        if (!deleted) return std::unexpected(deleted.error());
        return {};
    };
}

// The job holds a fingerprint of the access key, so the context's key is fingerprinted too and the
// two are compared without regard to letter case. The base URL must match exactly, and a job that
// lacks either value matches no account.
bool job_matches_context(const uj::RecordingUploadJob& job, const RecordingUploadResumeContext& context) {
    if (!job.api_base_url || !job.credential_sha256) return false;
    if (*job.api_base_url != context.api_base_url) return false;
    return ascii::iequals(*job.credential_sha256, uj::credential_fingerprint(context.access_key));
}

Status cleanup_canceled_recording(const fs::path& take, const uj::RecordingUploadJob& job,
                                  const std::optional<RecordingUploadResumeContext>& context,
                                  const recording_storage::StorageSettings& storage,
                                  const RemoteRecordingDelete& delete_remote) {
    // Checked again here although the pass has checked already, because this function deletes data
    // and must refuse a take that was not canceled.
    if (!canceled(take, job)) return fail("{}", kNotCanceled);
    // A local take has no remote copy, so it can be removed without an account.
    if (job.mode == uj::UploadMode::local) {
        recording_storage::remove_local_take(job.recording_id, storage);
        return {};
    }
    if (!context) return fail("{}", kNeedsAccount);
    if (!job_matches_context(job, *context)) return fail("{}", kOtherAccount);
    // The remote copy first: a failure keeps the take, so the next pass asks again.
    if (!delete_remote) return fail("{}", kRemoteDeleteMissing);
    TRY(delete_remote(context->api_base_url, std::string_view(context->access_key), job.recording_id));
    recording_storage::remove_local_take(job.recording_id, storage);
    return {};
}

// Every check must pass for the take to count as finished; a single doubt returns false, and the
// caller then considers a repair. Files named by the manifest are checked on disk as well.
bool local_recording_manifest_is_complete(const fs::path& take, std::string_view text) {
    // Parsing runs without exceptions: broken text, such as a half-written manifest, gives a
    // discarded value that the next line turns into false.
    const nlohmann::json m = nlohmann::json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object()) return false;
    const nlohmann::json* version = member(m, "manifestVersion");
    if (!version || !is_unsigned(*version) || version->get<std::uint64_t>() != 1) return false;
    if (!is_text(member(m, "state"), "complete")) return false;
    if (!is_text(member(m, "initSegmentKey"), "segments/video/init.mp4") || !present(take, "segments/video/init.mp4"))
        return false;
    if (!is_text(member(m, "playlistKey"), "segments/playlist.m3u8") || !present(take, "segments/playlist.m3u8"))
        return false;
    const nlohmann::json* video = member(m, "video");
    if (!video || !video->is_object()) return false;
    // Zero, negative and fractional sizes are refused along with missing ones.
    for (const char* side : {"width", "height"}) {
        const nlohmann::json* v = member(*video, side);
        if (!v || !is_unsigned(*v) || v->get<std::uint64_t>() == 0) return false;
    }
    if (!valid_entries(take, member(m, "segments"), "video")) return false;
    const nlohmann::json* has_audio = member(*video, "hasAudio");
    if (!has_audio || !has_audio->is_boolean()) return false;
    const nlohmann::json* audio = member(m, "audio");
    const nlohmann::json* audio_segments = member(m, "audioSegments");
    if (has_audio->get<bool>()) {
        if (!audio || !is_text(member(*audio, "initSegmentKey"), "segments/audio/init.mp4")) return false;
        // With sound there is one playlist for each kind beside the shared one checked above, so
        // these files are required in this case only.
        for (const char* key : {"segments/audio/init.mp4", "segments/audio/playlist.m3u8", "segments/video/playlist.m3u8"})
            if (!present(take, key)) return false;
        return valid_entries(take, audio_segments, "audio");
    }
    // Without sound both audio entries must be absent or null. A manifest that says there is no
    // audio but still lists some contradicts itself and is not complete.
    return (!audio || audio->is_null()) && (!audio_segments || audio_segments->is_null());
}

bool recording_needs_local_recovery(const fs::path& take, uj::UploadState state) {
    if (state == uj::UploadState::canceled || uj::is_canceled(take)) return false;
    const fs::path manifest = take / "manifest.json";
    struct stat st {};
    if (::lstat(manifest.c_str(), &st) != 0) {
        // A manifest that does not exist is what an interrupted recording leaves, so the media
        // decide. Any other error says nothing about the take, and it is left alone.
        if (errno != ENOENT) return false;
        return has_recoverable_media(take);
    }
    if (!S_ISREG(st.st_mode)) return false;
    // The path could have changed since the check above, so a link is refused at opening and a
    // named pipe cannot block the thread.
    UniqueFd fd(::open(manifest.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    struct stat marker {};
    // The marker outranks the manifest: while it is present, even a manifest that looks complete
    // does not prevent a repair.
    if (::stat((take / kInterruptedMarker).c_str(), &marker) == 0) return has_recoverable_media(take);
    // A manifest is a few kilobytes per minute of take; one far past any real take is not one.
    auto text = files::read_fd_capped(fd.get(), 64ull << 20, manifest.string());
    // Text that could not be read or exceeds the cap is treated like an incomplete manifest.
    if (text && local_recording_manifest_is_complete(take, *text)) return false;
    return has_recoverable_media(take);
}

Result<CapturedOutput> wait_for_recording_maintenance_child(process::Child& child, std::chrono::seconds limit,
                                                            std::chrono::milliseconds poll) {
    // Every early return goes through here, so a child is not left running after its waiter has
    // given up.
    auto failed = [&](Error e) -> Result<CapturedOutput> {
        kill_and_reap(child);
        return std::unexpected(std::move(e));
    };
    // Taking the pipes over closes them when this function returns, on each path.
    UniqueFd err = std::move(child.stderr_pipe());
    UniqueFd out = std::move(child.stdout_pipe());
    // With blocking reads, waiting on one quiet pipe would stop this loop from emptying the other
    // and from noticing the exit or the time limit.
    if (err)
        if (auto s = set_nonblocking(err.get()); !s)
            return failed(Error(fmt::format("Could not configure recorder maintenance stderr pipe: {}", s.error().message)));
    if (out)
        if (auto s = set_nonblocking(out.get()); !s)
            return failed(Error(fmt::format("Could not configure recorder maintenance stdout pipe: {}", s.error().message)));
    std::string err_tail, out_tail;
    bool err_ended = false, out_ended = false;
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        auto exited = child.try_wait();
        if (!exited) return failed(exited.error());
        // Both pipes are emptied on every turn, as a child that fills a pipe would block on its
        // next write and never exit.
        if (auto s = drain(err ? err.get() : -1, err_tail, err_ended); !s) return failed(s.error());
        if (auto s = drain(out ? out.get() : -1, out_tail, out_ended); !s) return failed(s.error());
        if (*exited) {
            // What the child wrote before it ended is still in the pipes: read it to its end (a
            // descendant that keeps a pipe open and writes on is cut off after a bounded number of rounds).
            for (int round = 0; round < 64; ++round) {
                auto e = drain(err ? err.get() : -1, err_tail, err_ended);
                if (!e) return failed(e.error());
                auto o = drain(out ? out.get() : -1, out_tail, out_ended);
                if (!o) return failed(o.error());
                if (*e + *o == 0) break;
            }
            return CapturedOutput{repaired(out_tail), repaired(err_tail), **exited};
        }
        // Elapsed time is cut to whole seconds: with a limit of 10, a child at 9.9 seconds counts
        // as 9 and goes on, and it is ended at the first check after 10. The steady clock is not
        // affected by changes to the system time.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        if (elapsed >= limit)
            return failed(Error(fmt::format("Recording helper timed out after {} seconds.", limit.count())));
        std::this_thread::sleep_for(poll);
    }
}

// Settings registered with the application win; otherwise the defaults are used.
std::shared_ptr<MaintenanceSettings> maintenance_settings(const shell::Application& app) {
    if (auto s = app.state<MaintenanceSettings>()) return s;
    return std::make_shared<MaintenanceSettings>();
}

// Either store may be missing here, so the passes test for null before they use one.
MaintenanceTargets maintenance_targets(shell::Application& app) {
    return MaintenanceTargets{app.state<rp::RecordingProcessStore>(), app.state<rp::RecordingShortcutContextStore>(),
                              rp::app_event_sink(app)};
}

std::optional<RecordingUploadResumeContext> recording_upload_resume_context(shell::Application& app) {
    return recording_upload_resume_context(maintenance_targets(app));
}

std::optional<RecordingUploadResumeContext> recording_upload_resume_context(const MaintenanceTargets& targets) {
    if (!targets.context) return std::nullopt;
    auto context =
        targets.context->state().with([](rp::RecordingShortcutContext& c) -> std::optional<RecordingUploadResumeContext> {
            // No access key means no context, whereas a missing base URL falls back to the
            // built-in address. Both values are copied out, so nothing refers to the store after
            // its lock is released.
            if (!c.access_key) return std::nullopt;
            return RecordingUploadResumeContext{c.api_base_url.value_or(std::string(build_settings::product_web_origin)),
                                                *c.access_key};
        });
    if (!context) return std::nullopt;
    return *context;
}

void cleanup_canceled_recordings(shell::Application& app, const MaintenanceSettings& settings) {
    cleanup_canceled_recordings(maintenance_targets(app), settings);
}
void recover_interrupted_recordings(shell::Application& app, const MaintenanceSettings& settings) {
    recover_interrupted_recordings(maintenance_targets(app), settings);
}
void resume_interrupted_recording_uploads(shell::Application& app, const MaintenanceSettings& settings) {
    resume_interrupted_recording_uploads(maintenance_targets(app), settings);
}

void cleanup_canceled_recordings(const MaintenanceTargets& targets, const MaintenanceSettings& settings) {
    // A missing account does not end this pass, unlike the upload pass, because canceled local
    // takes can be removed without one.
    const auto context = recording_upload_resume_context(targets);
    const auto& store = targets.store;
    if (!store) return;
    const auto reserved_dirs = rp::reserved_take_dirs(*store);
    // Without the list of takes in use the pass cannot tell which folders to leave alone, so it
    // does nothing.
    if (!reserved_dirs) return;
    const rp::SecretRedactor redactor(secret_of(context));
    for (const fs::path& take : recording_storage::take_dirs(settings.storage)) {
        if (reserved(*reserved_dirs, take)) continue;
        auto lock = lock_take(take);
        // The lock is held until the end of this turn, so it also covers the deletion.
        if (!lock) continue;
        // Read after locking, so that the decision rests on the job as its last owner left it.
        auto job = uj::read(take);
        if (!job || !canceled(take, *job)) continue;
        // An upload waits, silently, for the account it was started with.
        if (job->mode == uj::UploadMode::upload && (!context || !job_matches_context(*job, *context))) continue;
        if (auto s = cleanup_canceled_recording(take, *job, context, settings.storage, settings.delete_remote); !s)
            write_line("Quillo recording cleanup will retry: {}: {}", job->recording_id, redactor.redact(s.error().message));
    }
}

void recover_interrupted_recordings(const MaintenanceTargets& targets, const MaintenanceSettings& settings) {
    const auto& store = targets.store;
    if (!store) return;
    const auto reserved_dirs = rp::reserved_take_dirs(*store);
    if (!reserved_dirs) return;
    const auto helper = capture_program(settings, "Quillo recording recovery");
    if (!helper) return;
    bool restored = false;
    for (const fs::path& take : recording_storage::take_dirs(settings.storage)) {
        if (reserved(*reserved_dirs, take)) continue;
        auto lock = lock_take(take);
        if (!lock) continue;
        auto job = uj::read(take);
        // The lock guards this check: a take that is still being recorded can look interrupted
        // from the outside.
        if (!job || !recording_needs_local_recovery(take, job->state)) continue;
        // The capture program takes the lock for its own run.
        lock.reset();
        auto outcome = [&]() -> Status {
            auto child = spawn_capture(*helper, {"recover", "--dir", take.string(), "--native-credential-pipe"}, false,
                                       settings);
            if (!child) return fail("Could not start recording recovery: {}", child.error().message);
            // Repair works on local files, so the child is authorized without an access key.
            auto lease = settings.authorize(*child, std::nullopt);
            if (!lease) {
                kill_and_reap(*child);
                return std::unexpected(lease.error());
            }
            auto output = wait_for_recording_maintenance_child(*child, settings.recovery_limit, settings.child_poll);
            // The lease is kept for the child's whole run and given up as soon as it has ended,
            // before its result is judged.
            lease = {};
            if (!output) return std::unexpected(output.error());
            if (!output->status.success()) {
                // A child ended by a signal has no exit code and is reported as -1; one that exits
                // with 3 is reported as 3, with its last error line behind it.
                const int code = output->status.exited() ? output->status.code : -1;
                return fail("Recovery exited with code {}: {}", code, rp::last_non_empty_line(output->err));
            }
            return {};
        }();
        if (!outcome) {
            write_line("Quillo recording recovery will retry: {}: {}", job->recording_id, outcome.error().message);
            continue;
        }
        write_line("Quillo recording recovery: restored {}", job->recording_id);
        restored = true;
    }
    // One refresh at the end covers all takes restored in this pass.
    if (restored) recording_storage::installed_video_search().refresh_local_videos();
}

rp::RecordingStatus run_recording_upload_resume(const fs::path& helper, const fs::path& take, std::string_view recording_id,
                                                const RecordingUploadResumeContext& context,
                                                std::optional<std::string_view> secret,
                                                const MaintenanceSettings& settings) {
    // Error texts may contain the access key, so those from the child go through the redactor
    // before they reach the log or the returned status.
    const rp::SecretRedactor redactor(secret);
    auto ran = [&]() -> Result<CapturedOutput> {
        auto child = spawn_capture(helper,
                                   {"upload", "--dir", take.string(), "--api-base-url", context.api_base_url,
                                    "--recording-id", std::string(recording_id), "--native-credential-pipe"},
                                   true, settings);
        if (!child) return std::unexpected(child.error());
        auto lease = settings.authorize(*child, std::string_view(context.access_key));
        // The key is handed over in this step rather than in the arguments, which other processes
        // could list.
        if (!lease) {
            kill_and_reap(*child);
            return std::unexpected(lease.error());
        }
        auto output = wait_for_recording_maintenance_child(*child, settings.upload_limit, settings.child_poll);
        lease = {};
        return output;
    }();
    if (!ran) {
        write_line("Quillo recording resume: could not run the resume upload for {}: {}", recording_id,
                   redactor.redact(ran.error().message));
        return failed_status(recording_id, redactor.redact(ran.error().message));
    }
    // Exit code 0 is reported as finalized here, but the caller still compares that with the job
    // before it accepts it.
    if (ran->status.success()) {
        write_line("Quillo recording resume: uploaded {}", recording_id);
        return rp::recording_status_for_lifecycle(recording_id, S::finalized);
    }
    const std::string detail = redactor.redact(rp::last_non_empty_line(ran->err));
    write_line("Quillo recording resume: {} was not resumed (exit {}): {}", recording_id,
               ran->status.exited() ? std::to_string(ran->status.code) : std::string("signal"), detail);
    // The last lifecycle line that names this take's upload pending or failed decides.
    std::vector<std::string_view> lines;
    std::string_view text = ran->out;
    // Splits the output into views without copying, so the lines are valid as long as the captured
    // output. Text after the last newline counts as a line too, as a child may end without writing
    // one.
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    // Read from the end, because the child's latest word on this upload replaces what it reported
    // earlier.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        auto status = rp::recording_status_for_helper_event(*it, recording_id);
        // Lines that are not events, carry no status or belong to another recording are passed
        // over.
        if (!status || !status->status || status->recording_id != recording_id) continue;
        if (*status->status == S::uploadpending) return rp::recording_status_for_lifecycle(recording_id, S::uploadpending);
        // The event's own error is preferred as the more exact one; without it the last line of
        // the error output is used.
        if (*status->status == S::failed)
            return failed_status(recording_id, status->error ? redactor.redact(*status->error) : detail);
    }
    // The child failed without naming a usable status, so the upload is reported as failed.
    return failed_status(recording_id, detail);
}

// Changes the snapshot in the ended list and returns the event to send, or none when nothing
// changed. The caller holds the status order lock so that change and event stay together.
std::optional<rp::RecordingStatus> apply_resumed_recording_status(rp::RecordingProcessStore& store,
                                                                  const rp::RecordingStatus& result, const Clock& clock) {
    if (!result.status || (*result.status != S::uploadpending && *result.status != S::finalized && *result.status != S::failed))
        return std::nullopt;
    const S target = *result.status;
    // An error text is kept just for a failure, so a change to pending or finalized clears the old
    // one.
    const std::optional<std::string> error = target == S::failed ? result.error : std::nullopt;
    auto applied = store.state().with([&](rp::RecordingProcessState& s) -> std::optional<rp::RecordingStatus> {
        for (auto it = s.ended.rbegin(); it != s.ended.rend(); ++it) {
            rp::RecordingStatusSnapshot& snap = *it;
            if (snap.recording_id != result.recording_id) continue;
            // Only a pending or failed entry may be changed, so a recording that is already
            // finalized or canceled is not moved back.
            if (snap.status != S::uploadpending && snap.status != S::failed) continue;
            if (snap.status != target) {
                snap.status = target;
                snap.error = error;
            } else if (snap.error == error) {
                // The same status with the same error is no news: without this, a failing upload
                // would send an identical event on every pass.
                return std::nullopt;
            } else {
                snap.error = error;
            }
            // A failed first run may have left another exit code behind, which would contradict
            // the finalized status.
            if (target == S::finalized) snap.exit_code = 0;
            const std::int64_t ms = clock.unix_ms_now();
            snap.finished_at_unix_ms = ms < 0 ? std::nullopt : std::optional<std::uint64_t>(ms);
            return rp::recording_status_for_snapshot(snap);
        }
        return std::nullopt;
    });
    if (!applied) return std::nullopt;
    return *applied;
}

void resume_interrupted_recording_uploads(const MaintenanceTargets& targets, const MaintenanceSettings& settings) {
    const auto context = recording_upload_resume_context(targets);
    if (!context) return;
    const auto helper = capture_program(settings, "Quillo recording resume");
    if (!helper) return;
    const auto& store = targets.store;
    if (!store) return;
    const auto reserved_dirs = rp::reserved_take_dirs(*store);
    if (!reserved_dirs) return;
    const auto secret = secret_of(context);
    const rp::EventSink& events = targets.events;
    for (const fs::path& take : recording_storage::take_dirs(settings.storage)) {
        if (reserved(*reserved_dirs, take)) continue;
        auto lock = lock_take(take);
        if (!lock) continue;
        auto job = uj::read(take);
        if (!job || job->mode != uj::UploadMode::upload || !job_matches_context(*job, *context)) continue;
        rp::RecordingStatus result;
        // The upload is already done, so no child is started; the result just brings an ended
        // entry that still says pending or failed up to date.
        if (job->state == uj::UploadState::completed) {
            result = rp::recording_status_for_lifecycle(job->recording_id, S::finalized);
        } else {
            if (canceled(take, *job)) continue;
            std::error_code ec;
            // An upload needs a finished take. One without a manifest, or one that needs a repair,
            // is left to the recovery pass and taken up in a later round.
            if (!fs::is_regular_file(take / "manifest.json", ec) || recording_needs_local_recovery(take, job->state))
                continue;
            // The child needs the lock for its own run, so it must be free before the child
            // starts.
            lock.reset();
            result = run_recording_upload_resume(*helper, take, job->recording_id, *context,
                                                 secret ? std::optional<std::string_view>(*secret) : std::nullopt,
                                                 settings);
            // Another owner may have taken the lock when the child ended; the result is dropped
            // then, and a later pass looks at the take again.
            lock = lock_take(take);
            if (!lock) continue;
            // The child ran without our lock, so the copy read before it is out of date.
            job = uj::read(take);
            if (!job) continue;
        }
        // Also catches a cancel that came in during the upload; the cleanup pass deals with that
        // take.
        if (canceled(take, *job)) continue;
        // An exit 0 counts only once the job itself says completed.
        if (result.status == S::finalized && job->state != uj::UploadState::completed) continue;
        // Held over the change and its event, so a status sent from elsewhere under the same lock
        // cannot slip in between.
        std::lock_guard order(store->status_order());
        if (auto event = apply_resumed_recording_status(*store, result, *settings.clock)) rp::emit_status(events, *event);
    }
}

namespace {

// Waits for a while or until stop is asked for; true when stop was asked for.
bool pause_for(std::chrono::milliseconds wait, const std::stop_token& stop) {
    if (wait.count() > 0) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // Nobody notifies this variable and the predicate stays false, so the wait ends at the
        // timeout or when stop is requested, not on a spurious wakeup. That is also why a local
        // mutex is enough.
        cv.wait_for(lock, stop, wait, [] { return false; });
    }
    return stop.stop_requested();
}

using Pass = void (*)(const MaintenanceTargets&, const MaintenanceSettings&);

void run_pass_loop(const MaintenanceTargets& targets, const std::shared_ptr<MaintenanceSettings>& settings, Pass pass,
                   std::chrono::milliseconds first, const std::stop_token& stop) {
    // The first wait comes before any work, and a stop during it ends the thread without a single
    // pass.
    if (pause_for(first, stop)) return;
    for (;;) {
        // An exception that left the thread's function would end the whole program, so it is
        // caught here and the loop goes on with the next round.
        try {
            pass(targets, *settings);
        } catch (const std::exception& e) {
            write_line("Quillo recording maintenance pass failed: {}", e.what());
        } catch (...) {
        }
        // The gap starts when a pass has ended, so a long pass does not lead to rounds in quick
        // succession.
        if (pause_for(settings->pass_gap, stop)) return;
    }
}

}  // namespace

std::vector<NamedThread> start_recording_maintenance_threads(shell::Application& app,
                                                             std::shared_ptr<MaintenanceSettings> settings) {
    struct Job {
        std::string_view name;
        // Every pass name has two overloads; the casts in the table pick the one that takes the
        // targets instead of the application.
        Pass pass;
        std::chrono::milliseconds first;
    } jobs[] = {
        {kCancelCleanupThread, static_cast<Pass>(&cleanup_canceled_recordings), settings->cancel_cleanup_first},
        {kLocalRecoveryThread, static_cast<Pass>(&recover_interrupted_recordings), settings->local_recovery_first},
        {kUploadResumeThread, static_cast<Pass>(&resume_interrupted_recording_uploads), settings->upload_resume_first},
    };
    std::vector<NamedThread> threads;
    // The threads keep the stores, never the application itself.
    const MaintenanceTargets targets = maintenance_targets(app);
    for (const Job& job : jobs) {
        // Everything is captured by value: the table entry is local to this function, and the
        // shared settings must outlive it for as long as the loop runs.
        auto t = start_thread(std::string(job.name), [targets, settings, job](std::stop_token stop) {
            run_pass_loop(targets, settings, job.pass, job.first, stop);
        });
        // A thread that could not be started is left out, and the other passes still run.
        if (t) threads.push_back(std::move(*t));
    }
    return threads;
}

}  // namespace quillo::desktop::recording_maintenance

namespace quillo::desktop::recording_process {

void spawn_startup_recording_upload_resume(shell::Application& app) {
    namespace rm = recording_maintenance;
    // The threads are detached because startup must not wait for them; they keep what they need
    // through their own copies of the targets and the settings.
    for (auto& t : rm::start_recording_maintenance_threads(app, rm::maintenance_settings(app))) t.detach();
}

}  // namespace quillo::desktop::recording_process
