/*
 * Manages the on-disk recording takes: it resolves and lists their folders, deletes them, sweeps
 * abandoned takes and stale exports, and moves takes out of the legacy temp folder. Root folders
 * are first checked to be real directories, and a root that is a link is not entered. Maintenance
 * at startup runs in a fixed order: leftover staging, migration, sweeps, then a refresh of the
 * video search. The sweeps pass over the take recorded in a process-wide pin, whose updates are
 * ordered by a sequence number. Most maintenance failures are logged and skipped, so one bad entry
 * does not stop the rest.
 */
#include "recording/recording_storage.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "quillo/common/diagnostic.h"
#include "quillo/common/fd.h"
#include "quillo/common/files.h"
#include "quillo/common/private_dir.h"
#include "quillo/common/utf8.h"
#include "recording/recording_upload_job.h"

namespace quillo::desktop::recording_storage {

namespace fs = std::filesystem;
namespace job = recording_upload_job;
using native_diagnostic::write_line;

namespace {

// Used while no search is installed. Removal reports success, so callers need no null check and
// log no error.
class NullVideoSearch final : public VideoSearch {
public:
    Status remove_recording(std::string_view) override { return {}; }
    void refresh_local_videos() override {}
};

// Not owned: an installed search has to stay alive for as long as storage code may call it.
std::atomic<VideoSearch*> g_video_search{nullptr};

// A search given in the settings wins over the installed one.
VideoSearch& search_of(const StorageSettings& s) { return s.video_search ? *s.video_search : installed_video_search(); }

// The process-wide pin. The mutex guards both fields; sequence is the highest number accepted so
// far and stays in force after the id is cleared.
struct ActiveTake {
    std::mutex mutex;
    std::uint64_t sequence = 0;
    std::optional<std::string> recording_id;
};
ActiveTake& pin() {
    static ActiveTake p;
    return p;
}

WallTime wall_time(const struct timespec& ts) {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                     std::chrono::nanoseconds(ts.tv_nsec)));
}

// None when the folder cannot be opened or read.
std::optional<std::vector<std::string>> entry_names(const fs::path& dir) {
    auto names = files::entry_names(dir);
    if (!names) return std::nullopt;
    return std::move(*names);
}

// Walks everything below root without following a link; the first entry that accept refuses
// (or that, or whose folder, cannot be read) ends the walk and is the answer. Accepted folders
// are walked too.
using EntryCheck = std::function<bool(const fs::path& dir, const std::string& name, const struct stat& st)>;
// Depth first, with an explicit stack instead of recursion. Entries are examined with lstat, so a
// link reaches accept as a link and is never entered.
std::optional<fs::path> first_refused_entry(const fs::path& root, const EntryCheck& accept) {
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        fs::path dir = std::move(pending.back());
        pending.pop_back();
        auto names = entry_names(dir);
        // An unreadable folder counts as refused, so callers never take an incomplete walk for a
        // full one.
        if (!names) return dir;
        for (const auto& name : *names) {
            fs::path child = dir / name;
            struct stat st {};
            if (::lstat(child.c_str(), &st) != 0 || !accept(dir, name, st)) return child;
            if (S_ISDIR(st.st_mode)) pending.push_back(std::move(child));
        }
    }
    return std::nullopt;
}

// Only folders at any depth, and the job and lock files directly in the take.
bool holds_only_job_files(const fs::path& take) {
    // Empty folders pass, so a take with an empty segments/video still counts as holding no media.
    // A file with the job's name in a subfolder is refused, because dir must be the take itself.
    return !first_refused_entry(take, [&](const fs::path& dir, const std::string& name, const struct stat& st) {
        if (S_ISDIR(st.st_mode)) return true;
        return S_ISREG(st.st_mode) && dir == take && (name == job::kJobFileName || name == job::kOwnershipLockFileName);
    });
}

