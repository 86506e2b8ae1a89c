/*
 * Takes one still from a frame stream by letting the frame callback, the stream's stop and a timer
 * compete to set a single outcome. captureImageWithFirstFrameStream opens and starts the stream,
 * then blocks in waitForFirstFrame; the callbacks end in complete(), which keeps the first outcome
 * and wakes the waiter. stateLock_ guards the outcome, its flags and the timer id, as these paths
 * may run on different threads. An output serves one wait; a second gets an error.
 */
#include "still/ScreenshotFirstFrameStream.h"

#include <chrono>

#include "types/CaptureErrors.h"

namespace quillo::capture {

std::optional<FrameStatus> screenFrameStatus(const StreamFrame& frame) { return frame.status; }

void ScreenshotFirstFrameOutput::complete(Outcome outcome) {
    std::optional<TimerId> timeout;
    {
        std::lock_guard lock(stateLock_);
        if (didComplete_) return;
        didComplete_ = true;
        pendingCompletion_ = std::move(outcome);
        timeout = timeoutWorkItem_;
        timeoutWorkItem_.reset();
    }
    // Done after the lock is released, so the timer service is not entered while stateLock_ is
    // held.
    if (timeout) timers_.cancel(*timeout);
    cv_.notify_all();
}

void ScreenshotFirstFrameOutput::didOutputFrame(const StreamFrame& frame) {
    if (!frame.image) return;
    auto status = screenFrameStatus(frame);
    // A frame with any other status is dropped and the wait goes on, up to the time-out.
    if (status && *status != FrameStatus::complete && *status != FrameStatus::started) return;
    complete(frame.image);
}

void ScreenshotFirstFrameOutput::didStop(const Error& error) {
    complete(std::unexpected(cliError("Screen capture stopped with error: " + error.message)));
}

ScreenshotFirstFrameOutput::Outcome ScreenshotFirstFrameOutput::waitForFirstFrame(double timeoutSeconds) {
    // Needs a shared_ptr owner: without one this weak pointer is empty and the time-out would
    // complete nothing.
    std::weak_ptr<ScreenshotFirstFrameOutput> weak = weak_from_this();
    std::unique_lock lock(stateLock_);
    if (taken_ || (didComplete_ && !pendingCompletion_))
        return std::unexpected(cliError("Screenshot stream had already completed."));
    if (!didComplete_) {
        waiting_ = true;
        auto delay = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(timeoutSeconds));
        lock.unlock();
        TimerId id = timers_.schedule_after(delay, [weak] {
            if (auto self = weak.lock())
                self->complete(std::unexpected(cliError("Timed out waiting for the first screenshot frame.")));
        });
        lock.lock();
        // The lock was open while the timer was set, so an outcome may already be in. complete()
        // then found no id to cancel, and this thread has to cancel the timer itself.
        if (!didComplete_) timeoutWorkItem_ = id;
        else {
            lock.unlock();
            timers_.cancel(id);
            lock.lock();
        }
        cv_.wait(lock, [&] { return didComplete_; });
        waiting_ = false;
    }
    taken_ = true;
    Outcome outcome = std::move(*pendingCompletion_);
    pendingCompletion_.reset();
    return outcome;
}

Result<Image> captureImageWithFirstFrameStream(ScreenPlatform& platform, const FrameStreamConfiguration& configuration,
                                               TimerService& timers, double timeoutSeconds) {
    auto output = std::make_shared<ScreenshotFirstFrameOutput>(timers);
    std::unique_ptr<FrameStream> stream = TRY(platform.openStream(configuration));
    std::weak_ptr<ScreenshotFirstFrameOutput> weak = output;
    FrameStreamCallbacks callbacks;
    callbacks.onFrame = [weak](const StreamFrame& frame) {
        if (auto o = weak.lock()) o->didOutputFrame(frame);
    };
    callbacks.onStop = [weak](const Error& error) {
        if (auto o = weak.lock()) o->didStop(error);
    };
    TRY(stream->start(std::move(callbacks)));
    auto frame = output->waitForFirstFrame(timeoutSeconds);
    // Stopped before the outcome is examined, so a failed wait stops the stream too; the wait's
    // error is reported ahead of a stop error.
    auto stopped = stream->stop();
    if (!frame) {
        (void)stream->stop();
        return std::unexpected(frame.error());
    }
    if (!stopped) return std::unexpected(stopped.error());
    const Image& image = **frame;
    if (image.width <= 0 || image.height <= 0)
        return std::unexpected(cliError("ScreenCaptureKit returned an empty screenshot frame."));
    return image;
}

}  // namespace quillo::capture
