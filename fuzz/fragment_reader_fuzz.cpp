// The take's fragment reader on arbitrary bytes: the first byte picks what the rest is read
// as (a video or an audio initialisation segment, or a media fragment with track defaults).
// Besides not crashing, every answer must keep the reader's own promises.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "recovery/RecordingRecoveryFragments.h"

using namespace quillo::capture::RecordingRecovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    // This check runs for every mode. The boxes must tile the input: each starts where the one
    // before ended and has at least 8 bytes of header, and the last ends at the final byte. Boxes
    // of 8 and 16 bytes start at 0 and 8 and need an input of 24.
    if (auto list = boxes(bytes)) {
        std::int64_t at = 0;
        for (const auto& b : *list) {
            if (b.offset != at || b.payloadStart < b.offset + 8 || b.payloadEnd < b.payloadStart) __builtin_trap();
            at = b.payloadEnd;
        }
        if (at != static_cast<std::int64_t>(bytes.size())) __builtin_trap();
    }

    switch (mode % 3) {
        case 0:
        case 1: {
            const bool video = mode % 3 == 0;
            auto track = parseTrack(bytes, video ? "video" : "audio", video ? MediaType::video : MediaType::audio);
            if (track) {
                if (track->timescale < 1) __builtin_trap();
                if (video && (track->width < 1 || track->width > 16384 || track->height < 1 || track->height > 16384))
                    __builtin_trap();
                if (!video && (track->sampleRate < 1 || track->sampleRate > 192000 || track->channels < 1 ||
                               track->channels > 8))
                    __builtin_trap();
            }
            break;
        }
        default: {
            Track track;
            track.kind = "video";
            track.id = 1;
            // The byte that chose this case also sets the track defaults. For 0x32 (50), 50 % 3 is
            // 2, the timescale is 1 + 12 = 13, the duration 20 and the size 16.
            track.timescale = 1 + (mode >> 2);
            track.defaultDuration = mode & 0x10 ? 20 : 0;
            track.defaultSize = mode & 0x20 ? 16 : 0;
            auto timing = fragmentTiming(bytes, track);
            if (timing) {
                // The presented range must be non-empty and not start below zero, while the decode
                // range may be empty but not run backwards.
                if (timing->first >= timing->end || timing->first < 0 || timing->decodeEnd < timing->decodeStart)
                    __builtin_trap();
                std::int64_t samples = 0;
                // Each entry pairs a sample duration with how many samples have it, so the counts
                // add up to the fragment's samples.
                for (const auto& [duration, count] : timing->durations) {
                    if (duration == 0 || count < 1) __builtin_trap();
                    samples += count;
                }
                if (samples < 1) __builtin_trap();
                // The rate must come to at least 1 for every accepted timing, even at the lowest
                // timescale of 1.
                if (frameRateOf(timing->durations, track.timescale) < 1) __builtin_trap();
            }
        }
    }
    return 0;
}
