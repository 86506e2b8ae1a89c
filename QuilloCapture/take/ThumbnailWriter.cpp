/*
 * Turns the first screen frame that carries an image into a JPEG file, on a worker thread so the
 * caller does not wait for encoding or disk. The worker writes a temporary file and renames it to
 * the output path; a failure becomes a printed warning, not an error for the caller. stateLock_
 * guards the flags shared by the capturing caller, the worker and wait.
 */
#include "take/ThumbnailWriter.h"

#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "quillo/common/files.h"
#include "quillo/common/ids.h"
#include "quillo/common/threads.h"
#include "still/JpegEncoder.h"

namespace quillo::capture {

namespace fs = std::filesystem;

ThumbnailWriter::ThumbnailWriter(fs::path outputURL, std::function<void(const std::string&)> printLine)
    : outputURL_(std::move(outputURL)), printLine_(std::move(printLine)) {}

ThumbnailWriter::~ThumbnailWriter() {
    // The worker uses this object's members, so they must outlive it; a slow write holds up
    // destruction.
    if (worker_.joinable()) worker_.join();
}

void ThumbnailWriter::captureFirstFrame(const ScreenFrame& from) {
    std::shared_ptr<const PixelBuffer> image = from.image;
    // Returning before the flag is set leaves the chance to a later frame that has an image.
    if (!image) return;
    {
        std::lock_guard lock(stateLock_);
        if (didScheduleWrite_) return;
        // Stays set even when the write fails, so there is no second try.
        didScheduleWrite_ = true;
        // Set before the thread starts, so a wait that follows at once cannot miss the pending
        // write.
        writing_ = true;
    }
    worker_ = std::thread([this, image] {
        set_current_thread_name("quillo-capture-thumbnail");
        // Utility priority: below the capture and encoder threads.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
        Status written;
        try {
            written = writeThumbnail(*image, outputURL_);
        } catch (const std::exception& e) {
            written = fail(e.what());
        }
        if (!written) {
            std::string line = "warning: thumbnail generation failed: " + written.error().message;
            if (printLine_) {
                printLine_(line);
            } else {
                std::fputs((line + "\n").c_str(), stdout);
            }
        }
        std::lock_guard lock(stateLock_);
        writing_ = false;
        ended_.notify_all();
    });
}

bool ThumbnailWriter::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(stateLock_);
    // False means the limit passed first; the worker still runs on.
    return ended_.wait_for(lock, limit, [this] { return !writing_; });
}

Status ThumbnailWriter::writeJPEG(const PixelBuffer& image, const fs::path& url) {
    // Progressive: the take's full-size thumbnail is uploaded with it, and a third smaller so.
    auto jpeg = encodeJPEG(image.data(), image.width, image.stride, image.height, JpegPixels::bgrx, 82,
                           /*accurateDCT=*/true, /*progressive=*/true);
    if (!jpeg) return fail("could not finalize thumbnail JPEG");
    if (!files::write_and_sync(url, *jpeg)) return fail("could not create thumbnail JPEG destination");
    return {};
}

Status ThumbnailWriter::writeThumbnail(const PixelBuffer& image, const fs::path& url) {
    if (image.width <= 0 || image.height <= 0) return fail("first screen frame had an empty image extent");
    // Each pixel takes four bytes: 1920x1080 needs a stride of at least 7680 and 8294400 bytes in
    // all.
    if (image.stride < image.width * 4 ||
        image.size() < static_cast<std::size_t>(image.stride) * static_cast<std::size_t>(image.height))
        return fail("Core Image could not render the thumbnail frame");

    const fs::path folder = url.parent_path();
    // Sharing the target's folder keeps the rename within one file system.
    const fs::path temp = folder / (".thumbnail-" + ids::new_uuid() + ".jpg");
    auto steps = [&]() -> Status {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return fail("{}: {}", folder.string(), ec.message());
        TRY(writeJPEG(image, temp));
        // symlink_status does not follow links, so a dangling link is found too, and the link
        // goes, not its target.
        if (fs::exists(fs::symlink_status(url, ec))) {
            fs::remove(url, ec);
            if (ec) return fail("{}: {}", url.string(), ec.message());
        }
        fs::rename(temp, url, ec);
        if (ec) return fail("{}: {}", url.string(), ec.message());
        return {};
    }();
    if (!steps) {
        std::error_code ignored;
        fs::remove(temp, ignored);
    }
    return steps;
}

}  // namespace quillo::capture
