// Whole-file writes and reads with the durability and safety rules shared by both programs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/fd.h"
#include "quillo/common/result.h"

namespace quillo::files {

struct AtomicWriteOptions {
    // Exact mode of the new file (0600 for job files). Without it the file keeps the mode of
    // the file it replaces (a private file stays private), or a new one gets 0666 minus the umask.
    std::optional<mode_t> mode;
    // File name of the temporary sibling. Without it: "{name}.{8 random letters}.tmp", so two
    // writers never share a temporary.
    std::optional<std::string> temp_name;
    // Whether the file and then its folder are forced to disk. Off for files that only have to
    // be whole when read (a capture's temporary output): a sync can wait a second on a busy disk.
    bool sync = true;
    // Test hook run after the data is written and synced, before the rename. An error aborts
    // the write (the temporary is removed, the old file stays).
    std::function<Status()> before_rename;
};

// Writes data to a temporary sibling in the same folder, fsyncs it, renames it over path and
// fsyncs the folder (no syncs with options.sync off). Readers see the old or the new contents,
// never a mix. On any error the old file is untouched and the temporary is removed.
Status write_atomic(const std::filesystem::path& path, std::string_view data,
                    const AtomicWriteOptions& options = {});

// Whether entry is the name write_atomic gives the temporary sibling of a file named name
// ("{name}.{8 letters}.tmp"): what a writer killed before its rename leaves behind.
bool is_atomic_temp_of(std::string_view entry, std::string_view name);

// Writes path in place (created or truncated, never through a symbolic link), then fsyncs the
// file and its folder.
// For files that are written once and must be on disk before anyone is told about them.
Status write_and_sync(const std::filesystem::path& path, std::string_view data,
                      std::optional<mode_t> mode = std::nullopt);

// fsync of a folder, so that entries created, renamed or removed in it are durable.
Status sync_dir(const std::filesystem::path& dir);

// The names in a folder (links followed), without "." and "..", in directory order.
Result<std::vector<std::string>> entry_names(const std::filesystem::path& dir);

// Removes path and everything below it without ever following a symbolic link: a link (at path
// or anywhere below) is unlinked itself, so a link cannot lead the removal outside the tree.
// A missing path is success. The error names the entry that could not be removed:
// "{entry}: {strerror}".
Status remove_tree_no_follow(const std::filesystem::path& path);

// Opens a private file without following a symbolic link (O_NOFOLLOW | O_CLOEXEC), then checks
// with fstat that it is a regular file owned by the current user. flags are the usual open
// flags (O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, ...); create_mode applies with O_CREAT.
// A FIFO or device is refused without blocking. Errors: "{path} is a symbolic link.",
// "{path} is not a regular file.", "{path} is not owned by the current user.", or the errno text.
Result<UniqueFd> open_private(const std::filesystem::path& path, int flags,
                              mode_t create_mode = 0600);

// Reads a whole file, refusing (code "too_large", "{path} is larger than {max} bytes.") one
// larger than max_bytes without reading it whole. The file must be a regular file (a FIFO is
// refused without blocking). Follows symbolic links; use read_private_file for private files.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// read_file through open_private (no symbolic links, regular file of the user).
Result<std::string> read_private_file(const std::filesystem::path& path, std::size_t max_bytes);

// Reads an open descriptor to its end under the same cap (size checked with fstat first).
Result<std::string> read_fd_capped(int fd, std::size_t max_bytes, std::string_view what);

// Error code of an over-size read.
inline constexpr std::string_view kTooLarge = "too_large";

}  // namespace quillo::files
