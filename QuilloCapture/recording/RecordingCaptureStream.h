// One capture stream of a recording: the screen frames of a grab and, for the main stream, the
// system audio (the monitor of the default output), delivered to the capture output on the
// sample queue while the output is attached.
#pragma once

#include <atomic>
#include <memory>

#include "platform/AudioPlatform.h"
#include "platform/ScreenPlatform.h"
#include "quillo/common/serial_queue.h"
#include "recording/ScreenCaptureOutput.h"

namespace quillo::capture {

class RecordingCaptureStream : public std::enable_shared_from_this<RecordingCaptureStream> {
public:
    static Result<std::shared_ptr<RecordingCaptureStream>> create(int id, ScreenPlatform& platform,
                                                                  const FrameStreamConfiguration& configuration,
                                                                  std::shared_ptr<SerialQueue> samples,
                                                                  std::shared_ptr<ScreenCaptureOutput> output);
    // The camera stream, made by the compositor.
    static std::shared_ptr<RecordingCaptureStream> wrapping(int id, std::unique_ptr<FrameStream> frames,
                                                            std::shared_ptr<SerialQueue> samples,
                                                            std::shared_ptr<ScreenCaptureOutput> output);
    ~RecordingCaptureStream();

    // Adds the system audio to this stream.
    Status captureSystemAudio(AudioPlatform& audio);

    int id() const { return id_; }
    void attachScreen() { screenAttached_ = true; }
    void attachAudio() { audioAttached_ = true; }
    void removeScreen() { screenAttached_ = false; }
    void removeAudio() { audioAttached_ = false; }

    // Starts the audio, then the frames.
    Status start();
    // Stops the frames, then the audio; once it returns no sample of this stream arrives.
    Status stop();

private:
    RecordingCaptureStream(int id, std::unique_ptr<FrameStream> frames, std::shared_ptr<SerialQueue> samples,
                           std::shared_ptr<ScreenCaptureOutput> output)
        : id_(id), frames_(std::move(frames)), samples_(std::move(samples)), output_(std::move(output)) {}

    const int id_;
    std::unique_ptr<FrameStream> frames_;
    std::unique_ptr<AudioInputStream> audio_;
    const std::shared_ptr<SerialQueue> samples_;
    const std::shared_ptr<ScreenCaptureOutput> output_;
    std::atomic<bool> screenAttached_{false};
    std::atomic<bool> audioAttached_{false};
};

}  // namespace quillo::capture
