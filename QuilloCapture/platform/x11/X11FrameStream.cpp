/*
 * Runs a capture loop on a worker thread and hands pictures to the receiver's callbacks. Each pass
 * waits for damage or a pointer change, grabs into a picture from a fixed pool, draws the pointer
 * over it and calls onFrame, then sleeps until the schedule's next due time. When the receiver
 * holds the whole pool, the change is owed and tried again on the next pass. Capture errors after
 * the start end the loop through onStop; stopping_ is the flag by which stop() ends it from
 * outside.
 */
#include "platform/x11/X11FrameStream.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "platform/x11/X11Session.h"
#include "quillo/common/clock.h"
#include "quillo/common/threads.h"
#include "types/CaptureErrors.h"

namespace quillo::capture::x11 {

namespace {

Error connectionLost() { return systemError("x11", 4, "The connection to the X display was lost."); }

// The pointer picture can reach this far from the pointer's spot.
constexpr double kCursorReach = 64;

// Widens the area by the reach on each side, half open: with minX 0 and maxX 1920, x counts from
// -64 up to but not including 1984.
bool near(const Rect& area, std::pair<double, double> p) {
    return p.first >= area.minX() - kCursorReach && p.first < area.maxX() + kCursorReach &&
           p.second >= area.minY() - kCursorReach && p.second < area.maxY() + kCursorReach;
}

}  // namespace

// Clips pixel by pixel, so x and y may be negative and the picture may stick out of the image. The
// image's fourth byte is left as it was.
void drawCursor(Image& image, const std::uint32_t* argb, int width, int height, int x, int y) {
    for (int row = 0; row < height; ++row) {
        const int ty = y + row;
        if (ty < 0 || ty >= image.height) continue;
        std::uint8_t* out = image.row(ty);
        for (int col = 0; col < width; ++col) {
            const int tx = x + col;
            if (tx < 0 || tx >= image.width) continue;
            const std::uint32_t p = argb[static_cast<std::size_t>(row) * width + col];
            const std::uint32_t a = p >> 24;
            if (a == 0) continue;
            std::uint8_t* d = out + static_cast<std::size_t>(tx) * 4;
            // With alpha 128, keep is 127: a destination byte of 200 leaves 200 * 127 / 255 = 99,
            // and a premultiplied colour of 100 makes it 199. The clamp catches colours larger
            // than their alpha.
            const std::uint32_t keep = 255 - a;
            // Premultiplied: the colour already carries its coverage.
            d[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (p & 0xff) + d[0] * keep / 255));
            d[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((p >> 8) & 0xff) + d[1] * keep / 255));
            d[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((p >> 16) & 0xff) + d[2] * keep / 255));
        }
    }
}

X11FrameStream::X11FrameStream(std::string displayName, FrameStreamConfiguration configuration, Rect area)
    : displayName_(std::move(displayName)), configuration_(std::move(configuration)), area_(area) {}

X11FrameStream::~X11FrameStream() { (void)stop(); }

