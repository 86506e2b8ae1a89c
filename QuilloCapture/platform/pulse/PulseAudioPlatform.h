// Audio inputs over the PulseAudio asynchronous API: system audio from the monitor of the
// default sink, microphones from a named source or the default one. Every stream runs its
// own threaded main loop, whose thread delivers the samples.
#pragma once

#include <chrono>
#include <string>

#include "platform/AudioPlatform.h"

namespace quillo::capture {

class PulseAudioPlatform final : public AudioPlatform {
public:
    struct Options {
        // Longest wait for the server: connecting, a query, a stream becoming ready.
        std::chrono::milliseconds timeLimit{5000};
        // Delivery size asked of the server (smaller means lower latency, more wake-ups).
        std::chrono::milliseconds fragment{10};
        std::string applicationName = "Quillo";
    };

    PulseAudioPlatform() : PulseAudioPlatform(Options{}) {}
    explicit PulseAudioPlatform(Options options) : options_(std::move(options)) {}

    Result<std::optional<AudioInputDevice>> findInput(std::string_view deviceID) override;
    Result<AudioInputDevice> systemAudioInput() override;
    Result<std::unique_ptr<AudioInputStream>> openInput(const AudioInputDevice& device, AudioInputHandlers handlers,
                                                        std::string threadName) override;

private:
    Options options_;
};

}  // namespace quillo::capture
