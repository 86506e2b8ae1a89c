/*
 * Works out where the program keeps its data, cache, logs and runtime files, and gives those
 * folders owner-only modes. The path functions build on each other: an absolute XDG variable wins,
 * else home_dir() supplies the base, and a missing HOME travels up as an error through TRY. They
 * create nothing; ensure_private_runtime_dir and make_own_folders_private do that, and
 * tighten_tree handles what already lies below a folder. Variables are read through the EnvLookup
 * passed in, so a caller can use process_env() or a source of its own.
 */
#include "quillo/common/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "quillo/common/fd.h"
#include "quillo/common/private_dir.h"

namespace quillo::paths {
namespace std_fs = std::filesystem;
namespace {

// The folder with every link in its existing part resolved; the part not made yet follows as
// written. Our folders refuse links inside them, so a home folder reached through one (/home ->
// /var/home, a home moved to another disk) must not carry it into the paths built below it.
std_fs::path real_folder(const std_fs::path& folder) {
    std::error_code ec;
    std_fs::path real = std_fs::weakly_canonical(folder, ec);
    // If the path can't be resolved, it is used as written, so a lookup doesn't fail for this
    // reason.
    return ec ? folder : real;
}

// An XDG base folder: the variable when it is set to an absolute path, else HOME + fallback.
Result<std_fs::path> xdg_base(const EnvLookup& env, std::string_view var, std::string_view fallback) {
    // A relative or empty value counts as unset: XDG_DATA_HOME=data still gives HOME/.local/share.
    // HOME is not needed when the variable is usable.
    if (auto v = env(var); v && !v->empty() && v->front() == '/') return real_folder(*v);
    std_fs::path home = TRY(home_dir(env));
    return real_folder(home / fallback);
}

// Length of the UTF-8 white space character at the start of s, 0 if none.
std::size_t space_at_front(std::string_view s) {
    if (s.empty()) return 0;
    // Plain char may be signed; without the cast, 0xc2 would be negative and no multi-byte test
    // would match.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (s.size() >= 2 && c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
    if (s.size() >= 3) {
        unsigned c1 = b(1), c2 = b(2);
        if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;                   // U+1680
        if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf))
            return 3;                                                          // U+2000..200A, 2028, 2029, 202F
        if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;                   // U+205F
        if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;                   // U+3000
    }
    return 0;
}

// Length of the UTF-8 white space character at the end of s, 0 if none.
std::size_t space_at_back(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        std::string_view tail = s.substr(s.size() - len);
        // The character must fill the whole tail: for a text ending in e3 80 80, lengths 1 and 2
        // give 0 and length 3 gives 3, while " a" gives 1 at length 2 and is refused.
        if (space_at_front(tail) == len) return len;
    }
    return 0;
}

}  // namespace

EnvLookup process_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

Result<std_fs::path> home_dir(const EnvLookup& env) {
    auto home = env("HOME");
    // A relative HOME is refused, as each path built on it would depend on the working folder.
    if (!home || home->empty() || home->front() != '/') return fail(std::string(kHomeUnavailable));
    return std_fs::path(*home);
}

Result<std_fs::path> data_home(const EnvLookup& env) { return xdg_base(env, "XDG_DATA_HOME", ".local/share"); }

Result<std_fs::path> app_support_dir(const EnvLookup& env) { return TRY(data_home(env)) / kDataFolderName; }

Result<std_fs::path> app_model_base(const EnvLookup& env) { return data_home(env); }

Result<std_fs::path> cache_dir(std::string_view bundle_id, const EnvLookup& env) {
    return TRY(xdg_base(env, "XDG_CACHE_HOME", ".cache")) / bundle_id;
}

Result<std_fs::path> logs_dir(std::string_view bundle_id, const EnvLookup& env) {
    return TRY(xdg_base(env, "XDG_STATE_HOME", ".local/state")) / bundle_id / "logs";
}

std_fs::path private_runtime_path(std::string_view name, const EnvLookup& env) {
    // Used as written, without real_folder. The fallback carries the effective user id, so users
    // sharing /tmp get different paths: "app" for user 1000 becomes /tmp/app-1000.
    if (auto v = env("XDG_RUNTIME_DIR"); v && !v->empty() && v->front() == '/') return std_fs::path(*v) / name;
    return std_fs::path("/tmp") / fmt::format("{}-{}", name, ::geteuid());
}

// Callers must use the returned path: claim_private_dir may settle on a sibling of the one asked
// for.
Result<std_fs::path> ensure_private_runtime_dir(std::string_view name, const EnvLookup& env) {
    return claim_private_dir(private_runtime_path(name, env));
}

Status make_own_folders_private(std::string_view bundle_id, const EnvLookup& env) {
    const std_fs::path logs = TRY(logs_dir(bundle_id, env));
    // The parent of logs comes before logs, so that mkdir makes it with 0700 and
    // create_directories doesn't make it with the default mode.
    for (const std_fs::path& folder :
         {TRY(app_support_dir(env)), TRY(cache_dir(bundle_id, env)), logs.parent_path(), logs}) {
        std::error_code ec;
        // The error is not looked at here: without a parent, the mkdir below fails and reports it.
        if (folder.has_parent_path()) std_fs::create_directories(folder.parent_path(), ec);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(errno_error(fmt::format("Could not create {}", folder.string())));
        UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0) return fail(errno_error(fmt::format("Could not open {}", folder.string())));
        // This also restores bits the umask took from mkdir. A folder owned by another user keeps
        // its mode and doesn't fail the call.
        if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
            return fail(errno_error(fmt::format("Could not set the mode of {}", folder.string())));
    }
    return {};
}

void tighten_tree(const std_fs::path& folder) {
    // A list of folders still to visit replaces recursion. The starting folder's own mode is not
    // changed, and entries that can't be read are skipped.
    std::vector<std_fs::path> pending{folder};
    while (!pending.empty()) {
        std_fs::path dir = std::move(pending.back());
        pending.pop_back();
        DIR* listing = ::opendir(dir.c_str());
        if (!listing) continue;
        while (const dirent* entry = ::readdir(listing)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            std_fs::path child = dir / std::string(name);
            struct stat st {};
            // lstat looks at a link itself, so links are not followed down; another user's folder
            // is not entered either.
            if (::lstat(child.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
            if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
            // Drops the group and other bits and keeps the owner's: 0644 becomes 0600, 0755
            // becomes 0700.
            if ((st.st_mode & 077) != 0) ::chmod(child.c_str(), st.st_mode & 07700);
            if (S_ISDIR(st.st_mode)) pending.push_back(std::move(child));
        }
        ::closedir(listing);
    }
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = space_at_front(text)) text.remove_prefix(n);
    while (std::size_t n = space_at_back(text)) text.remove_suffix(n);
    return text;
}

Result<std::string> expand_tilde_path(std::string_view input, const EnvLookup& env) {
    std::string_view path = trim_white_space(input);
    // HOME is needed only for "~" and "~/..."; "~user/x" comes back unchanged.
    if (path == "~") return TRY(home_dir(env)).string();
    if (path.starts_with("~/")) {
        std::string home = TRY(home_dir(env)).string();
        // "$HOME/" + rest; a HOME ending in "/" does not double the slash.
        if (!home.empty() && home.back() == '/') home.pop_back();
        // substr(1) keeps the slash: "~/x" with HOME=/home/a gives /home/a/x, and with HOME=/
        // gives /x.
        return home + std::string(path.substr(1));
    }
    return std::string(path);
}

}  // namespace quillo::paths
