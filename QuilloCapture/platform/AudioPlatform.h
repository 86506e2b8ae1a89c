// Audio inputs of the capture program behind one interface: the system audio (what the
// default output plays) and microphones. The PulseAudio backend lives in pulse/;
// FakeAudioPlatform stands in where no sound server can exist.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillo/common/result.h"
#include "types/MediaSamples.h"

namespace quillo::capture {

struct AudioInputDevice {
    std::string id;    // the server's name for the source
    std::string name;  // what a person reads ("Built-in Audio Analog Stereo")
    bool isMonitor = false;  // the monitor of an output (system audio)
    bool operator==(const AudioInputDevice&) const = default;
};

// Called on the stream's own delivery thread, one call at a time.
struct AudioInputHandlers {
    // Interleaved float samples as the device delivers them; hostTimeNs is the
    // CLOCK_MONOTONIC time of the first sample (capture latency taken off), none while the
    // stream cannot tell it yet.
    std::function<void(const AudioBuffer& buffer, std::optional<std::int64_t> hostTimeNs)> samples;
    // The stream broke while running; the text describes why.
    std::function<void(const std::string& message)> runtimeError;
    // The device went away.
    std::function<void()> disconnected;
};

class AudioInputStream {
public:
    virtual ~AudioInputStream() = default;
    // Starts recording; returns once samples flow or the stream failed to start.
    virtual Status start() = 0;
    virtual bool isRunning() const = 0;
    // Whether sample times can be put on the host clock (known after start).
    virtual bool hasClock() const = 0;
    // Stops recording. Once it returns, no handler runs and none will. Safe to repeat.
    virtual void stop() = 0;
    virtual const AudioInputDevice& device() const = 0;
};

class AudioPlatform {
public:
    virtual ~AudioPlatform() = default;
    // A source by its id ("default": the default source); none when there is no such input.
    virtual Result<std::optional<AudioInputDevice>> findInput(std::string_view deviceID) = 0;
    // The monitor of the default output.
    virtual Result<AudioInputDevice> systemAudioInput() = 0;
    // A stream of the device, not started. An error with code "input_refused" means the
    // server would not create the stream; others are the connection's own errors.
    // threadName names the delivery thread.
    virtual Result<std::unique_ptr<AudioInputStream>> openInput(const AudioInputDevice& device,
                                                                AudioInputHandlers handlers,
                                                                std::string threadName) = 0;
};

}  // namespace quillo::capture
