// Every sample of a recording passes here, on the sample queue: screen frames of the main and
// the camera stream and system audio. Frames are sorted by their status, paused ones dropped,
// the camera composited in, the first one given to the thumbnail and all to the segment
// writer; system audio goes to the mixer. The first failure of the capture is kept for the wait
// loop, and the capture's end time is fixed when the stop begins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ScreenPlatform.h"
#include "quillo/common/clock.h"
#include "recording/InputEventRecorder.h"
#include "recording/audio-mixer.h"
#include "recording/window-camera-compositor.h"
#include "take/SegmentedMP4Writer.h"
#include "take/ThumbnailWriter.h"
#include "take/recording-timeline.h"

namespace quillo::capture {

class ScreenCaptureOutput {
public:
    ScreenCaptureOutput(std::shared_ptr<SegmentedMP4Writer> writer, std::shared_ptr<ThumbnailWriter> thumbnailWriter,
                        std::shared_ptr<AudioMixer> audioMixer, std::shared_ptr<WindowCameraCompositor> cameraCompositor,
                        std::shared_ptr<RecordingTimeline> timeline, std::shared_ptr<InputEventRecorder> eventRecorder,
                        const Clock& hostClock, std::function<void(const std::string&)> printLine);

    // Which stream is the camera's; frames of other streams are the target's.
    void setCameraStreamID(int id) { cameraStreamID_ = id; }

    // A screen frame of a stream (sample queue).
    void didOutputScreen(int streamID, const StreamFrame& frame);
    // System audio (sample queue); its first sample at hostTimeNs.
    void didOutputAudio(const AudioBuffer& buffer, std::optional<std::int64_t> hostTimeNs);
    // A stream stopped by itself (any thread).
    void didStop(const Error& error);

    // Fixes the capture's end time in recording time (nanoseconds) and returns it; the same
    // time on every later call. "Could not read the capture stop time." when none can be found.
    Result<std::int64_t> beginStopping();
    // The capture's first failure, else the writer's, the mixer's or the timeline's.
    Status throwIfStoppedWithError();

    bool isStopping() const;
    SegmentedMP4Writer& writer() { return *writer_; }
    AudioMixer* audioMixer() const { return audioMixer_.get(); }

private:
    void recordFailure(const Error& error);

    const std::shared_ptr<SegmentedMP4Writer> writer_;
    const std::shared_ptr<ThumbnailWriter> thumbnailWriter_;
    const std::shared_ptr<AudioMixer> audioMixer_;
    const std::shared_ptr<WindowCameraCompositor> cameraCompositor_;
    const std::shared_ptr<RecordingTimeline> timeline_;
    const std::shared_ptr<InputEventRecorder> eventRecorder_;
    const Clock& hostClock_;
    const std::function<void(const std::string&)> printLine_;
    std::optional<int> cameraStreamID_;

    mutable std::mutex stateLock_;
    std::optional<Error> stoppedWithError_;
    bool isStopping_ = false;
    std::optional<std::int64_t> captureEndTime_;
};

}  // namespace quillo::capture
