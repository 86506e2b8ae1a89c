// A screen platform made of plain values, for tests of the code above the platform.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/ScreenPlatform.h"

namespace quillo::capture {

// How a fake frame stream behaves.
struct FakeStreamBehaviour {
    // Frames every interval until stopped; otherwise one idle frame, one complete frame, done.
    bool continuous = false;
    double intervalSeconds = 0.02;
    // Continuous: every Nth frame is complete, the others idle.
    int completeEvery = 1;
    std::optional<Error> startError;
    // Continuous: stops by itself with this error after stopAfterFrames frames.
    std::optional<Error> stopError;
    int stopAfterFrames = 0;
    // stop() blocks until FakeScreenPlatform::releaseStops().
    bool stopHangs = false;
    // Adjusts each frame before it is delivered (status, content rectangle, ...).
    std::function<void(StreamFrame&)> decorate;
};

// Pointer events pushed by a test, handed out by dispatch().
class FakePointerEventTap final : public PointerEventTap {
public:
    void push(const PointerEvent& event);
    void dispatch(int timeoutMs, const std::function<void(const PointerEvent&)>& handler) override;
    int dispatches() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<PointerEvent> events_;
    int dispatches_ = 0;
};

class FakeScreenPlatform final : public ScreenPlatform {
public:
    bool granted = true;
    // Answers of preflight() after the first, in order (then granted).
    std::deque<bool> laterPreflights;
    std::optional<Error> fetchError;
    ShareableContent content;
    std::optional<std::pair<double, double>> pointer;
    std::optional<std::int32_t> frontmost;
    // Pixels per point of every display (its pixel size is its frame's size times this).
    double pixelScale = 1.0;
    std::optional<std::vector<ShareableDisplay>> active;  // none: the content's displays
    std::set<std::int32_t> desktopPids;
    // When set, answers runningProcessIDs in place of desktopPids (the n-th call, from 0).
    std::function<std::set<std::int32_t>(int call)> desktopPidsAt;
    std::atomic<int> desktopPidCalls{0};
    // What grabs read: the whole global space from (0, 0), one pixel per point.
    Image screen;
    std::vector<GrabRequest> grabs;
    std::vector<ContentFetchFlags> fetches;
    std::vector<FrameStreamConfiguration> openedStreams;
    // "start <window>" and "stop <window>" (0 for display and region streams), in call order.
    std::vector<std::string> streamCalls;
    // Stream behaviour by the window a stream shows (0: display and region streams).
    std::map<std::uint32_t, FakeStreamBehaviour> streamBehaviours;
    // Window frames as the window server tells them now; else the content's.
    std::map<std::uint32_t, std::optional<Rect>> liveWindowFrames;
    std::optional<Error> tapError;
    std::shared_ptr<FakePointerEventTap> tap = std::make_shared<FakePointerEventTap>();
    // When set, streams come from here instead of one grab of the screen.
    std::function<Result<std::unique_ptr<FrameStream>>(const FrameStreamConfiguration&)> streams;

    bool preflight() override;
    Result<ShareableContent> fetchContent(const ContentFetchFlags& flags) override;
    std::optional<std::pair<double, double>> pointerLocation() override { return pointer; }
    std::optional<std::int32_t> frontmostProcessID() override { return frontmost; }
    std::optional<std::pair<double, double>> displayPixelSize(std::uint32_t displayID) override;
    std::optional<std::vector<ShareableDisplay>> activeDisplays() override;
    std::set<std::int32_t> runningProcessIDs(const std::string&) override {
        const int call = desktopPidCalls++;
        return desktopPidsAt ? desktopPidsAt(call) : desktopPids;
    }
    void warmUp(const GrabRequest&) override {}
    Result<Image> grab(const GrabRequest& request) override;
    Result<std::unique_ptr<FrameStream>> openStream(const FrameStreamConfiguration& configuration) override;
    std::optional<Rect> windowFrame(std::uint32_t windowID) override;
    Result<std::unique_ptr<PointerEventTap>> openPointerEventTap(bool scrollKeys = false) override;

    // Lets hanging stops return.
    void releaseStops();
    bool stopsReleased();
    void noteStreamCall(const std::string& call);

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool stopsReleased_ = false;
    bool firstPreflight_ = true;
};

}  // namespace quillo::capture
