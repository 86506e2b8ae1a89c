// quillo-capture / quillo-screenshot: the program file's entry. Screenshots (stills and scrolling
// captures), listings, permission, clipboard images and help run here with only the X11 and image
// libraries loaded; every other command runs in the media module (media-module.h).
#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "entry/CaptureEntry.h"
#include "entry/X11ScreenshotBackend.h"
#include "entry/media-module.h"
#include "protocol/helper-authorization.h"
#include "quillo/common/fd.h"
#include "quillo/common/signals.h"
#include "sources/DisplayPreflight.h"
#include "still/ClipboardImage.h"

using namespace quillo::capture;

int main(int argc, char** argv) {
    quillo::ignore_sigpipe();
    const auto arguments = cleanedArguments(argc, argv);
    if (runsInMediaModule(arguments)) {
        // A caller that is refused never gets the module loaded on its behalf.
        if (auto caller = HelperAuthorization::validateCaller(); !caller) {
            (void)quillo::write_all(STDERR_FILENO, "error: " + caller.error().message + "\n");
            ::_exit(1);
        }
        ::_exit(runMediaModule(argc, argv));
    }
    // The quick commands are short: memory once freed is kept for the next use instead of being
    // handed back and faulted in again (a grab and its encoder free and take megabytes in turn).
    // Recordings in the media module run for hours and set a policy of their own.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);

    DisplayPreflight preflight;
    CaptureServices services;
    services.preflight = &preflight;
    X11ScreenshotBackend screen;
    screen.install(services);
    PNGClipboardImageWriter clipboard;
    services.clipboard = &clipboard;

    EntryContext context{services, QuilloCaptureEventEmitter::standard()};
    int status = runCaptureEntry(arguments, EntryGuards::process(), context);
    std::fflush(stdout);
    // One command per process: end now, without waiting for helper threads or destructors.
    ::_exit(status);
}
