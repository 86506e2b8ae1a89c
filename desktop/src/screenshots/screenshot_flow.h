// One region-selection flow kept coherent from the first drag in the capture picker until its
// capture, or the scrolling capture started from it, has ended: flow ids, the pause before the
// next flow, the crosshair cursor, the one global Escape key shared with the capture history,
// and the post-capture clipboard gate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "quillo/common/clock.h"
#include "quillo/common/guarded.h"
#include "quillo/common/result.h"
#include "shell/application.h"

namespace quillo::desktop::screenshot_flow {

using ScreenshotRegionFlowId = std::uint32_t;  // never 0

inline constexpr std::string_view kRegionFlowEndedEvent = "quillo-screenshot-region-flow-ended";

// The application's own windows that were visible when a selection began.
struct ScreenshotWindowSnapshot {
    std::vector<std::uint32_t> editor_windows;
    std::optional<std::uint32_t> main_window;
    std::optional<std::uint32_t> zoom_editor_window;
    // main, then zoom-editor, then the editors.
    std::vector<std::uint32_t> window_ids() const;
    bool operator==(const ScreenshotWindowSnapshot&) const = default;
};

enum class RegionPhase { idle, selecting, finishing, scrolling };

// What the flow asks of window management and the capture program. The defaults do nothing
// (the cursor push reports that it is not available, so nothing is popped later).
class FlowServices {
public:
    virtual ~FlowServices() = default;
    virtual Status push_crosshair_cursor(shell::Application&);
    virtual Status pop_cursor(shell::Application&);
    virtual void prewarm_for_region(shell::Application&, ScreenshotRegionFlowId) {}
    virtual void discard_prewarmed_for_region(ScreenshotRegionFlowId) {}
    // Shows again the windows swept away for a selection (on the blocking pool).
    virtual void restore_swept_windows_after_capture(shell::Application&) {}
    virtual Status force_cancel_one_shot_screenshot_picker(shell::Application&);
    virtual bool screenshot_actions_window_is_visible(shell::Application&) { return false; }
};

struct FlowLimits {
    // No new region flow this soon after one ended with its picker hidden for the capture ...
    Duration after_capture = std::chrono::milliseconds(100);
    // ... or after any other end, a cancel, or the hide itself.
    Duration after_cancel = std::chrono::milliseconds(600);
    // How long a post-capture clipboard action waits for the previous one.
    Duration clipboard_wait = std::chrono::seconds(3);
};

struct ScreenshotFlowInner {
    std::optional<ScreenshotRegionFlowId> region_flow;
    RegionPhase phase = RegionPhase::idle;
    ScreenshotWindowSnapshot snapshot;
    bool picker_hidden_for_capture = false;
    std::optional<ScreenshotRegionFlowId> crosshair_owner;
    std::optional<ScreenshotRegionFlowId> escape_owner;
    std::optional<MonoTime> next_region_allowed_at;
    ScreenshotRegionFlowId last_region_flow_id = 0;
    std::uint64_t latest_post_capture_token = 0;
    std::optional<std::uint64_t> history_escape_owner;
    std::uint64_t history_escape_session = 0;
    std::uint64_t history_escape_ticket = 0;
};

enum class HistoryCommit { committed, stale, stale_and_owned };

class ScreenshotFlowState : public std::enable_shared_from_this<ScreenshotFlowState> {
public:
    explicit ScreenshotFlowState(const Clock& clock = system_clock(),
                                 std::shared_ptr<FlowServices> services = std::make_shared<FlowServices>(),
                                 FlowLimits limits = {});

    // Start-up wires the real services before anything begins a flow.
    void set_services(std::shared_ptr<FlowServices> services);
    FlowServices& services() const { return *services_; }

    // ---- queries (a poisoned state answers as noted) ----
    bool region_is_active() const;                                  // false
    bool region_flow_is_active(ScreenshotRegionFlowId id) const;    // false
    bool region_escape_flow_is_live(ScreenshotRegionFlowId id) const;  // false
    std::optional<ScreenshotWindowSnapshot> region_window_snapshot() const;  // none
    bool capture_history_escape_is_owned() const;                   // false
    bool region_cancel_shortcut_owner_is_live() const;              // true
    bool post_capture_actions_are_latest(std::uint64_t token) const;  // true
    // The live region flow (selecting or scrolling) owns Escape: a press cancels it.
    bool region_cancel_owns_escape() const;                         // false

