// A stream of frames of one grab on its own connection and thread: a complete frame at the
// start and whenever the screen was damaged (or the pointer moved or changed, when it is drawn)
// since the last frame, idle frames in between. A window stream follows its window.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "platform/ScreenPlatform.h"
#include "quillo/common/clock.h"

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

// The times frames are due: one period apart, counted from the first, so that the time a grab
// or a late wake-up takes is not added to every interval. A frame that begins more than a period
// late starts the schedule anew: the frames a stall missed are not made up in a burst.
class FrameSchedule {
public:
    FrameSchedule(MonoTime start, Duration period) : due_(start), period_(period) {}
    // A frame begins now.
    void begin(MonoTime now) {
        if (now - due_ > period_) due_ = now;
    }
    // When the frame after it is due.
    MonoTime next() { return due_ += period_; }

private:
    MonoTime due_;
    Duration period_;
};

// Lays a premultiplied ARGB picture (the pointer) over a BGRX image with its top left at (x, y).
void drawCursor(Image& image, const std::uint32_t* argb, int width, int height, int x, int y);

}  // namespace quillo::capture::x11
