/*
 * Reads file sizes and bounded byte ranges for paths confined to permitted roots. Both functions
 * leave the confinement to the zoom_paths helpers and then work through the descriptor those
 * return, without resolving the path again. A missing file is an empty answer for the size and an
 * error for a read.
 */
#include "zoom/zoom_file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "zoom/zoom_paths.h"

namespace quillo::desktop::zoom {

Result<std::optional<std::uint64_t>> zoom_file_size(std::string_view path) {
    const std::filesystem::path p(path);
    // Refuses an empty path and a bare "/", neither of which names an entry inside a folder.
    if (path.empty() || p.relative_path().empty()) return fail("Path {} has no parent directory.", path);
    ConfinedParent parent = TRY(open_parent_within_roots(path));
    struct stat st {};
    if (::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<std::uint64_t>();
        return fail("Could not stat {}: {}", path, errno_text());
    }
    if (S_ISLNK(st.st_mode)) return fail("{}", outside_roots_text(path));
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
}

Result<std::vector<std::uint8_t>> zoom_read_range(std::string_view path, std::uint64_t offset, std::uint64_t len) {
    // Non-blocking, so a FIFO placed in a take cannot hang the open.
    auto opened = open_within_roots(path, O_RDONLY | O_NONBLOCK);
    if (!opened) {
        const std::string& m = opened.error().message;
        // Errors with these openings pass through unchanged, others gain the path as a prefix, so
        // this relies on the helper's wording.
        if (m.starts_with("Could not resolve path") || m.starts_with("Path ")) return std::unexpected(opened.error());
        return fail("Could not open {}: {}", path, m);
    }
    const int fd = opened->fd.get();
    struct stat st {};
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        return fail("Could not read {}: {}", path, S_ISDIR(st.st_mode) ? errno_text(EISDIR) : "not a regular file");
    }
    // A larger offset would turn negative as off_t. Seeking past the end is not an error and
    // yields an empty result.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) || ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return fail("Could not seek {} to {}: {}", path, offset, errno_text(offset > INT64_MAX ? EINVAL : errno));
    if (len > kReadRangeCap) return fail("Read range {} exceeds the {}-byte zoom bridge cap.", len, kReadRangeCap);
    std::vector<std::uint8_t> out;
    if (len == 0) return out;
    // Never more than the file holds past offset: a short file gets a short buffer.
    const std::uint64_t available = static_cast<std::uint64_t>(st.st_size) > offset
                                        ? static_cast<std::uint64_t>(st.st_size) - offset
                                        : 0;
    // With 100 bytes in the file, offset 90 and len 50 give a buffer of 10. At or past the end it
    // is still 1 byte, so one read is made and finds the end itself.
    out.resize(static_cast<std::size_t>(std::min(len, std::max<std::uint64_t>(available, 1))));
    std::size_t filled = 0;
    while (filled < out.size()) {
        ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("Could not read {}: {}", path, errno_text());
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // The file may have shrunk since its size was taken, so only the bytes actually read are
    // returned.
    out.resize(filled);
    return out;
}

}  // namespace quillo::desktop::zoom