    // ---- the region flow ----
    std::optional<ScreenshotRegionFlowId> try_begin_region(shell::Application& app, ScreenshotWindowSnapshot snapshot);
    bool try_begin_region_finish(shell::Application& app, ScreenshotRegionFlowId id);
    bool mark_region_picker_hidden_for_capture(ScreenshotRegionFlowId id);
    bool try_begin_region_scrolling(shell::Application& app, ScreenshotRegionFlowId id);
    bool end_region(shell::Application& app, ScreenshotRegionFlowId id);
    bool cancel_region_if_not_finishing(shell::Application& app, ScreenshotRegionFlowId id);
    std::optional<ScreenshotRegionFlowId> cancel_current_region_if_active(shell::Application& app);

    // ---- post-capture runs ----
    std::uint64_t begin_post_capture_actions();
    // Runs action through the clipboard gate when token is still the latest; none when skipped.
    std::optional<Status> run_if_latest_post_capture(std::uint64_t token, const std::function<Status()>& action);

    // ---- Escape ownership ----
    bool mark_region_cancel_shortcut_registered(ScreenshotRegionFlowId id);
    bool take_region_cancel_shortcut_registration_for_flow(ScreenshotRegionFlowId id);
    HistoryCommit try_commit_capture_history_escape(std::uint64_t session, std::uint64_t ticket);
    void restore_capture_history_escape_owner(std::uint64_t session);
    std::optional<std::uint64_t> take_capture_history_escape_ownership();
    std::optional<std::uint64_t> take_capture_history_escape_owner_if_session(std::uint64_t session);

    // Tasks on the application's runtime; each returns at once.
    void spawn_register_capture_history_escape(shell::Application& app);
    void spawn_release_capture_history_escape(shell::Application& app);
    void spawn_release_orphaned_escape(shell::Application& app);

    // Test hooks.
    Guarded<ScreenshotFlowInner>& inner_for_test() { return inner_; }
    Guarded<std::monostate>& shortcut_lock_for_test() { return shortcut_lock_; }

private:
    struct Cleared {
        bool pop = false;
        RegionPhase was = RegionPhase::idle;
    };
    Cleared clear_region(ScreenshotFlowInner& s, ScreenshotRegionFlowId id, Duration limit);
    // Moves a selecting flow on to next; whether it owned the crosshair, or none when refused.
    std::optional<bool> leave_selecting(ScreenshotRegionFlowId id, RegionPhase next);
    void after_clear(shell::Application& app, ScreenshotRegionFlowId id, const Cleared& c, bool send_event,
                     bool restore);
    void send_flow_ended(shell::Application& app, ScreenshotRegionFlowId id);
    void spawn_register_region_cancel(shell::Application& app, ScreenshotRegionFlowId id);
    void spawn_unregister_region_cancel_for_flow(shell::Application& app, ScreenshotRegionFlowId id);
    void register_region_cancel(shell::Application& app, ScreenshotRegionFlowId id);
    void register_capture_history_escape(shell::Application& app, std::uint64_t session, std::uint64_t ticket);
    void release_capture_history_escape(shell::Application& app, std::uint64_t session);
    void release_orphaned_escape(shell::Application& app);
    // Runs an Escape task under the shortcut lock; a poisoned lock skips it.
    void spawn_escape_task(shell::Application& app, std::string_view what, std::function<void()> body);

    const Clock& clock_;
    std::shared_ptr<FlowServices> services_;
    FlowLimits limits_;
    Guarded<ScreenshotFlowInner> inner_{"Screenshot flow state is unavailable."};
    Guarded<std::monostate> shortcut_lock_{"Screenshot shortcut lock is unavailable."};
    std::mutex gate_mutex_;
    std::condition_variable gate_cv_;
    bool gate_busy_ = false;
};

// The next value of a counter that hands out ids: one more, wrapping to 1, never 0.
template <class T>
constexpr T next_counter(T v) {
    return v == std::numeric_limits<T>::max() ? T(1) : T(v + 1);
}

}  // namespace quillo::desktop::screenshot_flow