// A rename that never replaces what is at the target (a take that appeared meanwhile).
int rename_no_replace(const fs::path& from, const fs::path& to) {
    // Returns 0 or the errno. EINVAL and ENOSYS mean that the file system or kernel does not
    // support the flag; only then is a plain rename tried.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool is_directory_following_links(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// None stands both for a root that is missing or not a real folder and for one that cannot be
// read; callers treat these alike and do nothing.
std::optional<std::vector<std::string>> traversable_entries(const fs::path& root, std::string_view label) {
    if (!is_traversable_root(root, label)) return std::nullopt;
    return entry_names(root);
}

// Removes a take only when every check agrees that nothing was recorded into it: no manifest, a
// job still in the prepared state, no files besides the job's own, and an age beyond the limit.
// Any doubt, such as an unreadable job, keeps the folder.
void sweep_abandoned_takes(const std::optional<fs::path>& spare, const StorageSettings& settings) {
    auto root = recordings_root(settings);
    if (!root) {
        write_line("Quillo recording storage: could not resolve recordings root: {}", root.error().message);
        return;
    }
    auto names = traversable_entries(*root, "recordings root");
    if (!names) return;
    const std::int64_t cutoff_ms = unix_ms(settings.clock->wall_now() - settings.abandoned_take_age);
    const std::optional<std::string> pinned = active_take();
    for (const auto& name : *names) {
        const fs::path take = *root / name;
        // A whole path is compared here, so spare must be spelled the way root / name spells it.
        if (spare && take == *spare) continue;
        if (pinned && name == *pinned) continue;
        if (!is_take_dir(take)) continue;
        std::error_code ec;
        if (fs::is_regular_file(take / "manifest.json", ec)) continue;

        // The job's state and the folder's contents are read only once the lock is held, and it
        // stays held through the removal. Checking before locking would let another holder start
        // using the take in between.
        auto lock = job::try_lock(take);
        if (!lock || !*lock) continue;
        auto record = job::read(take);
        if (!record || record->state != job::UploadState::prepared) continue;
        // A canceled upload is left alone here, whatever its age.
        if (record->mode == job::UploadMode::upload && job::is_canceled(take)) continue;
        if (!holds_only_job_files(take)) continue;
        // Testing for a cutoff at or below zero comes first because the cast would turn a negative
        // one into a huge number and make every take look old. With a cutoff of 4000, a take
        // created at 3999 goes and one created at 4000 stays.
        if (cutoff_ms <= 0 || record->created_at_unix_ms >= static_cast<std::uint64_t>(cutoff_ms)) continue;
        if (auto removed = files::remove_tree_no_follow(take); !removed) {
            write_line("Quillo recording storage: could not remove abandoned take at {}: {}", take.string(),
                       removed.error().message);
        }
        // The lock is released when it goes out of scope here.
    }
}

// Age is judged by the newest change anywhere inside an export, so an old folder with one recently
// written file stays.
void sweep_stale_exports(const StorageSettings& settings) {
    auto root = exports_root(settings);
    if (!root) {
        write_line("Quillo recording storage: could not resolve exports root: {}", root.error().message);
        return;
    }
    auto names = traversable_entries(*root, "exports root");
    if (!names) return;
    const WallTime cutoff = settings.clock->wall_now() - settings.stale_export_age;
    for (const auto& name : *names) {
        const fs::path entry = *root / name;
        auto newest = newest_modification_time(entry);
        // No time means the entry could not be examined, and it is kept.
        if (!newest || *newest >= cutoff) continue;
        if (auto removed = files::remove_tree_no_follow(entry); !removed) {
            write_line("Quillo recording storage: could not remove stale export at {}: {}", entry.string(),
                       removed.error().message);
        }
    }
}

// The legacy root sits in a temporary folder where other users may act first: only a root that
// is ours, closed to other writers, below a folder that nobody else can swap it out of, is read.
bool legacy_root_is_private(const fs::path& legacy) {
    // The parent may be writable by others only with the sticky bit, which stops them from
    // renaming or deleting entries they do not own. A root-owned parent with mode 1777 passes; the
    // same one with mode 0777 does not.
    struct stat st {}, parent {};
    bool ok = ::lstat(legacy.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && owned_and_unshared(st) &&
              ::lstat(legacy.parent_path().c_str(), &parent) == 0 && S_ISDIR(parent.st_mode) &&
              (parent.st_uid == ::geteuid() || parent.st_uid == 0) &&
              ((parent.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (parent.st_mode & S_ISVTX) != 0);
    if (!ok) {
        write_line(
            "Quillo recording storage: legacy temp recordings root at {} belongs to another user or others may "
            "write to it; leaving it where it is.",
            legacy.string());
    }
    return ok;
}

// The first entry of the take (the take itself included) that is not ours alone, if any: one
// that another user owns or may write to would stay theirs inside our data folder.
std::optional<fs::path> shared_entry(const fs::path& take) {
    // The take is checked separately because the walk reports only what lies below its starting
    // folder. An entry that cannot be read is reported as shared as well.
    struct stat st {};
    if (::lstat(take.c_str(), &st) != 0 || !owned_and_unshared(st)) return take;
    return first_refused_entry(take, [](const fs::path&, const std::string&, const struct stat& entry) {
        return owned_and_unshared(entry);
    });
}

// Copies the legacy take into a staging folder and publishes that as the target.
Status migrate_by_copy(const fs::path& legacy, const fs::path& target, const fs::path& staging) {
    (void)files::remove_tree_no_follow(staging);
    // Copying goes to a staging name first, so a half-copied take never appears under its real
    // name. Staging and target lie in the same root, which lets a single rename publish the
    // finished copy.
    TRY(copy_dir_recursive(legacy, staging));
    (void)files::sync_dir(staging);
    // A failure here leaves the staging folder behind; the caller removes it.
    if (int err = rename_no_replace(staging, target); err != 0)
        return fail("could not publish {} as {}: {}", staging.string(), target.string(), errno_text(err));
    return {};
}

}  // namespace

VideoSearch& null_video_search() {
    static NullVideoSearch search;
    return search;
}

// The release store pairs with the acquire load in installed_video_search, so a thread that sees
// the pointer also sees the search fully constructed.
void install_video_search(VideoSearch& search) { g_video_search.store(&search, std::memory_order_release); }

VideoSearch& installed_video_search() {
    VideoSearch* s = g_video_search.load(std::memory_order_acquire);
    return s ? *s : null_video_search();
}

Result<fs::path> recordings_root(const StorageSettings& settings) {
    return TRY(paths::app_support_dir(settings.env)) / kRecordingsFolder;
}

Result<fs::path> exports_root(const StorageSettings& settings) {
    return TRY(paths::app_support_dir(settings.env)) / kExportsFolder;
}

fs::path legacy_root(const StorageSettings& settings) {
    if (settings.legacy_root) return *settings.legacy_root;
    return paths::private_runtime_path("quillo-desktop", settings.env) / "recordings";
}

// The id becomes exactly one path component below the root: "a/b", "..", and an empty id are all
// refused. The staging prefix is reserved, so no recording can share a name with a migration's
// folder. Whether the folder exists is not checked.
Result<fs::path> take_dir(std::string_view id, const StorageSettings& settings) {
    if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string_view::npos ||
        id.starts_with(kMigratePrefix)) {
        return fail("Invalid recording id for local storage: {}", id);
    }
    return TRY(recordings_root(settings)) / fs::path(std::string(id));
}

bool is_take_dir(const fs::path& path) {
    // A staging copy can already contain segments or a manifest, so its name has to rule it out
    // before the contents are looked at.
    if (path.filename().string().starts_with(kMigratePrefix)) return false;
    struct stat st {};
    // With lstat, a link to a take is not itself a take. After that, any one of the three marks is
    // enough, so a take with only a job file counts too.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::error_code ec;
    return fs::is_directory(path / "segments" / "video", ec) || fs::is_regular_file(path / "manifest.json", ec) ||
           fs::is_regular_file(path / job::kJobFileName, ec);
}

// An unresolvable or unusable root gives an empty list, not an error. The order is that of the
// directory listing.
std::vector<fs::path> take_dirs(const StorageSettings& settings) {
    std::vector<fs::path> out;
    auto root = recordings_root(settings);
    if (!root) return out;
    auto names = traversable_entries(*root, "recordings root");
    if (!names) return out;
    for (const auto& name : *names) {
        fs::path take = *root / name;
        if (is_take_dir(take)) out.push_back(std::move(take));
    }
    return out;
}

// Newest first. Only a root that cannot be resolved is an error; a missing one gives an empty
// list.
Result<std::vector<std::string>> local_take_ids(const StorageSettings& settings) {
    const fs::path root = TRY(recordings_root(settings));
    std::vector<std::string> ids;
    auto names = traversable_entries(root, "recordings root");
    if (!names) return ids;
    // Times are collected once before sorting. Reading them in the comparison would repeat the
    // walk, and a file changing meanwhile could make the ordering inconsistent.
    std::vector<std::pair<WallTime, std::string>> found;
    for (const auto& name : *names) {
        const fs::path take = root / name;
        if (!utf8::is_valid(name) || !is_take_dir(take)) continue;
        // A take whose time cannot be read gets the clock's epoch and so sorts behind those with
        // later times.
        found.emplace_back(newest_modification_time(take).value_or(WallTime{}), name);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& f : found) ids.push_back(std::move(f.second));
    return ids;
}

// Updates may arrive out of order, and one with a lower sequence is dropped. After sequence 5 has
// set "a", a late call with 4 changes nothing, while another with 5 is accepted.
void set_active_take(std::uint64_t sequence, std::optional<std::string> recording_id) {
    auto& p = pin();
    std::lock_guard lock(p.mutex);
    if (p.sequence > sequence) return;
    p.sequence = sequence;
    p.recording_id = std::move(recording_id);
}

void clear_active_take_if_current(std::uint64_t sequence, std::string_view recording_id) {
    auto& p = pin();
    std::lock_guard lock(p.mutex);
    // Clearing needs a matching id too, so the end of one recording cannot unpin another. An empty
    // pin matches no id.
    if (p.sequence > sequence || p.recording_id != recording_id) return;
    // Recording the sequence keeps a late set from pinning the take again: after a clear with 7, a
    // set with 6 is ignored.
    p.sequence = sequence;
    p.recording_id.reset();
}

std::optional<std::string> active_take() {
    auto& p = pin();
    std::lock_guard lock(p.mutex);
    return p.recording_id;
}

// Deletes the take's folder and its search data. Nothing is returned; failures are only logged.
void remove_local_take(std::string_view recording_id, const StorageSettings& settings) {
    auto take = take_dir(recording_id, settings);
    if (!take) {
        write_line("Quillo recording storage: {}", take.error().message);
        return;
    }
    VideoSearch& search = search_of(settings);
    auto forget = [&] {
        if (auto s = search.remove_recording(recording_id); !s)
            write_line("Could not remove video search data: {}", s.error().message);
    };
    // Runs before the folder checks, so search data goes even when the folder is already missing.
    forget();
    auto root = recordings_root(settings);
    if (!root) {
        write_line("Quillo recording storage: {}", root.error().message);
        return;
    }
    if (!is_traversable_root(*root, "recordings root")) return;
    // A link named like the take goes itself; what it points to is never entered.
    if (!is_directory_following_links(*take)) return;
    if (auto removed = files::remove_tree_no_follow(*take); !removed) {
        write_line("Quillo recording storage: could not remove local editing data at {}: {}", take->string(),
                   removed.error().message);
    }
    // The second call drops search data that was added while the folder was being removed. It also
    // runs when the removal failed.
    forget();
}

bool is_traversable_root(const fs::path& path, std::string_view label) {
    struct stat st {};
    // A missing root is a normal state and is not logged.
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return true;
    if (S_ISLNK(st.st_mode)) {
        write_line(
            "Quillo recording storage: {} at {} is a symlink; skipping maintenance so nothing outside the store is "
            "touched.",
            label, path.string());
    } else {
        write_line("Quillo recording storage: {} at {} exists but is not a directory; skipping maintenance.", label,
                   path.string());
    }
    return false;
}

// Unlike the deleting walks, this one follows links to folders. A link adds its own time, and a
// linked folder's entries count as well, but the time of a linked file does not. None means that
// the path itself could not be examined.
std::optional<WallTime> newest_modification_time(const fs::path& path) {
    std::optional<WallTime> newest;
    auto note = [&](const struct stat& st) {
        WallTime t = wall_time(st.st_mtim);
        if (!newest || t > *newest) newest = t;
    };
    std::vector<fs::path> pending;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        note(st);
        if (S_ISDIR(st.st_mode)) pending.push_back(path);
    }
    // Folders by device and inode, so a cycle of links ends.
    std::set<std::pair<dev_t, ino_t>> walked;
    while (!pending.empty()) {
        fs::path dir = std::move(pending.back());
        pending.pop_back();
        struct stat ds {};
        // A link inside a folder that leads back to it yields the same device and inode, so the
        // second visit stops here.
        if (::stat(dir.c_str(), &ds) != 0 || !walked.emplace(ds.st_dev, ds.st_ino).second) continue;
        auto names = entry_names(dir);
        if (!names) continue;
        for (const auto& name : *names) {
            fs::path child = dir / name;
            struct stat ls {};
            bool known = ::lstat(child.c_str(), &ls) == 0;
            if (known) note(ls);
            if (known && S_ISDIR(ls.st_mode)) pending.push_back(std::move(child));
            else if ((!known || S_ISLNK(ls.st_mode)) && is_directory_following_links(child))
                pending.push_back(std::move(child));
        }
    }
    return newest;
}

