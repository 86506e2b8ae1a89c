/*
 * Turns a path given as text into an open descriptor or a resolved path below the recordings root
 * or the exports root. locate splits the text into parts and matches them against both roots,
 * walk_to_parent opens the folders between the root and the last part one at a time, and the
 * public functions then open that part or hand it back by name. Each opened folder is the base of
 * the next open. Nothing is kept between calls: the roots are worked out anew each time, and
 * errors leave through TRY.
 */
#include "zoom/zoom_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "account/access_control.h"
#include "recording/recording_storage.h"

namespace quillo::desktop::zoom {

namespace fs = std::filesystem;

namespace {

std::string ec_text(const std::error_code& ec) { return ec.message(); }

// The parts of an absolute path; none when a part is "." or "..".
std::optional<std::vector<std::string>> parts_of(const fs::path& p) {
    std::vector<std::string> out;
    // relative_path drops the leading "/", so "/data/Recordings/t1/" gives "data", "Recordings",
    // "t1".
    for (const auto& part : p.relative_path()) {
        const std::string s = part.string();
        if (s.empty()) continue;  // a trailing slash
        // Refused rather than folded: removing "x/.." as text can name another folder than the
        // system would reach when x is a link.
        if (s == "." || s == "..") return std::nullopt;
        out.push_back(s);
    }
    return out;
}

// The rest of path after root when path is spelled inside root.
std::optional<std::vector<std::string>> rest_after(const std::vector<std::string>& path, const fs::path& root) {
    // Only the root is normalized, so a "." or ".." in its own spelling cannot keep it from
    // matching; the caller's path is compared as written.
    auto root_parts = parts_of(root.lexically_normal());
    if (!root_parts || root_parts->size() > path.size()) return std::nullopt;
    for (std::size_t i = 0; i < root_parts->size(); ++i) {
        if ((*root_parts)[i] != path[i]) return std::nullopt;
    }
    // An empty list means the path is the root itself and differs from nullopt, which means
    // outside. With root /data/Recordings, /data/Recordings/t1/a leaves {t1, a}, while
    // /data/Recordings2/t1 already fails at the second part.
    return std::vector<std::string>(path.begin() + static_cast<std::ptrdiff_t>(root_parts->size()), path.end());
}

struct Located {
    fs::path canonical_root;
    std::vector<std::string> rest;
};

// Which root the path is spelled in, as built or in its canonical form.
Result<Located> locate(std::string_view text) {
    const fs::path p(text);
    if (!p.is_absolute()) return fail("{}", outside_roots_text(text));
    auto parts = parts_of(p);
    if (!parts) return fail("{}", outside_roots_text(text));
    using Root = Result<fs::path> (*)();
    using Built = Result<fs::path> (*)(const recording_storage::StorageSettings&);
    const std::pair<Root, Built> roots[] = {{&canonical_recordings_root, &recording_storage::recordings_root},
                                            {&canonical_exports_root, &recording_storage::exports_root}};
    for (const auto& [canonical, built] : roots) {
        // A root that cannot be had only contains nothing.
        auto root = canonical();
        if (!root) continue;
        if (auto rest = rest_after(*parts, *root)) return Located{*root, std::move(*rest)};
        // The built root may itself run through a link. A path spelled that way is matched here,
        // but Located still carries the canonical root, so the link above the root is never among
        // the parts walked.
        if (auto as_built = built({}); as_built) {
            if (auto rest = rest_after(*parts, *as_built)) return Located{*root, std::move(*rest)};
        }
    }
    return fail("{}", outside_roots_text(text));
}

// Opens one part below dir without following a link; a link is refused as outside.
Result<UniqueFd> open_part(int dir, const std::string& name, int flags, std::string_view text) {
    // O_NOFOLLOW covers only the last component of a path, so name has to be a single part; a link
    // in the middle of a longer path would be followed.
    UniqueFd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
        // O_PATH with O_NOFOLLOW opens a link itself instead of failing.
        struct stat st {};
        if ((flags & O_PATH) && ::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode))
            return fail("{}", outside_roots_text(text));
        return fd;
    }
    // Saved first, because the fstatat below can overwrite errno.
    const int err = errno;
    struct stat st {};
    // A link gives ELOOP, or ENOTDIR when O_DIRECTORY is set as well. A plain file in the place of
    // a folder also gives ENOTDIR, so the entry's type decides which message is returned.
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return fail("{}", outside_roots_text(text));
    return fail("Could not resolve path {}: {}", text, errno_text(err));
}

