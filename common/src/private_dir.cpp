#include "quillo/common/private_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "quillo/common/diagnostic.h"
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

bool owned_and_unshared(const struct stat& st) {
    if (st.st_uid != ::geteuid()) return false;
    return S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

constexpr std::size_t kSuffixLength = 6;  // mkdtemp's "XXXXXX"

bool is_sibling_name(std::string_view entry, std::string_view base) {
    if (entry.size() != base.size() + 1 + kSuffixLength || !entry.starts_with(base) || entry[base.size()] != '.')
        return false;
    for (char c : entry.substr(base.size() + 1)) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) return false;
    }
    return true;
}

// Our private siblings of path, smallest name first: every starting launch picks the same one.
std::optional<std_fs::path> first_private_sibling(const std_fs::path& path) {
    const std_fs::path parent = path.has_parent_path() ? path.parent_path() : std_fs::path(".");
    const std::string base = path.filename().string();
    DIR* dir = ::opendir(parent.c_str());
    if (!dir) return std::nullopt;
    std::optional<std::string> best;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (!is_sibling_name(name, base) || (best && name >= *best)) continue;
        if (verify_private_dir(parent / std::string(name))) best = std::string(name);
    }
    ::closedir(dir);
    if (!best) return std::nullopt;
    return parent / *best;
}

// Our own folder that only we can have written to may simply be made private.
bool tighten_own_folder(const std_fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !owned_and_unshared(st)) return false;
    return ::fchmod(fd.get(), 0700) == 0;
}

}  // namespace

std::optional<std_fs::path> find_private_dir(const std_fs::path& path) {
    if (verify_private_dir(path)) return path;
    return first_private_sibling(path);
}

Result<std_fs::path> claim_private_dir(const std_fs::path& path) {
    auto own = ensure_private_dir(path);
    if (own) return path;
    struct stat st {};
    // Nothing there and still no folder: the parent is the problem, and a sibling would not help.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(own.error());
    if (tighten_own_folder(path) && verify_private_dir(path)) return path;
    if (auto found = first_private_sibling(path)) {
        native_diagnostic::write_line("Quillo: not using {} ({}); using {}", path.string(), own.error().message,
                                      found->string());
        return *found;
    }
    std::string name = path.string() + "." + std::string(kSuffixLength, 'X');
    if (!::mkdtemp(name.data())) return fail(errno_error(fmt::format("Could not create a folder beside {}", path.string())));
    const std_fs::path made(name);
    // The umask may have taken bits from mkdtemp's 0700.
    if (::chmod(made.c_str(), 0700) != 0) return fail(errno_error(fmt::format("Could not set the mode of {}", name)));
    // A launch starting at the same moment may have made one too: both keep the smallest name.
    std_fs::path chosen = first_private_sibling(path).value_or(made);
    if (chosen != made) ::rmdir(made.c_str());
    native_diagnostic::write_line("Quillo: not using {} ({}); using {}", path.string(), own.error().message,
                                  chosen.string());
    return chosen;
}

}  // namespace quillo
