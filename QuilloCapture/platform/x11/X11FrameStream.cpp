#include "X11FrameStream.h"

#include <chrono>
#include <cmath>

#include "platform/x11/X11Session.h"
#include "quillo/common/threads.h"

namespace quillo::capture::x11 {

X11FrameStream::X11FrameStream(std::string displayName, FrameStreamConfiguration configuration, Rect area)
    : displayName_(std::move(displayName)), configuration_(std::move(configuration)), area_(area) {}

X11FrameStream::~X11FrameStream() { (void)stop(); }

Status X11FrameStream::start(FrameStreamCallbacks callbacks) {
    if (thread_.joinable()) return fail("The frame stream is already running.");
    // The stream's own connection: Xlib requests of one connection stay on one thread.
    std::shared_ptr<X11Session> session = TRY(X11Session::open(displayName_));
    stopping_ = false;
    thread_ = std::thread([this, session, callbacks = std::move(callbacks)] {
        set_current_thread_name("quillo-frames");
        const auto interval = std::chrono::duration<double>(
            std::max(configuration_.minimumFrameIntervalSeconds, 0.001));
        // Damage is watched from before the first frame, so no change between frames is lost.
        session->waitForDamage(0);
        bool first = true;
        while (!stopping_) {
            const auto frameStart = std::chrono::steady_clock::now();
            bool changed = first || session->waitForDamage(
                                        static_cast<int>(std::ceil(interval.count() * 1000)));
            if (stopping_) break;
            StreamFrame frame;
            if (changed) {
                auto image = session->grab(configuration_.grab.filter, area_);
                if (!image) {
                    if (callbacks.onStop) callbacks.onStop(image.error());
                    return;
                }
                frame.status = FrameStatus::complete;
                frame.image = std::make_shared<const Image>(std::move(*image));
            } else {
                frame.status = FrameStatus::idle;
            }
            first = false;
            try {
                if (callbacks.onFrame) callbacks.onFrame(frame);
            } catch (...) {
            }
            auto elapsed = std::chrono::steady_clock::now() - frameStart;
            if (elapsed < interval) std::this_thread::sleep_for(interval - elapsed);
        }
    });
    return {};
}

Status X11FrameStream::stop() {
    stopping_ = true;
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    return {};
}

}  // namespace quillo::capture::x11
