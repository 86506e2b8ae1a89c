/*
 * Checks that a temporary home redirects the user folders through environment variables, and that
 * its destructor puts the environment back and deletes the tree. The tests set known values first,
 * let a home live in an inner scope and compare after that scope closes. They change the
 * environment of the whole process, so they must not run in parallel threads.
 */
#include "support/temp_home.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quillo::test {
namespace {
namespace fs = std::filesystem;

// The variables expected to point at existing folders inside the home while it lives.
const char* const kManaged[] = {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME",
                                "XDG_RUNTIME_DIR"};

// Keeps unset (nullopt) apart from set but empty (""), a difference the restore checks depend on.
std::optional<std::string> env(const char* name) {
    const char* v = ::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(TempHome, PointsEveryFolderInsideItAndRestoresTheOldValues) {
    // One variable set, one unset beforehand: both states must come back.
    ::setenv("HOME", "/home/before", 1);
    ::setenv("XDG_DATA_HOME", "/data/before", 1);
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_STATE_HOME", "", 1);

    // Declared outside the scope so that the path can still be checked once the home is gone.
    fs::path root;
    {
        TempHome home;
        root = home.home();
        EXPECT_EQ(env("HOME"), root.string());
        EXPECT_EQ(env("XDG_DATA_HOME"), home.data_home().string());
        EXPECT_EQ(env("XDG_CACHE_HOME"), home.cache_home().string());
        EXPECT_EQ(env("XDG_STATE_HOME"), home.state_home().string());
        EXPECT_EQ(env("XDG_CONFIG_HOME"), home.config_home().string());
        EXPECT_EQ(env("XDG_RUNTIME_DIR"), home.runtime_dir().string());
        for (const char* name : kManaged) {
            auto value = env(name);
            ASSERT_TRUE(value) << name;
            EXPECT_TRUE(fs::is_directory(*value)) << name;
            // rfind with position 0 can match only at the start, so this is a prefix test: the
            // folder is the root itself or has a path that begins with it.
            EXPECT_EQ(fs::path(*value).string().rfind(root.string(), 0), 0u) << name << " is outside the home";
        }
        struct stat st{};
        ASSERT_EQ(::stat(home.runtime_dir().c_str(), &st), 0);
        // The XDG rules ask for a runtime folder owned by the user and closed to everyone else.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, ::getuid());
    }
    EXPECT_EQ(env("HOME"), "/home/before");
    EXPECT_EQ(env("XDG_DATA_HOME"), "/data/before");
    EXPECT_EQ(env("XDG_CACHE_HOME"), std::nullopt);
    EXPECT_EQ(env("XDG_RUNTIME_DIR"), std::nullopt);
    // XDG_STATE_HOME was set to an empty string, so it must come back empty, not unset.
    EXPECT_EQ(env("XDG_STATE_HOME"), "");
    EXPECT_FALSE(fs::exists(root));
}

// Each home saves what it finds, so the inner one restores the outer one's HOME and the outer one
// the original. This works because they are destroyed in reverse order.
TEST(TempHome, TwoHomesAreDistinctAndNestedOnesUnwindInOrder) {
    ::setenv("HOME", "/home/outer", 1);
    {
        TempHome a;
        {
            TempHome b;
            EXPECT_NE(a.home(), b.home());
            EXPECT_EQ(env("HOME"), b.home().string());
        }
        EXPECT_EQ(env("HOME"), a.home().string());
    }
    EXPECT_EQ(env("HOME"), "/home/outer");
}

TEST(TempHome, SetEnvIsUndoneWithTheHome) {
    ::setenv("QUILLO_TEMP_HOME_PROBE", "kept", 1);
    ::unsetenv("QUILLO_TEMP_HOME_ABSENT");
    {
        TempHome home;
        home.set_env("QUILLO_TEMP_HOME_PROBE", "first");
        // Changing a variable twice must not replace the saved value: the end result is "kept",
        // not "first". Passing nullopt unsets the variable.
        home.set_env("QUILLO_TEMP_HOME_PROBE", std::nullopt);
        home.set_env("QUILLO_TEMP_HOME_ABSENT", "now set");
        EXPECT_EQ(env("QUILLO_TEMP_HOME_PROBE"), std::nullopt);
        EXPECT_EQ(env("QUILLO_TEMP_HOME_ABSENT"), "now set");
    }
    EXPECT_EQ(env("QUILLO_TEMP_HOME_PROBE"), "kept");
    EXPECT_EQ(env("QUILLO_TEMP_HOME_ABSENT"), std::nullopt);
}

TEST(TempHome, RemovesReadOnlyFoldersThatATestLeftBehind) {
    fs::path root;
    {
        TempHome home;
        root = home.home();
        fs::path locked = home.data_home() / "Quillo" / "locked";
        fs::create_directories(locked);
        std::ofstream(locked / "file") << "data";
        // Without write permission on a folder its entries cannot be deleted, so a plain recursive
        // removal by an ordinary user would fail at both levels. The home has to restore access
        // first.
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        fs::permissions(locked.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    }
    EXPECT_FALSE(fs::exists(root));
}

// Gives the fixture from the support header a suite name of its own; the temp_home_ member is
// inherited.
class TempHomeFixtureTest : public TempHomeTest {};

TEST_F(TempHomeFixtureTest, GivesEachTestItsOwnHome) {
    EXPECT_EQ(env("HOME"), temp_home_.home().string());
    EXPECT_TRUE(fs::is_directory(temp_home_.config_home()));
}

}  // namespace
}  // namespace quillo::test
