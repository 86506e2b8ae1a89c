/*
 * Turns pointer events from a listen-only tap into a JSON track that lines up with the recorded
 * video. One thread runs runTap(), which feeds handle() and, between short waits, rewrites the
 * file and reads the window's frame again. handle() scales a point to the picture at once, but its
 * time waits in pending_ until setClockAnchor() supplies the host time of the first video frame;
 * after that, events go straight to recorded_. lock_ guards the geometry, the clock and both event
 * lists. persistenceLock_ keeps file writes apart and is taken before lock_, not after it.
 */
#include "recording/InputEventRecorder.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "quillo/common/files.h"
#include "quillo/common/threads.h"

namespace quillo::capture {

namespace {

constexpr std::size_t kTapStackBytes = 512 * 1024;

double clampUnit(double v) {
    // NaN fails every comparison, so the negated test sends it to 0, where a plain v < 0 would let
    // it through.
    if (!(v >= 0)) return 0;  // below 0, or not a number
    return v >= 1 ? 1 : v;
}

}  // namespace

InputEventRecorder::InputEventRecorder(std::filesystem::path outputURL, CaptureGeometry geometry,
                                       std::shared_ptr<RecordingTimeline> timeline,
                                       std::optional<std::uint32_t> windowID, ScreenPlatform& platform,
                                       Options options)
    : outputURL_(std::move(outputURL)),
      geometry_(geometry),
      timeline_(std::move(timeline)),
      windowID_(windowID),
      platform_(platform),
      options_(std::move(options)) {
    // Captures without a windowID_ keep these two rectangles for the whole take, because both
    // methods that update them return early.
    currentGlobalFrame_ = geometry_.globalFrame;
    contentPixelRect_ = Rect{0, 0, double(geometry_.capturePixelWidth), double(geometry_.capturePixelHeight)};
}

InputEventRecorder::~InputEventRecorder() {
    stopRequested_ = true;
    // The thread works on this object through a raw pointer, so it must end before the members go.
    // No document is written here; that is left to stop().
    if (joinable_) pthread_join(thread_, nullptr);
}

void InputEventRecorder::start() {
    {
        std::lock_guard lock(threadLock_);
        if (threadStarted_) return;
        threadStarted_ = true;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kTapStackBytes);
    joinable_ = pthread_create(&thread_, &attr, &InputEventRecorder::threadMain, this) == 0;
    pthread_attr_destroy(&attr);
    // With no thread there is nobody to set threadRunning_, and the wait below would last its full
    // time for nothing.
    if (!joinable_) return;
    std::unique_lock lock(threadLock_);
    threadCv_.wait_for(lock, std::chrono::duration<double>(options_.startWaitSeconds), [&] { return threadRunning_; });
}

void* InputEventRecorder::threadMain(void* self) {
    set_current_thread_name("quillo.capture.input-events");
    // An exception that left a thread's start routine would terminate the process; here it ends
    // only the pointer track.
    try {
        static_cast<InputEventRecorder*>(self)->runTap();
    } catch (...) {
    }
    return nullptr;
}

void InputEventRecorder::runTap() {
    using clock = std::chrono::steady_clock;
    auto tap = platform_.openPointerEventTap();
    if (!tap && options_.warn) options_.warn("warning: listen-only CGEventTap not permitted; event track will be empty");
    // Done before threadRunning_ is set, so when start() sees the flag the first window frame has
    // already been asked for.
    if (windowID_) refreshWindowFrame();
    {
        std::lock_guard lock(threadLock_);
        threadRunning_ = true;
    }
    threadCv_.notify_all();

    const auto flushEvery = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(std::max(0.001, options_.flushIntervalSeconds)));
    const auto geometryEvery = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(std::max(0.001, options_.geometryIntervalSeconds)));
    auto nextFlush = clock::now() + flushEvery;
    auto nextGeometry = clock::now() + geometryEvery;
    auto handler = [this](const PointerEvent& e) { handle(e); };
    while (!stopRequested_) {
        // The geometry deadline counts only for window captures; otherwise it would stay in the
        // past and force every wait to 0.
        auto due = windowID_ ? std::min(nextFlush, nextGeometry) : nextFlush;
        // Short slices, so that a stop is seen quickly.
        auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(due - clock::now()),
                               std::chrono::milliseconds(0), std::chrono::milliseconds(50));
        // Without a tap the loop still has to pace itself and keep flushing, so it sleeps on the
        // condition variable, which stop() notifies.
        if (tap) {
            (*tap)->dispatch(static_cast<int>(wait.count()), handler);
        } else {
            std::unique_lock lock(threadLock_);
            threadCv_.wait_for(lock, wait, [&] { return stopRequested_.load(); });
        }
        const auto now = clock::now();
        if (now >= nextFlush) {
            // Counted from now, not from the missed deadline, so a slow write isn't followed by a
            // burst of catch-up writes.
            nextFlush = now + flushEvery;
            std::lock_guard persistence(persistenceLock_);
            bool stopped;
            {
                std::lock_guard lock(lock_);
                // Read while persistenceLock_ is held: if stop() got there first, its final
                // document is already on disk and must not be overwritten. The interim documents
                // report cursorHidden as true; the caller's value arrives with stop().
                stopped = stopped_;
            }
            if (!stopped) writeDocumentLocked(true);
        }
        if (windowID_ && now >= nextGeometry) {
            nextGeometry = now + geometryEvery;
            refreshWindowFrame();
        }
    }
}

