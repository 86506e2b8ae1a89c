// Private per-user folders (mode 0700) for stop files, control files and sockets.
#pragma once

#include <filesystem>

#include "quillo/common/result.h"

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

}  // namespace quillo
