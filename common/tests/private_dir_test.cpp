/*
 * Runs the private-folder functions against real folders, links and files set up inside a fresh
 * TempDir. The ensure and verify tests expect a bad target to be refused with an exact message and
 * left as it was. The claim tests expect a usable folder instead: the target itself, or a sibling
 * whose name starts with the target's name and a dot. In both table-driven suites a function
 * pointer in the case puts the bad thing in place before the library is called on the same path.
 */
#include "quillo/common/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quillo::testing::TempDir;

// Uses lstat, so a symbolic link reports its own mode and not that of the folder it points to. The
// mask drops the file type but keeps setuid, setgid and sticky along with the permission bits. If
// lstat fails, the zeroed struct gives 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(PrivateDir, CreatesWithMode0700WhateverTheUmask) {
    // With umask 0777 a plain mkdir with mode 0700 would leave 0000, so the expected 0700 needs
    // the mode to be set explicitly as well.
    for (mode_t umask : {mode_t(0), mode_t(022), mode_t(0777)}) {
        TempDir dir;
        const auto target = dir / "parent" / "quillo";
        // Made before the umask changes; under 0777 the parent itself would get no permissions and
        // an ordinary user could not create anything in it.
        fs::create_directory(dir / "parent");
        const mode_t old = ::umask(umask);
        auto r = quillo::ensure_private_dir(target);
        ::umask(old);
        // The umask belongs to the whole process, so it is restored before this assertion, which
        // leaves the test when it fails.
        ASSERT_TRUE(r) << r.error().message << " (umask " << umask << ")";
        EXPECT_EQ(mode_of(target), 0700u);
        EXPECT_TRUE(quillo::ensure_private_dir(target)) << "an existing good folder is accepted";
    }
}

struct BadCase {
    const char* name;
    void (*make)(const fs::path& dir, const fs::path& target);
    // Text expected directly after the target path in the error message.
    const char* suffix;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadCase.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }


const BadCase kBadCases[] = {
    {"wide_mode",
     [](const fs::path&, const fs::path& t) {
         // The mode is set in a second step because the one create_directory gives depends on the
         // umask.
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
         // The permission bits alone are right here, so this case fails if only the lowest nine
         // bits are compared.
         fs::create_directory(t);
         ::chmod(t.c_str(), 01700);
     },
     " has mode 1700; expected 0700."},
    {"symlink_to_private_folder",
     [](const fs::path& d, const fs::path& t) {
         // The link leads to a folder that would pass by itself, which leaves the link as the only
         // reason to refuse.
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
    // For the link case this is the mode of the link itself.
    const mode_t before = mode_of(target);
    auto r = quillo::ensure_private_dir(target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, target.string() + GetParam().suffix);
    EXPECT_EQ(mode_of(target), before);
    // Verifying alone must reach the same verdict, with the same words, as ensuring did.
    auto v = quillo::verify_private_dir(target);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, r.error().message);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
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
    // The mode is already 0700, so ownership is the only thing left to object to.
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    auto r = quillo::ensure_private_dir(target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, target.string() + " is not owned by the current user.");
}

}  // namespace

