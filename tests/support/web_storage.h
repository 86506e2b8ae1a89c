// The web views' local storage in a test home, as WebKitGTK keeps it: one SQLite file per page
// origin, whose table ItemTable holds each key as text and its value as UTF-16LE bytes. For
// setting up what an earlier run of the program would have stored; written only while no
// program uses the home.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillo/common/result.h"

namespace quillo::test {

// The local storage file under home that holds key; an error when none does (yet).
Result<std::filesystem::path> local_storage_holding(const std::filesystem::path& home, std::string_view key);

// Stores each key with its value (UTF-8) in the file, replacing what the keys held.
Status write_local_storage(const std::filesystem::path& file,
                           const std::vector<std::pair<std::string, std::string>>& items);

}  // namespace quillo::test
