/*
 * Passes screen frames and optional system audio from their platform sources to a shared
 * ScreenCaptureOutput. Callbacks check the attached flag when a sample arrives, then queue its
 * delivery on samples_; errors go to didStop() directly, on the thread that reports them.
 * captureSystemAudio() has to come before start(), which starts only an audio input that is
 * already open.
 */
#include "recording/RecordingCaptureStream.h"

#include "types/CaptureErrors.h"

namespace quillo::capture {

Result<std::shared_ptr<RecordingCaptureStream>> RecordingCaptureStream::create(
    int id, ScreenPlatform& platform, const FrameStreamConfiguration& configuration,
    std::shared_ptr<SerialQueue> samples, std::shared_ptr<ScreenCaptureOutput> output) {
    auto frames = TRY(platform.openStream(configuration));
    return wrapping(id, std::move(frames), std::move(samples), std::move(output));
}

std::shared_ptr<RecordingCaptureStream> RecordingCaptureStream::wrapping(int id, std::unique_ptr<FrameStream> frames,
                                                                         std::shared_ptr<SerialQueue> samples,
                                                                         std::shared_ptr<ScreenCaptureOutput> output) {
    // The constructor is private, so std::make_shared cannot reach it. Shared ownership is
    // required, because the callbacks are built from weak_from_this().
    return std::shared_ptr<RecordingCaptureStream>(
        new RecordingCaptureStream(id, std::move(frames), std::move(samples), std::move(output)));
}

RecordingCaptureStream::~RecordingCaptureStream() {
    if (frames_) (void)frames_->stop();
    if (audio_) audio_->stop();
}

Status RecordingCaptureStream::captureSystemAudio(AudioPlatform& audio) {
    AudioInputDevice device = TRY(audio.systemAudioInput());
    // The handlers go to an input that this object owns; a strong pointer in them could keep the
    // stream alive through its own member.
    std::weak_ptr<RecordingCaptureStream> weak = weak_from_this();
    AudioInputHandlers handlers;
    handlers.samples = [weak](const AudioBuffer& buffer, std::optional<std::int64_t> hostTimeNs) {
        auto self = weak.lock();
        if (!self || !self->audioAttached_) return;
        // The job holds the output and a copy of the buffer, not the stream, so it can still run
        // after the stream is gone.
        self->samples_->async([output = self->output_, buffer, hostTimeNs] { output->didOutputAudio(buffer, hostTimeNs); });
    };
    handlers.runtimeError = [weak](const std::string& message) {
        if (auto self = weak.lock()) self->output_->didStop(cliError(message.empty() ? "System audio stopped." : message));
    };
    const std::string name = device.name.empty() ? device.id : device.name;
    handlers.disconnected = [weak, name] {
        if (auto self = weak.lock()) self->output_->didStop(cliError(name + " disconnected"));
    };
    audio_ = TRY(audio.openInput(device, std::move(handlers), "quillo.capture.system-audio"));
    return {};
}

Status RecordingCaptureStream::start() {
    if (audio_) {
        TRY(audio_->start());
        // A start that reports success is not enough; the input must also be running, or the
        // frames are not started.
        if (!audio_->isRunning()) return fail("The system audio capture did not start.");
    }
    std::weak_ptr<RecordingCaptureStream> weak = weak_from_this();
    FrameStreamCallbacks callbacks;
    callbacks.onFrame = [weak](const StreamFrame& frame) {
        auto self = weak.lock();
        if (!self || !self->screenAttached_) return;
        self->samples_->async([output = self->output_, id = self->id_, frame] { output->didOutputScreen(id, frame); });
    };
    callbacks.onStop = [weak](const Error& error) {
        if (auto self = weak.lock()) self->output_->didStop(error);
    };
    auto started = frames_->start(std::move(callbacks));
    if (!started) {
        // Audio was started first, so a failed frame start has to stop it again before the error
        // is returned.
        if (audio_) audio_->stop();
        return started;
    }
    return {};
}

Status RecordingCaptureStream::stop() {
    // The frames' result is kept while the audio is stopped, so an error there doesn't leave the
    // audio running.
    Status result = frames_ ? frames_->stop() : Status{};
    if (audio_) audio_->stop();
    return result;
}

}  // namespace quillo::capture
