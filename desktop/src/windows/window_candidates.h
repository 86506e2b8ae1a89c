// The windows a recording can capture: read from the capture program's window list
// ("quillo-screenshot windows-json"), cached per picker show, and the one under a point of the
// picker found from the live window stack below the picker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/guarded.h"
#include "quillo/common/result.h"
#include "windows/capture_target.h"

namespace quillo::desktop::capture_picker {

inline constexpr std::string_view kCandidatesUnavailable = "ScreenCaptureKit window candidate state is unavailable.";
inline constexpr std::string_view kCandidateSource = "ScreenCaptureKit";
inline constexpr double kMinimumCandidateSide = 40.0;

struct CaptureWindowCandidate {
    CaptureBounds bounds;
    std::optional<std::string> candidate_source;
    std::optional<std::string> candidate_timestamp;
    std::optional<CaptureBounds> frame_at_selection;
    std::optional<std::string> owner_bundle_id;
    std::string owner_name;
    std::optional<std::int32_t> owner_pid;
    std::optional<std::string> title;
    std::uint32_t window_id = 0;
    bool operator==(const CaptureWindowCandidate&) const = default;
};

// Keys in the record's order; "title" always written (null when absent), the optional others
// only when present.
nlohmann::ordered_json candidate_json(const CaptureWindowCandidate& c);

// How the window list is fetched. The child gets a time limit and capped output: a capture
// program that hangs must not keep the picker's show waiting.
struct WindowListSettings {
    std::chrono::milliseconds time_limit{10'000};
    std::size_t output_cap = 8 * 1024 * 1024;
    std::size_t error_cap = 64 * 1024;
    // The capture program; the bundled "quillo-screenshot" when unset.
    std::optional<std::filesystem::path> program;
    // A program that starts the capture program as its child (tests: a stand-in parent).
    std::optional<std::filesystem::path> launcher;
};

struct CandidateCache {
    std::vector<CaptureWindowCandidate> candidates;
    std::optional<std::string> last_error;
};

class ScreenCaptureWindowCandidateStore {
public:
    ScreenCaptureWindowCandidateStore() = default;
    explicit ScreenCaptureWindowCandidateStore(WindowListSettings settings) : settings_(std::move(settings)) {}

    // A list replaces the candidates and clears the error; an error empties them and is kept.
    Status commit(Result<std::vector<CaptureWindowCandidate>> refresh);
    Result<CandidateCache> snapshot() const { return cache_.snapshot(); }
    const WindowListSettings& settings() const { return settings_; }
    Guarded<CandidateCache>& guarded() { return cache_; }

private:
    WindowListSettings settings_;
    Guarded<CandidateCache> cache_{std::string(kCandidatesUnavailable)};
};

// Who "this program" is, for leaving its own windows out.
struct OwnIdentity {
    std::int32_t pid = 0;
    std::string bundle_id;
};
OwnIdentity own_identity();

// The capture program's standard output (already known to have ended well) as candidates.
Result<std::vector<CaptureWindowCandidate>> read_window_list(std::string_view output, const OwnIdentity& self);

// Claims the capture lock, runs the capture program's window list and reads it. Blocks: call it
// on a blocking worker.
Result<std::vector<CaptureWindowCandidate>> load_screen_capture_window_candidates(
    const WindowListSettings& settings, const std::function<void()>& claim_capture_lock, const OwnIdentity& self);

// One window of the live stack below the picker, front to back.
struct RankedWindowAtPoint {
    double x = 0, y = 0, width = 0, height = 0;
    double alpha = 1.0;
    std::int32_t layer = 0;
    std::int32_t owner_pid = -1;
    std::int32_t sharing_state = 1;
    std::int32_t window_number = 0;
    std::optional<bool> on_screen;
};

CaptureWindowCandidate candidate_with_selection_frame(const CaptureWindowCandidate& c, const RankedWindowAtPoint& w);

// The candidate for the topmost foreign window under (x, y) among below (front to back).
std::optional<CaptureWindowCandidate> candidate_at_point(const std::vector<CaptureWindowCandidate>& candidates,
                                                        const std::vector<RankedWindowAtPoint>& below,
                                                        std::int32_t own_pid, double x, double y);

// The system's side: the stack below a window, and one window's owner and visibility.
struct PickerWindowInfo {
    std::int32_t window_number = 0;
    std::int32_t owner_pid = -1;
    std::optional<bool> on_screen;
};
class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    // None when the system gives no list.
    virtual std::optional<std::vector<RankedWindowAtPoint>> windows_below(std::int32_t window) = 0;
    // None when the system gives no information; the list may be empty.
    virtual std::optional<std::vector<PickerWindowInfo>> window_info(std::int32_t window) = 0;
};
// The X server of $DISPLAY (a test registers its own WindowSystem in the state registry).
std::shared_ptr<WindowSystem> x11_window_system();

Result<std::optional<CaptureWindowCandidate>> window_at_point(WindowSystem& system,
                                                              const std::vector<CaptureWindowCandidate>& candidates,
                                                              std::int32_t picker_window, double x, double y);

enum class PickerWindowValidationError { invalid_id, wrong_process, window_info_unavailable, not_found, not_visible };
struct PickerWindowRefusal {
    PickerWindowValidationError reason;
    std::int32_t actual_pid = 0;
    std::int32_t expected_pid = 0;
    std::string text() const;
    // Worth another attempt: the window may not be on the screen yet.
    bool retried() const;
};
std::expected<std::int32_t, PickerWindowRefusal> validate_picker_window_id(WindowSystem& system, std::int32_t window,
                                                                           std::int32_t own_pid);

}  // namespace quillo::desktop::capture_picker
