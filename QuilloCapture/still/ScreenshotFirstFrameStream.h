// A still taken as the first usable frame of a short-lived frame stream.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/ScreenPlatform.h"
#include "quillo/common/result.h"
#include "quillo/common/timer.h"
#include "sources/CaptureSourceResolver.h"

namespace quillo::capture {

// Turns the stream's callbacks into one awaited outcome: the first usable frame, the stream's
// stop, or the time-out, whichever comes first.
class ScreenshotFirstFrameOutput : public std::enable_shared_from_this<ScreenshotFirstFrameOutput> {
public:
    using Outcome = Result<std::shared_ptr<const Image>>;

    explicit ScreenshotFirstFrameOutput(TimerService& timers) : timers_(timers) {}

    // Records an outcome; only the first counts.
    void complete(Outcome outcome);
    // Frame callback: frames without status, complete or started, with an image, count.
    void didOutputFrame(const StreamFrame& frame);
    void didStop(const Error& error);

    // Blocks until the outcome; the time-out completes it with its error.
    Outcome waitForFirstFrame(double timeoutSeconds);

private:
    TimerService& timers_;
    std::mutex stateLock_;
    std::condition_variable cv_;
    bool waiting_ = false;
    std::optional<Outcome> pendingCompletion_;
    std::optional<TimerId> timeoutWorkItem_;
    bool didComplete_ = false;
    bool taken_ = false;
};

// Frame status of a stream frame, as the still and scrolling code read it.
std::optional<FrameStatus> screenFrameStatus(const StreamFrame& frame);

// Starts a stream of the source, waits at most timeoutSeconds (8 s) for a usable frame, stops it.
Result<Image> captureImageWithFirstFrameStream(ScreenPlatform& platform, const FrameStreamConfiguration& configuration,
                                               TimerService& timers, double timeoutSeconds = 8.0);

}  // namespace quillo::capture
