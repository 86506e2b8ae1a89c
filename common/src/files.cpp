/*
 * Reads, writes and removes files with explicit rules about links, file types, ownership and
 * durability. Atomic writes go to a temporary in the target's folder, which is then renamed over
 * the target, while in-place writes truncate the target itself. Reads share one capped loop, which
 * the path-based readers enter after checking the opened descriptor. Tree removal works downward
 * through folder descriptors and treats entries that have already vanished as removed.
 */
#include "quillo/common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "quillo/common/ids.h"

namespace quillo::files {
namespace std_fs = std::filesystem;
namespace {

std_fs::path folder_of(const std_fs::path& path) {
    // A bare name such as "a.txt" has an empty parent, and opening an empty path fails, so the
    // current folder is named explicitly.
    std_fs::path dir = path.parent_path();
    return dir.empty() ? std_fs::path(".") : dir;
}

Status close_checked(UniqueFd& fd, const std::string& shown) {
    // close can report a deferred write error (NFS, quotas); the descriptor is gone either way.
    int raw = fd.release();
    if (::close(raw) != 0 && errno != EINTR) return fail(errno_error(fmt::format("Could not write {}", shown)));
    return {};
}

Status write_synced(int fd, std::string_view data, const std::string& shown) {
    if (auto w = write_all(fd, data); !w) return fail(w.error().wrapped(fmt::format("Could not write {}", shown)));
    if (::fsync(fd) != 0) return fail(errno_error(fmt::format("Could not sync {}", shown)));
    return {};
}

// Says what is at path when an open with O_NOFOLLOW failed, for a clearer message.
Error open_error(const std_fs::path& path, int err) {
    const std::string shown = path.string();
    struct stat st {};
    if (err != ENOENT && ::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return Error(fmt::format("{} is a symbolic link.", shown));
        if (!S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a regular file.", shown));
    }
    return errno_error(fmt::format("Could not open {}", shown), err);
}

}  // namespace

// A new or renamed entry lives in the folder, not in the file, so syncing the file alone does not
// make its name survive a power loss.
Status sync_dir(const std_fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(errno_error(fmt::format("Could not open {}", dir.string())));
    // Some file systems cannot sync a folder (EINVAL); there is nothing more to do on them.
    if (::fsync(fd.get()) != 0 && errno != EINVAL)
        return fail(errno_error(fmt::format("Could not sync {}", dir.string())));
    return {};
}

Status write_atomic(const std_fs::path& path, std::string_view data, const AtomicWriteOptions& options) {
    const std::string shown = path.string();
    // A path that ends in a slash has an empty file name and is refused before anything is
    // created.
    if (path.filename().empty()) return fail("Could not write {}: not a file name.", shown);
    const std_fs::path dir = folder_of(path);

    std::string temp_name;
    int excl = O_EXCL;
    if (options.temp_name) {
        temp_name = *options.temp_name;
        excl = O_TRUNC;  // a temporary left by a crashed writer is taken over
    } else {
        // For "a.json" this gives a name like "a.json.qwertyui.tmp". is_atomic_temp_of recognises
        // exactly this shape, so the two must change together.
        temp_name = fmt::format("{}.{}.tmp", path.filename().string(), TRY(ids::random_letters(8)));
    }
    // The temporary sits beside the target because rename cannot cross file systems and fails with
    // EXDEV.
    const std_fs::path temp = dir / temp_name;
    std::optional<mode_t> mode = options.mode;
    if (!mode) {
        struct stat old {};
        // Without a requested mode the replacement keeps the permission bits of the existing
        // regular file. If there is none, mode stays empty and the new file gets 0666 less the
        // umask.
        if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
    }
    const mode_t create_mode = mode.value_or(0666);

    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | excl | O_NOFOLLOW | O_CLOEXEC, create_mode));
    if (!fd) return fail(errno_error(fmt::format("Could not create {}", temp.string())));

