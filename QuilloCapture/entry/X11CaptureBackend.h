// The capture program's screen services on X11 and its audio on PulseAudio, ready to hand to
// the media module's entry:
//
//   X11CaptureBackend backend;
//   backend.install(services);   // preflight, stills and scrolling captures, the recorder and its listings
#pragma once

#include "entry/X11ScreenshotBackend.h"
#include "platform/pulse/PulseAudioPlatform.h"
#include "protocol/warn.h"
#include "recording/ScreenSegmentRecorder.h"

namespace quillo::capture {

struct X11CaptureBackend : X11ScreenshotBackend {
    PulseAudioPlatform audio;
    SegmentRecorder recorder{recorderEnvironment(platform, audio)};

    void install(CaptureServices& services) {
        X11ScreenshotBackend::install(services);
        services.recorder = &recorder;
    }

    static RecorderEnvironment recorderEnvironment(ScreenPlatform& screen, AudioPlatform& audio) {
        RecorderEnvironment env;
        env.screen = &screen;
        env.audio = &audio;
        env.resolver = ResolverEnvironment::process(screen);
        env.warn = [](std::string_view line) { warnLine(line); };
        return env;
    }
};

}  // namespace quillo::capture