void InputEventRecorder::handle(const PointerEvent& event) {
    PendingEvent pending;
    // A negative time would become a huge unsigned number in the cast, so it is raised to 0 first.
    pending.hostNs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, event.hostTimeNs));
    using Kind = PointerEvent::Kind;
    switch (event.kind) {
        case Kind::leftDown:
        case Kind::rightDown:
            pending.kind = "down";
            pending.button = event.kind == Kind::leftDown ? 0 : 1;
            break;
        case Kind::leftUp:
        case Kind::rightUp:
            pending.kind = "up";
            pending.button = event.kind == Kind::leftUp ? 0 : 1;
            break;
        case Kind::move: pending.kind = "move"; break;
        case Kind::scroll:
            pending.kind = "scroll";
            pending.dx = event.scrollDeltaX;
            pending.dy = event.scrollDeltaY;
            break;
        case Kind::scrollKey: return;  // not asked for
    }
    std::lock_guard lock(lock_);
    if (stopped_) return;
    // Scaled on arrival even if the event stays pending, since the window may have moved by the
    // time the clock anchor is known.
    pending.normalizedLocation = normalizeLocked(event.x, event.y);
    // The test and the append share one hold of lock_, so setClockAnchor() cannot empty pending_
    // in between and strand this event.
    if (!firstSampleHostTimeNs_)
        pending_.push_back(std::move(pending));
    else
        appendMappedLocked(pending, *firstSampleHostTimeNs_);
}

std::pair<double, double> InputEventRecorder::normalize(double x, double y) const {
    std::lock_guard lock(lock_);
    return normalizeLocked(x, y);
}

// Maps a global point through its relative place in the captured frame to a pixel of the content
// rectangle, then to a fraction of the picture. With a frame at x 100 and 800 wide, content at
// pixel 200 and 1200 wide, and a picture 1600 wide, x = 300 gives (200 + 200 / 800 * 1200) / 1600
// = 0.3125. The caller holds lock_.
std::pair<double, double> InputEventRecorder::normalizeLocked(double x, double y) const {
    const Rect& f = currentGlobalFrame_;
    const Rect& c = contentPixelRect_;
    if (!(f.width > 0) || !(f.height > 0)) return {0, 0};
    const double px = (c.minX() + (x - f.minX()) / f.width * c.width) / geometry_.capturePixelWidth;
    const double py = (c.minY() + (y - f.minY()) / f.height * c.height) / geometry_.capturePixelHeight;
    return {clampUnit(px), clampUnit(py)};
}

