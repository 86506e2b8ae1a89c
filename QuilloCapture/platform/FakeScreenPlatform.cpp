/*
 * Answers screen queries from plain fields and cuts grabs out of one in-memory picture of the
 * global space. Opened streams take a copy of their configured behaviour and deliver frames from a
 * thread of their own, calling back into the platform to grab and to log starts and stops. The
 * platform's mutex therefore guards the grab list, the call log and the live window frames, which
 * those threads and the test both reach. Pointer events travel separately, through a queue with
 * its own lock.
 */
#include "platform/FakeScreenPlatform.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "quillo/common/clock.h"

namespace quillo::capture {

void FakePointerEventTap::push(const PointerEvent& event) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    cv_.notify_all();
}

// Waits for the first event or the time limit, then takes the whole queue at once. Events pushed
// before the call are handed out without waiting.
void FakePointerEventTap::dispatch(int timeoutMs, const std::function<void(const PointerEvent&)>& handler) {
    std::deque<PointerEvent> batch;
    {
        std::unique_lock lock(mutex_);
        // Counted before the wait, so a test can see that a reader has entered dispatch.
        ++dispatches_;
        cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !events_.empty(); });
        batch.swap(events_);
    }
    // The handler runs with the lock released, so it may push further events; they go into the
    // next batch.
    for (const auto& e : batch) handler(e);
}

int FakePointerEventTap::dispatches() const {
    std::lock_guard lock(mutex_);
    return dispatches_;
}

// With granted false and laterPreflights {false, true}, successive calls answer false, false,
// true, and from then on false.
bool FakeScreenPlatform::preflight() {
    std::lock_guard lock(mutex_);
    if (firstPreflight_) {
        firstPreflight_ = false;
        return granted;
    }
    if (laterPreflights.empty()) return granted;
    bool answer = laterPreflights.front();
    laterPreflights.pop_front();
    return answer;
}

Result<ShareableContent> FakeScreenPlatform::fetchContent(const ContentFetchFlags& flags) {
    // Recorded before the error check, so failed fetches are listed too.
    fetches.push_back(flags);
    if (fetchError) return std::unexpected(*fetchError);
    return content;
}

std::optional<std::pair<double, double>> FakeScreenPlatform::displayPixelSize(std::uint32_t displayID) {
    for (const auto& d : content.displays)
        if (d.displayID == displayID) return std::make_pair(d.frame.width * pixelScale, d.frame.height * pixelScale);
    return std::nullopt;
}

std::optional<std::vector<ShareableDisplay>> FakeScreenPlatform::activeDisplays() {
    if (active) return active;
    return content.displays;
}

std::optional<Rect> FakeScreenPlatform::windowFrame(std::uint32_t windowID) {
    {
        std::lock_guard lock(mutex_);
        // A live entry wins even when it holds no frame, which lets a window vanish while the
        // content still lists it.
        if (auto it = liveWindowFrames.find(windowID); it != liveWindowFrames.end()) return it->second;
    }
    for (const auto& w : content.windows)
        if (w.windowID == windowID) return w.frame;
    return std::nullopt;
}

Result<Image> FakeScreenPlatform::grab(const GrabRequest& request) {
    Rect area = request.filter.display.frame;
    // The source rectangle is relative to the display: x = 100 on a display starting at 1920 reads
    // from global x = 2020.
    if (request.sourceRect)
        area = Rect{area.x + request.sourceRect->x, area.y + request.sourceRect->y, request.sourceRect->width,
                    request.sourceRect->height};
    // A known window frame replaces the area altogether. The lookup takes the mutex itself, so it
    // has to happen before the lock below; std::mutex cannot be locked twice by one thread.
    if (request.filter.singleWindow)
        if (auto frame = windowFrame(*request.filter.singleWindow)) area = *frame;
    {
        std::lock_guard lock(mutex_);
        grabs.push_back(request);
    }
    // The picture's size follows the area, one pixel per point, not the pixel size in the request.
    const int w = static_cast<int>(std::lround(area.width)), h = static_cast<int>(std::lround(area.height));
    Image out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 0)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int sx = static_cast<int>(area.x) + x, sy = static_cast<int>(area.y) + y;
            // Pixels beyond the screen keep the zeros the image was filled with.
            if (sx < 0 || sy < 0 || sx >= screen.width || sy >= screen.height) continue;
            std::memcpy(out.row(y) + x * 4, screen.row(sy) + sx * 4, 4);
        }
    return out;
}

void FakeScreenPlatform::noteStreamCall(const std::string& call) {
    std::lock_guard lock(mutex_);
    streamCalls.push_back(call);
}

void FakeScreenPlatform::releaseStops() {
    {
        std::lock_guard lock(mutex_);
        stopsReleased_ = true;
    }
    released_.notify_all();
}

// Blocks until releaseStops has been called, so it can only return true. The flag is never reset,
// and later calls return at once.
bool FakeScreenPlatform::stopsReleased() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return stopsReleased_; });
    return true;
}

