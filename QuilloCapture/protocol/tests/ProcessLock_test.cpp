/*
 * Checks that only one holder at a time can lock a given capture executable, however its path is
 * spelled. The lock file is named after a hash of the resolved path, so a symlink and its target
 * compete for the same file. Commands that need no lock get a successful result as well, so
 * callers handle both cases alike.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "protocol/screen-capture-process-lock.h"
#include "quillo/common/sha256.h"
#include "support/temp_home.h"
#include "types/CaptureErrors.h"

namespace quillo::capture {
namespace {

namespace fs = std::filesystem;

class ProcessLock : public quillo::test::TempHomeTest {};

TEST_F(ProcessLock, KeysOnTheResolvedPathAndReportsBusy) {
    fs::path exe = temp_home_.home() / "real-capture";
    std::ofstream(exe) << "x";
    fs::path link = temp_home_.home() / "link-to-capture";
    fs::create_symlink(exe, link);
    auto lockFolder = ScreenCaptureProcessLock::lockFolder();
    ASSERT_TRUE(lockFolder.has_value());
    const fs::path folder = *lockFolder;
    EXPECT_EQ(folder, temp_home_.data_home() / "app.quillo.capture" / "locks");

    auto held = ScreenCaptureProcessLock::acquireFor(exe, folder);
    ASSERT_TRUE(held.has_value()) << held.error().message;
    // The expected name is built from the canonical path because the temporary home may itself lie
    // behind a symlink.
    EXPECT_EQ(held->path().filename(), sha256::hex(fs::canonical(exe).string()) + ".lock");
    // flock locks belong to the open file, so a second open in this process collides too.
    auto viaLink = ScreenCaptureProcessLock::acquireFor(link, folder);
    ASSERT_FALSE(viaLink.has_value());
    EXPECT_EQ(viaLink.error().code, kCaptureBusy);
    EXPECT_EQ(viaLink.error().message,
              "Screen capture is in use. Finish the active capture before starting another capture command.");
    // `held` has to live until here, or the busy check above would have nothing to collide with.
    // Success through the link afterwards shows that the lock alone caused the refusal.
    held->release();
    EXPECT_TRUE(ScreenCaptureProcessLock::acquireFor(link, folder).has_value());

    EXPECT_EQ(ScreenCaptureProcessLock::acquireFor(temp_home_.home() / "missing", folder).error().message,
              "Could not resolve the screen capture executable.");
    EXPECT_FALSE(ScreenCaptureProcessLock::needsLock(HelpCommand{}));
    EXPECT_FALSE(ScreenCaptureProcessLock::needsLock(UploadRecordingOptions{}));
    EXPECT_TRUE(ScreenCaptureProcessLock::needsLock(SourcesCommand{}));
    // Commands without the lock never touch the disk.
    EXPECT_TRUE(ScreenCaptureProcessLock::acquire(PermissionJSONCommand{}).has_value());
}

}  // namespace
}  // namespace quillo::capture