namespace claim {

// Whatever someone else left at the name, the claimed folder is a private one of ours beside it,
// the same one at every later claim, and the thing left there is not touched.
struct Foreign {
    const char* name;
    // Read when the test runs: without root the chown in the case would fail, so the test is
    // skipped.
    bool needs_root;
    void (*make)(const fs::path& dir, const fs::path& target);
};

void PrintTo(const Foreign& c, std::ostream* os) { *os << c.name; }

const Foreign kForeign[] = {
    {"folder_of_another_user", true,
     [](const fs::path&, const fs::path& t) {
         fs::create_directory(t);
         ::chmod(t.c_str(), 0700);
         (void)::chown(t.c_str(), 65534, 65534);
     }},
    {"folder_others_may_write_to", false,
     [](const fs::path&, const fs::path& t) {
         // Others could have put things into such a folder, so it is passed over, unlike the 0755
         // folder further down, which is taken in place.
         fs::create_directory(t);
         ::chmod(t.c_str(), 0777);
     }},
    {"symlink_to_a_private_folder", false,
     [](const fs::path& d, const fs::path& t) {
         fs::create_directory(d / "real");
         ::chmod((d / "real").c_str(), 0700);
         fs::create_directory_symlink(d / "real", t);
     }},
    {"regular_file", false, [](const fs::path&, const fs::path& t) { quillo::testing::spit(t, ""); }},
};

class ClaimPrivateDir : public ::testing::TestWithParam<Foreign> {};

TEST_P(ClaimPrivateDir, PassesOverWhatIsNotOursForAFreshFolderBesideIt) {
    if (GetParam().needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
    TempDir dir;
    const auto target = dir / "quillo-1000";
    GetParam().make(dir.path(), target);
    // lstat again, so that for the link case the link itself is compared before and after.
    struct stat before {};
    ASSERT_EQ(::lstat(target.c_str(), &before), 0);

    auto first = quillo::claim_private_dir(target);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_NE(*first, target);
    EXPECT_EQ(first->parent_path(), dir.path());
    EXPECT_TRUE(first->filename().string().starts_with("quillo-1000."));
    EXPECT_TRUE(quillo::verify_private_dir(*first));
    // Looking up by the original target must lead to the sibling as well.
    EXPECT_EQ(quillo::find_private_dir(target), *first);

    auto again = quillo::claim_private_dir(target);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *first) << "a later start finds the same folder";

    struct stat after {};
    ASSERT_EQ(::lstat(target.c_str(), &after), 0);
    // st_mode includes the file type, so replacing the link or file with a folder would also show
    // here.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClaimPrivateDir, ::testing::ValuesIn(kForeign),
                         [](const auto& info) { return std::string(info.param.name); });

// The target is open to everyone, which forces the search on to siblings. Each decoy fails one
// condition only: the first has mode 0700 but another owner, the second has our owner but mode
// 0770.
TEST(ClaimPrivateDir, SiblingsOfAnotherUserOrOpenToOthersAreNeverPicked) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
    TempDir dir;
    const auto target = dir / "quillo-1000";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0777);
    // Names that sort before any mkdtemp suffix.
    for (const char* name : {"quillo-1000.000000", "quillo-1000.000001"}) fs::create_directory(dir / name);
    ::chmod((dir / "quillo-1000.000000").c_str(), 0700);
    ASSERT_EQ(::chown((dir / "quillo-1000.000000").c_str(), 65534, 65534), 0);
    ::chmod((dir / "quillo-1000.000001").c_str(), 0770);

    auto claimed = quillo::claim_private_dir(target);
    ASSERT_TRUE(claimed) << claimed.error().message;
    EXPECT_NE(claimed->filename(), "quillo-1000.000000");
    EXPECT_NE(claimed->filename(), "quillo-1000.000001");
    EXPECT_TRUE(quillo::verify_private_dir(*claimed));
}

// Mode 0755 lets others read but not write, so nobody else can have added entries. Claiming
// tightens it to 0700, where ensure_private_dir refuses the same mode.
TEST(ClaimPrivateDir, OurOwnFolderThatOnlyWeCouldWriteIsMadePrivateInPlace) {
    TempDir dir;
    const auto target = dir / "quillo-1000";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0755);
    auto claimed = quillo::claim_private_dir(target);
    ASSERT_TRUE(claimed) << claimed.error().message;
    EXPECT_EQ(*claimed, target);
    EXPECT_EQ(mode_of(target), 0700u);
}

TEST(ClaimPrivateDir, AMissingParentIsAnErrorNotASibling) {
    TempDir dir;
    // The parent is a regular file, so neither the target nor a sibling can be created under it
    // and the call has to return an error.
    quillo::testing::spit(dir / "file", "");
    auto claimed = quillo::claim_private_dir(dir / "file" / "quillo-1000");
    ASSERT_FALSE(claimed);
}

}  // namespace claim