    // TRY inside the lambda returns from the lambda, not from write_atomic, so a failure at any
    // step up to the rename reaches the one cleanup below.
    auto finish = [&]() -> Status {
        // The umask may have removed bits at creation, and a taken-over temporary keeps its old
        // mode, so a known mode is set again on the descriptor.
        if (mode && ::fchmod(fd.get(), *mode) != 0)
            return fail(errno_error(fmt::format("Could not set the mode of {}", temp.string())));
        if (options.sync) {
            TRY(write_synced(fd.get(), data, temp.string()));
        } else if (auto w = write_all(fd.get(), data); !w) {
            return fail(w.error().wrapped(fmt::format("Could not write {}", temp.string())));
        }
        TRY(close_checked(fd, temp.string()));
        // The hook runs once the data is written and closed but before the target changes. If it
        // fails, the old target stays as it was and the temporary is removed.
        if (options.before_rename) TRY(options.before_rename());
        if (::rename(temp.c_str(), path.c_str()) != 0)
            return fail(errno_error(fmt::format("Could not replace {}", shown)));
        return {};
    };
    if (auto done = finish(); !done) {
        fd.reset();
        ::unlink(temp.c_str());
        return done;
    }
    // The folder is synced after the rename so that the new name lasts. An error from here comes
    // when the target already holds the new data.
    return options.sync ? sync_dir(dir) : Status{};
}

bool is_atomic_temp_of(std::string_view entry, std::string_view name) {
    constexpr std::size_t kLetters = 8;
    constexpr std::string_view kSuffix = ".tmp";
    // For the name "a.json" the length must be 6 + 1 + 8 + 4 = 19. Testing it first keeps the
    // index of the dot and the substring below within entry.
    if (name.empty() || entry.size() != name.size() + 1 + kLetters + kSuffix.size() || !entry.starts_with(name) ||
        entry[name.size()] != '.' || !entry.ends_with(kSuffix))
        return false;
    std::string_view letters = entry.substr(name.size() + 1, kLetters);
    return std::all_of(letters.begin(), letters.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Writes in place: the old content is gone as soon as the open succeeds, so a failure afterwards
// can leave the file empty or partly written. Use write_atomic where readers must see either the
// old or the new content.
Status write_and_sync(const std_fs::path& path, std::string_view data, std::optional<mode_t> mode) {
    const std::string shown = path.string();
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode.value_or(0666)));
    if (!fd) return fail(open_error(path, errno));
    if (mode && ::fchmod(fd.get(), *mode) != 0)
        return fail(errno_error(fmt::format("Could not set the mode of {}", shown)));
    TRY(write_synced(fd.get(), data, shown));
    TRY(close_checked(fd, shown));
    return sync_dir(folder_of(path));
}

Result<UniqueFd> open_private(const std_fs::path& path, int flags, mode_t create_mode) {
    const std::string shown = path.string();
    // O_NONBLOCK keeps a FIFO from blocking the open; O_TRUNC waits until the file is checked.
    const int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    UniqueFd fd(::open(path.c_str(), open_flags, create_mode));
    if (!fd) return fail(open_error(path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_error(fmt::format("Could not inspect {}", shown)));
    if (!S_ISREG(st.st_mode)) return fail("{} is not a regular file.", shown);
    // The type and owner are read from the descriptor, so they describe the very file that is
    // returned, even if the path is changed meanwhile.
    if (st.st_uid != ::geteuid()) return fail("{} is not owned by the current user.", shown);
    // O_NONBLOCK was added for the open alone and is taken off again, unless the caller asked for
    // it.
    if (!(flags & O_NONBLOCK)) TRY(set_nonblocking(fd.get(), false));
    // Truncation happens after the checks, so a refused file keeps its content. Read-only access
    // skips it because ftruncate needs a descriptor open for writing.
    if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY && ::ftruncate(fd.get(), 0) != 0)
        return fail(errno_error(fmt::format("Could not truncate {}", shown)));
    return fd;
}

