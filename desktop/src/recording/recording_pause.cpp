/*
 * Keeps the pause record of a recording in side files named after its stop file, and writes the
 * stop file itself. A pause or resume takes the lock, refuses once the stop file exists, reads the
 * JSON state, opens or closes its last interval and replaces the state file. Writing the stop file
 * takes the same lock, so a stop cannot fall in the middle of a pause change.
 */
#include "recording/recording_pause.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "quillo/common/fd.h"
#include "quillo/common/files.h"
#include "quillo/common/json.h"
#include "quillo/common/private_dir.h"

namespace quillo::desktop::recording_pause {

namespace fs = std::filesystem;

// The expected path is the answer when no private folder is found, so a caller cannot take the
// result as proof that the folder exists.
fs::path control_dir_path(const paths::EnvLookup& env) {
    const fs::path expected = paths::private_runtime_path("quillo-desktop", env);
    return find_private_dir(expected).value_or(expected) / "control";
}

Result<fs::path> ensure_control_dir(const paths::EnvLookup& env) {
    // Both levels are checked: a folder of another user (or a 0755 one) above ours would let
    // them swap the control folder under us; such a folder is passed over for a fresh one.
    fs::path dir = TRY(paths::ensure_private_runtime_dir("quillo-desktop", env)) / "control";
    TRY(ensure_private_dir(dir));
    return dir;
}

// The suffix goes after the whole name, extension included: "a/r.stop" with ".x" gives
// "a/r.stop.x". The side files thus stay in the stop file's folder.
fs::path control_path(const fs::path& stop_file, std::string_view suffix) {
    return fs::path(stop_file.string() + std::string(suffix));
}

// Checks the shape only; the version number is judged by set_paused.
Result<PauseState> decode_pause_state(std::string_view text) {
    json::ParseOptions options;
    options.refuse_duplicate_keys = true;
    auto doc = TRY(json::parse(text, options));
    auto o = TRY(doc.object("struct PauseState"));
    PauseState state;
    state.version = TRY(o.required<std::uint32_t>("version"));
    state.intervals = TRY(o.required("intervals", [](const json::Value& list) {
        return list.items([](const json::Value& item) -> Result<PauseInterval> {
            auto rec = TRY(item.object("struct PauseInterval"));
            PauseInterval interval;
            interval.start_host_time_ns = TRY(rec.required<std::uint64_t>("startHostTimeNs"));
            // No end means the pause is still running; encode_pause_state writes that as null.
            interval.end_host_time_ns = TRY(rec.optional<std::uint64_t>("endHostTimeNs"));
            return interval;
        });
    }));
    return state;
}

// A pause begun at 100 and still running becomes
// {"version":1,"intervals":[{"startHostTimeNs":100,"endHostTimeNs":null}]}.
std::string encode_pause_state(const PauseState& state) {
    nlohmann::ordered_json intervals = nlohmann::ordered_json::array();
    for (const auto& i : state.intervals) {
        nlohmann::ordered_json one;
        one["startHostTimeNs"] = i.start_host_time_ns;
        one["endHostTimeNs"] = i.end_host_time_ns ? nlohmann::ordered_json(*i.end_host_time_ns) : nullptr;
        intervals.push_back(std::move(one));
    }
    nlohmann::ordered_json doc;
    doc["version"] = state.version;
    doc["intervals"] = std::move(intervals);
    return doc.dump();
}

Result<PauseLock> PauseLock::acquire(const fs::path& stop_file, const PauseOptions& options) {
    // A bare file name has no parent path, so there is no folder to check.
    if (stop_file.has_parent_path()) TRY(ensure_private_dir(stop_file.parent_path()));
    LockOptions lock_options;
    lock_options.mode = 0600;
    auto lock = lock_within(control_path(stop_file, kPauseLockSuffix), LockKind::exclusive, options.lock_limit,
                            lock_options, options.lock_poll);
    if (!lock) return fail("Could not open recording pause lock: {}", lock.error().message);
    // Here the call itself worked but gave no lock, so there is no error to pass on and
    // EWOULDBLOCK supplies the text.
    if (!*lock) return fail("Could not acquire recording pause lock: {}", errno_text(EWOULDBLOCK));
    return PauseLock(std::move(**lock));
}

namespace {

// An empty optional means there is no state file yet; every other failure is an error, so an
// unreadable record is not mistaken for an empty one.
Result<std::optional<std::string>> read_state_text(const fs::path& path) {
    auto fd = files::open_private(path, O_RDONLY);
    if (!fd) {
        struct stat st {};
        // lstat looks at the name itself, so a dangling link counts as present and is reported as
        // an error.
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
        return fail("Could not read recording pause state: {}", fd.error().message);
    }
    auto text = files::read_fd_capped(fd->get(), kStateReadLimit, path.string());
    if (!text) return fail("Could not read recording pause state: {}", text.error().message);
    return std::optional<std::string>(std::move(*text));
}

// Written beside the state file and renamed over it, so the capture program's reader sees the
// old or the new record.
Status write_state(const fs::path& stop_file, const std::string& text) {
    // The temporary name is fixed, so callers must hold the PauseLock or two writers would share
    // the file.
    const fs::path temp = control_path(stop_file, kPauseTempSuffix);
    const fs::path target = control_path(stop_file, kPauseStateSuffix);
    // The reason is passed in as text made before the unlink, which could otherwise change errno.
    auto failed = [&](std::string why) -> Status {
        ::unlink(temp.c_str());
        return fail("Could not write recording pause state: {}", why);
    };
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        // A link planted at the temporary name is not ours to remove.
        int err = errno;
        return fail("Could not write recording pause state: {}", errno_text(err));
    }
    if (auto w = write_all(fd.get(), text); !w) return failed(w.error().message);
    if (::rename(temp.c_str(), target.c_str()) != 0) return failed(errno_text());
    return {};
}

}  // namespace

