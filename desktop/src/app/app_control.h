// App-control requests: the records deep links turn into, the queue the main window's page
// drains one request at a time under a lease, the deep-link intake, and the updater's
// relaunch marker.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/clock.h"
#include "quillo/common/guarded.h"
#include "quillo/common/result.h"
#include "quillo/common/timer.h"

namespace quillo::desktop::app_control {

// ---- records ----

enum class ScreenshotOutputPreset { default_preset, copy, save, upload };
enum class AppControlSettingsSection { app, recording, screenshot };

// In the order the pages' bindings and the reopen rule rely on.
enum class AppControlActionKind {
    capture_area,
    capture_scrolling,
    capture_fullscreen,
    capture_history,
    start_recording,
    stop_recording,
    open_recordings,
    open_screenshots,
    open_settings,
    open_debug_logs,
};

struct AppControlAction {
    AppControlActionKind kind = AppControlActionKind::capture_history;
    // Present exactly for the three capture kinds with an output.
    std::optional<ScreenshotOutputPreset> output;
    // Present exactly for open-settings.
    std::optional<AppControlSettingsSection> section;

    static AppControlAction plain(AppControlActionKind kind) { return {kind, std::nullopt, std::nullopt}; }
    static AppControlAction capture(AppControlActionKind kind, ScreenshotOutputPreset output) {
        return {kind, output, std::nullopt};
    }
    static AppControlAction settings(AppControlSettingsSection section) {
        return {AppControlActionKind::open_settings, std::nullopt, section};
    }
    bool operator==(const AppControlAction&) const = default;
};

struct AppControlRequest {
    std::string id;
    AppControlAction action;
    std::uint64_t received_at_ms = 0;  // source is always "deep-link"
    bool operator==(const AppControlRequest&) const = default;
};

std::string_view json_text(ScreenshotOutputPreset p);
std::string_view json_text(AppControlSettingsSection s);
std::string_view json_text(AppControlActionKind k);
std::string_view debug_name(ScreenshotOutputPreset p);
std::string_view debug_name(AppControlSettingsSection s);

// Compact JSON, keys in record order; "null" when there is no request.
std::string write_request_json(const std::optional<AppControlRequest>& request);
// The de-duplication key ("capture-area:Default", "start-recording", "open-settings:App").
std::string request_key(const AppControlAction& action);
bool is_capture_kind(AppControlActionKind k);
bool is_open_kind(AppControlActionKind k);

// The five records as the pages' generated bindings describe them, in this order:
// ScreenshotOutputPreset, AppControlSettingsSection, AppControlSource, AppControlAction and
// AppControlRequest. Each entry is {name, type}; a type is {"literal": text}, {"primitive": name},
// {"ref": record name}, {"union": [types]} or {"object": [{key, type}]}.
nlohmann::ordered_json binding_types();

// ---- queue ----

inline constexpr std::uint64_t kLeaseMs = 600'000;
inline constexpr std::uint64_t kReopenSuppressMs = 10'000;
inline constexpr std::uint64_t kDuplicateWindowMs = 1'500;
inline constexpr std::size_t kRecentLimit = 128;
inline constexpr std::size_t kQueueLimit = 64;
inline constexpr std::size_t kUrlsPerCall = 16;
inline constexpr std::size_t kUrlMaxBytes = 2'048;

inline constexpr std::string_view kPendingEvent = "quillo-app-control-pending";
inline constexpr std::string_view kQueueUnavailable = "App-control queue is unavailable.";
inline constexpr std::string_view kNothingInFlight = "No app-control request is in flight.";
inline constexpr std::string_view kAckMismatch = "App-control request acknowledgement did not match.";

struct AppControlRecentRequest {
    std::string key;
    std::uint64_t received_at_ms = 0;
};

struct AppControlInFlightRequest {
    AppControlRequest request;
    std::uint64_t claimed_at_ms = 0;
};

struct AppControlQueue {
    std::deque<AppControlRequest> pending;
    std::deque<AppControlRecentRequest> recent;
    std::optional<AppControlInFlightRequest> in_flight;
    std::uint64_t request_counter = 0;
    bool startup_launch_intent_handled = false;
};

enum class EnqueueOutcome { queued, duplicate, queue_full };

// What the queue needs of the application: the wall clock, a timer for lease wake-ups, and
// the event to every page.
struct QueueHost {
    const Clock* clock = &system_clock();
    TimerService* timers = nullptr;
    // Sends an event with a null payload to every page.
    std::function<Status(std::string_view event)> emit_to_all;
    std::chrono::milliseconds lease = std::chrono::milliseconds(kLeaseMs);
};

class AppControlState {
public:
    explicit AppControlState(QueueHost host);

