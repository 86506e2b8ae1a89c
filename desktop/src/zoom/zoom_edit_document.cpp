/*
 * Reads and replaces the one edit document kept inside a recording's take folder, passing its text
 * through without parsing it. Both directions resolve the id to a folder first, then work relative
 * to an open descriptor of that folder, so later steps stay in the same directory even if its path
 * is renamed. Loading checks type, size and encoding before it returns text. Saving writes a
 * temporary sibling, flushes it and renames it over the old document, so a failure before the
 * rename leaves the previous edit intact.
 */
#include "zoom/zoom_edit_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "quillo/common/fd.h"
#include "quillo/common/utf8.h"
#include "recording/recording_storage.h"
#include "zoom/zoom_paths.h"

namespace quillo::desktop::zoom {

namespace {

// Shared by all saves in the process: together with the pid it gives each one its own temp name,
// so overlapping saves don't write into one file.
std::atomic<std::uint64_t> g_save_seq{0};

// O_PATH yields a handle that serves as a base for openat but cannot be read or synced; id and
// what only shape the error text.
Result<UniqueFd> open_dir(const std::filesystem::path& dir, std::string_view id, std::string_view what) {
    UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail("Could not {} the edit document for {}: {}", what, id, errno_text());
    return fd;
}

}  // namespace

// An empty optional means there is no take or no document yet, while a zero-length file comes back
// as an empty string.
Result<std::optional<std::string>> zoom_load_edit_document(std::string_view id) {
    auto take = TRY(canonical_take_dir(id));
    if (!take) return std::optional<std::string>();
    UniqueFd dir = TRY(open_dir(*take, id, "open"));
    // O_NONBLOCK keeps a FIFO under this name from blocking the open; the regular-file check below
    // then rejects it.
    UniqueFd fd(::openat(dir.get(), kEditDocumentName.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::string>();
        if (errno == ELOOP) return fail("Edit document for {} is a symlink and is refused.", id);
        return fail("Could not open the edit document for {}: {}", id, errno_text());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("Could not stat the edit document for {}: {}", id, errno_text());
    if (!S_ISREG(st.st_mode)) return fail("Edit document for {} exists but is not a regular file.", id);
    if (static_cast<std::uint64_t>(st.st_size) > kEditDocumentCap)
        return fail("Edit document for {} is {} bytes, over the {}-byte cap.", id, st.st_size, kEditDocumentCap);
    // The spare byte exposes a file that grew after fstat: filling cap + 1 bytes proves it is over
    // the limit.
    std::string text(kEditDocumentCap + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("Could not read the edit document for {}: {}", id, errno_text());
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    text.resize(filled);
    if (filled > kEditDocumentCap) return fail("Edit document for {} is over the {}-byte cap.", id, kEditDocumentCap);
    if (!utf8::is_valid(text)) return fail("Could not read the edit document for {}: stream did not contain valid UTF-8", id);
    return std::optional<std::string>(std::move(text));
}

Status zoom_save_edit_document(std::string_view id, std::string_view document) {
    if (document.size() > kEditDocumentCap)
        return fail("Edit document is {} bytes, over the {}-byte cap.", document.size(), kEditDocumentCap);
    auto take = TRY(canonical_take_dir(id));
    if (!take) return fail("Recording {} has no local editing data on this device, so its edits cannot be saved.", id);
    if (!recording_storage::is_take_dir(*take))
        return fail("{} is not a recording take, so no edit document was written.", take->string());
    // Opened for reading, not with O_PATH, because fsync at the end needs a real descriptor.
    UniqueFd dir(::open(take->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail("Could not create the edit document temp file: {}", errno_text());
    const std::uint64_t seq = g_save_seq.fetch_add(1);
    const std::string temp = fmt::format(".{}.{}.{}.tmp", kEditDocumentName, ::getpid(), seq);
    auto drop_temp = [&] { ::unlinkat(dir.get(), temp.c_str(), 0); };
    UniqueFd fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return fail("Could not create the edit document temp file: {}", errno_text());
    if (auto w = write_all(fd.get(), document); !w) {
        drop_temp();
        return fail("Could not write the edit document: {}", w.error().message);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete contents. errno is saved because unlinkat may overwrite it.
    if (::fsync(fd.get()) != 0) {
        const int err = errno;
        drop_temp();
        return fail("Could not flush the edit document: {}", errno_text(err));
    }
    fd.reset();
    if (::renameat(dir.get(), temp.c_str(), dir.get(), kEditDocumentName.data()) != 0) {
        const int err = errno;
        drop_temp();
        return fail("Could not replace the edit document for {}: {}", id, errno_text(err));
    }
    // The rename itself reaches the disk with the folder.
    (void)::fsync(dir.get());
    return {};
}

}  // namespace quillo::desktop::zoom
