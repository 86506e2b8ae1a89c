/*
 * Replaces a file's content and then forces the file, and after it the folder that lists it, to
 * disk.
 */
#include "take/recording-file.h"

#include <fcntl.h>
#include <unistd.h>

#include "quillo/common/fd.h"
#include "quillo/common/files.h"

namespace quillo::capture {

Status writeRecordingData(std::string_view bytes, const std::filesystem::path& to) {
    TRY(files::write_atomic(to, bytes));

    {
        // fsync works on the file and not on the descriptor that wrote it, so a fresh one will do.
        // O_NOFOLLOW makes a symbolic link at the path an error.
        UniqueFd file(::open(to.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!file) return std::unexpected(errno_error(to.string()));
        if (::fsync(file.get()) != 0) return std::unexpected(errno_error(to.string()));
    }

    std::filesystem::path dir = to.parent_path();
    // A bare file name has an empty parent path, which open() would refuse.
    if (dir.empty()) dir = ".";
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (!folder) return fail("Could not open the recording directory for synchronization.");
    if (::fsync(folder.get()) != 0) return fail("Could not synchronize the recording directory.");
    return {};
}

}  // namespace quillo::capture
