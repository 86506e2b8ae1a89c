/*
 * Paints the picture of a camera window into the frames of a single-window recording. prepare()
 * looks up both windows and builds the compositor, and makeStream() opens a transparent stream of
 * the camera window alone. composite() keeps the newest frame of each input and, when either
 * arrives, can build one picture: the target copied in, with the camera scaled and blended over
 * it. The last window positions, the time of the last output and a small pool of images carry over
 * between calls, so calls to composite() must come one at a time.
 */
#include "recording/window-camera-compositor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include "sources/ScreenshotRegionGeometry.h"
#include "types/CaptureErrors.h"

namespace quillo::capture {

namespace {

// How many finished pictures can be held outside at once before new ones are dropped.
constexpr int kPoolThreshold = 6;
constexpr double kGeometryRefreshSeconds = 0.1;
constexpr std::int64_t kThrottleSlackNs = 1'000'000;

// The pointer leads into `content` and is valid only as long as that list is unchanged; nullptr
// means that no window has the id.
const ShareableWindow* findWindow(std::uint32_t id, const ShareableContent& content) {
    for (const auto& w : content.windows)
        if (w.windowID == id) return &w;
    return nullptr;
}

int pixelLength(double points, double scale) {
    double v = roundHalfAway(points * scale);
    if (!std::isfinite(v) || v < 2) return 2;
    return static_cast<int>(std::min(v, 1e6));
}

}  // namespace

Result<std::unique_ptr<WindowCameraCompositor>> WindowCameraCompositor::prepare(const ShareableContent& content,
                                                                                const RecordOptions& options,
                                                                                const PreparedCaptureSource& source,
                                                                                ScreenPlatform& platform) {
    // A null pointer within a success means that no compositing was asked for; callers must tell
    // it apart from an error.
    if (!options.captureWindowId || !options.exceptWindowId) return std::unique_ptr<WindowCameraCompositor>();
    const auto* target = findWindow(*options.captureWindowId, content);
    const auto* camera = findWindow(*options.exceptWindowId, content);
    if (*options.captureWindowId == *options.exceptWindowId || !target || !camera)
        return fail("Could not find the camera preview window. Show the camera preview and retry.");
    return std::make_unique<WindowCameraCompositor>(*target, *camera, source, options.framesPerSecond, platform);
}

// A frame rate below 1 counts as 1, which avoids dividing by zero, and a scale that isn't positive
// and finite becomes 1. The pool starts with empty slots that composite() fills when first needed.
WindowCameraCompositor::WindowCameraCompositor(const ShareableWindow& target, const ShareableWindow& camera,
                                               const PreparedCaptureSource& source, std::int64_t framesPerSecond,
                                               ScreenPlatform& platform)
    : cameraWindowID_(camera.windowID),
      targetWindowID_(target.windowID),
      outputWidth_(source.width),
      outputHeight_(source.height),
      frameInterval_(1.0 / static_cast<double>(std::max<std::int64_t>(1, framesPerSecond))),
      scale_(source.scale > 0 && std::isfinite(source.scale) ? source.scale : 1.0),
      cameraDisplay_(source.filter.display),
      platform_(platform),
      targetFrame_(target.frame),
      cameraFrame_(camera.frame),
      pool_(kPoolThreshold) {}

// The size comes from the camera frame known at the time of the call. If the window is resized
// later, composite() scales whatever picture arrives to the new place.
FrameStreamConfiguration WindowCameraCompositor::streamConfiguration() const {
    FrameStreamConfiguration c;
    c.grab.filter.display = cameraDisplay_;
    c.grab.filter.singleWindow = cameraWindowID_;
    c.grab.pixelWidth = pixelLength(cameraFrame_.width, scale_);
    c.grab.pixelHeight = pixelLength(cameraFrame_.height, scale_);
    c.outputWidth = c.grab.pixelWidth;
    c.outputHeight = c.grab.pixelHeight;
    c.minimumFrameIntervalSeconds = frameInterval_;
    c.queueDepth = 3;
    c.showsCursor = false;
    // The blend in composite() needs the alpha channel to let the target show through the
    // transparent parts of the bubble.
    c.preservesAlpha = true;
    return c;
}

Result<std::unique_ptr<FrameStream>> WindowCameraCompositor::makeStream() const {
    return platform_.openStream(streamConfiguration());
}

// Gives the camera's place in pixels of the target's picture, where `r` is the target's content.
// The camera keeps its position relative to the target window, is shrunk if it is larger than the
// content, and is then pushed inside the edges.
Rect WindowCameraCompositor::cameraOutputRect(const Rect& r) const {
    // Pixels per point, taking the smaller ratio so that both directions fit. A 400 x 300 window
    // shown in 200 x 150 gives 0.5.
    const double s = std::min(r.height / targetFrame_.height, r.width / targetFrame_.width);
    const double fit = std::min({r.height / (cameraFrame_.height * s), r.width / (cameraFrame_.width * s), 1.0});
    const double w = cameraFrame_.width * s * fit;
    const double h = cameraFrame_.height * s * fit;
    double ox = s * (cameraFrame_.minX() - targetFrame_.minX());
    double oy = s * (cameraFrame_.minY() - targetFrame_.minY());
    // Written as a negation so that a NaN becomes 0 as well as a negative offset.
    if (!(ox >= 0)) ox = 0;
    if (!(oy >= 0)) oy = 0;
    ox = std::min(ox, r.width - w);
    oy = std::min(oy, r.height - h);
    return Rect{r.minX() + ox, r.minY() + oy, w, h};
}

// Scales the frame's content rectangle by its scale factor to get pixels and clips it to the
// image: 200 x 150 at factor 2 becomes 400 x 300. Without an image the extent is empty, which is
// an error.
Result<Rect> WindowCameraCompositor::contentRect(const StreamFrame& frame) {
    if (!frame.contentRect || !frame.scaleFactor || !(*frame.scaleFactor > 0) || !std::isfinite(*frame.scaleFactor))
        return fail("Could not read window capture frame dimensions.");
    const double scale = *frame.scaleFactor;
    const Rect& c = *frame.contentRect;
    const Rect extent{0, 0, double(frame.image ? frame.image->width : 0), double(frame.image ? frame.image->height : 0)};
    auto inside = Rect{c.x * scale, c.y * scale, c.width * scale, c.height * scale}.intersection(extent);
    if (!inside || inside->isEmpty()) return fail("The captured window frame is empty.");
    return *inside;
}

// An empty optional means that there is no picture this time, because an input is missing, it is
// too early or no buffer is free; an error means unreadable geometry. The frame is stored before
// any of these checks, so it can still be used by a later call.
Result<std::optional<StreamFrame>> WindowCameraCompositor::composite(const StreamFrame& frame, bool fromCamera) {
    (fromCamera ? cameraSample_ : targetSample_) = frame;
    if (!targetSample_ || !cameraSample_ || !targetSample_->image || !cameraSample_->image)
        return std::optional<StreamFrame>();
    if (!frame.hostTimeNs) return std::optional<StreamFrame>();
    const std::int64_t pts = *frame.hostTimeNs;
    const std::int64_t intervalNs = static_cast<std::int64_t>(std::llround(frameInterval_ * 1e9));
    // A frame older than the last output gives a negative difference and is held back too.
    if (lastOutputTime_ && pts - *lastOutputTime_ < intervalNs - kThrottleSlackNs) return std::optional<StreamFrame>();

    const double seconds = static_cast<double>(pts) / 1e9;
    if (seconds >= lastGeometryTime_ + kGeometryRefreshSeconds) {
        lastGeometryTime_ = seconds;
        // A failed or empty reading leaves the last known position in place. Zero sizes must be
        // kept out because cameraOutputRect() divides by the width and height.
        if (auto f = platform_.windowFrame(targetWindowID_); f && f->width > 0 && f->height > 0) targetFrame_ = *f;
        if (auto f = platform_.windowFrame(cameraWindowID_); f && f->width > 0 && f->height > 0) cameraFrame_ = *f;
    }

    std::shared_ptr<Image> output;
    for (auto& slot : pool_) {
        if (!slot) slot = std::make_shared<Image>();
        // A count of one means that only the pool owns the image. Anyone still holding an earlier
        // output raises the count, so its pixels aren't overwritten.
        if (slot.use_count() == 1) {
            output = slot;
            break;
        }
    }
    if (!output) return std::optional<StreamFrame>();  // every buffer is still in use: drop

    const Image& target = *targetSample_->image;
    const Image& camera = *cameraSample_->image;
    Rect targetContent = TRY(contentRect(*targetSample_));
    Rect cameraContent = TRY(contentRect(*cameraSample_));
    const Rect place = cameraOutputRect(targetContent);

    if (output->width != outputWidth_ || output->height != outputHeight_) {
        output->width = outputWidth_;
        output->height = outputHeight_;
        output->pixels.assign(static_cast<std::size_t>(outputWidth_) * outputHeight_ * 4, 0);
    }
    // The target is copied without scaling from the top left corner, and the smaller of both sizes
    // keeps the copy within both images.
    const int rows = std::min(outputHeight_, target.height);
    const std::size_t rowBytes = static_cast<std::size_t>(std::min(outputWidth_, target.width)) * 4;
    for (int y = 0; y < rows; ++y) std::memcpy(output->row(y), target.row(y), rowBytes);

    // The camera's content scaled to its place, then laid over the target (premultiplied alpha).
    const int cx = static_cast<int>(std::floor(cameraContent.x)), cy = static_cast<int>(std::floor(cameraContent.y));
    const int cw = std::max(1, static_cast<int>(std::lround(cameraContent.width)));
    const int ch = std::max(1, static_cast<int>(std::lround(cameraContent.height)));
    int px = static_cast<int>(std::lround(place.x)), py = static_cast<int>(std::lround(place.y));
    int pw = static_cast<int>(std::lround(place.width)), ph = static_cast<int>(std::lround(place.height));
    // Rounding position and size separately can overshoot by a pixel: x 340.5 and width 59.5
    // become 341 and 60, one past a 400 wide output, so the width is cut to 59.
    pw = std::min(pw, outputWidth_ - px);
    ph = std::min(ph, outputHeight_ - py);
    // Keeps the pointers below within both images. If the test fails, the target's picture still
    // goes out, without the camera.
    if (pw > 0 && ph > 0 && px >= 0 && py >= 0 && cx + cw <= camera.width && cy + ch <= camera.height) {
        scaled_.resize(static_cast<std::size_t>(pw) * ph * 4);
        libyuv::ARGBScale(camera.row(cy) + static_cast<std::size_t>(cx) * 4, static_cast<int>(camera.stride()), cw, ch,
                          scaled_.data(), pw * 4, pw, ph, libyuv::kFilterBilinear);
        std::uint8_t* at = output->row(py) + static_cast<std::size_t>(px) * 4;
        const int stride = static_cast<int>(output->stride());
        // The output serves as both background and destination, so the target's pixels must
        // already be there.
        libyuv::ARGBBlend(scaled_.data(), pw * 4, at, stride, at, stride, pw, ph);
    }

    StreamFrame out;
    out.status = FrameStatus::complete;
    out.image = output;
    out.hostTimeNs = pts;
    // Set only when a picture is produced, so a dropped or failed frame doesn't delay the next
    // one.
    lastOutputTime_ = pts;
    return std::optional<StreamFrame>(std::move(out));
}

}  // namespace quillo::capture
