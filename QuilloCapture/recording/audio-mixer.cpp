/*
 * Turns timed buffers from several sources into one stereo stream. append cuts a buffer into the
 * ranges that lie outside pauses; convertedChannels brings each to the mixer's rate as one or two
 * channels; place fixes its first frame and mix adds it to pending_. emitThrough then hands out
 * the front of pending_, as far as emissionHorizon allows. The public entry points take lock_ once
 * and the private helpers rely on it, so neither output_ nor printLine may call append, finish or
 * failure. The front of pending_ must always correspond to pendingStartFrame_.
 */
#include "recording/audio-mixer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <fmt/format.h>

namespace quillo::capture {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// libswresample's channel limit.
constexpr int kMaxConverterChannels = 64;

// value × num / den, rounded half away from zero.
std::int64_t scaleNearest(std::int64_t value, std::int64_t num, std::int64_t den) {
    // The product needs 128 bits: nanoseconds times 48,000 pass the 64-bit range after about 53
    // hours of recording. For example, 10,000,000 ns × 48,000 / 1,000,000,000 gives frame 480, and
    // frame 1 back gives 20,833 ns.
    __int128 product = static_cast<__int128>(value) * num;
    __int128 half = den / 2;
    __int128 q = product >= 0 ? (product + half) / den : -((-product + half) / den);
    return static_cast<std::int64_t>(q);
}

std::string formatDescription(const AudioMixer::Format& format) {
    return fmt::format("{} ch, {} Hz, Float32, interleaved", format.channelCount, format.sampleRate);
}

std::string averrorText(int status) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    // av_strerror returns a negative value when it has no description for the code, so the fixed
    // text keeps messages from ending in nothing.
    if (av_strerror(status, text, sizeof text) != 0 || text[0] == '\0') return "unknown error";
    return text;
}

}  // namespace

