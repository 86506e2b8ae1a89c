#include "quillo/common/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quillo::testing::TempDir;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(PrivateDir, CreatesWithMode0700WhateverTheUmask) {
    for (mode_t umask : {mode_t(0), mode_t(022), mode_t(0777)}) {
        TempDir dir;
        const auto target = dir / "parent" / "quillo";
        fs::create_directory(dir / "parent");
        const mode_t old = ::umask(umask);
        auto r = quillo::ensure_private_dir(target);
        ::umask(old);
        ASSERT_TRUE(r) << r.error().message << " (umask " << umask << ")";
        EXPECT_EQ(mode_of(target), 0700u);
        EXPECT_TRUE(quillo::ensure_private_dir(target)) << "an existing good folder is accepted";
    }
}

struct BadCase {
    const char* name;
    void (*make)(const fs::path& dir, const fs::path& target);
    const char* suffix;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }


const BadCase kBadCases[] = {
    {"wide_mode",
     [](const fs::path&, const fs::path& t) {
         fs::create_directory(t);
         ::chmod(t.c_str(), 0755);
     },
     " has mode 0755; expected 0700."},
    {"group_readable",
     [](const fs::path&, const fs::path& t) {
         fs::create_directory(t);
         ::chmod(t.c_str(), 0740);
     },
     " has mode 0740; expected 0700."},
    {"sticky",
     [](const fs::path&, const fs::path& t) {
         fs::create_directory(t);
         ::chmod(t.c_str(), 01700);
     },
     " has mode 1700; expected 0700."},
    {"symlink_to_private_folder",
     [](const fs::path& d, const fs::path& t) {
         fs::create_directory(d / "real");
         ::chmod((d / "real").c_str(), 0700);
         fs::create_directory_symlink(d / "real", t);
     },
     " is a symbolic link."},
    {"regular_file", [](const fs::path&, const fs::path& t) { quillo::testing::spit(t, ""); }, " is not a folder."},
};

class PrivateDirRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(PrivateDirRefuses, AndDoesNotRepair) {
    TempDir dir;
    const auto target = dir / "quillo";
    GetParam().make(dir.path(), target);
    const mode_t before = mode_of(target);
    auto r = quillo::ensure_private_dir(target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, target.string() + GetParam().suffix);
    EXPECT_EQ(mode_of(target), before);
    auto v = quillo::verify_private_dir(target);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, r.error().message);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrivateDirRefuses, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PrivateDir, VerifyReportsAMissingFolder) {
    TempDir dir;
    auto r = quillo::verify_private_dir(dir / "missing");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, (dir / "missing").string() + " does not exist.");
}

TEST(PrivateDir, FolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
    TempDir dir;
    const auto target = dir / "quillo";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0700);
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    auto r = quillo::ensure_private_dir(target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, target.string() + " is not owned by the current user.");
}

}  // namespace
