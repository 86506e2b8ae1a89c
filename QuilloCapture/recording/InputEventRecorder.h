// The pointer-event track of a zoom-mode take, events.json: moves, left and right presses and
// scrolls from a listen-only tap, placed in the recorded picture (fractions of its size) and in
// milliseconds of recording time from the first video frame, pauses removed. The file is
// rewritten whole every flush interval and once more at the stop.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ScreenPlatform.h"
#include "sources/CaptureSourceResolver.h"
#include "take/recording-timeline.h"

namespace quillo::capture {

class InputEventRecorder {
public:
    struct Options {
        double flushIntervalSeconds = 1.0;
        // Window captures: how often the window's place is read again.
        double geometryIntervalSeconds = 0.05;
        // How long start() waits for the tap thread.
        double startWaitSeconds = 2.0;
        // Lines for standard error ("warning: ...").
        std::function<void(std::string_view)> warn;
    };

    struct RecordedEvent {
        double t = 0;
        std::string k;
        double x = 0;
        double y = 0;
        std::optional<int> button;
        std::optional<double> dx;
        std::optional<double> dy;
        bool operator==(const RecordedEvent&) const = default;
    };

    InputEventRecorder(std::filesystem::path outputURL, CaptureGeometry geometry,
                       std::shared_ptr<RecordingTimeline> timeline, std::optional<std::uint32_t> windowID,
                       ScreenPlatform& platform, Options options);
    ~InputEventRecorder();
    InputEventRecorder(const InputEventRecorder&) = delete;
    InputEventRecorder& operator=(const InputEventRecorder&) = delete;

    // Starts the tap thread and waits up to startWaitSeconds for it to run; returns either way.
    void start();
    // Fixes the clock at the first video frame (once); events seen before are mapped now.
    void setClockAnchor(std::int64_t ptsValue, std::int32_t ptsTimescale, std::int64_t hostTimeNs);
    // Window captures: where the window's content lies in a frame of the main stream.
    void updateCaptureContentRect(const StreamFrame& frame);
    // Ends the tap and the timers and writes the final document. Only the first call counts.
    void stop(bool cursorHidden);

    // One event of the tap.
    void handle(const PointerEvent& event);
    // Window captures: the window's current place on the screen.
    void refreshWindowFrame();
    // A point in global points as fractions of the picture, clamped to 0...1.
    std::pair<double, double> normalize(double x, double y) const;
    std::vector<RecordedEvent> recorded() const;
    // The document as it would be written now.
    std::string documentText(bool cursorHidden) const;

private:
    struct PendingEvent {
        std::uint64_t hostNs = 0;
        std::pair<double, double> normalizedLocation;
        std::string kind;
        std::optional<int> button;
        std::optional<double> dx;
        std::optional<double> dy;
    };

    static void* threadMain(void* self);
    void runTap();
    std::pair<double, double> normalizeLocked(double x, double y) const;
    void appendMappedLocked(const PendingEvent& event, std::int64_t anchorHostNs);
    void writeDocumentLocked(bool cursorHidden);

    const std::filesystem::path outputURL_;
    const CaptureGeometry geometry_;
    const std::shared_ptr<RecordingTimeline> timeline_;
    const std::optional<std::uint32_t> windowID_;
    ScreenPlatform& platform_;
    const Options options_;

    std::mutex persistenceLock_;
    mutable std::mutex lock_;
    // Guarded by lock_.
    Rect currentGlobalFrame_;
    Rect contentPixelRect_;
    std::optional<std::int64_t> firstSampleHostTimeNs_;
    std::int64_t firstSamplePtsValue_ = 0;
    std::int32_t firstSamplePtsTimescale_ = 0;
    std::vector<PendingEvent> pending_;
    std::vector<RecordedEvent> recorded_;
    bool stopped_ = false;

    // The tap thread.
    std::atomic<bool> stopRequested_{false};
    std::mutex threadLock_;
    std::condition_variable threadCv_;
    bool threadStarted_ = false;
    bool threadRunning_ = false;
    pthread_t thread_{};
    bool joinable_ = false;
};

}  // namespace quillo::capture