// Asking for the state already in force succeeds and writes nothing. The answer is wall-clock
// milliseconds, while the intervals hold monotonic nanoseconds; the two must not be mixed.
Result<std::uint64_t> set_paused(const fs::path& stop_file, bool paused, const PauseOptions& options) {
    PauseLock lock = TRY(PauseLock::acquire(stop_file, options));
    struct stat st {};
    // Checked under the lock, so write_stop_file cannot create the file between this test and the
    // state write.
    if (::stat(stop_file.c_str(), &st) == 0) return fail("{}", kAlreadyStopping);

    PauseState state;
    if (auto text = TRY(read_state_text(control_path(stop_file, kPauseStateSuffix)))) {
        auto decoded = decode_pause_state(*text);
        if (!decoded) return fail("Could not read recording pause state: {}", decoded.error().message);
        state = std::move(*decoded);
    }
    // Refused before any change, so a record of another version is never rewritten in this format.
    if (state.version != 1) return fail("{}", kUnknownVersion);

    const std::int64_t host = mono_ns(options.clock->now());
    // A negative value would turn into a huge one in the unsigned cast below.
    if (host < 0) return fail("Could not read the recording host clock.");
    const std::int64_t wall = options.clock->unix_ms_now();
    if (wall < 0) return fail("System clock is before Unix epoch: {}", wall);
    const auto now_ms = static_cast<std::uint64_t>(wall);

    // Only the last interval can be open, because a new one is added only when this is false.
    const bool open = !state.intervals.empty() && !state.intervals.back().end_host_time_ns;
    if (paused == open) return now_ms;
    // Pausing at 100 adds {100, none}; resuming at 250 makes it {100, 250}; a second resume finds
    // nothing open and has already returned.
    if (paused) state.intervals.push_back({static_cast<std::uint64_t>(host), std::nullopt});
    else state.intervals.back().end_host_time_ns = static_cast<std::uint64_t>(host);
    TRY(write_state(stop_file, encode_pause_state(state)));
    return now_ms;
}

// An existing stop file is truncated and written again, so a repeated stop is not an error.
Status write_stop_file(const fs::path& stop_file, const PauseOptions& options) {
    PauseLock lock = TRY(PauseLock::acquire(stop_file, options));
    // O_NOFOLLOW: a link planted at the name must not carry the write anywhere else.
    UniqueFd fd(::open(stop_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    // With O_NONBLOCK, a FIFO that has no reader fails here instead of blocking while the lock is
    // held.
    if (!fd) return fail("Could not write stop file: {}", errno_text());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("Could not write stop file: {}", errno_text());
    // fstat succeeded and left no errno to report, so EINVAL stands in.
    if (!S_ISREG(st.st_mode)) return fail("Could not write stop file: {}", errno_text(EINVAL));
    if (auto w = write_all(fd.get(), kStopFileContent); !w) return fail("Could not write stop file: {}", w.error().message);
    return {};
}

// Missing files are ignored and the stop file stays. Call it only when nobody uses these files any
// more: once the lock file is unlinked, a new lock file would not exclude a holder of the old one.
void cleanup(const fs::path& stop_file) {
    for (auto suffix : {kPauseStateSuffix, kPauseTempSuffix, kPauseLockSuffix})
        ::unlink(control_path(stop_file, suffix).c_str());
}

}  // namespace quillo::desktop::recording_pause
