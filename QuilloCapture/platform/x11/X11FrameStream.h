// A stream of frames of one grab on its own connection and thread: a complete frame at the
// start and whenever the screen was damaged since the last frame, idle frames in between.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "platform/ScreenPlatform.h"

namespace quillo::capture::x11 {

class X11FrameStream final : public FrameStream {
public:
    X11FrameStream(std::string displayName, FrameStreamConfiguration configuration, Rect area);
    ~X11FrameStream() override;

    Status start(FrameStreamCallbacks callbacks) override;
    Status stop() override;

private:
    std::string displayName_;
    FrameStreamConfiguration configuration_;
    Rect area_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace quillo::capture::x11
