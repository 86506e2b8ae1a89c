#include "quillo/common/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "quillo/common/fd.h"

namespace quillo {
namespace std_fs = std::filesystem;

Status verify_private_dir(const std_fs::path& path) {
    const std::string shown = path.string();
    // Opened without following a link, so the checks below are about this very folder.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) return fail("{} is a symbolic link.", shown);
            if (!S_ISDIR(st.st_mode)) return fail("{} is not a folder.", shown);
        } else if (errno == ENOENT) {
            return fail("{} does not exist.", shown);
        }
        return fail(errno_error(fmt::format("Could not open {}", shown), err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_error(fmt::format("Could not inspect {}", shown)));
    if (!S_ISDIR(st.st_mode)) return fail("{} is not a folder.", shown);
    if (st.st_uid != ::geteuid()) return fail("{} is not owned by the current user.", shown);
    unsigned mode = st.st_mode & 07777;
    if (mode != 0700) return fail("{} has mode {:04o}; expected 0700.", shown, mode);
    return {};
}

Status ensure_private_dir(const std_fs::path& path) {
    const std::string shown = path.string();
    if (path.has_parent_path()) {
        std::error_code ec;
        std_fs::create_directories(path.parent_path(), ec);
        if (ec) return fail("Could not create {}: {}", path.parent_path().string(), ec.message());
    }
    if (::mkdir(path.c_str(), 0700) == 0) {
        // The umask may have taken bits away; set the mode exactly, on the folder just made.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::fchmod(fd.get(), 0700) != 0)
            return fail(errno_error(fmt::format("Could not set the mode of {}", shown)));
    } else if (errno != EEXIST) {
        return fail(errno_error(fmt::format("Could not create {}", shown)));
    }
    return verify_private_dir(path);
}

}  // namespace quillo
