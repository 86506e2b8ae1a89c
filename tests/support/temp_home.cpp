/*
 * Makes a temporary folder tree, points the home and XDG variables into it, and undoes both at
 * destruction. Each change made through set_env first records the variable's earlier value, which
 * the destructor puts back before it deletes the tree. The environment belongs to the whole
 * process, so two of these objects alive at once must end in reverse order of their creation.
 */
#include "support/temp_home.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quillo::test {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const char* what, const std::string& detail) {
    std::fprintf(stderr, "TempHome: %s: %s\n", what, detail.c_str());
    std::abort();
}

// Keeps an unset variable (no value) apart from an empty one, so that put_env can restore either
// state.
std::optional<std::string> get_env(const std::string& name) {
    if (const char* v = ::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
}

void put_env(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

// Tests may leave read-only folders behind (to provoke write errors); give the owner access back
// so that the whole tree can go.
void make_removable(const fs::path& root) {
    std::error_code ec;
    // The root comes first, since the iterator below has to open it.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        // Access is added before the iterator's next step descends into the folder. Links are left
        // out because changing permissions follows them, possibly to a target outside the tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
}

}  // namespace

TempHome::TempHome() {
    std::string base = get_env("TMPDIR").value_or("/tmp");
    // value_or covers only an unset TMPDIR; one set to an empty string gets here.
    if (base.empty()) base = "/tmp";
    std::string pattern = (fs::path(base) / "quillo-home-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so pattern then holds the real path.
    if (!::mkdtemp(pattern.data())) die("mkdtemp failed", std::strerror(errno));
    home_ = pattern;

    std::error_code ec;
    for (const fs::path& dir : {data_home(), cache_home(), state_home(), config_home(), runtime_dir()}) {
        fs::create_directories(dir, ec);
        if (ec) die("cannot create", dir.string() + ": " + ec.message());
    }
    // create_directories leaves the mode to the umask; this sets it to exactly 0700.
    if (::chmod(runtime_dir().c_str(), 0700) != 0) die("chmod failed", std::strerror(errno));

    set_env("HOME", home_.string());
    set_env("XDG_DATA_HOME", data_home().string());
    set_env("XDG_CACHE_HOME", cache_home().string());
    set_env("XDG_STATE_HOME", state_home().string());
    set_env("XDG_CONFIG_HOME", config_home().string());
    set_env("XDG_RUNTIME_DIR", runtime_dir().string());
}

TempHome::~TempHome() {
    // Restore in reverse so a variable set twice ends with its original value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put_env(it->first, it->second);
    make_removable(home_);
    std::error_code ec;
    fs::remove_all(home_, ec);
    // A leftover folder is only reported, as a destructor has no result to return.
    if (ec) std::fprintf(stderr, "TempHome: could not remove %s: %s\n", home_.c_str(), ec.message().c_str());
}

// Keeps only the first value: with A=1 outside, setting A to 2 and then 3 still restores 1.
void TempHome::remember(const std::string& name) {
    bool known = std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; });
    if (!known) saved_.emplace_back(name, get_env(name));
}

void TempHome::set_env(const std::string& name, const std::optional<std::string>& value) {
    remember(name);
    put_env(name, value);
}

}  // namespace quillo::test
