// The screenshot command as quillo-screenshot runs it, without the caller check and the
// process lock: the command line, the X11 still capture and the result line. The benchmark
// uses it when the installed program cannot be run from a bare shell.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "entry/X11ScreenshotBackend.h"
#include "protocol/CLI.h"

using namespace quillo::capture;

namespace {

double msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// "--breakdown <png>": where the time of one display-0 capture goes.
int breakdown(const char* path) {
    using clock = std::chrono::steady_clock;
    // Freed memory kept for reuse, as the program file keeps it.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    X11ScreenshotBackend backend;
    auto t0 = clock::now();
    auto content = ScreenCaptureShareableContent::recordingSources(backend.platform);
    if (!content) return 1;
    auto source = CaptureSourceResolver::displaySource(0, *content, std::nullopt, {}, ResolverEnvironment::process(backend.platform));
    if (!source) return 1;
    double fetch = msSince(t0);
    // The still road: the grabbed pixels go straight from the server's replies to the encoder.
    double grab = 0, encode = 0, write = 0;
    auto t1 = clock::now();
    auto done = backend.platform.grabView(StillScreenshotCapturer::grabRequest(*source), [&](const PixelView& pixels, const RowsReady& ready) -> quillo::Status {
        if (ready) ready(pixels.height);  // the whole grab, so that the parts can be timed apart
        grab = msSince(t1);
        auto t2 = clock::now();
        auto png = encodePNG(pixels);
        if (!png) return std::unexpected(png.error());
        encode = msSince(t2);
        auto t3 = clock::now();
        TRY(StillScreenshotCapturer::writePNG(pixels, path));  // encodes again, then writes
        write = msSince(t3);
        return {};
    });
    if (!done) return 1;
    std::printf("{\"connectAndContentMs\":%.2f,\"grabMs\":%.2f,\"encodeMs\":%.2f,\"encodeAndWriteMs\":%.2f}\n", fetch, grab,
                encode, write);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--breakdown") == 0) return breakdown(argv[2]);
    std::vector<std::string> args(argv + 1, argv + argc);
    auto command = CLI::parse(args);
    if (!command || !std::holds_alternative<ScreenshotOptions>(*command)) {
        std::fprintf(stderr, "error: %s\n", command ? "not a screenshot command" : command.error().message.c_str());
        return 1;
    }
    X11ScreenshotBackend backend;
    auto meta = backend.screenshots.capture(std::get<ScreenshotOptions>(*command));
    if (!meta) {
        std::fprintf(stderr, "error: %s\n", meta.error().message.c_str());
        return 1;
    }
    if (*meta) {
        auto line = encodeScreenCaptureJSON((*meta)->toJSON());
        if (line) std::printf("%s\n", line->c_str());
    }
    return 0;
}