// Copies regular files and folders; links and special files are left out. The first error stops
// the copy and leaves what was already written, so the caller has to clean up.
Status copy_dir_recursive(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail("could not create {}: {}", target.string(), ec.message());
    fs::directory_iterator it(source, ec);
    if (ec) return fail("could not read {}: {}", source.string(), ec.message());
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail("could not read a directory entry: {}", ec.message());
        const fs::path from = it->path();
        auto status = fs::symlink_status(from, ec);
        if (ec) return fail("could not stat {}: {}", from.string(), ec.message());
        const fs::path to = target / from.filename();
        if (status.type() == fs::file_type::regular) {
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
            if (ec) return fail("could not copy {}: {}", from.string(), ec.message());
            // Flushes the copy's data to disk. Failing to open or flush it does not fail the copy.
            if (UniqueFd copy(::open(to.c_str(), O_RDONLY | O_CLOEXEC)); copy) (void)::fsync(copy.get());
        } else if (status.type() == fs::file_type::directory) {
            TRY(copy_dir_recursive(from, to));
        }
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so its
    // error has to be picked up here. Otherwise a partly read folder would pass as a complete
    // copy.
    if (ec) return fail("could not read a directory entry: {}", ec.message());
    return {};
}

void sweep_recording_storage(const std::optional<fs::path>& spare, const StorageSettings& settings) {
    sweep_abandoned_takes(spare, settings);
    sweep_stale_exports(settings);
}

