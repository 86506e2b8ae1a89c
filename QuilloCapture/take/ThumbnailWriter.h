// The first recorded screen frame of a take as thumbnail.jpg, written once, off the capture path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "quillo/common/result.h"
#include "types/MediaSamples.h"

namespace quillo::capture {

class ThumbnailWriter {
public:
    // printLine receives the "warning: ..." line of a failed write (standard output when unset).
    explicit ThumbnailWriter(std::filesystem::path outputURL,
                             std::function<void(const std::string&)> printLine = {});
    ~ThumbnailWriter();

    ThumbnailWriter(const ThumbnailWriter&) = delete;
    ThumbnailWriter& operator=(const ThumbnailWriter&) = delete;

    // Called for every screen frame; only the first one with an image is used. Returns at once:
    // the conversion and the file work run on the writer's own low-priority thread.
    void captureFirstFrame(const ScreenFrame& from);

    // Waits for the single write; true when it has ended (at once when none was scheduled).
    bool wait(std::chrono::milliseconds limit);

    const std::filesystem::path& outputURL() const { return outputURL_; }

    // The picture as a JPEG at the output path, through a temporary file beside it.
    static Status writeThumbnail(const PixelBuffer& image, const std::filesystem::path& url);
    // Quality 0.82.
    static Status writeJPEG(const PixelBuffer& image, const std::filesystem::path& url);

private:
    std::filesystem::path outputURL_;
    std::function<void(const std::string&)> printLine_;
    std::mutex stateLock_;
    std::condition_variable ended_;
    bool didScheduleWrite_ = false;
    bool writing_ = false;
    std::thread worker_;
};

}  // namespace quillo::capture
