// Where takes live: one folder per recording id under Recordings in the data folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "quillo/common/result.h"

namespace quillo::desktop::recording_storage {

inline constexpr std::string_view kRecordingsFolder = "Recordings";
inline constexpr std::string_view kMigratePrefix = ".migrate-";

Result<std::filesystem::path> recordings_root();
// The take folder of an id; only builds the path.
Result<std::filesystem::path> take_dir(std::string_view recording_id);
// A real folder (not a link) holding segments/video, manifest.json or upload-job.json, and not a
// migration staging folder.
bool is_take_dir(const std::filesystem::path& path);

}  // namespace quillo::desktop::recording_storage