// The connection is opened here, on the caller's thread, so that a failure to open is returned
// instead of going to onStop. A worker that ended by itself stays joinable: stop() has to come
// before another start().
Status X11FrameStream::start(FrameStreamCallbacks callbacks) {
    if (thread_.joinable()) return fail("The frame stream is already running.");
    // The stream's own connection: Xlib requests of one connection stay on one thread.
    std::shared_ptr<X11Session> session = TRY(X11Session::open(displayName_));
    stopping_ = false;
    thread_ = std::thread([this, session, callbacks = std::move(callbacks)] {
        set_current_thread_name("quillo-frames");
        const auto& filter = configuration_.grab.filter;
        // The floor of 1 ms keeps the period above zero, which FrameSchedule divides by. An
        // interval of 1/60 s gives a wait of 17 ms after rounding up.
        const auto interval =
            std::chrono::duration<double>(std::max(configuration_.minimumFrameIntervalSeconds, 0.001));
        const int waitMs = static_cast<int>(std::ceil(interval.count() * 1000));
        const std::optional<std::uint32_t> window = filter.singleWindow;
        auto stopWith = [&](const Error& err) {
            if (callbacks.onStop) callbacks.onStop(err);
        };

        // Pictures the receiver may hold at once; a slot is free when only the pool keeps it.
        std::vector<std::shared_ptr<Image>> pool(static_cast<std::size_t>(std::max(1, configuration_.queueDepth)));
        // Pictures are made on first use and their buffers are reused. The returned copy raises
        // the count to 2, which keeps the slot taken until the frame and the receiver have dropped
        // it.
        auto freeSlot = [&]() -> std::shared_ptr<Image> {
            for (auto& slot : pool) {
                if (!slot) slot = std::make_shared<Image>();
                if (slot.use_count() == 1) return slot;
            }
            return nullptr;
        };

        if (configuration_.showsCursor) session->watchCursor();
        // Damage is watched from before the first frame, so no change between frames is lost.
        session->waitForDamage(0);
        std::optional<X11Session::CursorImage> cursor;
        // Where the pointer was drawn last (drawn false: nowhere).
        bool drawn = false;
        std::pair<double, double> drawnAt{0, 0};
        Rect windowFrame = area_;
        bool first = true, owed = false;
        FrameSchedule schedule(std::chrono::steady_clock::now(), std::chrono::duration_cast<Duration>(interval));
        // Due frames not captured since the last one delivered.
        std::int64_t missed = 0;
        while (!stopping_) {
            missed += schedule.begin(std::chrono::steady_clock::now());
            // With first or owed set the wait is skipped, so damage stays queued for a later pass.
            // A lost connection also returns true here and is caught below.
            bool changed = first || owed || session->waitForDamage(waitMs);
            if (stopping_) break;
            if (session->connectionLost()) return stopWith(connectionLost());

            Rect area = area_;
            StreamFrame frame;
            if (window) {
                if (auto now = session->windowFrame(*window)) {
                    changed = changed || !(*now == windowFrame);
                    windowFrame = *now;
                }
                const Rect& f = windowFrame;
                const double w = configuration_.outputWidth > 0 ? configuration_.outputWidth : std::round(f.width);
                const double h = configuration_.outputHeight > 0 ? configuration_.outputHeight : std::round(f.height);
                area = Rect{f.x, f.y, w, h};
                frame.contentRect = Rect{0, 0, std::min(f.width, w), std::min(f.height, h)};
                frame.scaleFactor = 1.0;
            }
            std::optional<std::pair<double, double>> pointer;
            if (configuration_.showsCursor) {
                if (session->takeCursorChange() || !cursor) {
                    cursor = session->cursorImage();
                    changed = true;
                }
                pointer = session->pointer();
                const bool moved = pointer.has_value() != drawn || (pointer && *pointer != drawnAt);
                // The old place matters as well as the new one: a pointer that has left the area
                // still has to be wiped from the picture.
                if (moved && ((pointer && near(area, *pointer)) || (drawn && near(area, drawnAt)))) changed = true;
            }

            frame.hostTimeNs = mono_ns(std::chrono::steady_clock::now());
            if (changed) {
                std::shared_ptr<Image> picture = freeSlot();
                if (!picture) {
                    // Every picture is still held: deliver the screen once one comes back.
                    owed = true;
                    ++missed;
                } else {
                    auto grabbed = session->grabInto(filter, area, *picture, configuration_.preservesAlpha);
                    if (!grabbed) return stopWith(session->connectionLost() ? connectionLost() : grabbed.error());
                    // The hot spot is what sits at the pointer: pointer x 500, area x 100 and hotX
                    // 4 put the picture's left edge at 396.
                    if (cursor && pointer)
                        drawCursor(*picture, cursor->argb.data(), cursor->width, cursor->height,
                                   static_cast<int>(std::lround(pointer->first - area.x)) - cursor->hotX,
                                   static_cast<int>(std::lround(pointer->second - area.y)) - cursor->hotY);
                    drawn = pointer.has_value();
                    if (pointer) drawnAt = *pointer;
                    owed = false;
                    frame.status = FrameStatus::complete;
                    frame.image = std::move(picture);
                }
            }
            // While a change is owed no status is set and no frame goes out, since idle would
            // claim that nothing changed.
            if (!frame.status && !owed) frame.status = FrameStatus::idle;
            if (frame.status == FrameStatus::complete) frame.missedBefore = std::exchange(missed, 0);
            // Nothing changed since the last frame: the due times passed by lost nothing.
            if (frame.status == FrameStatus::idle) missed = 0;
            first = false;
            if (frame.status) {
                // An exception leaving the thread's function would end the process.
                try {
                    if (callbacks.onFrame) callbacks.onFrame(frame);
                } catch (...) {
                }
            }
            std::this_thread::sleep_until(schedule.next());
        }
    });
    return {};
}

Status X11FrameStream::stop() {
    stopping_ = true;
    if (thread_.joinable()) {
        // A callback may call stop() on the worker itself, where a join would wait for its own
        // end.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    return {};
}

}  // namespace quillo::capture::x11
