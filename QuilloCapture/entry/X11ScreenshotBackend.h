// The capture program's screen services on X11 for the commands of the program file itself
// (media-module.h): preflight, stills and scrolling captures and the two listings, with nothing
// of the recorder linked in.
//
//   X11ScreenshotBackend backend;
//   backend.install(services);
#pragma once

#include "entry/CaptureServices.h"
#include "platform/x11/X11ScreenPlatform.h"
#include "scrolling/scrolling-capture-session.h"
#include "sources/ScreenCaptureShareableContent.h"
#include "still/ScreenshotCapture.h"

namespace quillo::capture {

class PlatformPreflight final : public ScreenCapturePreflight {
public:
    explicit PlatformPreflight(ScreenPlatform& platform) : platform_(platform) {}
    bool granted() override { return platform_.preflight(); }

private:
    ScreenPlatform& platform_;
};

// Serves the listings only; record runs in the media module, whose recorder lists the same way.
class ListingRecorder final : public ScreenSegmentRecorder {
public:
    explicit ListingRecorder(ScreenPlatform& platform) : platform_(platform) {}
    Status listSources(CaptureOutput& out) override { return capture::listSources(platform_, out); }
    Status listWindowsJSON(const WindowListOptions& options, CaptureOutput& out) override {
        return capture::listWindowsJSON(platform_, options, out);
    }
    Result<RecordingMetadataJSON> record(const RecordOptions&, QuilloCaptureEventEmitter&) override {
        return fail("record is not available in this build.");
    }

private:
    ScreenPlatform& platform_;
};

struct X11ScreenshotBackend {
    x11::X11ScreenPlatform platform;
    PlatformPreflight preflight{platform};
    StillScreenshotCapturer screenshots{platform, ResolverEnvironment::process(platform)};
    ListingRecorder listings{platform};

    void install(CaptureServices& services) {
        screenshots.scrolling = [this](const ShareableContent& content, const ScreenshotCaptureRequest& request,
                                       StdinLineReader& commands) {
            return captureScrolling(platform, ResolverEnvironment::process(platform), content, request, commands,
                                    CaptureOutput::standard());
        };
        screenshots.prepareClipboard = preparedX11ClipboardPNG;
        services.preflight = &preflight;
        services.screenshots = &screenshots;
        services.recorder = &listings;
    }
};

}  // namespace quillo::capture
