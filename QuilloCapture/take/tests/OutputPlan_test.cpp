/*
 * Checks how an output folder is prepared for a take, using real temporary folders. The cases
 * cover a new folder, a folder with earlier results when overwriting is off and when it is on, and
 * a path that cannot be created. Both the returned plan or error text and the state of the disk
 * afterwards are checked, since preparing creates and removes files.
 */
#include "take/OutputPlan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/media_fixtures.h"

namespace quillo::capture {
namespace {

using namespace mediatest;

TEST(OutputPlan, MissingFolderIsCreatedWithItsSegmentFolders) {
    TempDir dir;
    auto plan = OutputPlan::prepare(dir.path / "a" / "take", false);
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    EXPECT_TRUE(fs::is_directory(dir.path / "a/take/segments/video"));
    EXPECT_TRUE(fs::is_directory(dir.path / "a/take/segments/audio"));
    EXPECT_EQ(plan->playlistURL, dir.path / "a/take/segments/playlist.m3u8");
    EXPECT_EQ(plan->manifestURL, dir.path / "a/take/manifest.json");
    EXPECT_EQ(plan->thumbnailURL, dir.path / "a/take/thumbnail.jpg");
    EXPECT_EQ(plan->eventsURL, dir.path / "a/take/events.json");
    // "." and ".." are resolved: the same plan as the plain form.
    auto dotted = OutputPlan::prepare(dir.path / "a" / "." / "x" / ".." / "take" / "", true);
    // The first call already left a segments folder here, so this second call has to allow
    // overwriting to succeed. The empty last component adds a trailing separator, which must not
    // change the plan either.
    ASSERT_TRUE(dotted.has_value());
    EXPECT_EQ(*dotted, *plan);
}

TEST(OutputPlan, EarlierResultsAreRefusedInFixedOrderWithoutOverwrite) {
    struct Case {
        std::vector<std::string> present;
        std::string names;
    };
    // The files are listed in a different order from the expected names, which shows that the
    // message follows a fixed order and not that of creation or the alphabet.
    const std::vector<Case> cases = {
        {{"thumbnail.jpg"}, "thumbnail.jpg"},
        {{"manifest.json", "segments/"}, "segments, manifest.json"},
        {{"verification.json", "segments/"}, "segments, verification.json"},
        {{"playlist.ffprobe.json", "result.ffprobe.json", "thumbnail.jpg", "result.mp4", "events.json", "manifest.json"},
         "manifest.json, events.json, result.mp4, thumbnail.jpg, result.ffprobe.json, playlist.ffprobe.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names);
        TempDir dir;
        fs::create_directories(dir.path / "take");
        for (const auto& p : c.present) {
            // A trailing slash in a case marks a folder; the other names become small files.
            if (p.back() == '/') fs::create_directories(dir.path / "take" / p);
            else writeFile(dir.path / "take" / p, "x");
        }
        auto plan = OutputPlan::prepare(dir.path / "take", false);
        ASSERT_FALSE(plan.has_value());
        EXPECT_EQ(plan.error().message, "Output directory already contains proof artifacts: " + c.names +
                                            ". Use --overwrite or choose a new directory.");
        // A refusal must leave the earlier results untouched.
        for (const auto& p : c.present) EXPECT_TRUE(fs::exists(dir.path / "take" / p)) << p;
    }
}

TEST(OutputPlan, OverwriteRemovesEarlierResultsAndKeepsTheJobFiles) {
    TempDir dir;
    const fs::path take = dir.path / "take";
    // Only the video folder is made here, so the later check for the audio folder proves that
    // preparing creates it afresh.
    fs::create_directories(take / "segments/video");
    writeFile(take / "segments/video/segment_000.m4s", "old");
    writeFile(take / "segments/playlist.m3u8", "old");
    const std::vector<std::string> removed = {"manifest.json", "events.json", "result.mp4", "thumbnail.jpg"};
    const std::vector<std::string> kept = {".capture-interrupted", "upload-job.json", "capture-request.json",
                                           ".upload-canceled", "edit.json"};
    for (const auto& n : removed) writeFile(take / n, "old");
    for (const auto& n : kept) writeFile(take / n, "keep");
    auto plan = OutputPlan::prepare(take, true);
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    EXPECT_FALSE(fs::exists(take / "segments/video/segment_000.m4s"));
    EXPECT_FALSE(fs::exists(take / "segments/playlist.m3u8"));
    EXPECT_TRUE(fs::is_directory(take / "segments/audio"));
    for (const auto& n : removed) EXPECT_FALSE(fs::exists(take / n)) << n;
    // The content is compared, not just the presence, so a file that was emptied or recreated
    // would fail.
    for (const auto& n : kept) EXPECT_EQ(readFile(take / n), "keep") << n;
}

TEST(OutputPlan, FolderCreationFailureCarriesTheSystemText) {
    TempDir dir;
    // A regular file where a parent folder is needed makes the creation fail with the system's
    // "Not a directory".
    writeFile(dir.path / "file", "x");
    auto plan = OutputPlan::prepare(dir.path / "file" / "take", false);
    ASSERT_FALSE(plan.has_value());
    EXPECT_THAT(plan.error().message, ::testing::HasSubstr("Not a directory"));
}

}  // namespace
}  // namespace quillo::capture
