// Per-user folders on Linux, computed the same way by both programs.
//
//   data folder (app_support_dir)  ${XDG_DATA_HOME:-$HOME/.local/share}/Quillo
//   model base (app_model_base)    ${XDG_DATA_HOME:-$HOME/.local/share}  (callers add Quillo/models/...)
//   cache                          ${XDG_CACHE_HOME:-$HOME/.cache}/<bundle id>
//   logs                           ${XDG_STATE_HOME:-$HOME/.local/state}/<bundle id>/logs
//   private runtime folder         $XDG_RUNTIME_DIR/<name>, else /tmp/<name>-<uid> (0700, checked;
//                                  a fresh /tmp/<name>-<uid>.XXXXXX when that one is not ours)
//
// These folders are real paths: links in the part that exists are resolved, so the rules against
// links inside our folders hold below them, not above. An XDG_* value that is empty or not
// absolute is ignored, as the XDG rules say. HOME that is unset, empty or not absolute gives
// "HOME is unavailable." (a relative HOME would put user data wherever the program happened to
// start).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillo/common/result.h"

namespace quillo::paths {

inline constexpr std::string_view kHomeUnavailable = "HOME is unavailable.";
inline constexpr std::string_view kDataFolderName = "Quillo";

// Reads one environment variable; std::nullopt when unset. Tests pass a table instead of
// changing the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// getenv of the current process.
EnvLookup process_env();

// HOME, absolute; else "HOME is unavailable.".
Result<std::filesystem::path> home_dir(const EnvLookup& env = process_env());

Result<std::filesystem::path> data_home(const EnvLookup& env = process_env());
Result<std::filesystem::path> app_support_dir(const EnvLookup& env = process_env());
Result<std::filesystem::path> app_model_base(const EnvLookup& env = process_env());
Result<std::filesystem::path> cache_dir(std::string_view bundle_id, const EnvLookup& env = process_env());
Result<std::filesystem::path> logs_dir(std::string_view bundle_id, const EnvLookup& env = process_env());

// Where the private runtime folder named name ("quillo", "quillo-control", ...) lives; does not
// touch the disk. Needs no HOME.
std::filesystem::path private_runtime_path(std::string_view name, const EnvLookup& env = process_env());
// private_runtime_path, created 0700 when missing and checked (owner, mode, no symbolic link);
// when another user holds that name, a fresh private folder beside it (claim_private_dir).
Result<std::filesystem::path> ensure_private_runtime_dir(std::string_view name,
                                                         const EnvLookup& env = process_env());

// The program's own folders (data, cache, logs) made private: created 0700 when missing, set to
// 0700 when they exist and are ours. Errors name the folder that could not be made or set.
Status make_own_folders_private(std::string_view bundle_id, const EnvLookup& env = process_env());
// Takes the group and others bits off every folder and regular file of ours below folder
// (0755 -> 0700, 0644 -> 0600), never following a symbolic link; what is not ours is left.
void tighten_tree(const std::filesystem::path& folder);

// Trims white space at both ends, then replaces a leading "~" (alone) or "~/" with HOME.
// "~user" and a "~" elsewhere stay as written. HOME is read only when a "~" is expanded.
Result<std::string> expand_tilde_path(std::string_view input, const EnvLookup& env = process_env());

// Unicode white space (ASCII space, tab, line breaks, NBSP, U+2000..U+200A, ...) trimmed at
// both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

}  // namespace quillo::paths
