// The one scrolling capture the program runs at a time: the start slot reserved while a picker's
// finish prepares it, the running session with its capture program, the stitched size, state and
// preview the pages show ("scrolling-capture-updated", rising revisions), finish and cancel with
// the limits that kill a program that does not end, and the end (an artifact, nothing, or an
// error report with the temporary files removed).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillo/common/result.h"
#include "quillo/common/timer.h"
#include "screenshots/screenshot_artifacts.h"
#include "screenshots/scrolling_helper.h"
#include "shell/application.h"
#include "windows/reopen_gates.h"

namespace quillo::desktop::scrolling_capture {

namespace fs = std::filesystem;

inline constexpr std::string_view kUpdatedEvent = "scrolling-capture-updated";
inline constexpr std::string_view kNoLongerActive = "The scrolling capture is no longer active.";
inline constexpr std::string_view kTimedOutWhileSaving = "Scrolling capture timed out while saving.";

enum class ScrollingCaptureStatus { tracking, lost, limit, finishing };
std::string_view to_string(ScrollingCaptureStatus s);

struct ScrollingCaptureRegion {
    double x = 0, y = 0, width = 0, height = 0;
};

// What turns the finished PNG into an artifact (the screenshot road's side of a scrolling start).
class PendingCapture {
public:
    virtual ~PendingCapture() = default;
    // The file the capture program was asked to write.
    virtual fs::path output() const = 0;
    // Blocking: the artifact with the post-capture actions run, or the error text.
    virtual Result<screenshot_artifacts::ScreenshotArtifact> complete(
        shell::Application& app, const screenshot_helper::SidecarScreenshotOutput& record) = 0;
};

// Live as long as the session: the reopen gate, the pixel-read guard and the swept-windows flag.
struct ScrollingSessionGuards {
    std::unique_ptr<window_management::ScreenshotCaptureReopenGuard> reopen;
    std::unique_ptr<window_management::ScreenshotPixelReadGuard> pixel_read;
    std::shared_ptr<std::atomic<bool>> swept = std::make_shared<std::atomic<bool>>(false);
};

// Everything a prepared start hands over.
struct ScrollingStart {
    ScrollingSessionGuards guards;
    std::unique_ptr<PendingCapture> pending;
    screenshot_helper::ScreenshotHelperSession session;
    screenshot_helper::ScreenshotHelperRequest request;  // mode "scrolling"
    ScrollingCaptureRegion region;
    std::uint32_t flow_id = 0;
};

struct ScrollingLimits {
    // The program is killed this long after a finish it did not complete ...
    std::chrono::milliseconds finish_kill{60'000};
    // ... or after a cancel it did not honour.
    std::chrono::milliseconds cancel_kill{5'000};
};

enum class RequestedEnd { none, finish, cancel };
enum class StartState { none, pending, pending_cancel };

struct ScrollingSession {
    std::uint32_t id = 0;
    std::uint32_t flow_id = 0;
    ScrollingCaptureRegion region;
    std::optional<screenshot_helper::ScrollingHelperHandle> handle;
    std::unique_ptr<PendingCapture> pending;
    ScrollingSessionGuards guards;
    std::uint32_t revision = 0;
    std::uint32_t width = 0, height = 0;
    ScrollingCaptureStatus state = ScrollingCaptureStatus::tracking;
    std::optional<std::string> preview;
    bool timed_out = false;
    RequestedEnd end = RequestedEnd::none;

    ScrollingSession() = default;
    ScrollingSession(ScrollingSession&&) noexcept = default;
    ScrollingSession& operator=(ScrollingSession&&) noexcept = default;
    // Kills the program if it still runs and closes its standard input.
    ~ScrollingSession();
};

struct ScrollingCaptureInner {
    std::optional<ScrollingSession> current;
    std::uint32_t reserved_flow = 0;
    StartState start = StartState::none;
    std::uint32_t last_session_id = 0;
};

// The registered state. One lock; it stays usable after a holder failed.
class ScrollingCaptureSessions {
public:
    explicit ScrollingCaptureSessions(TimerService& timers, ScrollingLimits limits = {})
        : timers_(&timers), limits_(limits) {}

    bool session_is_current(std::uint32_t id);
    void set_limits_for_test(ScrollingLimits limits) { limits_ = limits; }

    std::mutex mutex;
    ScrollingCaptureInner inner;
    // Ended sessions whose exit (the artifact, the actions panel, the restores) still runs on the
    // program's thread, which uses the application until it returns.
    std::atomic<int> exits_running{0};

    TimerService& timers() const { return *timers_; }
    const ScrollingLimits& limits() const { return limits_; }

private:
    TimerService* timers_;
    ScrollingLimits limits_;
};

// ---- operations ----

void begin_start(shell::Application& app, std::uint32_t flow_id);
void clear_start(shell::Application& app, std::uint32_t flow_id);
// clear_start, then the scrolling windows hidden and the region flow ended.
void abort_start(shell::Application& app, std::uint32_t flow_id);
Status start_session(shell::Application& app, ScrollingStart start);

void handle_progress(shell::Application& app, std::uint32_t id, const screenshot_helper::ScrollingHelperProgress& p);
void handle_exit(shell::Application& app, std::uint32_t id, screenshot_helper::ScrollingHelperExit exit);

// Scoped calls act on the session with that id only; unscoped ones on whatever runs.
bool request_finish(shell::Application& app, std::optional<std::uint32_t> id);
bool request_cancel(shell::Application& app, std::optional<std::uint32_t> id);

// The program quits: a start pending is cancelled and a session that is not saving has its
// capture program stopped; a session saving (after Done) goes on to its artifact.
void end_for_exit(shell::Application& app);
// A start pending or a session stored; false without the state.
bool session_is_running(const shell::Application& app);
// An ended session's exit still running: the application must outlive it.
bool session_exit_is_running(const shell::Application& app);
// The ScrollingCaptureSnapshot, or null without a session.
nlohmann::json get_scrolling_capture_session(shell::Application& app);
Status fit_scrolling_capture_controls(shell::Application& app, double height);
bool finish_running_scrolling_capture(shell::Application& app);

// ---- records ----

nlohmann::ordered_json to_json(const ScrollingCaptureRegion& r);
// The "scrolling-capture-updated" payload.
nlohmann::json updated_json(const ScrollingSession& s);
nlohmann::json snapshot_json(const ScrollingSession& s);

// Removes the output and the capture program's ".<name>.*.tmp" siblings, ignoring errors.
void remove_scrolling_output(const fs::path& output);

}  // namespace quillo::desktop::scrolling_capture
