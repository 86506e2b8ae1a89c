// A stream of frames of one grab on its own connection and thread: a complete frame at the
// start and whenever the screen was damaged (or the pointer moved or changed, when it is drawn)
// since the last frame, idle frames in between. A window stream follows its window.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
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
// or a late wake-up takes is not added to every interval. A frame stands for the latest due time
// that has passed when it begins: one that begins late, before the next is due, is taken at once
// and the one after it stays on time; due times a longer stall passed by get no frame (they are
// not made up in a burst) and are counted.
class FrameSchedule {
public:
    FrameSchedule(MonoTime start, Duration period) : start_(start), period_(period) {}
    // A frame begins now; returns how many due times before it passed without a frame.
    std::int64_t begin(MonoTime now) {
        const std::int64_t passed = now > start_ ? (now - start_) / period_ : 0;
        const std::int64_t index = std::max(passed, next_);
        const std::int64_t missed = index - next_;
        next_ = index + 1;
        return missed;
    }
    // When the frame after it is due.
    MonoTime next() const { return start_ + next_ * period_; }

private:
    MonoTime start_;
    Duration period_;
    std::int64_t next_ = 0;  // the index of the next due time
};

// Lays a premultiplied ARGB picture (the pointer) over a BGRX image with its top left at (x, y).
void drawCursor(Image& image, const std::uint32_t* argb, int width, int height, int x, int y);

}  // namespace quillo::capture::x11
