// Private per-user folders (mode 0700) for stop files, control files and sockets.
#pragma once

#include <filesystem>
#include <optional>

#include "quillo/common/result.h"

struct stat;

namespace quillo {

// Checks that path is a folder (not a symbolic link to one), owned by the current user, with
// mode exactly 0700. Errors: "{path} does not exist.", "{path} is a symbolic link.",
// "{path} is not a folder.", "{path} is not owned by the current user.",
// "{path} has mode 0755; expected 0700." (the actual mode in octal).
Status verify_private_dir(const std::filesystem::path& path);

// Creates path as a 0700 folder when missing (its missing parents with the default mode),
// then verifies it as verify_private_dir does. An existing folder with a wrong mode, owner or
// type is refused, never repaired, since someone else may have put it there.
Status ensure_private_dir(const std::filesystem::path& path);

// The private folder to use for path. Path itself when it is one, when it can be made one, or
// when it is our own folder that nobody else can write to (its mode is then set to 0700).
// Anything else at that name (another user's folder, a link, a file, a folder others may write
// to) is left alone and logged, and a private sibling "<name>.XXXXXX" is used instead: the first
// one of ours found beside it, else a new one made like mkdtemp. Another user cannot make a
// folder that is ours, so the sibling cannot be planted; later starts find the same one.
Result<std::filesystem::path> claim_private_dir(const std::filesystem::path& path);

// The folder claim_private_dir would use, if it exists already; touches nothing.
std::optional<std::filesystem::path> find_private_dir(const std::filesystem::path& path);

// Whether a file or folder is the user's own and nobody else may change it: owned by the
// effective user, and (unless it is a symbolic link, whose mode means nothing) without the
// group and others write bits. st comes from lstat.
bool owned_and_unshared(const struct stat& st);

}  // namespace quillo
