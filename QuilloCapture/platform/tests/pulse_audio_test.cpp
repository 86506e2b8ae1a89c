// Audio inputs, the microphone and the mixer against a private PulseAudio server with null
// sinks: "speakers" is the default output (system audio is its monitor) and "desk" stands in
// for the microphone (its monitor is the source).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "platform/pulse/PulseAudioPlatform.h"
#include "quillo/common/clock.h"
#include "recording/audio-mixer.h"
#include "recording/microphone-capture.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/pulse_server.h"

extern char** environ;

namespace quillo::capture {
namespace {

using namespace mediatest;
using namespace pulsetest;
using namespace std::chrono_literals;

// Checks both lookup paths against the server's two sinks, including that "default" comes back as
// a concrete source id.
TEST_F(PulseServer, LooksUpSystemAudioAndMicrophones) {
    PulseAudioPlatform platform;
    auto system = platform.systemAudioInput();
    ASSERT_TRUE(system.has_value()) << system.error().message;
    EXPECT_EQ(system->id, "speakers.monitor");
    EXPECT_TRUE(system->isMonitor);
    auto byDefault = platform.findInput("default");
    ASSERT_TRUE(byDefault.has_value()) << byDefault.error().message;
    ASSERT_TRUE(byDefault->has_value());
    EXPECT_EQ((*byDefault)->id, "desk.monitor");
    auto named = platform.findInput("desk.monitor");
    ASSERT_TRUE(named.has_value() && named->has_value());
    // The display name is the source's description, not the id it was looked up by.
    EXPECT_EQ((*named)->name, "Monitor of Desk");
    // An output is not an input, and an unknown name is nothing.
    EXPECT_EQ(*platform.findInput("speakers"), std::nullopt);
    // The lookup itself succeeds and holds nothing; an error would mean that the server could not
    // be asked.
    EXPECT_EQ(*platform.findInput("no-such-source"), std::nullopt);
}

// Filled on the stream's loop thread and read by the test, hence the mutex. Both vectors grow
// under one lock, so times[i] belongs to buffers[i].
struct Received {
    std::mutex mutex;
    std::vector<AudioBuffer> buffers;
    std::vector<std::int64_t> times;
};

// Lets the stream run first, throws away what came in, then plays a tone and finds its first loud
// sample. The time worked out for that sample must agree with the moment playback was asked for.
TEST_F(PulseServer, SystemAudioArrivesWithHostTimesOfItsSamples) {
    PulseAudioPlatform platform;
    auto device = *platform.systemAudioInput();
    Received got;
    AudioInputHandlers handlers;
    handlers.samples = [&](const AudioBuffer& b, std::optional<std::int64_t> t) {
        if (!t) return;
        std::lock_guard lock(got.mutex);
        got.buffers.push_back(b);
        got.times.push_back(*t);
    };
    // The handler refers to the local variable got, which is declared before the stream and so
    // outlives it.
    auto stream = platform.openInput(device, handlers, "quillo-test-audio");
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    ASSERT_TRUE((*stream)->start().has_value());
    EXPECT_TRUE((*stream)->hasClock());
    // An idle null sink finishes its current long block before it follows the stream's
    // latency: wait for the flow to begin.
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard lock(got.mutex);
            if (!got.buffers.empty()) break;
        }
        // At most 400 rounds of 10 ms, about 4 seconds.
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    {
        // Only the buffers from here on are judged, so irregular stamps from the start of the flow
        // do not count.
        std::lock_guard lock(got.mutex);
        got.buffers.clear();
        got.times.clear();
    }
    // Read before play() is called, so it is a lower bound for the onset.
    const std::int64_t playedAt = nowNs();
    play("speakers", 440, 0.5, 0.5, 48000, 2);
    std::this_thread::sleep_for(1200ms);
    (*stream)->stop();

