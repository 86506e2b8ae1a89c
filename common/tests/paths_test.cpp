/*
 * Checks how folder paths are derived from environment variables and how the folders are then
 * created and protected. Variables come from a map wrapped as a lookup function, so the process
 * environment plays no part. Table tests cover the pure path rules, while the link and permission
 * tests work on real files inside a temporary directory. The permission tests depend on order:
 * they set a mode, call the code and then read the mode back.
 */
#include "quillo/common/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

namespace paths = quillo::paths;
using Env = std::map<std::string, std::string>;

// The map is moved into the closure, so the returned function stays usable after the caller's
// temporary is gone. A missing name gives nullopt and an empty variable gives an empty string,
// which keeps the two cases distinct for the tests.
paths::EnvLookup lookup(Env env) {
    return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

struct FolderCase {
    const char* name;
    Env env;
    const char* data;   // app_support_dir; nullptr: "HOME is unavailable."
    const char* cache;  // cache_dir("app.quillo.test")
    const char* logs;   // logs_dir("app.quillo.test")
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }


// An XDG variable counts only when it holds an absolute path; otherwise the folder falls back to
// HOME, which must itself be non-empty and absolute. HOME is needed only for that fallback, so
// xdg_set_without_home succeeds. The data folder has a fixed name, while cache and logs use the
// identifier passed in, with "logs" added below the state folder.
const FolderCase kFolderCases[] = {
    {"home_only", {{"HOME", "/home/ana"}},
     "/home/ana/.local/share/Quillo", "/home/ana/.cache/app.quillo.test", "/home/ana/.local/state/app.quillo.test/logs"},
    {"xdg_set",
     {{"HOME", "/home/ana"}, {"XDG_DATA_HOME", "/data"}, {"XDG_CACHE_HOME", "/cache"}, {"XDG_STATE_HOME", "/state"}},
     "/data/Quillo", "/cache/app.quillo.test", "/state/app.quillo.test/logs"},
    {"xdg_set_without_home",
     {{"XDG_DATA_HOME", "/data"}, {"XDG_CACHE_HOME", "/cache"}, {"XDG_STATE_HOME", "/state"}},
     "/data/Quillo", "/cache/app.quillo.test", "/state/app.quillo.test/logs"},
    {"xdg_relative_is_ignored",
     {{"HOME", "/home/ana"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "./cache"}, {"XDG_STATE_HOME", "~/state"}},
     "/home/ana/.local/share/Quillo", "/home/ana/.cache/app.quillo.test", "/home/ana/.local/state/app.quillo.test/logs"},
    {"xdg_empty_is_ignored",
     {{"HOME", "/home/ana"}, {"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", ""}, {"XDG_STATE_HOME", ""}},
     "/home/ana/.local/share/Quillo", "/home/ana/.cache/app.quillo.test", "/home/ana/.local/state/app.quillo.test/logs"},
    {"home_unset", {}, nullptr, nullptr, nullptr},
    {"home_empty", {{"HOME", ""}}, nullptr, nullptr, nullptr},
    {"home_relative", {{"HOME", "ana"}}, nullptr, nullptr, nullptr},
    {"home_unset_relative_xdg", {{"XDG_DATA_HOME", "data"}}, nullptr, nullptr, nullptr},
};

class FolderMapping : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderMapping, FollowsTheXdgRules) {
    const auto& c = GetParam();
    auto env = lookup(c.env);
    // A failed ASSERT leaves only this lambda, so the other folders of the row are still checked.
    auto check = [](const quillo::Result<std::filesystem::path>& got, const char* want, const char* what) {
        if (want) {
            ASSERT_TRUE(got) << what << ": " << got.error().message;
            EXPECT_EQ(got->string(), want) << what;
        } else {
            ASSERT_FALSE(got) << what << ": " << got->string();
            EXPECT_EQ(got.error().message, "HOME is unavailable.") << what;
        }
    };
    check(paths::app_support_dir(env), c.data, "data");
    check(paths::cache_dir("app.quillo.test", env), c.cache, "cache");
    check(paths::logs_dir("app.quillo.test", env), c.logs, "logs");
    // Returns an optional rather than a Result, and must be present exactly when the data folder
    // is. That also guarantees that c.data is not null in the comparison below.
    auto model = paths::app_model_base(env);
    ASSERT_EQ(model.has_value(), c.data != nullptr);
    if (model) {
        EXPECT_EQ((*model / "Quillo").string(), c.data) << "models live under the same data base";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderMapping, ::testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A home folder reached through a link (/home -> /var/home, a home moved to another disk): the
// folders built below it are real paths, whether they exist yet or not.
TEST(LinkedHome, FoldersAreRealPaths) {
    quillo::testing::TempDir dir;
    // Made canonical first, because the temporary directory may itself lie behind a link and the
    // expected paths must be fully resolved.
    const std::filesystem::path real = std::filesystem::canonical(dir.path()) / "var-home" / "ana";
    // Only .local/share is created. The .cache and .local/state folders stay missing, so the
    // checks cover resolving a path whose last parts do not exist yet.
    std::filesystem::create_directories(real / ".local/share");
    // "home" points at "var-home", so home/ana and var-home/ana are the same folder under two
    // names.
    std::filesystem::create_symlink(real.parent_path(), dir.path() / "home");
    const std::string linked = (dir.path() / "home" / "ana").string();

    auto env = lookup({{"HOME", linked}});
    EXPECT_EQ(paths::app_support_dir(env).value(), real / ".local/share/Quillo");
    EXPECT_EQ(paths::cache_dir("app.quillo.test", env).value(), real / ".cache/app.quillo.test");
    EXPECT_EQ(paths::logs_dir("app.quillo.test", env).value(), real / ".local/state/app.quillo.test/logs");
    // An XDG folder named through the link, and one that is itself a link.
    std::filesystem::create_symlink(real / ".local/share", real / "data-link");
    EXPECT_EQ(paths::app_support_dir(lookup({{"XDG_DATA_HOME", linked + "/.local/share"}})).value(),
              real / ".local/share/Quillo");
    // Here the last component is the link, so resolving only the parents would leave data-link in
    // the result.
    EXPECT_EQ(paths::app_support_dir(lookup({{"XDG_DATA_HOME", linked + "/data-link"}})).value(),
              real / ".local/share/Quillo");
    // "~" stays the home as given: it names what the user typed, not one of our folders.
    EXPECT_EQ(paths::expand_tilde_path("~/x", env).value(), linked + "/x");
}

// The name in /tmp carries the effective uid because that directory is shared between users. A
// relative or empty XDG_RUNTIME_DIR is treated like an unset one.
TEST(RuntimeFolder, XdgRuntimeDirElseTmpWithTheUid) {
    const std::string uid = std::to_string(::geteuid());
    EXPECT_EQ(paths::private_runtime_path("quillo", lookup({{"XDG_RUNTIME_DIR", "/run/user/1000"}})),
              "/run/user/1000/quillo");
    EXPECT_EQ(paths::private_runtime_path("quillo", lookup({})), "/tmp/quillo-" + uid);
    EXPECT_EQ(paths::private_runtime_path("quillo", lookup({{"XDG_RUNTIME_DIR", "run"}})), "/tmp/quillo-" + uid);
    EXPECT_EQ(paths::private_runtime_path("quillo-control", lookup({{"XDG_RUNTIME_DIR", ""}})),
              "/tmp/quillo-control-" + uid);
}

TEST(RuntimeFolder, IsCreatedPrivateAndChecked) {
    quillo::testing::TempDir dir;
    auto env = lookup({{"XDG_RUNTIME_DIR", dir.path().string()}});
    auto made = paths::ensure_private_runtime_dir("quillo", env);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, dir.path() / "quillo");
    struct stat st {};
    // lstat describes the entry itself, so a link standing in for the folder would not pass with
    // its target's mode.
    ASSERT_EQ(::lstat(made->c_str(), &st), 0);
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so those
    // must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    ::chmod(made->c_str(), 0777);  // someone widened it: not used, and not touched either
    auto again = paths::ensure_private_runtime_dir("quillo", env);
    ASSERT_TRUE(again) << again.error().message;
    // The call still succeeds but gives another folder beside the first. Callers must therefore
    // use the returned path and not work it out again with private_runtime_path.
    EXPECT_NE(*again, *made);
    EXPECT_EQ(again->parent_path(), dir.path());
    ASSERT_EQ(::lstat(made->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

// The data, cache and log folders: made 0700, or set to it; what earlier versions left readable
// by others is tightened below them, links and other users' files left as they are.
TEST(OwnFolders, ArePrivateAndWhatIsInThemIsTightened) {
    quillo::testing::TempDir dir;
    auto env = lookup({{"HOME", dir.path().string()}});
    const auto data = dir.path() / ".local/share/Quillo";
    const auto cache = dir.path() / ".cache/app.quillo.test";
    const auto state = dir.path() / ".local/state/app.quillo.test";
    // The data folder exists beforehand while cache and state do not, so one call has to handle
    // both. Modes are set with chmod because those given at creation depend on the umask.
    std::filesystem::create_directories(data / "WebKit");
    ::chmod(data.c_str(), 0755);
    ::chmod((data / "WebKit").c_str(), 0755);
    quillo::testing::spit(data / "analytics-state.json", "{}");
    ::chmod((data / "analytics-state.json").c_str(), 0644);
    quillo::testing::spit(dir.path() / "outside", "x");
    ::chmod((dir.path() / "outside").c_str(), 0644);
    // The link sits inside the tree but its target lies outside, so following it would change the
    // mode of "outside" from 0644.
    std::filesystem::create_symlink(dir.path() / "outside", data / "link");

    ASSERT_TRUE(paths::make_own_folders_private("app.quillo.test", env));
    // The state folder is listed as well as its logs folder: the parent created on the way must be
    // private too.
    for (const auto& folder : {data, cache, state, state / "logs"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    // A separate step for the contents: folders below become 0700 and files 0600, without an
    // execute bit.
    paths::tighten_tree(data);
    // The struct starts zeroed, so a failed lstat yields mode 0, which matches none of the
    // expected values.
    auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(data / "WebKit"), 0700u);
    EXPECT_EQ(mode(data / "analytics-state.json"), 0600u);
    EXPECT_EQ(mode(dir.path() / "outside"), 0644u) << "a link is never followed";
}

TEST(ExpandTilde, Table) {
    struct Case {
        const char* input;
        Env env;
        const char* want;  // nullptr: "HOME is unavailable."
    };
    const Env home = {{"HOME", "/home/ana"}};
    // White space is trimmed first, then only a leading "~" that stands alone or before a slash is
    // replaced. "~ana/x" and a tilde further in stay as they are. A HOME ending in a slash does
    // not produce a double one, while the slash in "~/" is kept. HOME is consulted only when there
    // is a tilde to replace, so an absolute path works without it, and blank input gives an empty
    // string, not an error.
    const Case cases[] = {
        {"~", home, "/home/ana"},
        {"~/", home, "/home/ana/"},
        {"~/Pictures/Shots", home, "/home/ana/Pictures/Shots"},
        {"  ~/Pictures \t\n", home, "/home/ana/Pictures"},
        {"\xc2\xa0~/x\xe3\x80\x80", home, "/home/ana/x"},  // no-break space, ideographic space
        {"~/x", {{"HOME", "/home/ana/"}}, "/home/ana/x"},
        {"~ana/x", home, "~ana/x"},
        {"/abs/~/x", home, "/abs/~/x"},
        {"relative/path", home, "relative/path"},
        {"   ", home, ""},
        {"/no/home/needed", {}, "/no/home/needed"},
        {"~", {}, nullptr},
        {"~/x", {{"HOME", ""}}, nullptr},
    };
    for (const auto& c : cases) {
        auto got = paths::expand_tilde_path(c.input, lookup(c.env));
        if (c.want) {
            ASSERT_TRUE(got) << c.input << ": " << got.error().message;
            EXPECT_EQ(*got, c.want) << c.input;
        } else {
            ASSERT_FALSE(got) << c.input;
            EXPECT_EQ(got.error().message, "HOME is unavailable.");
        }
    }
}

// Trimming has to work on whole characters. The letter é is C3 A9, and A9 is also the last byte of
// the paragraph separator E2 80 A9; stripping single bytes would leave a broken C3 behind.
TEST(ExpandTilde, TrimKeepsInnerSpaceAndWholeCharacters) {
    EXPECT_EQ(paths::trim_white_space("  a b  "), "a b");
    EXPECT_EQ(paths::trim_white_space("\xe2\x80\x83x\xe2\x80\xa9"), "x");  // em space, paragraph separator
    // A multi-byte letter whose last byte resembles no space stays whole.
    EXPECT_EQ(paths::trim_white_space("\xc3\xa9"), "\xc3\xa9");
    // U+200B differs from the em space U+2003 only in its last byte, so matching on the shared
    // prefix E2 80 would wrongly remove it.
    EXPECT_EQ(paths::trim_white_space("x\xe2\x80\x8b"), "x\xe2\x80\x8b") << "zero-width space is not white space";
}

}  // namespace
