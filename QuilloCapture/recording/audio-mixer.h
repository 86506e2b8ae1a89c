// System audio and the microphone mixed into one 48 kHz stereo stream for the segment writer.
// Each source is converted on its own, placed on a shared frame timeline in recording time
// (pauses removed), repaired for small overlaps and gaps, summed, and handed out in buffers of
// at most 1,024 frames a fixed latency behind the newest input.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/result.h"
#include "take/recording-timeline.h"
#include "types/MediaSamples.h"

struct SwrContext;

namespace quillo::capture {

enum class AudioMixerSource { system, microphone };

// "system" or "microphone", as messages name them.
std::string_view audioMixerSourceName(AudioMixerSource source);

class AudioMixer {
public:
    // Receives every mixed buffer (interleaved stereo floats, timestamps in recording time),
    // called with the mixer's lock held.
    using Output = std::function<void(const AudioBuffer&)>;

    struct Options {
        double latencySeconds = 0.2;               // how far output may lag the newest input
        double continuityToleranceSeconds = 0.01;  // jitter that is snapped away
        double discontinuitySeconds = 1.0;         // a jump beyond this restarts the accumulator
        std::int64_t maxChunkFrames = 1024;
        // "warning: ..." lines; standard output when unset.
        std::function<void(const std::string&)> printLine;
    };

    // Fails with "Could not create the mixed audio format (<status>)." for an unusable rate.
    static Result<std::unique_ptr<AudioMixer>> create(std::vector<AudioMixerSource> sources, int sampleRate,
                                                      std::shared_ptr<RecordingTimeline> timeline, Output output,
                                                      Options options);
    static Result<std::unique_ptr<AudioMixer>> create(std::vector<AudioMixerSource> sources, int sampleRate,
                                                      std::shared_ptr<RecordingTimeline> timeline, Output output) {
        return create(std::move(sources), sampleRate, std::move(timeline), std::move(output), Options{});
    }
    ~AudioMixer();

    AudioMixer(const AudioMixer&) = delete;
    AudioMixer& operator=(const AudioMixer&) = delete;

    // One buffer of a source, its first sample at hostTimeNs (CLOCK_MONOTONIC). Never fails:
    // unusable buffers are ignored, conversion problems are kept in failure().
    void append(const AudioBuffer& buffer, AudioMixerSource from, std::optional<std::int64_t> hostTimeNs);
    // Emits everything still accumulated; later appends and calls do nothing.
    void finish();
    // The first failure message, if any; the recording ends with it.
    std::optional<std::string> failure() const;

    std::int64_t sampleRate() const { return sampleRate_; }
    std::int64_t latencyFrames() const { return latencyFrames_; }
    std::int64_t continuityToleranceFrames() const { return continuityToleranceFrames_; }
    std::int64_t discontinuityFrames() const { return discontinuityFrames_; }

    // A source format: interleaved float samples at a rate with a channel count.
    struct Format {
        std::int64_t sampleRate = 0;
        int channelCount = 0;
        bool operator==(const Format&) const = default;
    };

private:
    struct SwrDeleter {
        void operator()(SwrContext* context) const;
    };
    struct SourceTrack {
        std::optional<Format> formatDescription;
        std::optional<Format> inputFormat;
        std::optional<Format> outputFormat;
        std::unique_ptr<SwrContext, SwrDeleter> converter;
        std::optional<std::int64_t> nextFrame;
        std::optional<int> completedPauses;
        bool didWarn = false;
    };
    using Channels = std::vector<std::vector<float>>;

    AudioMixer(std::int64_t sampleRate, std::shared_ptr<RecordingTimeline> timeline, Output output, Options options);

    // Everything below runs with lock_ held.
    std::optional<Channels> convertedChannels(SourceTrack& track, AudioMixerSource source, const AudioBuffer& buffer,
                                              std::int64_t location, std::int64_t length);
    void place(SourceTrack& track, Channels channels, std::int64_t recordingTimeNs);
    void mix(const Channels& channels, std::int64_t frame, std::int64_t skip);
    std::int64_t emissionHorizon() const;
    void emitThrough(std::int64_t frame);
    void warnOnce(SourceTrack& track, const std::string& message);
    void setFailure(const std::string& message);

    const std::int64_t sampleRate_;
    const std::int64_t latencyFrames_;
    const std::int64_t continuityToleranceFrames_;
    const std::int64_t discontinuityFrames_;
    Output output_;
    std::shared_ptr<RecordingTimeline> timeline_;
    Options options_;

    mutable std::mutex lock_;
    std::map<AudioMixerSource, SourceTrack> tracks_;
    std::vector<float> pending_;  // interleaved left/right pairs from pendingStartFrame_
    std::optional<std::int64_t> pendingStartFrame_;
    std::optional<std::int64_t> latestEndFrame_;
    bool isFinished_ = false;
    std::optional<std::string> failure_;
};

}  // namespace quillo::capture
