// Safe access inside a take folder: key rules before any file-system access, links refused on
// every component, and output admission.
#include "take/RecordingRecoveryFileAccess.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.h"

namespace quillo::capture {
namespace {

namespace fs = std::filesystem;
namespace RR = RecordingRecovery;

// Builds a small take folder with two real files, plus a sibling folder outside it, and checks how
// keys and paths are admitted against that tree. SetUp lays out the tree before each test, and the
// tests add their own links, a FIFO or missing names. Refusals are told apart by message, and
// absent entries by ENOENT, so a test fails if a path is turned down for the wrong reason.
class TakeFileAccess : public quillo::test::TempHomeTest {
protected:
    void SetUp() override {
        root_ = temp_home_.home() / "take";
        fs::create_directories(root_ / "segments/video");
        std::ofstream(root_ / "segments/video/init.mp4") << "init";
        std::ofstream(root_ / "manifest.json") << "{}";
        // Repeats the video/init.mp4 tail outside the take, so a link to this folder leads to a
        // real file and its refusal cannot be mistaken for a missing one.
        fs::create_directories(temp_home_.home() / "outside/video");
        std::ofstream(temp_home_.home() / "outside/video/init.mp4") << "outside";
    }
    // Folds success into "ok", so a key accepted by mistake shows as a plain text mismatch.
    std::string fileError(std::string_view key) {
        auto r = RR::file(root_, key);
        return r ? "ok" : r.error().message;
    }
    fs::path root_;
};

TEST_F(TakeFileAccess, KeysAreCheckedBeforeTheFileSystem) {
    // None of these exist: the key rule answers first.
    for (std::string_view key : {"", "/etc/passwd", "segments\\video\\init.mp4", "segments//init.mp4", "segments/",
                                 "./manifest.json", "segments/../manifest.json", "segments/video/."}) {
        EXPECT_EQ(fileError(key), RR::kInvalidFragment) << key;
    }
}

TEST_F(TakeFileAccess, LinksOnAnyComponentAreRefused) {
    EXPECT_EQ(RR::file(root_, "segments/video/init.mp4").value(), root_ / "segments/video/init.mp4");

    fs::create_symlink(temp_home_.home() / "outside", root_ / "linked");
    EXPECT_EQ(fileError("linked/video/init.mp4"), RR::kCannotReadLinkOrInvalidPath);
    // The target lies inside the take, so being a link is enough for refusal, wherever it leads.
    fs::create_symlink(root_ / "segments/video/init.mp4", root_ / "segments/video/alias.mp4");
    EXPECT_EQ(fileError("segments/video/alias.mp4"), RR::kCannotReadLinkOrInvalidPath);
    // The same message covers a directory as the last component and, below, a regular file used as
    // a folder.
    EXPECT_EQ(fileError("segments"), RR::kCannotReadLinkOrInvalidPath);
    EXPECT_EQ(fileError("manifest.json/x"), RR::kCannotReadLinkOrInvalidPath);
    auto missing = RR::file(root_, "segments/video/segment_000.m4s");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(RR::isPosixError(missing.error(), ENOENT)) << missing.error().message;

    auto fd = RR::openFile(root_, "segments/video/init.mp4");
    ASSERT_TRUE(fd.has_value()) << fd.error().message;
    // Larger than either init.mp4: a read of 4 means "init", while the outside copy would give 7.
    char buf[8] = {};
    EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 4);
    EXPECT_FALSE(RR::openFile(root_, "segments/video/alias.mp4").has_value());

    ::mkfifo((root_ / "fifo").c_str(), 0600);
    EXPECT_EQ(fileError("fifo"), RR::kCannotReadLinkOrInvalidPath);
    EXPECT_EQ(RR::lookup(root_, "fifo").value(), RR::EntryKind::other);
    // The kind is that of the link met on the way, not of the regular file behind it.
    EXPECT_EQ(RR::lookup(root_, "linked/video/init.mp4").value(), RR::EntryKind::symlink);
    EXPECT_EQ(RR::lookup(root_, "segments/video").value(), RR::EntryKind::directory);
    // segments/audio does not exist either; lookup returns missing as a value, where file()
    // returns an ENOENT error.
    EXPECT_EQ(RR::lookup(root_, "segments/audio/init.mp4").value(), RR::EntryKind::missing);
    EXPECT_EQ(RR::lookup(root_, "manifest.json").value(), RR::EntryKind::regular);
}

TEST_F(TakeFileAccess, FolderAdmission) {
    EXPECT_TRUE(RR::checkDirectory(root_).has_value());
    fs::create_symlink(root_, temp_home_.home() / "take-link");
    EXPECT_EQ(RR::checkDirectory(temp_home_.home() / "take-link").error().message, RR::kRealDirectoriesRequired);
    EXPECT_EQ(RR::checkDirectory(root_ / "manifest.json").error().message, RR::kRealDirectoriesRequired);
    // A link higher up is not examined.
    EXPECT_TRUE(RR::checkDirectory(temp_home_.home() / "take-link" / "segments").has_value());
    EXPECT_TRUE(RR::isPosixError(RR::checkDirectory(root_ / "none").error(), ENOENT));
}

TEST_F(TakeFileAccess, OutputAdmission) {
    EXPECT_TRUE(RR::validateOutput(root_ / "segments/playlist.m3u8", root_).has_value());
    EXPECT_TRUE(RR::validateOutput(root_ / "manifest.json", root_).has_value());
    // The target does not exist, so a check that followed the link would take the name for free.
    fs::create_symlink(root_ / "gone", root_ / "dangling.json");
    EXPECT_EQ(RR::validateOutput(root_ / "dangling.json", root_).error().message, RR::kCannotReplaceLink);
    fs::create_symlink(root_ / "manifest.json", root_ / "alias.json");
    EXPECT_EQ(RR::validateOutput(root_ / "alias.json", root_).error().message, RR::kCannotReadLinkOrInvalidPath);
    EXPECT_TRUE(RR::isPosixError(RR::validateOutput(root_ / "missing/x.json", root_).error(), ENOENT));
    // An existing file outside the take root is never taken for one inside it.
    EXPECT_EQ(RR::validateOutput(temp_home_.home() / "outside/video/init.mp4", root_).error().message,
              RR::kCannotReadLinkOrInvalidPath);
    // Here the parent folder is the link, so the directory message applies, although x.m3u8 does
    // not exist and the target is a real folder of the take.
    fs::create_symlink(root_ / "segments", root_ / "segs");
    EXPECT_EQ(RR::validateOutput(root_ / "segs/x.m3u8", root_).error().message, RR::kRealDirectoriesRequired);
}

}  // namespace
}  // namespace quillo::capture
