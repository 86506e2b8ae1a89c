// Where takes live: one folder per recording id under Recordings in the data folder, the editor's
// renders under Exports. Listing, removal, the editor's pin and the launch maintenance (left-over
// staging folders, takes of the old temporary folder, abandoned takes and stale exports). Nothing
// here works through a symbolic link at a root, and no removal ever follows one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/clock.h"
#include "quillo/common/paths.h"
#include "quillo/common/result.h"
#include "quillo/common/threads.h"

namespace quillo::desktop::recording_storage {

inline constexpr std::string_view kRecordingsFolder = "Recordings";
inline constexpr std::string_view kExportsFolder = "Exports";
inline constexpr std::string_view kMigratePrefix = ".migrate-";
inline constexpr std::string_view kStartupThreadName = "quillo-recording-storage-startup";

// What storage needs of the video search; the search installs its own.
class VideoSearch {
public:
    virtual ~VideoSearch() = default;
    virtual Status remove_recording(std::string_view recording_id) = 0;
    virtual void refresh_local_videos() = 0;
};
// Does nothing; the process-wide search until one is installed.
VideoSearch& null_video_search();
// The process-wide search (kept by reference: it must outlive every storage call).
void install_video_search(VideoSearch& search);
VideoSearch& installed_video_search();

struct StorageSettings {
    paths::EnvLookup env = paths::process_env();
    // Unset: the private runtime folder "quillo-desktop" joined with "recordings".
    std::optional<std::filesystem::path> legacy_root;
    const Clock* clock = &system_clock();
    // Unset: the installed one.
    VideoSearch* video_search = nullptr;
    std::chrono::seconds abandoned_take_age{86'400};
    std::chrono::seconds stale_export_age{604'800};
    // Names the migration staging folder; unset: this process's id.
    std::optional<pid_t> process_id;
};

Result<std::filesystem::path> recordings_root(const StorageSettings& settings = {});
Result<std::filesystem::path> exports_root(const StorageSettings& settings = {});
std::filesystem::path legacy_root(const StorageSettings& settings = {});

// The take folder of an id; only builds the path.
Result<std::filesystem::path> take_dir(std::string_view recording_id, const StorageSettings& settings = {});
// A real folder (not a link) holding segments/video, manifest.json or upload-job.json, and not a
// migration staging folder.
bool is_take_dir(const std::filesystem::path& path);
// The takes of the recordings root in directory order; empty when it cannot be read.
std::vector<std::filesystem::path> take_dirs(const StorageSettings& settings = {});
// Ids of the takes, most recently changed first; the data folder's error is the only failure.
Result<std::vector<std::string>> local_take_ids(const StorageSettings& settings = {});

// The editor's pin: keeps one take from the sweep. Calls with an older sequence are ignored.
void set_active_take(std::uint64_t sequence, std::optional<std::string> recording_id);
void clear_active_take_if_current(std::uint64_t sequence, std::string_view recording_id);
std::optional<std::string> active_take();

// Deletes the take and its video search data; problems are logged.
void remove_local_take(std::string_view recording_id, const StorageSettings& settings = {});

// A real folder; a link or another kind of entry is logged with label and refused.
bool is_traversable_root(const std::filesystem::path& path, std::string_view label);
// The latest change of path or anything below it; a link contributes its own time.
std::optional<WallTime> newest_modification_time(const std::filesystem::path& path);
// Regular files and folders only; links and other entries are skipped.
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

// Abandoned takes (prepared, empty, older than abandoned_take_age) and exports unchanged for
// stale_export_age. spare: a take folder to leave alone (the one a recording just created).
void sweep_recording_storage(const std::optional<std::filesystem::path>& spare = std::nullopt,
                             const StorageSettings& settings = {});
void migrate_legacy_temp_recordings(const StorageSettings& settings = {});
void remove_orphaned_migration_staging(const StorageSettings& settings = {});

// Staging clean-up, migration, sweep, then the video search refresh, in that order.
void run_startup_storage_maintenance(const StorageSettings& settings = {});
// The same on its own named thread.
Result<NamedThread> start_startup_storage_maintenance(StorageSettings settings);
// Launch job: the thread is detached; one that cannot start is silently missing.
void spawn_startup_storage_maintenance();

}  // namespace quillo::desktop::recording_storage