    std::lock_guard lock(got.mutex);
    ASSERT_FALSE(got.buffers.empty());
    EXPECT_EQ(got.buffers[0].sampleRate, 48000);
    EXPECT_EQ(got.buffers[0].channelCount, 2);
    // Consecutive buffers are stamped where the previous one ended, within the jitter the
    // mixer snaps away.
    for (std::size_t i = 1; i < got.buffers.size(); ++i) {
        // A 480-frame buffer puts the next stamp 10 ms later. The stream's smoothing shifts a
        // stamp by less than 4 ms, so only a resync could break the tolerance below.
        const std::int64_t expected = got.times[i - 1] + got.buffers[i - 1].frameCount() * kSecond / 48000;
        EXPECT_NEAR(double(got.times[i]), double(expected), 10.0 * kMs) << i;
    }
    // The tone starts shortly after paplay did (its own start-up and buffering), never before.
    std::optional<std::int64_t> onset;
    for (std::size_t i = 0; i < got.buffers.size() && !onset; ++i) {
        const auto& s = got.buffers[i].samples;
        // Steps through the left channel of the interleaved stereo samples, so j / 2 is the frame
        // number: j = 960 is frame 480, 10 ms after the buffer's stamp.
        for (std::size_t j = 0; j < s.size(); j += 2) {
            if (std::abs(s[j]) > 0.1f) {
                onset = got.times[i] + static_cast<std::int64_t>(j / 2) * kSecond / 48000;
                break;
            }
        }
    }
    ASSERT_TRUE(onset.has_value()) << "the tone never arrived";
    EXPECT_GT(*onset, playedAt);
    EXPECT_LT(*onset, playedAt + 600 * kMs);
}

// Feeds two inputs into one mixer, each from its own loop thread, then measures both tones in the
// mixed output.
TEST_F(PulseServer, MixesSystemAudioAndMicrophoneAtTheirLevels) {
    auto timeline = std::shared_ptr<RecordingTimeline>(std::move(*RecordingTimeline::create(std::nullopt)));
    std::mutex outMutex;
    std::vector<AudioBuffer> mixed;
    auto mixer = std::shared_ptr<AudioMixer>(std::move(*AudioMixer::create(
        {AudioMixerSource::system, AudioMixerSource::microphone}, 48000, timeline,
        [&](const AudioBuffer& b) {
            // The test reads the mixed buffers under the same lock.
            std::lock_guard lock(outMutex);
            mixed.push_back(b);
        })));
    PulseAudioPlatform platform;
    AudioInputHandlers systemHandlers;
    systemHandlers.samples = [&](const AudioBuffer& b, std::optional<std::int64_t> t) {
        mixer->append(b, AudioMixerSource::system, t);
    };
    auto system = platform.openInput(*platform.systemAudioInput(), systemHandlers, "quillo-test-system");
    ASSERT_TRUE(system.has_value());
    ASSERT_TRUE(MicrophoneCapture::requireAccess().has_value());
    // Opened as "default", so this also covers resolving the default source on the way to a
    // recording.
    auto microphone = MicrophoneCapture::create("default", mixer, platform);
    ASSERT_TRUE(microphone.has_value()) << microphone.error().message;
    ASSERT_TRUE((*system)->start().has_value());
    ASSERT_TRUE((*microphone)->start().has_value());
    std::this_thread::sleep_for(kFlowStart);
    play("speakers", 440, 0.4, 1.5, 48000, 2);
    play("desk", 1000, 0.2, 1.5, 44100, 1);  // a mono microphone at its own rate
    std::this_thread::sleep_for(1800ms);
    (*microphone)->stop();
    (*system)->stop();
    // Called after both inputs have stopped, when their threads can append nothing more.
    mixer->finish();
    EXPECT_EQ(mixer->failure(), std::nullopt);
    EXPECT_EQ((*microphone)->failure(), std::nullopt);

    std::lock_guard lock(outMutex);
    ASSERT_FALSE(mixed.empty());
    // The loudest half second holds both tones at their own levels, the mono one on both sides.
    std::vector<float> left, right;
    for (const auto& b : mixed) {
        EXPECT_LE(b.frameCount(), 1024);
        for (std::int64_t i = 0; i < b.frameCount(); ++i) {
            left.push_back(b.samples[i * 2]);
            right.push_back(b.samples[i * 2 + 1]);
        }
    }
    double best440 = 0, best1000 = 0, best1000Right = 0;
    // Slides a window of 24000 frames, half a second, forward by 4800 frames, a tenth. With less
    // than half a second of output the loop does not run, the levels stay zero and the checks
    // below fail.
    for (std::size_t at = 0; at + 24000 <= left.size(); at += 4800) {
        std::vector<float> l(left.begin() + at, left.begin() + at + 24000);
        std::vector<float> r(right.begin() + at, right.begin() + at + 24000);
        double a = toneLevel(l, 440, 48000), b = toneLevel(l, 1000, 48000);
        // Windows are ranked by the sum of both levels, so one holding both tones (0.4 + 0.2)
        // beats one with the louder tone alone (0.4).
        if (a + b > best440 + best1000) {
            best440 = a;
            best1000 = b;
            // Taken from the same window as the left levels, not from the right channel's own best
            // one.
            best1000Right = toneLevel(r, 1000, 48000);
        }
    }
    EXPECT_NEAR(best440, 0.4, 0.05);
    EXPECT_NEAR(best1000, 0.2, 0.04);
    EXPECT_NEAR(best1000Right, 0.2, 0.04);
}

// Removes the sink while its monitor is being recorded. The stream is opened so that it cannot
// move to another source, so the loss must surface as a named failure.
TEST_F(PulseServer, UnloadingTheMicrophoneFailsWithItsNameAndKeepsWhatWasRecorded) {
    auto timeline = std::shared_ptr<RecordingTimeline>(std::move(*RecordingTimeline::create(std::nullopt)));
    // Atomic because the mixer's callback adds to it while the test is running.
    std::atomic<std::int64_t> frames{0};
    auto mixer = std::shared_ptr<AudioMixer>(std::move(*AudioMixer::create(
        {AudioMixerSource::microphone}, 48000, timeline,
        [&](const AudioBuffer& b) { frames += b.frameCount(); })));
    PulseAudioPlatform platform;
    auto microphone = MicrophoneCapture::create("desk.monitor", mixer, platform);
    ASSERT_TRUE(microphone.has_value()) << microphone.error().message;
    ASSERT_TRUE((*microphone)->start().has_value());
    std::this_thread::sleep_for(kFlowStart);
    play("desk", 1000, 0.2, 2.0, 44100, 1);
    std::this_thread::sleep_for(500ms);
    // Unloading the module takes the sink away, and its monitor source with it.
    ASSERT_EQ(runWait({"pactl", "unload-module", deskModule_}), 0);
    std::optional<std::string> failure;
    // The loss is reported from the stream's thread some time after the command returns, so it is
    // polled for, up to 200 times 10 ms, about 2 seconds.
    for (int i = 0; i < 200 && !failure; ++i) {
        failure = (*microphone)->failure();
        if (!failure) std::this_thread::sleep_for(10ms);
    }
    // The message carries the display name, although the microphone was opened by its id.
    EXPECT_EQ(failure, "Monitor of Desk disconnected");
    auto check = (*microphone)->throwIfFailed();
    ASSERT_FALSE(check.has_value());
    // The check returns the same failure behind a prefix.
    EXPECT_EQ(check.error().message, "The microphone stopped: Monitor of Desk disconnected");
    (*microphone)->stop();
    mixer->finish();
    // The half second before the loss was mixed.
    EXPECT_GT(frames.load(), 48000 / 4);
}

// The missing source must be noticed when the microphone is created, before anything is started,
// so the mixer needs no output callback here.
TEST_F(PulseServer, UnknownMicrophoneIsNotFound) {
    auto timeline = std::shared_ptr<RecordingTimeline>(std::move(*RecordingTimeline::create(std::nullopt)));
    auto mixer = std::shared_ptr<AudioMixer>(
        std::move(*AudioMixer::create({AudioMixerSource::microphone}, 48000, timeline, nullptr)));
    PulseAudioPlatform platform;
    auto microphone = MicrophoneCapture::create("usb-mic-7", mixer, platform);
    ASSERT_FALSE(microphone.has_value());
    // The display name is unknown for a source that does not exist, so the message quotes the id
    // that was asked for.
    EXPECT_EQ(microphone.error().message, "Microphone usb-mic-7 was not found. Choose another microphone and try again.");
}

}  // namespace
}  // namespace quillo::capture
