/*
 * Plays the part of a sound server from plain fields: lookups search the listed inputs, and an
 * opened stream keeps its handlers so that a test can call them directly, on its own thread,
 * through the pointers kept in the platform.
 */
#include "platform/FakeAudioPlatform.h"

namespace quillo::capture {

Status FakeAudioInputStream::start() {
    if (behaviour_.startFails) return quillo::fail("The fake input did not start.");
    // Set only after the failure check, so a stream that failed to start still reports no clock.
    started_ = true;
    running_ = behaviour_.runsAfterStart;
    return {};
}

void FakeAudioInputStream::stop() {
    ++stopCount_;
    stopped_ = true;
    running_ = false;
}

void FakeAudioInputStream::deliver(const AudioBuffer& buffer, std::optional<std::int64_t> hostTimeNs) {
    if (!stopped_ && handlers_.samples) handlers_.samples(buffer, hostTimeNs);
}

void FakeAudioInputStream::fail(const std::string& message) {
    if (!stopped_ && handlers_.runtimeError) handlers_.runtimeError(message);
}

void FakeAudioInputStream::disconnect() {
    running_ = false;
    if (handlers_.disconnected) handlers_.disconnected();
}

Result<std::optional<AudioInputDevice>> FakeAudioPlatform::findInput(std::string_view deviceID) {
    std::string id(deviceID == "default" ? std::string_view(defaultInput) : deviceID);
    for (const auto& input : inputs) {
        if (input.id == id) return std::optional<AudioInputDevice>(input);
    }
    // An unknown id is a success holding no device, not an error.
    return std::optional<AudioInputDevice>{};
}

Result<AudioInputDevice> FakeAudioPlatform::systemAudioInput() {
    if (!systemInput) return quillo::fail("The sound server has no default output.");
    return *systemInput;
}

Result<std::unique_ptr<AudioInputStream>> FakeAudioPlatform::openInput(const AudioInputDevice& device,
                                                                       AudioInputHandlers handlers, std::string) {
    if (refuseStreams) return fail_code("input_refused", "refused");
    auto stream = std::make_unique<FakeAudioInputStream>(device, std::move(handlers), behaviour);
    // Recorded before ownership moves to the caller; the raw pointer is valid only while the
    // caller keeps the stream.
    opened.push_back(stream.get());
    return std::unique_ptr<AudioInputStream>(std::move(stream));
}

}  // namespace quillo::capture
