#include "recording/audio-mixer.h"

#include <cmath>
#include <fstream>
#include <map>
#include <numbers>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/media_fixtures.h"

namespace quillo::capture {
namespace {

using namespace mediatest;
using Source = AudioMixerSource;

constexpr std::int64_t kRate = 48000;
constexpr std::int64_t kBase = 1000 * kSecond;  // host time of frame 0 in these tests

// Frame f of the mixed timeline relative to kBase.
constexpr std::int64_t frameOf(std::int64_t hostNs) {
    return ((hostNs - kBase) * kRate + kSecond / 2) / kSecond;
}

// Every mixed buffer the mixer hands out, checked for shape and laid out by frame.
struct Collected {
    std::vector<AudioBuffer> buffers;
    std::map<std::int64_t, std::pair<float, float>> frames;
    bool overlapped = false;

    void add(const AudioBuffer& b) {
        buffers.push_back(b);
        std::int64_t start = frameOf(*b.ptsNs);
        for (std::int64_t i = 0; i < b.frameCount(); ++i) {
            auto [it, fresh] = frames.emplace(start + i, std::make_pair(b.samples[i * 2], b.samples[i * 2 + 1]));
            if (!fresh) overlapped = true;
        }
    }
    std::int64_t total() const { return static_cast<std::int64_t>(frames.size()); }
    std::int64_t end() const { return frames.empty() ? 0 : frames.rbegin()->first + 1; }
    std::vector<float> left() const {
        std::vector<float> out;
        for (const auto& [f, v] : frames) out.push_back(v.first);
        return out;
    }
};

AudioBuffer constant(std::int64_t frames, float value, int channels = 2, int rate = 48000) {
    AudioBuffer b;
    b.sampleRate = rate;
    b.channelCount = channels;
    b.samples.assign(static_cast<std::size_t>(frames * channels), value);
    return b;
}

struct MixerFixture {
    std::shared_ptr<RecordingTimeline> timeline;
    Collected out;
    std::vector<std::string> printed;
    std::unique_ptr<AudioMixer> mixer;

