#include "recording/recording_storage.h"

#include <sys/stat.h>

#include "quillo/common/paths.h"

namespace quillo::desktop::recording_storage {

namespace fs = std::filesystem;

Result<fs::path> recordings_root() { return TRY(paths::app_support_dir()) / kRecordingsFolder; }

Result<fs::path> take_dir(std::string_view id) {
    if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string_view::npos ||
        id.starts_with(kMigratePrefix)) {
        return fail("Invalid recording id for local storage: {}", id);
    }
    return TRY(recordings_root()) / fs::path(std::string(id));
}

bool is_take_dir(const fs::path& path) {
    if (path.filename().string().starts_with(kMigratePrefix)) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::error_code ec;
    return fs::is_directory(path / "segments" / "video", ec) || fs::is_regular_file(path / "manifest.json", ec) ||
           fs::is_regular_file(path / "upload-job.json", ec);
}

}  // namespace quillo::desktop::recording_storage
