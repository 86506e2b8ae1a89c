/*
 * Checks thumbnail and recording file writes against real files in a temporary folder. The
 * thumbnail tests hand frames to a writer, wait for its work to end, and only then look at the
 * warnings it printed and at the folder's contents. Listing the whole folder, not just the target,
 * is what reveals leftover temporary files. The last test applies the same listing to replacing a
 * playlist.
 */
#include "take/ThumbnailWriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "take/recording-file.h"
#include "tests/support/media_fixtures.h"

namespace quillo::capture {
namespace {

using namespace mediatest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::vector<std::string> entries(const fs::path& dir) {
    // Directory iteration has no guaranteed order, so the names are sorted to make comparisons
    // stable.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ThumbnailWriter, FirstFrameWithAnImageIsWrittenOnceAtItsOwnSize) {
    TempDir dir;
    // An older file already sits at the target; the probe below passes only if it was replaced by
    // a real image.
    writeFile(dir.path / "thumbnail.jpg", "from an earlier recording");
    std::vector<std::string> printed;
    // The callback refers to the list, which is declared first and so outlives the writer.
    ThumbnailWriter writer(dir.path / "thumbnail.jpg", [&](const std::string& l) { printed.push_back(l); });
    EXPECT_TRUE(writer.wait(std::chrono::milliseconds(0)));  // nothing scheduled yet

    writer.captureFirstFrame(ScreenFrame{1, nullptr});  // no image: does not use up the write
    writer.captureFirstFrame(ScreenFrame{2, syntheticScreen(200, 100, 0)});
    // Had this frame been used, the probe would report 64 by 64 instead of 200 by 100.
    writer.captureFirstFrame(ScreenFrame{3, syntheticScreen(64, 64, 1)});  // ignored
    // Waiting comes before any check, since the image and any warning are complete only once the
    // scheduled write has ended.
    ASSERT_TRUE(writer.wait(std::chrono::seconds(10)));
    EXPECT_THAT(printed, IsEmpty());

    auto probe = run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
                     quoted(dir.path / "thumbnail.jpg"));
    EXPECT_EQ(probe.output, "mjpeg,200,100\n");
    EXPECT_THAT(entries(dir.path), ElementsAre("thumbnail.jpg"));
}

TEST(ThumbnailWriter, FailedWriteWarnsAndLeavesNoTemporaryFile) {
    TempDir dir;
    std::vector<std::string> printed;
    // The output path is a non-empty folder: it cannot be replaced.
    fs::create_directories(dir.path / "thumbnail.jpg" / "inside");
    ThumbnailWriter writer(dir.path / "thumbnail.jpg", [&](const std::string& l) { printed.push_back(l); });
    writer.captureFirstFrame(ScreenFrame{1, syntheticScreen(32, 32, 0)});
    ASSERT_TRUE(writer.wait(std::chrono::seconds(10)));
    // Exactly one warning is expected for the one failed write; the size is asserted first because
    // the next line indexes the list.
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_THAT(printed[0], StartsWith("warning: thumbnail generation failed: "));
    // The one entry left is the blocking folder itself.
    EXPECT_THAT(entries(dir.path), ElementsAre("thumbnail.jpg"));

    // A 0 by 0 buffer can be made, but writing it is refused with an error of its own.
    auto empty = PixelBuffer::make(0, 0);
    EXPECT_EQ(ThumbnailWriter::writeThumbnail(*empty, dir.path / "x.jpg").error().message,
              "first screen frame had an empty image extent");
}

TEST(RecordingFile, ReplacesTheWholeFile) {
    TempDir dir;
    const fs::path file = dir.path / "segments" / "playlist.m3u8";
    fs::create_directories(file.parent_path());
    // The first text is longer on purpose: overwriting in place without truncation would leave
    // "secondversion, longer".
    ASSERT_TRUE(writeRecordingData("first version, longer", file).has_value());
    ASSERT_TRUE(writeRecordingData("second", file).has_value());
    EXPECT_EQ(readFile(file), "second");
    EXPECT_THAT(entries(file.parent_path()), ElementsAre("playlist.m3u8"));
    // A missing folder fails the write itself.
    EXPECT_FALSE(writeRecordingData("x", dir.path / "missing" / "file").has_value());
}

}  // namespace
}  // namespace quillo::capture