// Moves each legacy take by rename where possible and by copy otherwise. A take that fails stays
// in the legacy folder and the loop goes on.
void migrate_legacy_temp_recordings(const StorageSettings& settings) {
    const fs::path legacy = legacy_root(settings);
    struct stat st {};
    // Checked first, so without a legacy folder the recordings root is not created here.
    if (::lstat(legacy.c_str(), &st) != 0) return;
    if (!is_traversable_root(legacy, "legacy temp recordings root") || !legacy_root_is_private(legacy)) return;
    auto names = entry_names(legacy);
    if (!names) return;
    auto data = paths::app_support_dir(settings.env);
    if (!data) {
        write_line("Quillo recording storage: skipping legacy migration: {}", data.error().message);
        return;
    }
    const fs::path root = *data / kRecordingsFolder;
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) {
        write_line("Quillo recording storage: could not create {}: {}", root.string(), ec.message());
        return;
    }
    if (!is_traversable_root(root, "recordings root")) return;
    const pid_t pid = settings.process_id.value_or(::getpid());
    for (const auto& name : *names) {
        const fs::path from = legacy / name;
        if (!utf8::is_valid(name) || !is_take_dir(from)) continue;
        const fs::path target = root / name;
        struct stat ts {};
        // A take already in the recordings root wins, and the legacy one stays where it is.
        if (::stat(target.c_str(), &ts) == 0) continue;
        // Must come before the rename, which would carry foreign owners and loose permissions
        // along unchanged.
        if (auto shared = shared_entry(from)) {
            write_line(
                "Quillo recording storage: leaving legacy take {} where it is: {} belongs to another user or others "
                "may write to it.",
                from.string(), shared->string());
            continue;
        }
        // Rename cannot cross file systems, for example from a temp folder on its own mount. Any
        // failure leads on to the copy.
        if (rename_no_replace(from, target) == 0) continue;
        // For the take "abc" and process id 42 the name is the prefix followed by "abc-42". That
        // prefix hides the folder from is_take_dir and lets the next startup find it after an
        // interrupted copy.
        const fs::path staging = root / fmt::format("{}{}-{}", kMigratePrefix, name, pid);
        if (auto copied = migrate_by_copy(from, target, staging); !copied) {
            write_line("Quillo recording storage: could not migrate {}: {}", from.string(), copied.error().message);
            (void)files::remove_tree_no_follow(staging);
            continue;
        }
        // The original goes only after the copy is published. If this fails, both remain, and
        // later runs skip the take because its target exists.
        if (auto removed = files::remove_tree_no_follow(from); !removed) {
            write_line("Quillo recording storage: migrated {} but could not remove the legacy copy: {}", from.string(),
                       removed.error().message);
        }
    }
}

