// The capture program's screen services on X11 and its audio on PulseAudio, ready to hand to
// the entry:
//
//   X11CaptureBackend backend;
//   backend.install(services);   // preflight, stills and scrolling captures, the recorder and its listings
#pragma once

#include "CaptureServices.h"
#include "ScreenCaptureShareableContent.h"
#include "ScreenSegmentRecorder.h"
#include "ScreenshotCapture.h"
#include "platform/pulse/PulseAudioPlatform.h"
#include "scrolling-capture-session.h"
#include "platform/x11/X11ScreenPlatform.h"
#include "warn.h"

namespace quillo::capture {

// Lets the entry ask for the permission without knowing the platform type. It holds a reference,
// so the platform must outlive it.
class PlatformPreflight final : public ScreenCapturePreflight {
public:
    explicit PlatformPreflight(ScreenPlatform& platform) : platform_(platform) {}
    bool granted() override { return platform_.preflight(); }

private:
    ScreenPlatform& platform_;
};

// Member order matters: platform and audio come first because the initialisers below use them, and
// they are destroyed last. After install() the services hold addresses of these members and the
// scrolling callback holds this, so the object must stay where it is, alive, for as long as the
// services are used.
struct X11CaptureBackend {
    x11::X11ScreenPlatform platform;
    PulseAudioPlatform audio;
    PlatformPreflight preflight{platform};
    StillScreenshotCapturer screenshots{platform, ResolverEnvironment::process(platform)};
    SegmentRecorder recorder{recorderEnvironment(platform, audio)};

    void install(CaptureServices& services) {
        // Set here and not in the initialiser above, and builds a fresh resolver environment for
        // each scrolling capture.
        screenshots.scrolling = [this](const ShareableContent& content, const ScreenshotCaptureRequest& request,
                                       StdinLineReader& commands) {
            return captureScrolling(platform, ResolverEnvironment::process(platform), content, request, commands,
                                    CaptureOutput::standard());
        };
        services.preflight = &preflight;
        services.screenshots = &screenshots;
        services.recorder = &recorder;
    }

    // Static because it runs while recorder is being initialised; it depends only on the two
    // arguments, whose addresses go into the result.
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
