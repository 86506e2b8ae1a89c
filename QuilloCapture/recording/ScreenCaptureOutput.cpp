/*
 * Receives the samples of the capture streams and passes them on: audio to the mixer, screen
 * frames through the optional camera compositor to the thumbnail and video writers. A frame has to
 * pass the status check and have a recording time before it gets that far. Failures are collected
 * under stateLock_ for throwIfStoppedWithError() to return. beginStopping() closes the screen path
 * and fixes one end time for the recording.
 */
#include "recording/ScreenCaptureOutput.h"

#include <cstdio>

#include "types/CaptureErrors.h"

namespace quillo::capture {

ScreenCaptureOutput::ScreenCaptureOutput(std::shared_ptr<SegmentedMP4Writer> writer,
                                         std::shared_ptr<ThumbnailWriter> thumbnailWriter,
                                         std::shared_ptr<AudioMixer> audioMixer,
                                         std::shared_ptr<WindowCameraCompositor> cameraCompositor,
                                         std::shared_ptr<RecordingTimeline> timeline,
                                         std::shared_ptr<InputEventRecorder> eventRecorder, const Clock& hostClock,
                                         std::function<void(const std::string&)> printLine)
    : writer_(std::move(writer)),
      thumbnailWriter_(std::move(thumbnailWriter)),
      audioMixer_(std::move(audioMixer)),
      cameraCompositor_(std::move(cameraCompositor)),
      timeline_(std::move(timeline)),
      eventRecorder_(std::move(eventRecorder)),
      hostClock_(hostClock),
      printLine_(std::move(printLine)) {}

bool ScreenCaptureOutput::isStopping() const {
    std::lock_guard lock(stateLock_);
    return isStopping_;
}

void ScreenCaptureOutput::didOutputAudio(const AudioBuffer& buffer, std::optional<std::int64_t> hostTimeNs) {
    // Taken also after the stop began: the mixer trims to the end time itself.
    if (audioMixer_) audioMixer_->append(buffer, AudioMixerSource::system, hostTimeNs);
}

void ScreenCaptureOutput::didOutputScreen(int streamID, const StreamFrame& frame) {
    if (isStopping()) return;
    const bool fromCamera = cameraStreamID_ && *cameraStreamID_ == streamID;
    const auto status = frame.status;
    // A blank or suspended camera stream counts as a failure, while the same status on another
    // stream merely skips the frame.
    if (fromCamera && (status == FrameStatus::blank || status == FrameStatus::suspended)) {
        recordFailure(cliError("The camera preview stopped updating. Show the camera preview and retry."));
        return;
    }
    // An idle frame brings no new picture but shows that time has passed, so the writer gets its
    // time alone; the usable test then ends the call.
    if (!fromCamera && status == FrameStatus::idle && frame.hostTimeNs) writer_->appendStaticVideoFrame(*frame.hostTimeNs);
    const bool usable = (!status || status == FrameStatus::complete || status == FrameStatus::started) && frame.image;
    if (!usable) return;

    auto snapshot = timeline_ ? timeline_->snapshot() : std::optional<RecordingTimelineSnapshot>(RecordingTimelineSnapshot{});
    // The mapped time serves only as a gate here. The sample further down carries the host time,
    // not the recording time.
    if (!snapshot || !snapshot->recordingTime(frame.hostTimeNs, true)) return;

    // Uses the frame as captured, before compositing, and skips the camera's, whose content
    // rectangle says nothing about where the recorded window lies.
    if (!fromCamera && eventRecorder_) eventRecorder_->updateCaptureContentRect(frame);

    StreamFrame written = frame;
    if (cameraCompositor_) {
        auto composed = cameraCompositor_->composite(frame, fromCamera);
        if (!composed) {
            recordFailure(composed.error());
            return;
        }
        // Success without a frame means there is nothing to write for this input, which is not an
        // error.
        if (!*composed) return;
        written = std::move(**composed);
    }
    if (!written.image || !written.hostTimeNs) return;
    const auto& image = written.image;
    ScreenFrame sample;
    sample.ptsNs = written.hostTimeNs;
    // Frames missed by the camera stream are not counted as gaps in the main picture.
    sample.missedBefore = fromCamera ? 0 : frame.missedBefore;
    sample.image = PixelBuffer::viewing(image, image->pixels.data(), image->width, image->height,
                                        static_cast<int>(image->stride()));
    thumbnailWriter_->captureFirstFrame(sample);
    writer_->appendVideoSampleBuffer(sample);
}

void ScreenCaptureOutput::didStop(const Error& error) {
    // A stream that ends once stopping has begun is expected and must not mark the recording as
    // failed.
    if (isStopping()) return;
    recordFailure(error);
}

void ScreenCaptureOutput::recordFailure(const Error& error) {
    {
        std::lock_guard lock(stateLock_);
        // The first error is kept, as later ones are often its consequences, but each is printed.
        // Printing happens outside the lock, so printLine_ may safely query this object.
        if (!stoppedWithError_) stoppedWithError_ = error;
    }
    const std::string line = "capture stopped with error: " + error.message;
    if (printLine_)
        printLine_(line);
    else
        std::fputs((line + "\n").c_str(), stdout);
}

Result<std::int64_t> ScreenCaptureOutput::beginStopping() {
    std::lock_guard lock(stateLock_);
    // A repeated call returns the end time already fixed, so the writer is told only once. After a
    // failure nothing is stored, and another call tries again.
    if (captureEndTime_) return *captureEndTime_;
    isStopping_ = true;
    const std::int64_t now = mono_ns(hostClock_.now());
    auto snapshot = timeline_ ? timeline_->snapshot() : std::optional<RecordingTimelineSnapshot>(RecordingTimelineSnapshot{});
    std::optional<std::int64_t> end = snapshot ? snapshot->recordingTime(now, false) : std::nullopt;
    if (!end) {
        // Without a time from the timeline, the recording ends one frame after the last video
        // frame: 2,000,000,000 ns plus a frame of 20,000,000 ns gives 2,020,000,000 ns.
        auto last = writer_->lastMappedVideoTime();
        if (!last) return fail("Could not read the capture stop time.");
        end = *last + writer_->frameDurationNs();
    }
    writer_->stopCapture(*end);
    captureEndTime_ = end;
    return *end;
}

// Reports one error by precedence: a recorded stream failure first, then the writer's, the mixer's
// and the timeline's.
Status ScreenCaptureOutput::throwIfStoppedWithError() {
    {
        std::lock_guard lock(stateLock_);
        if (stoppedWithError_) return std::unexpected(*stoppedWithError_);
    }
    TRY(writer_->throwIfFailed());
    if (audioMixer_)
        if (auto failure = audioMixer_->failure()) return std::unexpected(cliError(*failure));
    if (timeline_)
        if (auto failure = timeline_->failure()) return std::unexpected(*failure);
    return {};
}

}  // namespace quillo::capture