// Reads from the descriptor's current position to its end. The size check up front is a shortcut
// for regular files; the loop enforces the cap for pipes and for files that grow while being read.
Result<std::string> read_fd_capped(int fd, std::size_t max_bytes, std::string_view what) {
    auto too_large = [&] {
        return fail_code(std::string(kTooLarge), fmt::format("{} is larger than {} bytes.", what, max_bytes));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno_error(fmt::format("Could not inspect {}", what)));
    if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();

    std::string out;
    if (S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
    std::vector<char> buf(64 * 1024);
    for (;;) {
        // Never more than one byte past the cap: enough to see that the file grew past it.
        std::size_t room = max_bytes - out.size() + 1;
        auto n = read_some(fd, buf.data(), std::min(buf.size(), room));
        if (!n) return fail(n.error().wrapped(fmt::format("Could not read {}", what)));
        if (*n == 0) return out;
        // With a cap of 10 and 8 bytes held, room is 3: reading 3 makes 11 and is refused, while
        // reading 2 gives exactly 10 and the next round looks for the end.
        if (out.size() + *n > max_bytes) return too_large();
        out.append(buf.data(), *n);
    }
}

// Follows symbolic links and accepts any owner, unlike read_private_file. The open is non-blocking
// so that a FIFO without a writer reaches the type check instead of hanging.
Result<std::string> read_file(const std_fs::path& path, std::size_t max_bytes) {
    const std::string shown = path.string();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(errno_error(fmt::format("Could not open {}", shown)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_error(fmt::format("Could not inspect {}", shown)));
    if (!S_ISREG(st.st_mode)) return fail("{} is not a regular file.", shown);
    TRY(set_nonblocking(fd.get(), false));
    return read_fd_capped(fd.get(), max_bytes, shown);
}

Result<std::string> read_private_file(const std_fs::path& path, std::size_t max_bytes) {
    UniqueFd fd = TRY(open_private(path, O_RDONLY));
    return read_fd_capped(fd.get(), max_bytes, path.string());
}

namespace {

Error entry_error(const std_fs::path& entry, int err) { return Error(fmt::format("{}: {}", entry.string(), std::strerror(err))); }

// The names in the open folder dir (without "." and ".."), in directory order.
Result<std::vector<std::string>> entry_names_at(int dir, const std_fs::path& shown) {
    // closedir closes the descriptor it was given, so a duplicate is handed over and dir stays
    // open for the caller. The two share one read position, hence the rewind before listing.
    int listing = ::dup(dir);
    if (listing < 0) return fail(entry_error(shown, errno));
    DIR* d = ::fdopendir(listing);
    if (!d) {
        int err = errno;
        ::close(listing);
        return fail(entry_error(shown, err));
    }
    ::rewinddir(d);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // is cleared before each call and saved before closedir can change it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
        errno = 0;
    }
    int read_err = errno;
    ::closedir(d);
    if (read_err != 0) return fail(entry_error(shown, read_err));
    return names;
}

// Empties the open folder dir; every entry is reached through dir's descriptor, so a folder
// swapped for a link meanwhile is never entered.
Status clear_folder_at(int dir, const std_fs::path& shown) {
    // The names are collected before anything is removed, so deletions do not disturb a listing in
    // progress. Each level of nesting keeps one descriptor open during the recursion.
    const auto names = TRY(entry_names_at(dir, shown));
    for (const auto& name : names) {
        const std_fs::path entry = shown / name;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return fail(entry_error(entry, errno));
        }
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub) {
                TRY(clear_folder_at(sub.get(), entry));
                if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
                return fail(entry_error(entry, errno));
            }
            // Replaced by a link or a file since the look: fall through and unlink that.
            if (errno != ELOOP && errno != ENOTDIR) return fail(entry_error(entry, errno));
        }
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return fail(entry_error(entry, errno));
    }
    return {};
}

}  // namespace

Result<std::vector<std::string>> entry_names(const std_fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(entry_error(dir, errno));
    return entry_names_at(fd.get(), dir);
}

// Succeeds when nothing is at path. If path itself is a symbolic link, the link is removed and its
// target is left alone.
Status remove_tree_no_follow(const std_fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail(entry_error(path, errno));
    }
    if (S_ISDIR(st.st_mode)) {
        UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir) {
            TRY(clear_folder_at(dir.get(), path));
            if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
            return fail(entry_error(path, errno));
        }
        if (errno != ELOOP && errno != ENOTDIR) return fail(entry_error(path, errno));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(entry_error(path, errno));
    return {};
}

}  // namespace quillo::files