namespace {

class FakeStream final : public FrameStream {
public:
    FakeStream(FakeScreenPlatform& platform, FrameStreamConfiguration configuration, FakeStreamBehaviour behaviour)
        : platform_(platform), configuration_(std::move(configuration)), behaviour_(std::move(behaviour)) {}
    ~FakeStream() override {
        // A std::thread destroyed while joinable ends the program, so a stream dropped without
        // stop still has to join here.
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

    Status start(FrameStreamCallbacks callbacks) override {
        // Logged before the start error is checked, so a refused start appears in the call log as
        // well.
        platform_.noteStreamCall(fmt::format("start {}", configuration_.grab.filter.singleWindow.value_or(0)));
        if (behaviour_.startError) return std::unexpected(*behaviour_.startError);
        started_ = true;
        if (!behaviour_.continuous) {
            // Grabbed on the caller's thread, so the single picture shows the screen as it was
            // when start was called.
            auto image = platform_.grab(configuration_.grab);
            thread_ = std::thread([this, callbacks = std::move(callbacks), image = std::move(image)] {
                if (!image) {
                    callbacks.onStop(image.error());
                    return;
                }
                deliver(callbacks, StreamFrame{FrameStatus::idle, nullptr});
                deliver(callbacks, StreamFrame{FrameStatus::complete, std::make_shared<const Image>(*image)});
            });
            return {};
        }
        thread_ = std::thread([this, callbacks = std::move(callbacks)] {
            const auto interval = std::chrono::duration<double>(behaviour_.intervalSeconds);
            for (int n = 0; !stopping_; ++n) {
                // Checked ahead of each frame: with stopAfterFrames 2, frames 0 and 1 are
                // delivered and then onStop ends the stream.
                if (behaviour_.stopError && n >= behaviour_.stopAfterFrames) {
                    if (callbacks.onStop) callbacks.onStop(*behaviour_.stopError);
                    return;
                }
                StreamFrame frame{FrameStatus::idle, nullptr};
                // With completeEvery 3, frames 0, 3 and 6 are complete and those between are idle.
                // The lower bound of 1 prevents a division by zero. A failed grab leaves the frame
                // idle.
                if (n % std::max(1, behaviour_.completeEvery) == 0) {
                    auto image = platform_.grab(configuration_.grab);
                    if (image) frame = StreamFrame{FrameStatus::complete, std::make_shared<const Image>(std::move(*image))};
                }
                deliver(callbacks, std::move(frame));
                std::this_thread::sleep_for(interval);
            }
        });
        return {};
    }

    Status stop() override {
        // Logged once, and only for a stream that did start; repeated stops add nothing.
        if (started_ && !stopped_) platform_.noteStreamCall(fmt::format("stop {}", configuration_.grab.filter.singleWindow.value_or(0)));
        stopped_ = true;
        stopping_ = true;
        // Joining is what guarantees that no callback runs after stop returns. It may wait for the
        // sleep between frames to finish.
        if (thread_.joinable()) thread_.join();
        if (behaviour_.stopHangs) platform_.stopsReleased();
        return {};
    }

private:
    void deliver(const FrameStreamCallbacks& callbacks, StreamFrame frame) {
        frame.hostTimeNs = mono_ns(std::chrono::steady_clock::now());
        // Runs after the time is set, so decorate can replace the time too.
        if (behaviour_.decorate) behaviour_.decorate(frame);
        if (callbacks.onFrame) callbacks.onFrame(frame);
    }

    // Used from the stream's thread, so the platform must outlive its streams.
    FakeScreenPlatform& platform_;
    FrameStreamConfiguration configuration_;
    FakeStreamBehaviour behaviour_;
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    bool stopped_ = false;
    std::thread thread_;
};

// Forwards to the platform's shared tap, so a test can push events into it.
class SharedTap final : public PointerEventTap {
public:
    explicit SharedTap(std::shared_ptr<FakePointerEventTap> tap) : tap_(std::move(tap)) {}
    void dispatch(int timeoutMs, const std::function<void(const PointerEvent&)>& handler) override {
        tap_->dispatch(timeoutMs, handler);
    }

private:
    std::shared_ptr<FakePointerEventTap> tap_;
};

}  // namespace

Result<std::unique_ptr<FrameStream>> FakeScreenPlatform::openStream(const FrameStreamConfiguration& configuration) {
    // A custom factory bypasses both the list of opened streams and the configured behaviours.
    if (streams) return streams(configuration);
    FakeStreamBehaviour behaviour;
    {
        std::lock_guard lock(mutex_);
        openedStreams.push_back(configuration);
        auto it = streamBehaviours.find(configuration.grab.filter.singleWindow.value_or(0));
        if (it != streamBehaviours.end()) behaviour = it->second;
    }
    return std::unique_ptr<FrameStream>(new FakeStream(*this, configuration, std::move(behaviour)));
}

Result<std::unique_ptr<PointerEventTap>> FakeScreenPlatform::openPointerEventTap(bool) {
    if (tapError) return std::unexpected(*tapError);
    // Each call wraps the same queue, so an event goes to whichever tap dispatches first.
    return std::unique_ptr<PointerEventTap>(new SharedTap(tap));
}

}  // namespace quillo::capture
