/*
 * Resolves a slash-separated key to something below a root folder, one component at a time,
 * holding a descriptor for each folder while the next name is opened in it. The walk behind file
 * and openFile stops with an error at the first component of the wrong kind, while lookup makes
 * its own descent because it reports such a component as a result. validateOutput joins the folder
 * check to file for paths that may not exist yet. Failed system calls come back as errno errors
 * with the path reached, and broken rules as the header's fixed messages.
 */
#include "take/RecordingRecoveryFileAccess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "types/CaptureErrors.h"

namespace quillo::capture::RecordingRecovery {

namespace fs = std::filesystem;

Error posixError(const fs::path& path, int err) {
    return systemError(kErrnoDomain, err, fmt::format("{}: {}", path.string(), std::strerror(err)));
}

// Compares the code as text, so this must stay in step with the form systemError gives it.
bool isPosixError(const Error& e, int err) {
    return e.code == std::string(kErrnoDomain) + ":" + std::to_string(err);
}

namespace {

// "a//b" gives "a", "", "b" and "a/" gives "a", "", so checkKey can see stray slashes. The result
// has at least one part, and the parts are views into the key's own storage.
std::vector<std::string_view> splitKeepingEmpty(std::string_view key) {
    std::vector<std::string_view> parts;
    while (true) {
        auto slash = key.find('/');
        parts.push_back(key.substr(0, slash));
        if (slash == std::string_view::npos) break;
        key.remove_prefix(slash + 1);
    }
    return parts;
}

struct Walked {
    UniqueFd parent;  // the folder holding the file (O_PATH)
    UniqueFd node;    // the file itself (O_PATH)
    struct stat st {};
    std::string name;
    fs::path path;
};

Result<Walked> walk(const fs::path& root, std::string_view key) {
    TRY(checkKey(key));
    Walked w;
    w.path = root;
    // No O_NOFOLLOW here: the root itself may be reached through a link.
    w.node = UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!w.node) return std::unexpected(posixError(root, errno));
    auto parts = splitKeepingEmpty(key);
    for (size_t i = 0; i < parts.size(); ++i) {
        w.name = std::string(parts[i]);
        w.path /= w.name;
        UniqueFd next(::openat(w.node.get(), w.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::unexpected(posixError(w.path, errno));
        if (::fstat(next.get(), &w.st) != 0) return std::unexpected(posixError(w.path, errno));
        // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so links must be refused
        // here by type.
        if (S_ISLNK(w.st.st_mode)) return fail(std::string(kCannotReadLinkOrInvalidPath));
        bool last = i + 1 == parts.size();
        if (last ? !S_ISREG(w.st.st_mode) : !S_ISDIR(w.st.st_mode))
            return fail(std::string(kCannotReadLinkOrInvalidPath));
        // For "a/b" the pair goes from root and a to a and b, so the loop ends with the file and
        // its folder.
        w.parent = std::move(w.node);
        w.node = std::move(next);
    }
    return w;
}

}  // namespace

Status checkKey(std::string_view key) {
    if (key.empty() || key.front() == '/' || key.find('\\') != std::string_view::npos)
        return fail(std::string(kInvalidFragment));
    for (auto part : splitKeepingEmpty(key))
        if (part.empty() || part == "." || part == "..") return fail(std::string(kInvalidFragment));
    return {};
}

Status checkDirectory(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(posixError(folder, errno));
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return fail(std::string(kRealDirectoriesRequired));
    return {};
}

Result<fs::path> file(const fs::path& root, std::string_view key) {
    auto w = TRY(walk(root, key));
    return w.path;
}

Result<UniqueFd> openFile(const fs::path& root, std::string_view key) {
    auto w = TRY(walk(root, key));
    // Reopen by name under the checked folder, then make sure it is still the checked file.
    UniqueFd fd(::openat(w.parent.get(), w.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // Without O_PATH, a link under this name fails with ELOOP; it gets the same message as in
        // walk.
        if (errno == ELOOP) return fail(std::string(kCannotReadLinkOrInvalidPath));
        return std::unexpected(posixError(w.path, errno));
    }
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return std::unexpected(posixError(w.path, errno));
    // The walk's descriptor is still open, so the inode number cannot have been reused: equal
    // device and inode mean the same file.
    if (!S_ISREG(now.st_mode) || now.st_dev != w.st.st_dev || now.st_ino != w.st.st_ino)
        return fail(std::string(kCannotReadLinkOrInvalidPath));
    // O_NONBLOCK only kept the open from waiting on a FIFO put in the file's place; readers get a
    // blocking descriptor.
    TRY(set_nonblocking(fd.get(), false));
    return fd;
}

Result<EntryKind> lookup(const fs::path& root, std::string_view key) {
    TRY(checkKey(key));
    UniqueFd cur(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur) return std::unexpected(posixError(root, errno));
    fs::path path = root;
    auto parts = splitKeepingEmpty(key);
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string name(parts[i]);
        path /= name;
        UniqueFd next(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            if (errno == ENOENT || errno == ENOTDIR) return EntryKind::missing;
            return std::unexpected(posixError(path, errno));
        }
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) return std::unexpected(posixError(path, errno));
        if (S_ISLNK(st.st_mode)) return EntryKind::symlink;
        if (i + 1 == parts.size()) {
            if (S_ISREG(st.st_mode)) return EntryKind::regular;
            if (S_ISDIR(st.st_mode)) return EntryKind::directory;
            return EntryKind::other;
        }
        // A file, FIFO or device in the middle of the key leaves nothing below it to find.
        if (!S_ISDIR(st.st_mode)) return EntryKind::missing;
        cur = std::move(next);
    }
    return EntryKind::missing;
}

Status validateOutput(const fs::path& url, const fs::path& root) {
    TRY(checkDirectory(url.parent_path()));
    struct stat st {};
    // stat follows links, so success means something exists at the far end; file then checks each
    // component from the root.
    if (::stat(url.c_str(), &st) == 0) {
        std::string p = url.string();
        std::string r = root.string();
        // A path outside the root would have its tail checked against the wrong folder.
        if (!(p.size() > r.size() + 1 && p.starts_with(r) && p[r.size()] == '/'))
            return fail(std::string(kCannotReadLinkOrInvalidPath));
        // Root "/t" and path "/t/a" give key "a", while "/tx/a" was refused because its third
        // character is not a slash. The comparison is textual, so a root ending in a slash does
        // not match.
        std::string key = p.substr(r.size() + 1);
        TRY(file(root, key));
        return {};
    }
    // Nothing under this name at all, so it is free to be written.
    if (::lstat(url.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) return fail(std::string(kCannotReplaceLink));
    return {};
}

}  // namespace quillo::capture::RecordingRecovery
