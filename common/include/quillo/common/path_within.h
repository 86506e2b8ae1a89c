// Whether a path lies inside a folder, compared whole component by component.
#pragma once

#include <filesystem>

namespace quillo::paths {

// True when path is root or below it, after a lexical normalisation of both: Recordings2 is not
// inside Recordings. Nothing is resolved; callers compare canonical paths.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace quillo::paths
