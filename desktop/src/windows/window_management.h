// Window management shared by the floating windows: the reclaimable windows (built on demand,
// destroyed 15 s after their last hide), the visible-show sequence, full-monitor placement and
// the time stamp and format of the window diagnostic lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "quillo/common/clock.h"
#include "quillo/common/diagnostic.h"
#include "quillo/common/guarded.h"
#include "quillo/common/timer.h"
#include "shell/application.h"
#include "windows/floating_geometry.h"

namespace quillo::desktop::window_management {

inline constexpr std::chrono::milliseconds kReclaimDelay{15'000};
inline constexpr std::chrono::milliseconds kCreateLimit{10'000};
// One above the screen saver's level: the heads-up windows stay above everything else.
inline constexpr int kHudLevel = 1001;

// Wall-clock milliseconds since the Unix epoch, 0 before it.
std::uint64_t debug_millis(const Clock& clock = system_clock());

// "[{ms}] Quillo window: {text}" on standard error.
template <class... A>
void window_line(fmt::format_string<A...> f, A&&... args) {
    native_diagnostic::write_line("[{}] Quillo window: {}", debug_millis(), fmt::format(f, std::forward<A>(args)...));
}

// The lifecycle of the reclaimable windows: one generation per label, advanced by every build
// request and every hide, so only the latest hide's reclaim can destroy.
class ReclaimableWindowLifecycleState : public std::enable_shared_from_this<ReclaimableWindowLifecycleState> {
public:
    explicit ReclaimableWindowLifecycleState(TimerService& timers, Duration reclaim_delay = kReclaimDelay,
                                             std::chrono::milliseconds create_limit = kCreateLimit);
    ~ReclaimableWindowLifecycleState();

    // The new generation (the first is 1); 0 when the map is unavailable.
    std::uint64_t advance_generation(std::string_view label);
    bool generation_is_current(std::string_view label, std::uint64_t generation);
    // Whether a reclaim destroyed the label's window in this run.
    void mark_reclaimed(std::string_view label);
    bool was_reclaimed(std::string_view label);

    // Held while a reclaimable window is looked up or built and while a dormant one is reclaimed.
    Guarded<std::monostate> creation{"Reclaimable window creation lock was poisoned."};
    Guarded<std::map<std::string, std::uint64_t, std::less<>>> generations{"Reclaimable window generations are unavailable."};
    // Serialises the camera preview's hide with its reclaim; both sides only try it.
    std::mutex camera_hide_lock;
    std::atomic<bool> camera_hide_poisoned{false};
    // Set by the camera preview's show, cleared by its hide.
    std::atomic<bool> camera_preview_requested{false};

    TimerService& timers() const { return timers_; }
    Duration reclaim_delay() const { return reclaim_delay_; }
    std::chrono::milliseconds create_limit() const { return create_limit_; }

    // Runs fn on the timer thread after delay (the reclaim delay by default); pending runs are
    // dropped with the state, so nothing scheduled here outlives the application.
    void after(Duration delay, std::function<void()> fn);
    void after_reclaim_delay(std::function<void()> fn) { after(reclaim_delay_, std::move(fn)); }

private:
    TimerService& timers_;
    Duration reclaim_delay_;
    std::chrono::milliseconds create_limit_;
    std::mutex pending_mutex_;
    std::vector<TimerId> pending_;
    std::mutex reclaimed_mutex_;
    std::vector<std::string> reclaimed_;
};

// The labels of the windows that exist now, and whether one has this label; from any thread.
std::vector<std::string> window_labels(shell::Application& app);
bool window_exists(shell::Application& app, std::string_view label);

// The window of a reclaimable label, built hidden when it does not exist. Callable from any
// thread: off the main thread it waits at most the state's create limit (10 s).
Status get_or_create_reclaimable_window(shell::Application& app, std::string_view label);
// Builds the tray menu's window hidden once the program has settled after its start (every page
// loaded, nothing captured, chosen or recorded for 10 s), so that its first opening draws at
// once instead of waiting about a second for a new page. A window that exists already is left to
// its owner, and one reclaimed after a hide is not built again. Looks on `timers` until done.
void warm_reclaimable_windows_once_settled(shell::Application& app, TimerService& timers);
// Called right after the owner hid a reclaimable window: destroys it after the reclaim delay
// unless it was requested, hidden again or shown since. Other labels are ignored.
void schedule_reclaimable_window_destruction(shell::Application& app, std::string_view label);

// The caller's placement step for ensure_window_visible.
using PlaceWindow = std::function<Status(shell::Application&, const std::string& label)>;
// Transparent background, every workspace, the heads-up setup, placed; a hidden window is then
// shown and set up and placed again. Fails only through place or the show.
Status ensure_window_visible(shell::Application& app, const std::string& label, std::string_view description,
                             const PlaceWindow& place);
// The heads-up setup (level 1001, mouse events kept); a failure is only written.
void configure_transparent_hud_window(shell::Application& app, const std::string& label);
// Covers the monitor's whole frame (not its work area), in logical units: the physical frame
// divided by the scale, a scale that is not a positive finite number counting as 1.
Status set_window_to_monitor_frame(shell::Application& app, const std::string& label, const shell::Monitor& monitor,
                                   std::string_view description);
// The logical frame that set_window_to_monitor_frame applies.
shell::Rect monitor_frame_in_points(const shell::Monitor& monitor);

// Window-toolkit calls from any thread (main-thread calls run at once).
Result<shell::WindowState> window_state(shell::Application& app, const std::string& label);
// Visible now; a failed query counts as not visible.
bool window_is_visible(shell::Application& app, const std::string& label);
Status show_window(shell::Application& app, const std::string& label);
Status hide_window(shell::Application& app, const std::string& label);
Status set_window_size(shell::Application& app, const std::string& label, shell::Size size);
Status set_window_position(shell::Application& app, const std::string& label, shell::Point position);
Result<std::optional<shell::Monitor>> current_monitor(shell::Application& app, const std::string& label);
Result<std::optional<shell::Monitor>> primary_monitor(shell::Application& app);
Result<std::vector<shell::Monitor>> monitors(shell::Application& app);
// Transparent window and page backgrounds (the page's only when the window's took).
void clear_backgrounds(shell::Application& app, const std::string& label);
// The scale of the window's current monitor, 1 without one.
double window_scale(shell::Application& app, const std::string& label);

}  // namespace quillo::desktop::window_management
