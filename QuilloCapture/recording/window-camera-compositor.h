// The camera bubble in single-window recordings: a window capture shows only its window, so the
// desktop program's camera window is captured by a second stream and painted into every frame
// of the target window, where it stands relative to that window on screen, scaled like it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ScreenPlatform.h"
#include "protocol/CLI.h"
#include "quillo/common/result.h"
#include "sources/CaptureSourceResolver.h"

namespace quillo::capture {

class WindowCameraCompositor {
public:
    // A compositor when both a capture window and a camera window are named, else none.
    static Result<std::unique_ptr<WindowCameraCompositor>> prepare(const ShareableContent& content,
                                                                   const RecordOptions& options,
                                                                   const PreparedCaptureSource& source,
                                                                   ScreenPlatform& platform);
    WindowCameraCompositor(const ShareableWindow& target, const ShareableWindow& camera,
                           const PreparedCaptureSource& source, std::int64_t framesPerSecond, ScreenPlatform& platform);

    // The camera window's own stream (not started).
    Result<std::unique_ptr<FrameStream>> makeStream() const;
    // The configuration makeStream uses.
    FrameStreamConfiguration streamConfiguration() const;

    // One usable frame of either stream; the composed frame, or none while the other input is
    // missing, within the frame interval of the last output, or without a free buffer.
    Result<std::optional<StreamFrame>> composite(const StreamFrame& frame, bool fromCamera);

    // The camera's place in the target picture (pixels, top-left origin) for the target's
    // content rectangle R (pixels, top-left origin).
    Rect cameraOutputRect(const Rect& targetContent) const;
    // A window's content rectangle in its picture, in pixels from the picture's top left.
    static Result<Rect> contentRect(const StreamFrame& frame);

    void setWindowFrames(const Rect& target, const Rect& camera) {
        targetFrame_ = target;
        cameraFrame_ = camera;
    }
    const Rect& targetFrame() const { return targetFrame_; }
    const Rect& cameraFrame() const { return cameraFrame_; }

private:
    std::uint32_t cameraWindowID_;
    std::uint32_t targetWindowID_;
    int outputWidth_;
    int outputHeight_;
    double frameInterval_;
    double scale_;
    ShareableDisplay cameraDisplay_;
    ScreenPlatform& platform_;
    Rect targetFrame_;
    Rect cameraFrame_;
    std::optional<StreamFrame> targetSample_;
    std::optional<StreamFrame> cameraSample_;
    std::optional<std::int64_t> lastOutputTime_;
    double lastGeometryTime_ = -std::numeric_limits<double>::infinity();
    std::vector<std::shared_ptr<Image>> pool_;
    std::vector<std::uint8_t> scaled_;
};

}  // namespace quillo::capture
