/*
 * Drives MicrophoneCapture with a fake audio platform in place of real devices, feeding a real
 * AudioMixer whose output is only counted. Each test sets up the fake, creates a capture, starts
 * it, then pushes buffers, errors or a disconnect through the fake stream by hand. Outcomes are
 * read from the returned error text, from failure(), or from the number of mixed frames. The
 * fake's settings have to be in place before create, which already opens the stream.
 */
#include "recording/microphone-capture.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/FakeAudioPlatform.h"

namespace quillo::capture {
namespace {

// Host time in nanoseconds: 1000 s. A step of 10'000'000 is 10 ms, the length of 480 frames at 48
// kHz.
constexpr std::int64_t kBase = 1000'000'000'000;

// The mixer's callback captures this to add to mixedFrames, so a fixture has to stay at the
// address where it was built.
struct MicFixture {
    FakeAudioPlatform platform;
    std::int64_t mixedFrames = 0;
    std::shared_ptr<AudioMixer> mixer;

    MicFixture() {
        platform.inputs = {{"alsa_input.usb-desk", "Desk Microphone", false}, {"speakers.monitor", "Monitor of Speakers", true}};
        // Has to match an id in the list above: "default" resolves through it, which is why the
        // refused-stream case expects the name Desk Microphone.
        platform.defaultInput = "alsa_input.usb-desk";
        auto timeline = std::shared_ptr<RecordingTimeline>(std::move(*RecordingTimeline::create(std::nullopt)));
        mixer = std::shared_ptr<AudioMixer>(std::move(*AudioMixer::create(
            {AudioMixerSource::microphone}, 48000, timeline, [this](const AudioBuffer& b) { mixedFrames += b.frameCount(); })));
    }
    // The most recently opened stream. Valid only after a create that opened one, since back() on
    // an empty list is undefined.
    FakeAudioInputStream& stream() { return *platform.opened.back(); }
};

AudioBuffer mono(std::int64_t frames) {
    AudioBuffer b;
    b.channelCount = 1;
    b.samples.assign(static_cast<std::size_t>(frames), 0.1f);
    return b;
}

// The variable belongs to the whole process, so it is cleared first, in case the caller's
// environment sets it, and again at the end for the tests that follow.
TEST(MicrophoneCapture, AccessIsGrantedUnlessTheTestSwitchRefusesIt) {
    ::unsetenv("QUILLO_TEST_MICROPHONE_ACCESS");
    EXPECT_TRUE(MicrophoneCapture::requireAccess().has_value());
    for (const char* answer : {"denied", "restricted"}) {
        ::setenv("QUILLO_TEST_MICROPHONE_ACCESS", answer, 1);
        auto access = MicrophoneCapture::requireAccess();
        ASSERT_FALSE(access.has_value());
        EXPECT_EQ(access.error().message,
                  "Microphone access is denied. Allow Quillo in System Settings > Privacy & Security > Microphone.");
    }
    ::unsetenv("QUILLO_TEST_MICROPHONE_ACCESS");
}

// One row of the table below. A row with createError ends there, so its startError is never looked
// at; with both empty, create and start must both succeed.
struct SetupCase {
    const char* name;
    std::string deviceID;
    bool refuseStreams = false;
    FakeAudioInputStream::Behaviour behaviour;
    std::string createError;  // empty: create succeeds
    std::string startError;   // empty: start succeeds
};

TEST(MicrophoneCapture, SetUpAndStartMessages) {
    const std::vector<SetupCase> cases = {
        {"a named device", "alsa_input.usb-desk", false, {}, "", ""},
        {"the default device", "default", false, {}, "", ""},
        {"a missing device", "usb-mic-7", false, {}, "Microphone usb-mic-7 was not found. Choose another microphone and try again.", ""},
        {"an output, not an input", "speakers", false, {}, "Microphone speakers was not found. Choose another microphone and try again.", ""},
        {"the server refuses the stream", "default", true, {}, "The microphone Desk Microphone could not be added to the capture session.", ""},
        {"the stream does not start", "default", false, {.startFails = true}, "", "The microphone did not start."},
        {"the stream starts but does not run", "default", false, {.runsAfterStart = false}, "", "The microphone did not start."},
        {"no clock", "default", false, {.hasClock = false}, "", "The microphone capture clock is unavailable."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MicFixture fx;
        fx.platform.refuseStreams = c.refuseStreams;
        fx.platform.behaviour = c.behaviour;
        auto mic = MicrophoneCapture::create(c.deviceID, fx.mixer, fx.platform);
        // A failed create leaves no capture to start, so the row stops here.
        if (!c.createError.empty()) {
            ASSERT_FALSE(mic.has_value());
            EXPECT_EQ(mic.error().message, c.createError);
            continue;
        }
        ASSERT_TRUE(mic.has_value()) << mic.error().message;
        auto started = (*mic)->start();
        if (!c.startError.empty()) {
            ASSERT_FALSE(started.has_value());
            EXPECT_EQ(started.error().message, c.startError);
            // In this row the stream starts and runs and only its clock is missing, so start has
            // to undo what it began.
            if (!c.behaviour.hasClock) {
                EXPECT_TRUE(fx.stream().stopped());  // stopped before failing
            }
            continue;
        }
        EXPECT_TRUE(started.has_value());
    }
}

// Four buffers of 480 frames are delivered, but only the one after start with a valid time counts:
// 480 frames in total, not 1920.
TEST(MicrophoneCapture, SamplesReachTheMixerOnlyWhileTheClockIsKnown) {
    MicFixture fx;
    auto mic = std::move(*MicrophoneCapture::create("default", fx.mixer, fx.platform));
    fx.stream().deliver(mono(480), kBase);  // before start: no clock yet
    ASSERT_TRUE(mic->start().has_value());
    fx.stream().deliver(mono(480), std::nullopt);  // no valid time
    fx.stream().deliver(mono(480), kBase + 10'000'000);
    mic->stop();
    fx.stream().deliver(mono(480), kBase + 20'000'000);
    // Flushes whatever the mixer still holds, so the count below is final.
    fx.mixer->finish();
    EXPECT_EQ(fx.mixedFrames, 480);
}

TEST(MicrophoneCapture, FirstFailureIsKeptAndNoneAfterStop) {
    MicFixture fx;
    auto mic = std::move(*MicrophoneCapture::create("alsa_input.usb-desk", fx.mixer, fx.platform));
    ASSERT_TRUE(mic->start().has_value());
    EXPECT_TRUE(mic->throwIfFailed().has_value());
    // An empty error text is replaced by the generic "capture session error", and the disconnect
    // that follows must not overwrite it.
    fx.stream().fail("");
    fx.stream().disconnect();
    EXPECT_EQ(mic->failure(), "capture session error");
    auto check = mic->throwIfFailed();
    ASSERT_FALSE(check.has_value());
    EXPECT_EQ(check.error().message, "The microphone stopped: capture session error");

    MicFixture other;
    auto second = std::move(*MicrophoneCapture::create("alsa_input.usb-desk", other.mixer, other.platform));
    ASSERT_TRUE(second->start().has_value());
    // The same two events in reverse order, showing that the earlier one wins whatever its kind.
    // The message uses the device's name, not its id.
    other.stream().disconnect();
    other.stream().fail("Input/output error");
    EXPECT_EQ(second->failure(), "Desk Microphone disconnected");

    // A loss after stop leaves no failure; a second stop stops nothing twice.
    MicFixture late;
    auto third = std::move(*MicrophoneCapture::create("default", late.mixer, late.platform));
    ASSERT_TRUE(third->start().has_value());
    third->stop();
    third->stop();
    late.stream().disconnect();
    EXPECT_EQ(third->failure(), std::nullopt);
    EXPECT_EQ(late.stream().stopCount(), 1);
}

}  // namespace
}  // namespace quillo::capture