std::string_view audioMixerSourceName(AudioMixerSource source) {
    switch (source) {
        case AudioMixerSource::system: return "system";
        case AudioMixerSource::microphone: return "microphone";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "system";
}

// swr_free takes the address of a pointer and nulls it; here that is just the local parameter,
// which unique_ptr has already given up.
void AudioMixer::SwrDeleter::operator()(SwrContext* context) const {
    swr_free(&context);
}

// The casts drop fractions of a frame. At 48,000 Hz the default options give 9,600 frames of
// latency, 480 of tolerance and 48,000 for a discontinuity.
AudioMixer::AudioMixer(std::int64_t sampleRate, std::shared_ptr<RecordingTimeline> timeline, Output output,
                       Options options)
    : sampleRate_(sampleRate),
      latencyFrames_(static_cast<std::int64_t>(options.latencySeconds * static_cast<double>(sampleRate))),
      continuityToleranceFrames_(
          static_cast<std::int64_t>(options.continuityToleranceSeconds * static_cast<double>(sampleRate))),
      discontinuityFrames_(static_cast<std::int64_t>(options.discontinuitySeconds * static_cast<double>(sampleRate))),
      output_(std::move(output)),
      timeline_(std::move(timeline)),
      options_(std::move(options)) {}

AudioMixer::~AudioMixer() = default;

Result<std::unique_ptr<AudioMixer>> AudioMixer::create(std::vector<AudioMixerSource> sources, int sampleRate,
                                                       std::shared_ptr<RecordingTimeline> timeline, Output output,
                                                       Options options) {
    if (sampleRate <= 0) return fail("Could not create the mixed audio format ({}).", AVERROR(EINVAL));
    if (!timeline) return fail("The audio mixer needs a recording timeline.");
    // The constructor is private, so make_unique cannot be used here.
    std::unique_ptr<AudioMixer> mixer(
        new AudioMixer(sampleRate, std::move(timeline), std::move(output), std::move(options)));
    // The set of tracks is fixed from here on. append ignores a source that is not listed, and
    // emissionHorizon waits for every listed one, within the latency.
    for (AudioMixerSource source : sources) {
        if (mixer->tracks_.contains(source)) {
            return fail("The audio source {} is listed twice.", audioMixerSourceName(source));
        }
        mixer->tracks_.emplace(source, SourceTrack{});
    }
    return mixer;
}

std::optional<std::string> AudioMixer::failure() const {
    std::lock_guard guard(lock_);
    return failure_;
}

// The first message wins, so a later failure that merely follows from it cannot replace the cause.
// The caller must hold lock_.
void AudioMixer::setFailure(const std::string& message) {
    if (!failure_) failure_ = message;
}

// The message is offered to setFailure even if the track has already warned; didWarn limits only
// the printed line, to one per source for the mixer's lifetime.
void AudioMixer::warnOnce(SourceTrack& track, const std::string& message) {
    setFailure(message);
    if (track.didWarn) return;
    track.didWarn = true;
    std::string line = "warning: " + message;
    if (options_.printLine) {
        options_.printLine(line);
    } else {
        std::fputs((line + "\n").c_str(), stdout);
    }
}

// The lock is held through conversion, mixing and output, so sources delivering from different
// threads take turns and output_ sees buffers one at a time. Running out of memory becomes a
// stored failure instead of an exception in the caller's delivery thread.
void AudioMixer::append(const AudioBuffer& buffer, AudioMixerSource from, std::optional<std::int64_t> hostTimeNs) {
    std::lock_guard guard(lock_);
    try {
        // Without a host time a buffer has no place on the recording timeline, so it is dropped
        // rather than put at a guessed position.
        if (isFinished_ || !hostTimeNs || !buffer.dataReady) return;
        auto found = tracks_.find(from);
        if (found == tracks_.end()) return;
        if (buffer.channelCount <= 0) return;
        if (buffer.sampleRate <= 0) return;
        SourceTrack& track = found->second;

        auto snapshot = timeline_->snapshot();
        if (!snapshot) return;

        const std::int64_t rate = buffer.sampleRate;
        const std::int64_t n = buffer.frameCount();
        // A buffer that spans a pause yields separate ranges, each with its own offset into the
        // buffer and its own recording time.
        const auto ranges = snapshot->audioRanges(hostTimeNs, n, rate);
        for (const auto& range : ranges) {
            // A changed pause count means a pause ended between this range and the track's
            // previous one. swr_init on the existing context discards samples held from before the
            // pause, and clearing nextFrame stops place from snapping the new range to the old
            // position.
            if (!track.completedPauses || *track.completedPauses != range.completedPauses) {
                // Continuity is never carried across a pause.
                if (track.converter) swr_init(track.converter.get());
                track.nextFrame.reset();
                track.completedPauses = range.completedPauses;
            }
            auto channels = convertedChannels(track, from, buffer, range.location, range.length);
            if (!channels) {
                // When convertedChannels has already reported a specific reason, this changes
                // nothing. It covers the returns that carry no message, such as a range of
                // unusable length.
                warnOnce(track, fmt::format("Could not convert {} audio samples.", audioMixerSourceName(from)));
                continue;
            }
            // For a partial range the resampler can return more than the range's share, because it
            // may still hold earlier input. The cut keeps that surplus from running past the
            // range's end: 100 of 441 frames at 44,100 Hz keep 100 × 48,000 / 44,100 = 108 frames.
            if (range.length < n) {
                const auto keep = static_cast<std::size_t>(
                    static_cast<__int128>(range.length) * sampleRate_ / rate);
                for (auto& channel : *channels) {
                    if (channel.size() > keep) channel.resize(keep);
                }
            }
            place(track, std::move(*channels), range.time);
        }
    } catch (const std::bad_alloc&) {
        setFailure(fmt::format("Could not convert {} audio samples.", audioMixerSourceName(from)));
    }
}

std::optional<AudioMixer::Channels> AudioMixer::convertedChannels(SourceTrack& track, AudioMixerSource source,
                                                                  const AudioBuffer& buffer, std::int64_t location,
                                                                  std::int64_t length) {
    const std::string name(audioMixerSourceName(source));
    const Format format{buffer.sampleRate, buffer.channelCount};
    // The new format is stored before the converter is built and the other fields are cleared. If
    // the setup fails, later buffers of the same format therefore skip it and end at the missing
    // inputFormat check; only another format triggers a new attempt.
    if (!track.formatDescription || *track.formatDescription != format) {
        track.formatDescription = format;
        track.converter.reset();
        track.inputFormat.reset();
        track.outputFormat.reset();
        const Format input = format;
        // Mono stays a single channel, which mix later copies to both sides; every other layout
        // becomes stereo.
        const Format output{sampleRate_, input.channelCount == 1 ? 1 : 2};
        if (output.sampleRate <= 0) {
            warnOnce(track, "could not create the " + name + " mix format");
            return std::nullopt;
        }
        // Mono or stereo input already at the mixer's rate needs no converter, and the null
        // pointer selects the plain copy below.
        if (input != output) {
            SwrContext* context = nullptr;
            // The negative start value sends a channel count above the limit to the same
            // "unsupported" branch as a failed setup, where swr_free accepts the null context.
            int status = -1;
            if (input.channelCount <= kMaxConverterChannels) {
                AVChannelLayout inLayout;
                AVChannelLayout outLayout;
                av_channel_layout_default(&inLayout, input.channelCount);
                av_channel_layout_default(&outLayout, output.channelCount);
                // More than two channels are folded into stereo by the rematrix.
                status = swr_alloc_set_opts2(&context, &outLayout, AV_SAMPLE_FMT_FLTP,
                                             static_cast<int>(output.sampleRate), &inLayout, AV_SAMPLE_FMT_FLT,
                                             static_cast<int>(input.sampleRate), 0, nullptr);
                av_channel_layout_uninit(&inLayout);
                av_channel_layout_uninit(&outLayout);
                if (status >= 0) status = swr_init(context);
            }
            if (status < 0) {
                swr_free(&context);
                warnOnce(track, "unsupported " + name + " audio format " + formatDescription(input));
                return std::nullopt;
            }
            track.converter.reset(context);
        }
        track.inputFormat = input;
        track.outputFormat = output;
    }
    if (!track.inputFormat || !track.outputFormat) return std::nullopt;

    const std::int64_t available = buffer.frameCount();
    // These limits keep location + length below 2^33, so the sum cannot overflow in the comparison
    // with the available frames.
    if (length <= 0 || length >= (std::int64_t{1} << 32) || location < 0 ||
        location > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    if (location + length > available) {
        warnOnce(track, fmt::format("could not read {} audio samples ({})", name, AVERROR(ERANGE)));
        return std::nullopt;
    }
    const int inChannels = track.inputFormat->channelCount;
    // Samples are interleaved, so the frame offset is multiplied by the channel count: frame 100
    // of a stereo buffer starts at float 200.
    const float* input = buffer.samples.data() + location * inChannels;

    if (!track.converter) {
        // Same rate and layout: the samples as they are, one list per channel.
        Channels channels(static_cast<std::size_t>(inChannels));
        for (int c = 0; c < inChannels; ++c) {
            auto& out = channels[static_cast<std::size_t>(c)];
            out.resize(static_cast<std::size_t>(length));
            for (std::int64_t i = 0; i < length; ++i) out[static_cast<std::size_t>(i)] = input[i * inChannels + c];
        }
        return channels;
    }

    const int outChannels = track.outputFormat->channelCount;
    const double ratio = static_cast<double>(track.outputFormat->sampleRate) /
                         static_cast<double>(track.inputFormat->sampleRate);
    // Room for the resampled range, rounded up, plus 64 spare frames: 1,000 frames at 44,100 Hz
    // become 1,089 at 48,000 Hz, so capacity is 1,153. If the converter holds more than that, the
    // loop below makes another pass.
    const int capacity = static_cast<int>(std::ceil(static_cast<double>(length) * ratio)) + 64;
    Channels channels(static_cast<std::size_t>(outChannels));
    std::vector<std::vector<float>> scratch(static_cast<std::size_t>(outChannels),
                                            std::vector<float>(static_cast<std::size_t>(capacity)));
    std::vector<std::uint8_t*> planes(static_cast<std::size_t>(outChannels));
    for (int c = 0; c < outChannels; ++c) {
        planes[static_cast<std::size_t>(c)] = reinterpret_cast<std::uint8_t*>(scratch[static_cast<std::size_t>(c)].data());
    }
    const std::uint8_t* inPlanes[1] = {reinterpret_cast<const std::uint8_t*>(input)};
    bool handedOver = false;
    while (true) {
        // The input goes in once; later passes only collect what the resampler still holds
        // (a non-null input of zero frames, which does not flush its state).
        const int inCount = handedOver ? 0 : static_cast<int>(length);
        handedOver = true;
        int produced = swr_convert(track.converter.get(), planes.data(), capacity, inPlanes, inCount);
        if (produced < 0) {
            warnOnce(track, name + " audio conversion failed: " + averrorText(produced));
            return std::nullopt;
        }
        for (int c = 0; c < outChannels; ++c) {
            auto& from = scratch[static_cast<std::size_t>(c)];
            auto& to = channels[static_cast<std::size_t>(c)];
            to.insert(to.end(), from.begin(), from.begin() + produced);
        }
        // A pass that leaves room in the scratch buffers has collected all that is ready. A
        // completely full one may have left output behind, so it is followed by another.
        if (produced < capacity) break;
    }
    return channels;
}

// Sets where a converted range starts. Suppose nextFrame is 48,000 and the tolerance 480: a start
// of 48,100 snaps to 48,000, while 1,024 frames starting at 47,000 lose their first 1,000 and end
// at 48,024. A start of 49,000 is kept, and the gap stays silent unless another source fills it.
void AudioMixer::place(SourceTrack& track, Channels channels, std::int64_t recordingTimeNs) {
    if (channels.empty() || channels[0].empty()) return;
    const auto c = static_cast<std::int64_t>(channels[0].size());
    std::int64_t start = scaleNearest(recordingTimeNs, sampleRate_, kNsPerSecond);
    std::int64_t skip = 0;
    if (track.nextFrame) {
        const std::int64_t g = *track.nextFrame;
        if (std::llabs(start - g) <= continuityToleranceFrames_) {
            start = g;  // jitter
        } else if (start < g) {
            skip = std::min(c, g - start);  // the overlap is dropped
            start = g;
        }
    }
    // A range lying wholly in audio this track has already placed adds nothing and leaves
    // nextFrame as it was.
    if (skip >= c) return;
    const std::int64_t end = start + (c - skip);
    track.nextFrame = end;

    // The comparison uses the latest end of all tracks, so one source returning after a long
    // silence does not restart the accumulator while another kept going. What is pending must go
    // out before the clear, or it would be lost.
    if (latestEndFrame_ && *latestEndFrame_ + discontinuityFrames_ < start) {
        // A jump past all audio so far is not filled with silence.
        emitThrough(*latestEndFrame_);
        pending_.clear();
        pendingStartFrame_ = start;
    }
    if (!pendingStartFrame_) pendingStartFrame_ = start;
    mix(channels, start, skip);
    latestEndFrame_ = latestEndFrame_ ? std::max(*latestEndFrame_, end) : end;
    emitThrough(emissionHorizon());
}

void AudioMixer::mix(const Channels& channels, std::int64_t frame, std::int64_t skip) {
    // A negative offset means the range begins before frames that were already emitted. Those can
    // no longer be changed, so that part is skipped: with pending_ starting at 10,000, a range at
    // 9,900 loses 100 frames.
    std::int64_t offset = frame - *pendingStartFrame_;
    if (offset < 0) {
        skip += -offset;
        offset = 0;
    }
    const auto& left = channels[0];
    const auto& right = channels.size() > 1 ? channels[1] : channels[0];
    const auto length = static_cast<std::int64_t>(left.size());
    if (skip >= length) return;
    const auto needed = static_cast<std::size_t>((offset + (length - skip)) * 2);
    // New space is zero-filled, which makes gaps silent and lets the loop add to it without
    // knowing whether another source was there first.
    if (pending_.size() < needed) pending_.resize(needed, 0.0f);
    float* pair = pending_.data() + offset * 2;
    for (std::int64_t i = skip; i < length; ++i, pair += 2) {
        pair[0] += left[static_cast<std::size_t>(i)];
        pair[1] += right[static_cast<std::size_t>(i)];
    }
}

// Frames before the result are ready to go out. With tracks at 50,000 and 49,000 and a latency of
// 9,600, everything before 49,000 is complete and need not wait; if the slower one is stuck at
// 30,000, output still advances to 40,400.
std::int64_t AudioMixer::emissionHorizon() const {
    if (!latestEndFrame_) return pendingStartFrame_.value_or(0);
    std::int64_t horizon = *latestEndFrame_ - latencyFrames_;
    std::optional<std::int64_t> smallest;
    for (const auto& [source, track] : tracks_) {
        // A track without a position could still deliver audio for any pending frame, so only the
        // latency limit applies.
        if (!track.nextFrame) return horizon;
        smallest = smallest ? std::min(*smallest, *track.nextFrame) : *track.nextFrame;
    }
    if (smallest) horizon = std::max(horizon, *smallest);
    return horizon;
}

void AudioMixer::emitThrough(std::int64_t frame) {
    if (!pendingStartFrame_ || *pendingStartFrame_ >= frame) return;
    const std::int64_t frames = frame - *pendingStartFrame_;
    // The requested end may lie beyond the accumulated samples; the missing part goes out as
    // silence.
    if (pending_.size() < static_cast<std::size_t>(frames * 2)) pending_.resize(static_cast<std::size_t>(frames * 2), 0.0f);
    // A limit below one would keep the loop from advancing. With 1,024, a run of 2,500 frames is
    // split into 1,024, 1,024 and 452.
    const std::int64_t chunkLimit = std::max<std::int64_t>(1, options_.maxChunkFrames);
    for (std::int64_t at = 0; at < frames; at += chunkLimit) {
        const std::int64_t chunk = std::min(chunkLimit, frames - at);
        try {
            AudioBuffer out;
            out.sampleRate = static_cast<int>(sampleRate_);
            out.channelCount = 2;
            // Each timestamp is computed from the absolute frame number, so rounding errors do not
            // add up from chunk to chunk.
            out.ptsNs = scaleNearest(*pendingStartFrame_ + at, kNsPerSecond, sampleRate_);
            const float* from = pending_.data() + at * 2;
            out.samples.resize(static_cast<std::size_t>(chunk * 2));
            // Clipping waits until all sources are summed: 0.8 + 0.5 goes out as 1.0, while a loud
            // sum can still be lowered by a source of opposite sign.
            for (std::size_t i = 0; i < out.samples.size(); ++i) out.samples[i] = std::clamp(from[i], -1.0f, 1.0f);
            if (output_) output_(out);
        } catch (...) {
            setFailure("Could not create the mixed audio sample buffer.");
        }
    }
    // The samples and their start frame must move together, or later ranges would be mixed at the
    // wrong place.
    pending_.erase(pending_.begin(), pending_.begin() + frames * 2);
    pendingStartFrame_ = frame;
}

void AudioMixer::finish() {
    std::lock_guard guard(lock_);
    if (isFinished_) return;
    try {
        if (pendingStartFrame_) {
            // pending_ holds two floats per frame, so half its size reaches the end of the
            // accumulated audio, without holding back the latency.
            emitThrough(*pendingStartFrame_ + static_cast<std::int64_t>(pending_.size() / 2));
        }
    } catch (const std::bad_alloc&) {
        setFailure("Could not create the mixed audio sample buffer.");
    }
    // Set even when the last emission ran out of memory, so append accepts nothing more in either
    // case.
    isFinished_ = true;
}

}  // namespace quillo::capture
