// An audio platform without a sound server: listed devices, and streams whose samples,
// errors and disconnections the test drives by hand (on the test's own thread).
#pragma once

#include <vector>

#include "platform/AudioPlatform.h"

namespace quillo::capture {

class FakeAudioInputStream final : public AudioInputStream {
public:
    struct Behaviour {
        bool startFails = false;
        bool runsAfterStart = true;
        bool hasClock = true;
    };
    FakeAudioInputStream(AudioInputDevice device, AudioInputHandlers handlers, Behaviour behaviour)
        : device_(std::move(device)), handlers_(std::move(handlers)), behaviour_(behaviour) {}

    Status start() override;
    bool isRunning() const override { return running_; }
    bool hasClock() const override { return started_ && behaviour_.hasClock; }
    void stop() override;
    const AudioInputDevice& device() const override { return device_; }

    // What the device would do; ignored once stopped.
    void deliver(const AudioBuffer& buffer, std::optional<std::int64_t> hostTimeNs);
    void fail(const std::string& message);
    void disconnect();

    int stopCount() const { return stopCount_; }
    bool stopped() const { return stopped_; }

private:
    AudioInputDevice device_;
    AudioInputHandlers handlers_;
    Behaviour behaviour_;
    bool started_ = false;
    bool running_ = false;
    bool stopped_ = false;
    int stopCount_ = 0;
};

class FakeAudioPlatform final : public AudioPlatform {
public:
    std::vector<AudioInputDevice> inputs;
    std::optional<AudioInputDevice> systemInput;
    std::string defaultInput;  // id that "default" names
    FakeAudioInputStream::Behaviour behaviour;
    bool refuseStreams = false;
    // The streams opened so far, owned by whoever opened them.
    std::vector<FakeAudioInputStream*> opened;

    Result<std::optional<AudioInputDevice>> findInput(std::string_view deviceID) override;
    Result<AudioInputDevice> systemAudioInput() override;
    Result<std::unique_ptr<AudioInputStream>> openInput(const AudioInputDevice& device, AudioInputHandlers handlers,
                                                        std::string threadName) override;
};

}  // namespace quillo::capture