    // Commands of the pages.
    Result<std::optional<AppControlRequest>> claim();
    Status complete(std::string_view id);

    bool in_flight_lease_is_expired(std::string_view id) const;
    bool has_recent_reopen_suppressing_request() const;
    bool startup_launch_intent_is_handled() const;
    void mark_startup_launch_intent_handled();
    Result<EnqueueOutcome> enqueue(const AppControlAction& action);

    const QueueHost& host() const { return host_; }
    // The application exists only after the states are registered; start-up hands its event
    // sender over here before the event loop runs.
    void set_emitter(std::function<Status(std::string_view event)> emit) { host_.emit_to_all = std::move(emit); }
    // Test hook: as though a holder had failed under the lock.
    void poison_for_test() { queue_->poison_for_test(); }
    void set_request_counter_for_test(std::uint64_t n) {
        (void)queue_->with([n](AppControlQueue& q) { q.request_counter = n; });
    }

private:
    std::uint64_t now_ms() const;
    void schedule_lease_wakeup(std::string id);

    QueueHost host_;
    std::shared_ptr<Guarded<AppControlQueue>> queue_;
};

// ---- deep-link intake ----

struct ParsedQuery {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::optional<std::string> value(std::string_view key) const;
};

Status validate_path(std::string_view path);
Result<ScreenshotOutputPreset> parse_output(const std::optional<std::string>& text);
Result<AppControlSettingsSection> parse_settings_section(const std::optional<std::string>& text);
// Checks one URL text and builds its action; the error is the rejection reason.
Result<AppControlAction> validate_deep_link(std::string_view text);

struct DeepLinkIntakeResult {
    std::uint64_t examined = 0;
    std::uint64_t enqueued = 0;
    bool open_action_seen = false;
    bool operator==(const DeepLinkIntakeResult&) const = default;
};

// What the intake and the open-URL handler need of window management.
struct WindowHost {
    // Holds back reopening by window transitions; absent when that state is not registered.
    std::function<void()> suppress_window_transition_reopen;
    std::function<bool()> suppress_main_window_open_for_screenshot_capture_or_transition_if_needed;
    std::function<void()> clear_screenshot_reopen_debt_for_explicit_main_window_open;
    std::function<Status(std::string_view source)> show_main_window_inner;
};

DeepLinkIntakeResult enqueue_deep_link_urls(AppControlState& state, const WindowHost& windows,
                                            const std::vector<std::string>& urls);
// The handler for URLs opened while the program runs.
void handle_opened_urls(AppControlState& state, const WindowHost& windows, const std::vector<std::string>& urls);
// The three calls that show the main window for an explicit request.
void show_main_window(const WindowHost& windows, std::string_view failure_line);

// ---- updater relaunch marker ----

inline constexpr std::string_view kRelaunchMarkerName = "updater-relaunch-pending";

// Writes the marker in the data folder; the error is the user-facing text.
Status prepare_updater_relaunch(const std::filesystem::path& data_dir, bool main_window_visible,
                                const Clock& clock = system_clock());
Status prepare_updater_relaunch(bool main_window_visible, const Clock& clock = system_clock());
// 0: no usable marker; 1: fresh, window was hidden; 2: fresh, window was visible.
std::uint8_t consume_updater_relaunch_marker(const std::filesystem::path& data_dir,
                                             const Clock& clock = system_clock());
std::uint8_t consume_updater_relaunch_marker(const Clock& clock = system_clock());

}  // namespace quillo::desktop::app_control