// Stores the event with its distance from the anchor, both taken through the same timeline
// snapshot: 5,250,000,000 ns against an anchor of 5,000,000,000 ns gives t = 250 ms. An event is
// dropped when the snapshot or either time is unavailable. The caller holds lock_.
void InputEventRecorder::appendMappedLocked(const PendingEvent& event, std::int64_t anchorHostNs) {
    auto snapshot = timeline_ ? timeline_->snapshot() : std::optional<RecordingTimelineSnapshot>(RecordingTimelineSnapshot{});
    if (!snapshot) return;
    if (event.hostNs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return;
    auto at = snapshot->recordingTime(static_cast<std::int64_t>(event.hostNs), true);
    auto anchor = snapshot->recordingTime(anchorHostNs, true);
    if (!at || !anchor) return;
    double t = static_cast<double>(*at - *anchor) / 1e6;
    // Events from before the first video frame are kept and placed at its start.
    if (!(t >= 0)) t = 0;
    recorded_.push_back(RecordedEvent{t, event.kind, event.normalizedLocation.first, event.normalizedLocation.second,
                                      event.button, event.dx, event.dy});
}

void InputEventRecorder::setClockAnchor(std::int64_t ptsValue, std::int32_t ptsTimescale, std::int64_t hostTimeNs) {
    std::lock_guard lock(lock_);
    if (stopped_ || firstSampleHostTimeNs_) return;
    firstSamplePtsValue_ = ptsValue;
    firstSamplePtsTimescale_ = ptsTimescale;
    firstSampleHostTimeNs_ = hostTimeNs;
    // The waiting events are mapped in arrival order before lock_ is released, so they precede any
    // event handled later.
    auto taken = std::exchange(pending_, {});
    for (const auto& e : taken) appendMappedLocked(e, hostTimeNs);
}

void InputEventRecorder::refreshWindowFrame() {
    if (!windowID_) return;
    // The platform is asked before lock_ is taken, so a slow answer doesn't hold up handle(). An
    // unusable frame leaves the last good one in force.
    auto frame = platform_.windowFrame(*windowID_);
    if (!frame || !frame->allFinite() || !(frame->width > 0) || !(frame->height > 0)) return;
    std::lock_guard lock(lock_);
    if (!stopped_) currentGlobalFrame_ = *frame;
}

void InputEventRecorder::updateCaptureContentRect(const StreamFrame& frame) {
    if (!windowID_ || !frame.contentRect || !frame.scaleFactor) return;
    const double scale = *frame.scaleFactor;
    if (!(scale > 0) || !std::isfinite(scale)) return;
    const Rect& c = *frame.contentRect;
    // The content rectangle is scaled to pixels to match capturePixelWidth and capturePixelHeight:
    // 800 x 600 at scale 2 becomes 1600 x 1200.
    Rect pixels{c.x * scale, c.y * scale, c.width * scale, c.height * scale};
    if (!pixels.allFinite() || !(pixels.width > 0) || !(pixels.height > 0)) return;
    std::lock_guard lock(lock_);
    if (!stopped_) contentPixelRect_ = pixels;
}

std::vector<InputEventRecorder::RecordedEvent> InputEventRecorder::recorded() const {
    std::lock_guard lock(lock_);
    return recorded_;
}

std::string InputEventRecorder::documentText(bool cursorHidden) const {
    std::int64_t ptsValue, hostNs;
    std::int32_t timescale;
    std::vector<RecordedEvent> events;
    {
        // Copies the state under lock_ and builds the JSON after releasing it, so a long event
        // list doesn't block the tap. Before the anchor is set, the clock fields are 0.
        std::lock_guard lock(lock_);
        ptsValue = firstSamplePtsValue_;
        timescale = firstSamplePtsTimescale_;
        hostNs = firstSampleHostTimeNs_.value_or(0);
        events = recorded_;
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : events) {
        nlohmann::ordered_json j{{"t", e.t}, {"k", e.k}, {"x", e.x}, {"y", e.y}};
        // The optional keys appear only where the event has them: button for presses and releases,
        // dx and dy for scrolls.
        if (e.button) j["button"] = *e.button;
        if (e.dx) j["dx"] = *e.dx;
        if (e.dy) j["dy"] = *e.dy;
        list.push_back(std::move(j));
    }
    nlohmann::ordered_json doc{
        {"version", 1},
        {"clock",
         {{"firstVideoSamplePtsValue", ptsValue},
          {"firstVideoSamplePtsTimescale", timescale},
          {"firstVideoSampleHostTimeNs", hostNs}}},
        {"display",
         {{"capturePixelWidth", geometry_.capturePixelWidth},
          {"capturePixelHeight", geometry_.capturePixelHeight},
          {"pointScale", geometry_.pointScale}}},
        {"cursorHidden", cursorHidden},
        {"events", std::move(list)},
    };
    // Invalid UTF-8 is replaced instead of making dump() throw.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The lock meant by the name is persistenceLock_. lock_ must be free, because documentText() takes
// it and a std::mutex cannot be locked twice by one thread. A failed write only warns.
void InputEventRecorder::writeDocumentLocked(bool cursorHidden) {
    auto written = files::write_atomic(outputURL_, documentText(cursorHidden));
    if (!written && options_.warn) options_.warn("warning: failed to write events.json: " + written.error().message);
}

void InputEventRecorder::stop(bool cursorHidden) {
    {
        std::lock_guard persistence(persistenceLock_);
        {
            std::lock_guard lock(lock_);
            if (stopped_) return;
            // Set before the final document is built, so no event or geometry change can slip in
            // after it.
            stopped_ = true;
        }
        stopRequested_ = true;
        threadCv_.notify_all();
        writeDocumentLocked(cursorHidden);
    }
    // Joined only after persistenceLock_ is released: the tap thread may be waiting for that lock
    // in its flush, and joining while holding it would deadlock.
    if (joinable_) {
        pthread_join(thread_, nullptr);
        joinable_ = false;
    }
}

}  // namespace quillo::capture
