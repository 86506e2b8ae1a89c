// The whole capture program's entry, with every service wired in. It is built into the media
// module (media-module.h); the program file's own entry (program-entry.cpp) runs the quick
// commands itself and hands the others to this one.
#include <unistd.h>

#include <cstdio>

#include "entry/CaptureEntry.h"
#include "entry/RecordingUploadWebServices.h"
#include "entry/X11CaptureBackend.h"
#include "frames/video-frame-extractor.h"
#include "quillo/common/signals.h"
#include "sources/DisplayPreflight.h"
#include "still/ClipboardImage.h"
#include "still/TextRecognizer.h"

using namespace quillo::capture;

extern "C" [[gnu::visibility("default")]] int quillo_capture_media_main(int argc, char** argv) {
    quillo::ignore_sigpipe();
    const auto arguments = cleanedArguments(argc, argv);

    // Each subsystem's implementation joins here as it lands; until then its commands report
    // that they are not available in this build.
    DisplayPreflight preflight;
    CaptureServices services;
    services.preflight = &preflight;
    X11CaptureBackend screen;
    screen.install(services);
    PNGClipboardImageWriter clipboard;
    TesseractTextRecognizer textRecognizer;
    FFmpegVideoFrameExtractor frameExtractor;
    services.clipboard = &clipboard;
    services.textRecognizer = &textRecognizer;
    services.frameExtractor = &frameExtractor;
    auto& emitter = QuilloCaptureEventEmitter::standard();
    RecordingUploadWebServices uploads(emitter.output());
    services.uploads = &uploads;

    EntryContext context{services, emitter};
    int status = runCaptureEntry(arguments, EntryGuards::process(), context);
    std::fflush(stdout);
    // One command per process: end now, without waiting for helper threads or destructors.
    ::_exit(status);
}
