// The two folders the zoom bridge may reach: the recordings root and the exports root of the data
// folder. A path from a page is never resolved by the system: it must be spelled inside a root,
// and each of its parts is opened relative to its already opened parent without following a
// link, so no spelling, link or rename race reaches a file elsewhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillo/common/fd.h"
#include "quillo/common/path_within.h"
#include "quillo/common/result.h"

namespace quillo::desktop::zoom {

Result<std::filesystem::path> canonical_recordings_root();
Result<std::filesystem::path> canonical_exports_root();
// Nothing when the take folder does not exist.
Result<std::optional<std::filesystem::path>> canonical_take_dir(std::string_view recording_id);

// Whole path components: Recordings2 is not inside Recordings.
using paths::is_inside;

// The system's current path of an open descriptor.
Result<std::filesystem::path> fd_real_path(int fd);

std::string outside_roots_text(std::string_view path);

struct ConfinedEntry {
    UniqueFd fd;                  // the entry itself, opened as asked
    std::filesystem::path real;   // canonical root joined with the parts walked
};

// Opens the entry path names inside one of the roots; open_flags are those of the final open
// (O_NOFOLLOW and O_CLOEXEC are always added). An absent entry fails with "Could not resolve
// path {path}: {error}"; a link, "." or ".." part, a relative path or one outside both roots
// fails with outside_roots_text.
Result<ConfinedEntry> open_within_roots(std::string_view path, int open_flags);

// The parent folder of path opened inside a root, and the final name (for stat-like use).
struct ConfinedParent {
    UniqueFd dir;
    std::filesystem::path real;
    std::string name;
};
Result<ConfinedParent> open_parent_within_roots(std::string_view path);

// The resolved path of an existing entry inside a root (the upload commands read it).
Result<std::filesystem::path> resolve_existing_within_roots(std::string_view path);

}  // namespace quillo::desktop::zoom
