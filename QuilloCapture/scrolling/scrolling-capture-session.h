// A scrolling capture: frames of one screen region stream in (at most 30 a second), the newest one
// is handed to the stitcher, progress lines with a small JPEG preview go out at most five times a
// second, and a finish or cancel command on standard input ends the session.
//
//   ScrollingCaptureSession session(platform, configuration, pixelCropRect, std::move(commands), out);
//   auto image = session.run();  // the stitched image, nothing when canceled, or the error
//
// captureScrolling is the whole road of a scrolling request: region, session, PNG and the last line.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "entry/CaptureServices.h"
#include "platform/ScreenPlatform.h"
#include "protocol/QuilloCaptureEventEmitter.h"
#include "protocol/StdinLineReader.h"
#include "quillo/common/result.h"
#include "quillo/common/timer.h"
#include "scrolling/scrolling-stitcher.h"
#include "sources/CaptureSourceResolver.h"
#include "still/PngEncoder.h"
#include "still/ScreenshotCaptureRequest.h"

namespace quillo::capture {

// How a session ends; the first end requested wins.
struct ScrollingCaptureEnd {
    enum class Kind { failure, finish, cancel };
    Kind kind = Kind::cancel;
    Error error;  // for failure

    static ScrollingCaptureEnd finish() { return {Kind::finish, {}}; }
    static ScrollingCaptureEnd cancel() { return {Kind::cancel, {}}; }
    static ScrollingCaptureEnd failure(Error error) { return {Kind::failure, std::move(error)}; }
};

// The session's event lines: one compact object per line, keys sorted, "/" left plain, written
// and flushed under the output's lock so that lines from different threads never interleave.
class ScrollingCaptureOutput {
public:
    explicit ScrollingCaptureOutput(CaptureOutput& out) : out_(out) {}

    Status write(const nlohmann::json& event);
    Status progress(const ScrollingStitchSnapshot& snapshot, std::string_view previewBase64);
    // The result record flat, with "pixelsAfterRequestMs" always null.
    Status finished(const ScreenshotMetadataJSON& metadata);
    Status canceled();

private:
    CaptureOutput& out_;
};

struct ScrollingCaptureSettings {
    double frameIntervalSeconds = 1.0 / 30.0;
    double firstFrameTimeoutSeconds = 8.0;
    double progressIntervalSeconds = 0.2;
    int previewMaxWidth = 400;
    int previewMaxHeight = 600;
    int previewJpegQuality = 70;
    // Delays (first-frame limit, late progress) and their clock. None: a timer thread of the
    // session's own. A service given here must have run its last callback before the session is
    // destroyed (a virtual one in tests does).
    TimerService* timers = nullptr;
    // The stitcher's row buffers (tests inject allocation failures).
    RowReallocator reallocate;
    // Where wheel steps scroll the captured content (empty: anywhere); the scrolling road sets the
    // region and the window under it.
    ScrollInputAreas scrollInputAreas;
};

class ScrollingCaptureSession {
public:
    // pixelCropRect is the region inside the streamed frames, made integral here (origin rounded
    // down, far edges up). commands takes over the bytes already read behind the request line.
    ScrollingCaptureSession(ScreenPlatform& platform, FrameStreamConfiguration configuration, Rect pixelCropRect,
                            StdinLineReader commands, CaptureOutput& output, ScrollingCaptureSettings settings = {});
    ~ScrollingCaptureSession();
    ScrollingCaptureSession(const ScrollingCaptureSession&) = delete;
    ScrollingCaptureSession& operator=(const ScrollingCaptureSession&) = delete;

    // The whole session, once: the stitched image on finish, nothing on cancel, else the error.
    Result<std::optional<StitchedImage>> run();

    // The stream's callbacks (on the stream's thread).
    void didOutputFrame(const StreamFrame& frame);
    void didStop(const Error& error);
    void requestEnd(ScrollingCaptureEnd end);

    // Command lines until "finish" or "cancel"; the end of input, a vanished parent, unusable
    // input and read errors all mean cancel. Other lines are skipped.
    static ScrollingCaptureEnd readCommand(StdinLineReader& commands);

    const Rect& cropRect() const { return cropRect_; }
    bool hasEnded() const;
    // Returns once every processing job queued so far has run.
    void waitForProcessing();
    // Tests: waits for the command-reader thread, which is never joined, to return.
    bool waitForCommandReader(Duration limit);

private:
    struct Shared;
    class SerialQueue;

    TimerService& timers();
    void processLatestFrame();
    Result<bool> process(const Image& frame, std::optional<std::int64_t> shownAtNs);
    Status progressChanged();
    Status sendProgress();
    void stopWith(const Error& error);

    ScreenPlatform& platform_;
    FrameStreamConfiguration configuration_;
    Rect cropRect_;
    std::optional<StdinLineReader> commands_;
    ScrollingCaptureOutput output_;
    ScrollingCaptureSettings settings_;
    std::shared_ptr<Shared> shared_;
    bool ran_ = false;

    // Touched only on the processing queue (and by run once processing has stopped).
    std::optional<ScrollingStitcher> stitcher_;
    std::shared_ptr<ScrollInputLog> scrollInput_ = std::make_shared<ScrollInputLog>();
    bool stopped_ = false;
    std::optional<ScrollingStitchSnapshot> lastSentSnapshot_;
    bool pixelsChangedSinceSend_ = false;
    std::optional<MonoTime> lastSentAt_;
    bool progressPending_ = false;
    std::optional<TimerId> progressTimer_;

    // Destroyed first, in this order: no timer fires and no job runs once the rest goes away.
    std::unique_ptr<SerialQueue> processing_;
    std::unique_ptr<RealTimerService> ownTimers_;
};

// The scrolling road of a screenshot request: the region target resolved to a display source and
// a crop, the session run on a 1/30 s stream, and then either the PNG at the request's output path
// (watermarked when asked) with the finished line, or the canceled line.
Status captureScrolling(ScreenPlatform& platform, const ResolverEnvironment& env, const ShareableContent& content,
                        const ScreenshotCaptureRequest& request, StdinLineReader& commands, CaptureOutput& output,
                        const ScrollingCaptureSettings& settings = {}, const PngEncodeOptions& png = {});

}  // namespace quillo::capture
