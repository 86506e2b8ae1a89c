// Mixer cost per second of audio: system audio and a microphone, 10 ms buffers each. The
// figure "core_share" is CPU seconds per second of audio (the share of one core the mixer
// takes while recording); the plain copy of the same samples is the peer.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "recording/audio-mixer.h"

using namespace quillo::capture;

namespace {

constexpr std::int64_t kBufferNs = 10'000'000;

AudioBuffer tone(int rate, int channels, int frames) {
    AudioBuffer b;
    b.sampleRate = rate;
    b.channelCount = channels;
    for (int i = 0; i < frames * channels; ++i) b.samples.push_back(0.25f * std::sin(0.05f * float(i)));
    return b;
}

void mixSecond(benchmark::State& state, int micRate, int micChannels) {
    auto timeline = std::shared_ptr<RecordingTimeline>(std::move(*RecordingTimeline::create(std::nullopt)));
    std::int64_t emitted = 0;
    auto mixer = std::move(*AudioMixer::create({AudioMixerSource::system, AudioMixerSource::microphone}, 48000,
                                                timeline, [&](const AudioBuffer& b) { emitted += b.frameCount(); }));
    const AudioBuffer system = tone(48000, 2, 480);
    const AudioBuffer mic = tone(micRate, micChannels, micRate / 100);
    std::int64_t host = 1'000'000'000'000;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i, host += kBufferNs) {
            mixer->append(system, AudioMixerSource::system, host);
            mixer->append(mic, AudioMixerSource::microphone, host);
        }
    }
    benchmark::DoNotOptimize(emitted);
    state.counters["core_share"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

void BM_MixTwoStereo48k(benchmark::State& state) { mixSecond(state, 48000, 2); }
void BM_MixStereo48kWithMono44k(benchmark::State& state) { mixSecond(state, 44100, 1); }

// The peer: copying the same two seconds' worth of samples once, as a floor.
void BM_CopyPeer(benchmark::State& state) {
    const AudioBuffer system = tone(48000, 2, 480);
    std::vector<float> out(480 * 2);
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            std::memcpy(out.data(), system.samples.data(), out.size() * sizeof(float));
            benchmark::ClobberMemory();
        }
    }
    state.counters["core_share"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_MixTwoStereo48k)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_MixStereo48kWithMono44k)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_CopyPeer)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