// Removes staging folders whatever process id their name carries, so it must run before this
// process starts migrating.
void remove_orphaned_migration_staging(const StorageSettings& settings) {
    auto root = recordings_root(settings);
    if (!root) {
        write_line("Quillo recording storage: {}", root.error().message);
        return;
    }
    auto names = traversable_entries(*root, "recordings root");
    if (!names) return;
    for (const auto& name : *names) {
        if (!utf8::is_valid(name) || !name.starts_with(kMigratePrefix)) continue;
        const fs::path staging = *root / name;
        if (auto removed = files::remove_tree_no_follow(staging); !removed) {
            write_line("Quillo recording storage: could not remove the orphaned migration staging dir {}: {}",
                       staging.string(), removed.error().message);
        }
    }
}

// Staging is cleared before migration creates its own, and the sweeps and search refresh come last
// so that they cover the migrated takes.
void run_startup_storage_maintenance(const StorageSettings& settings) {
    remove_orphaned_migration_staging(settings);
    migrate_legacy_temp_recordings(settings);
    // No path is spared here, but a pinned active take is still passed over.
    sweep_recording_storage(std::nullopt, settings);
    search_of(settings).refresh_local_videos();
}

Result<NamedThread> start_startup_storage_maintenance(StorageSettings settings) {
    // The closure owns its settings, so the caller's object may go away while the thread runs.
    return start_thread(std::string(kStartupThreadName),
                        [settings = std::move(settings)] { run_startup_storage_maintenance(settings); });
}

void spawn_startup_storage_maintenance() {
    // Nobody waits for the detached thread. If it cannot be started, maintenance is skipped for
    // this run.
    if (auto t = start_startup_storage_maintenance({})) t->detach();
}

}  // namespace quillo::desktop::recording_storage