    explicit MixerFixture(std::vector<Source> sources, std::optional<fs::path> stopFile = std::nullopt) {
        timeline = std::move(*RecordingTimeline::create(stopFile));
        AudioMixer::Options options;
        options.printLine = [this](const std::string& line) { printed.push_back(line); };
        auto made = AudioMixer::create(std::move(sources), 48000, timeline,
                                       [this](const AudioBuffer& b) { out.add(b); }, options);
        EXPECT_TRUE(made.has_value());
        mixer = std::move(*made);
    }
};

TEST(AudioMixer, DerivedFrameCountsAndBadRate) {
    auto timeline = std::shared_ptr<RecordingTimeline>(std::move(*RecordingTimeline::create(std::nullopt)));
    auto mixer = AudioMixer::create({Source::system}, 48000, timeline, nullptr);
    ASSERT_TRUE(mixer.has_value());
    EXPECT_EQ((*mixer)->latencyFrames(), 9600);
    EXPECT_EQ((*mixer)->continuityToleranceFrames(), 480);
    EXPECT_EQ((*mixer)->discontinuityFrames(), 48000);
    auto bad = AudioMixer::create({Source::system}, 0, timeline, nullptr);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "Could not create the mixed audio format (-22).");
}

// Placement on the frame timeline: snapping, overlaps, gaps, jumps, sums, clamping, mono.
struct Append {
    Source source;
    std::int64_t atMs10;  // host time after kBase, in tenths of a millisecond
    std::int64_t frames;
    float value;
    int channels = 2;
};
struct Expect {
    std::int64_t frame;
    float left;
    float right;
};
struct PlacementCase {
    const char* name;
    std::vector<Source> sources;
    std::vector<Append> appends;
    std::int64_t totalFrames;  // frames emitted after finish
    std::int64_t endFrame;     // one past the last emitted frame
    std::vector<Expect> expects;
    std::vector<std::int64_t> absent;  // frames never emitted
};

TEST(AudioMixer, PlacementTable) {
    const auto S = Source::system;
    const auto M = Source::microphone;
    const std::vector<PlacementCase> cases = {
        {"5 ms late is snapped onto the expected frame",
         {S}, {{S, 0, 480, 0.1f}, {S, 150, 240, 0.2f}}, 720, 720,
         {{479, 0.1f, 0.1f}, {480, 0.2f, 0.2f}, {719, 0.2f, 0.2f}}, {}},
        {"30 ms early loses its first 30 ms",
         {S}, {{S, 0, 4800, 0.1f}, {S, 700, 2400, 0.2f}}, 5760, 5760,
         {{4799, 0.1f, 0.1f}, {4800, 0.2f, 0.2f}, {5759, 0.2f, 0.2f}}, {}},
        {"30 ms late leaves 30 ms of silence",
         {S}, {{S, 0, 480, 0.1f}, {S, 400, 480, 0.2f}}, 2400, 2400,
         {{479, 0.1f, 0.1f}, {480, 0, 0}, {1919, 0, 0}, {1920, 0.2f, 0.2f}}, {}},
        {"a jump of 0.9 s is silence",
         {S}, {{S, 0, 480, 0.1f}, {S, 9100, 480, 0.2f}}, 44160, 44160,
         {{480, 0, 0}, {43679, 0, 0}, {43680, 0.2f, 0.2f}}, {}},
        {"a jump of 2 s jumps the timestamps",
         {S}, {{S, 0, 480, 0.1f}, {S, 20100, 480, 0.2f}}, 960, 96960,
         {{479, 0.1f, 0.1f}, {96480, 0.2f, 0.2f}}, {480, 50000, 96479}},
        {"two sources at the same instant are summed and clamped",
         {S, M}, {{S, 0, 480, 0.3f}, {M, 0, 480, 0.4f}, {S, 100, 480, 0.8f}, {M, 100, 480, 0.7f},
                  {S, 200, 480, -0.8f}, {M, 200, 480, -0.7f}}, 1440, 1440,
         {{0, 0.7f, 0.7f}, {480, 1.0f, 1.0f}, {960, -1.0f, -1.0f}}, {}},
        {"a mono microphone is heard on both channels",
         {M}, {{M, 0, 480, 0.25f, 1}}, 480, 480, {{0, 0.25f, 0.25f}, {479, 0.25f, 0.25f}}, {}},
        {"a source that is not configured is ignored",
         {M}, {{S, 0, 480, 0.5f}, {M, 0, 480, 0.25f}}, 480, 480, {{0, 0.25f, 0.25f}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MixerFixture fx(c.sources);
        for (const auto& a : c.appends) {
            fx.mixer->append(constant(a.frames, a.value, a.channels), a.source, kBase + a.atMs10 * kMs / 10);
        }
        fx.mixer->finish();
        EXPECT_FALSE(fx.out.overlapped);
        EXPECT_EQ(fx.out.total(), c.totalFrames);
        EXPECT_EQ(fx.out.end(), c.endFrame);
        for (const auto& e : c.expects) {
            SCOPED_TRACE(e.frame);
            ASSERT_TRUE(fx.out.frames.contains(e.frame));
            EXPECT_FLOAT_EQ(fx.out.frames[e.frame].first, e.left);
            EXPECT_FLOAT_EQ(fx.out.frames[e.frame].second, e.right);
        }
        for (auto f : c.absent) EXPECT_FALSE(fx.out.frames.contains(f)) << f;
        for (const auto& b : fx.out.buffers) {
            EXPECT_LE(b.frameCount(), 1024);
            EXPECT_EQ(b.channelCount, 2);
            EXPECT_EQ(b.sampleRate, 48000);
        }
        EXPECT_EQ(fx.mixer->failure(), std::nullopt);
        EXPECT_TRUE(fx.printed.empty());
    }
}

TEST(AudioMixer, OutputTrailsASilentSourceByTheLatencyThenCatchesUp) {
    MixerFixture fx({Source::system, Source::microphone});
    for (int i = 0; i < 100; ++i) fx.mixer->append(constant(480, 0.1f), Source::system, kBase + i * 10 * kMs);
    // One second delivered by one source only: output stops 0.2 s behind it.
    EXPECT_EQ(fx.out.end(), 48000 - 9600);
    for (int i = 0; i < 100; ++i) fx.mixer->append(constant(480, 0.2f), Source::microphone, kBase + i * 10 * kMs);
    // Both have delivered through one second: everything is out, and summed.
    EXPECT_EQ(fx.out.end(), 48000);
    EXPECT_FALSE(fx.out.overlapped);
    EXPECT_FLOAT_EQ(fx.out.frames[0].first, 0.1f);  // emitted before the microphone spoke
    EXPECT_FLOAT_EQ(fx.out.frames[47999].first, 0.3f);

    // Finish emits the rest once; later appends and a second finish change nothing.
    fx.mixer->append(constant(480, 0.1f), Source::system, kBase + 1000 * kMs);
    EXPECT_EQ(fx.out.end(), 48000);
    fx.mixer->finish();
    EXPECT_EQ(fx.out.end(), 48480);
    const auto count = fx.out.buffers.size();
    fx.mixer->append(constant(480, 0.1f), Source::system, kBase + 1010 * kMs);
    fx.mixer->finish();
    EXPECT_EQ(fx.out.buffers.size(), count);
}

TEST(AudioMixer, IgnoresUnusableBuffersWithoutTrace) {
    MixerFixture fx({Source::system});
    AudioBuffer notReady = constant(480, 0.5f);
    notReady.dataReady = false;
    fx.mixer->append(notReady, Source::system, kBase);
    fx.mixer->append(constant(480, 0.5f), Source::system, std::nullopt);
    fx.mixer->append(constant(480, 0.5f, 0), Source::system, kBase);
    fx.mixer->append(constant(480, 0.5f, 2, 0), Source::system, kBase);
    fx.mixer->finish();
    EXPECT_TRUE(fx.out.buffers.empty());
    EXPECT_EQ(fx.mixer->failure(), std::nullopt);
}

// Residual of the sine recurrence y[k] = 2cos(w)y[k-1] - y[k-2]: near zero for a clean tone,
// large at any seam where the resampler lost or repeated its state.
double worstSineResidual(const std::vector<float>& y, double hz, std::size_t from, std::size_t to) {
    const double k = 2 * std::cos(2 * std::numbers::pi * hz / kRate);
    double worst = 0;
    for (std::size_t i = std::max<std::size_t>(from, 2); i < to && i < y.size(); ++i) {
        worst = std::max(worst, std::abs(y[i] - k * y[i - 1] + y[i - 2]));
    }
    return worst;
}

AudioBuffer sine(std::int64_t firstFrame, std::int64_t frames, int rate, int channels, double hz, double amp) {
    AudioBuffer b;
    b.sampleRate = rate;
    b.channelCount = channels;
    for (std::int64_t i = 0; i < frames; ++i) {
        float v = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * double(firstFrame + i) / rate));
        for (int c = 0; c < channels; ++c) b.samples.push_back(v);
    }
    return b;
}

TEST(AudioMixer, A44100SourceIsResampledByOneConverterKeptAcrossBuffers) {
    MixerFixture fx({Source::system});
    for (int i = 0; i < 100; ++i) {
        fx.mixer->append(sine(i * 441, 441, 44100, 2, 1000, 0.5), Source::system, kBase + i * 10 * kMs);
    }
    fx.mixer->finish();
    EXPECT_FALSE(fx.out.overlapped);
    // The resampler's filter delay holds back a few frames; nothing else goes missing.
    EXPECT_NEAR(static_cast<double>(fx.out.total()), 48000, 64);
    EXPECT_EQ(fx.out.total(), fx.out.end());  // contiguous
    auto y = fx.out.left();
    EXPECT_LT(worstSineResidual(y, 1000, 200, y.size() - 64), 2e-3);
    double peak = 0;
    for (std::size_t i = 200; i < y.size(); ++i) peak = std::max(peak, double(std::abs(y[i])));
    EXPECT_NEAR(peak, 0.5, 0.01);
}

TEST(AudioMixer, SixChannelsAreFoldedIntoStereo) {
    MixerFixture fx({Source::system});
    // Front left only, then centre only (5.1 order: FL FR FC LFE BL BR).
    AudioBuffer frontLeft = constant(480, 0, 6);
    AudioBuffer centre = constant(480, 0, 6);
    for (int i = 0; i < 480; ++i) {
        frontLeft.samples[i * 6 + 0] = 0.5f;
        centre.samples[i * 6 + 2] = 0.5f;
    }
    fx.mixer->append(frontLeft, Source::system, kBase);
    fx.mixer->append(centre, Source::system, kBase + 10 * kMs);
    fx.mixer->finish();
    ASSERT_EQ(fx.out.total(), 960);
    auto [fl, fr] = fx.out.frames[100];
    EXPECT_GT(fl, 0.1f);
    EXPECT_NEAR(fr, 0.0f, 1e-6);
    auto [cl, cr] = fx.out.frames[600];
    EXPECT_GT(cl, 0.1f);
    EXPECT_FLOAT_EQ(cl, cr);
    EXPECT_EQ(fx.mixer->failure(), std::nullopt);
}

TEST(AudioMixer, FormatChangeMidStreamConfiguresANewConversion) {
    MixerFixture fx({Source::system});
    fx.mixer->append(constant(480, 0.1f), Source::system, kBase);
    // The source turns into 44.1 kHz mono, then back.
    for (int i = 1; i <= 20; ++i) fx.mixer->append(constant(441, 0.5f, 1, 44100), Source::system, kBase + i * 10 * kMs);
    fx.mixer->append(constant(480, 0.3f), Source::system, kBase + 210 * kMs);
    fx.mixer->finish();
    EXPECT_FALSE(fx.out.overlapped);
    EXPECT_FLOAT_EQ(fx.out.frames[0].first, 0.1f);
    // Inside the resampled stretch (past its filter's warm-up): the mono level on both sides.
    auto [l, r] = fx.out.frames[480 + 4800];
    EXPECT_NEAR(l, 0.5f, 1e-3);
    EXPECT_FLOAT_EQ(l, r);
    // The stereo buffer after it lands where its timestamp says, plain.
    EXPECT_FLOAT_EQ(fx.out.frames[10080 + 100].first, 0.3f);
    EXPECT_EQ(fx.mixer->failure(), std::nullopt);
}

void writePauseState(const fs::path& stopFile, const std::string& intervals) {
    std::ofstream(stopFile.string() + ".pause.json") << "{\"version\":1,\"intervals\":[" << intervals << "]}";
}

TEST(AudioMixer, PausedSamplesAreCutAndContinuityRestartsAfterThePause) {
    TempDir dir;
    const fs::path stop = dir.path / "stop.signal";
    writePauseState(stop, fmt::format("{{\"startHostTimeNs\":{},\"endHostTimeNs\":{}}}", kBase + 5 * kMs, kBase + 15 * kMs));
    MixerFixture fx({Source::system}, stop);
    // Half inside the pause: only its first 5 ms count.
    fx.mixer->append(constant(480, 0.1f), Source::system, kBase);
    // 3 ms after the pause in recording time: within the snap tolerance, but not snapped.
    fx.mixer->append(constant(240, 0.2f), Source::system, kBase + 18 * kMs);
    fx.mixer->finish();
    EXPECT_EQ(fx.out.end(), 384 + 240);
    EXPECT_FLOAT_EQ(fx.out.frames[239].first, 0.1f);
    EXPECT_FLOAT_EQ(fx.out.frames[240].first, 0.0f);
    EXPECT_FLOAT_EQ(fx.out.frames[383].first, 0.0f);
    EXPECT_FLOAT_EQ(fx.out.frames[384].first, 0.2f);
}

TEST(AudioMixer, ResamplerIsResetAfterAPause) {
    TempDir dir;
    const fs::path stop = dir.path / "stop.signal";
    // A pause between the 50th and 51st buffer of a 44.1 kHz tone.
    writePauseState(stop, fmt::format("{{\"startHostTimeNs\":{},\"endHostTimeNs\":{}}}", kBase + 500 * kMs, kBase + 600 * kMs));
    MixerFixture fx({Source::system}, stop);
    for (int i = 0; i < 50; ++i) fx.mixer->append(sine(i * 441, 441, 44100, 2, 1000, 0.5), Source::system, kBase + i * 10 * kMs);
    for (int i = 60; i < 110; ++i) fx.mixer->append(sine(i * 441, 441, 44100, 2, 1000, 0.5), Source::system, kBase + i * 10 * kMs);
    fx.mixer->finish();
    EXPECT_FALSE(fx.out.overlapped);
    // A fresh resampler primes again: the audio after the pause starts at its own time, a filter
    // delay's worth of frames short, instead of continuing the old stream.
    EXPECT_NEAR(static_cast<double>(fx.out.total()), 48000, 128);
    EXPECT_LE(fx.out.end(), 48000);
}

TEST(AudioMixer, ConversionFailureWarnsOncePerSourceAndKeepsTheFirstMessage) {
    MixerFixture fx({Source::system, Source::microphone});
    for (int i = 0; i < 3; ++i) fx.mixer->append(constant(100, 0.1f, 65), Source::system, kBase + i * kMs);
    fx.mixer->append(constant(100, 0.1f, 65), Source::microphone, kBase);
    fx.mixer->append(constant(100, 0.1f, 65), Source::microphone, kBase + kMs);
    EXPECT_THAT(fx.printed,
                ::testing::ElementsAre("warning: unsupported system audio format 65 ch, 48000 Hz, Float32, interleaved",
                                       "warning: unsupported microphone audio format 65 ch, 48000 Hz, Float32, interleaved"));
    EXPECT_EQ(fx.mixer->failure(), "unsupported system audio format 65 ch, 48000 Hz, Float32, interleaved");
    // The mixer keeps working for a source that converts.
    fx.mixer->append(constant(480, 0.1f), Source::system, kBase);
    fx.mixer->finish();
    EXPECT_EQ(fx.out.total(), 480);
}

}  // namespace
}  // namespace quillo::capture
