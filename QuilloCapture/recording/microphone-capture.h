// The chosen microphone, recorded into the audio mixer as its "microphone" source, with sample
// times on the host clock. A runtime error or the loss of the device is kept as the failure
// that ends the recording.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/AudioPlatform.h"
#include "quillo/common/result.h"
#include "recording/audio-mixer.h"

namespace quillo::capture {

class MicrophoneCapture {
public:
    // Microphone access: always granted on Linux. QUILLO_TEST_MICROPHONE_ACCESS=denied (or
    // "restricted") stands in for a refusal in tests.
    static Status requireAccess();

    // Looks the device up ("default": the default source) and prepares its stream.
    static Result<std::unique_ptr<MicrophoneCapture>> create(const std::string& deviceID,
                                                             std::shared_ptr<AudioMixer> mixer,
                                                             AudioPlatform& platform);
    ~MicrophoneCapture();

    MicrophoneCapture(const MicrophoneCapture&) = delete;
    MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;

    // "The microphone did not start." or "The microphone capture clock is unavailable.".
    Status start();
    // Stops the device; when it returns, every delivered sample has reached the mixer and no
    // further one will. Safe to call more than once, from any thread but the delivery one.
    void stop();

    // The first failure while running (a runtime error, "<name> disconnected").
    std::optional<std::string> failure() const;
    // For the wait loop: fails with "The microphone stopped: <failure>" once one is kept.
    Status throwIfFailed() const;

private:
    MicrophoneCapture(std::shared_ptr<AudioMixer> mixer) : mixer_(std::move(mixer)) {}
    void onSamples(const AudioBuffer& buffer, std::optional<std::int64_t> hostTimeNs);
    void recordFailure(std::string message);

    std::shared_ptr<AudioMixer> mixer_;
    std::unique_ptr<AudioInputStream> stream_;
    std::string deviceName_;

    mutable std::mutex stateLock_;
    bool captureClock_ = false;
    bool isStopped_ = false;
    std::optional<std::string> failure_;
};

}  // namespace quillo::capture