// For parts {t1, segments, video} this opens t1 and segments and returns "video" unopened, with
// real ending in t1/segments. The last part need not exist.
Result<ConfinedParent> walk_to_parent(std::string_view text, bool allow_root_itself) {
    Located at = TRY(locate(text));
    UniqueFd dir(::open(at.canonical_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail("Could not resolve path {}: {}", text, errno_text());
    if (at.rest.empty()) {
        if (!allow_root_itself) return fail("Path {} has no parent directory.", text);
        // The empty name marks the root itself; open_within_roots tests for it.
        return ConfinedParent{std::move(dir), at.canonical_root, ""};
    }
    fs::path real = at.canonical_root;
    for (std::size_t i = 0; i + 1 < at.rest.size(); ++i) {
        // The child is opened before the assignment replaces dir, so the parent descriptor is
        // still valid during the call.
        dir = TRY(open_part(dir.get(), at.rest[i], O_PATH | O_DIRECTORY, text));
        real /= at.rest[i];
    }
    return ConfinedParent{std::move(dir), real, at.rest.back()};
}

}  // namespace

std::string outside_roots_text(std::string_view path) {
    return fmt::format("Path {} is outside the recording storage roots and is not accessible to the zoom bridge.", path);
}

Result<fs::path> canonical_recordings_root() {
    const fs::path root = TRY(recording_storage::recordings_root());
    std::error_code ec;
    // Needed before fs::canonical, which fails on a missing path; a folder that already exists is
    // no error.
    fs::create_directories(root, ec);
    if (ec) return fail("Could not create recordings root: {}", ec_text(ec));
    fs::path canonical = fs::canonical(root, ec);
    if (ec) return fail("Could not canonicalize recordings root: {}", ec_text(ec));
    return canonical;
}

Result<fs::path> canonical_exports_root() {
    const fs::path root = TRY(recording_storage::exports_root());
    struct stat st {};
    // lstat looks at the entry itself and has to run before create_directories, which accepts a
    // link to a folder as an existing folder. A missing entry falls through and is created.
    if (::lstat(root.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return fail("Zoom exports dir is a symlink and is refused; remove it and retry.");
        if (!S_ISDIR(st.st_mode)) return fail("Zoom exports path exists but is not a directory.");
    }
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return fail("Could not create zoom exports dir: {}", ec_text(ec));
    fs::path canonical = fs::canonical(root, ec);
    if (ec) return fail("Could not canonicalize zoom exports dir: {}", ec_text(ec));
    return canonical;
}

Result<std::optional<fs::path>> canonical_take_dir(std::string_view recording_id) {
    const std::string id = TRY(access_control::validate_recording_id(recording_id));
    const fs::path take = TRY(recording_storage::take_dir(id));
    const fs::path root = TRY(canonical_recordings_root());
    std::error_code ec;
    fs::path canonical = fs::canonical(take, ec);
    // A missing take is a successful, empty answer; other resolving errors fail the call.
    if (ec == std::errc::no_such_file_or_directory) return std::optional<fs::path>();
    if (ec) return fail("Could not resolve the take directory for {}: {}", id, ec_text(ec));
    // Both sides are canonical here, so a take folder that links elsewhere shows its real place
    // and is refused.
    if (!is_inside(canonical, root))
        return fail("Take directory for {} resolves outside the recordings root and is refused.", id);
    return std::optional<fs::path>(std::move(canonical));
}

Result<fs::path> fd_real_path(int fd) {
    std::error_code ec;
    // On Linux this link holds the path the kernel has for the descriptor now, so it follows a
    // rename; for a deleted file the text ends in " (deleted)".
    fs::path p = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    if (ec) return fail("Could not resolve export fd path: {}", ec_text(ec));
    return p;
}

Result<ConfinedEntry> open_within_roots(std::string_view text, int open_flags) {
    ConfinedParent parent = TRY(walk_to_parent(text, true));
    if (parent.name.empty()) {
        // The parent was opened with O_PATH and cannot be read from, so "." opens the same folder
        // again with the caller's flags.
        UniqueFd fd(::openat(parent.dir.get(), ".", open_flags | O_CLOEXEC));
        if (!fd) return fail("Could not resolve path {}: {}", text, errno_text());
        return ConfinedEntry{std::move(fd), parent.real};
    }
    UniqueFd fd = TRY(open_part(parent.dir.get(), parent.name, open_flags, text));
    return ConfinedEntry{std::move(fd), parent.real / parent.name};
}

Result<ConfinedParent> open_parent_within_roots(std::string_view text) { return walk_to_parent(text, false); }

Result<fs::path> resolve_existing_within_roots(std::string_view text) {
    // O_PATH is enough to show that the entry exists and needs no read permission on it. The
    // descriptor closes on return; only the path is handed out.
    ConfinedEntry e = TRY(open_within_roots(text, O_PATH));
    return e.real;
}

}  // namespace quillo::desktop::zoom
