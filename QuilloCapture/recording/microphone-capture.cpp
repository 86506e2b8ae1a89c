/*
 * Connects one input device to the mixer and remembers the first thing that goes wrong. create
 * finds the device and opens its stream with handlers that point back to the object; start then
 * opens the gate that lets samples through to AudioMixer::append. Errors arrive through the
 * handlers and are kept until the owner asks with failure or throwIfFailed. stateLock_ guards the
 * flags and the failure, which the handlers and the owner's calls share.
 */
#include "recording/microphone-capture.h"

#include <cstdlib>
#include <string_view>

namespace quillo::capture {

namespace {
constexpr const char* kThreadName = "quillo.capture.microphone";
}

Status MicrophoneCapture::requireAccess() {
    // Only these two exact spellings refuse; an unset variable or another value grants access.
    if (const char* answer = std::getenv("QUILLO_TEST_MICROPHONE_ACCESS")) {
        std::string_view a(answer);
        if (a == "denied" || a == "restricted") {
            return fail("Microphone access is denied. Allow Quillo in System Settings > Privacy & Security > Microphone.");
        }
    }
    return {};
}

Result<std::unique_ptr<MicrophoneCapture>> MicrophoneCapture::create(const std::string& deviceID,
                                                                      std::shared_ptr<AudioMixer> mixer,
                                                                      AudioPlatform& platform) {
    std::unique_ptr<MicrophoneCapture> capture(new MicrophoneCapture(std::move(mixer)));
    auto device = TRY(platform.findInput(deviceID));
    if (!device) {
        return fail("Microphone {} was not found. Choose another microphone and try again.", deviceID);
    }
    capture->deviceName_ = device->name.empty() ? device->id : device->name;
    // The handlers keep a raw pointer, which stays valid when the unique_ptr is moved because the
    // object itself does not move. The destructor calls stop so that deliveries end before the
    // members go away.
    MicrophoneCapture* self = capture.get();
    AudioInputHandlers handlers;
    handlers.samples = [self](const AudioBuffer& buffer, std::optional<std::int64_t> hostTimeNs) {
        self->onSamples(buffer, hostTimeNs);
    };
    handlers.runtimeError = [self](const std::string& message) {
        self->recordFailure(message.empty() ? "capture session error" : message);
    };
    handlers.disconnected = [self] { self->recordFailure(self->deviceName_ + " disconnected"); };
    auto stream = platform.openInput(*device, std::move(handlers), kThreadName);
    if (!stream) {
        // This one error code gets a message naming the device; other errors are passed on
        // unchanged.
        if (stream.error().code == "input_refused") {
            return fail("The microphone {} could not be added to the capture session.", capture->deviceName_);
        }
        return std::unexpected(stream.error());
    }
    capture->stream_ = std::move(*stream);
    return capture;
}

MicrophoneCapture::~MicrophoneCapture() { stop(); }

Status MicrophoneCapture::start() {
    auto started = stream_->start();
    if (!started || !stream_->isRunning()) return fail("The microphone did not start.");
    if (!stream_->hasClock()) {
        stream_->stop();
        return fail("The microphone capture clock is unavailable.");
    }
    // The gate opens last, so samples delivered while the stream is still starting, or when the
    // start fails, never reach the mixer.
    std::lock_guard lock(stateLock_);
    captureClock_ = true;
    return {};
}

void MicrophoneCapture::onSamples(const AudioBuffer& buffer, std::optional<std::int64_t> hostTimeNs) {
    {
        std::lock_guard lock(stateLock_);
        if (!captureClock_) return;
    }
    if (!hostTimeNs || !mixer_) return;
    mixer_->append(buffer, AudioMixerSource::microphone, hostTimeNs);
}

void MicrophoneCapture::recordFailure(std::string message) {
    std::lock_guard lock(stateLock_);
    // The first failure is kept, and anything reported after stop has begun is ignored, so closing
    // the device does not count as losing it.
    if (failure_ || isStopped_) return;
    failure_ = std::move(message);
}

void MicrophoneCapture::stop() {
    {
        // The lock is released before the stream is stopped: the delivery thread takes it in
        // onSamples, and joining that thread while holding it would deadlock.
        std::lock_guard lock(stateLock_);
        if (isStopped_) return;
        isStopped_ = true;
    }
    // Stopping the stream joins its delivery thread, so every delivered sample has reached
    // the mixer when this returns.
    if (stream_) stream_->stop();
}

std::optional<std::string> MicrophoneCapture::failure() const {
    std::lock_guard lock(stateLock_);
    return failure_;
}

// Returns a failed Status rather than throwing, and can be polled repeatedly since the failure is
// not cleared.
Status MicrophoneCapture::throwIfFailed() const {
    if (auto f = failure()) return fail("The microphone stopped: " + *f);
    return {};
}

}  // namespace quillo::capture
