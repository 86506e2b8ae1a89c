// What a recording captures: a display, a region or a window, as the picker page builds it, the
// finish step stores it and the recording windows and the recording start read it. One JSON form
// serves command arguments, answers and event payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "quillo/common/guarded.h"
#include "quillo/common/json.h"
#include "quillo/common/result.h"
#include "shell/application.h"
#include "windows/capture_services.h"

namespace quillo::desktop::capture_picker {

inline constexpr std::string_view kTargetUnavailable = "Recording capture target state is unavailable.";
inline constexpr std::string_view kTargetUpdatedEvent = "quillo-recorder-capture-target-updated";

// Global display points.
struct CapturePoint {
    double x = 0, y = 0;
    bool operator==(const CapturePoint&) const = default;
};
struct CaptureBounds {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const CaptureBounds&) const = default;
};

struct DisplayTarget {
    std::uint32_t display_index = 0;
    bool operator==(const DisplayTarget&) const = default;
};
struct RegionTarget {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const RegionTarget&) const = default;
};
// The three pairs (owner_pid/owner_process_id, candidate_source/source,
// candidate_timestamp/timestamp) are kept apart: the page fills both, nothing here merges them.
struct WindowTarget {
    std::uint32_t window_id = 0;
    std::string owner_name;
    std::optional<std::string> title;
    double x = 0, y = 0, width = 0, height = 0;
    std::optional<std::string> candidate_source;
    std::optional<std::string> candidate_timestamp;
    std::optional<CaptureBounds> frame_at_selection;
    std::optional<std::string> owner_bundle_id;
    std::optional<std::int32_t> owner_pid;
    std::optional<std::int32_t> owner_process_id;
    std::optional<CapturePoint> selected_point;
    std::optional<std::string> source;
    std::optional<std::string> timestamp;
    bool operator==(const WindowTarget&) const = default;
};
using RecordingCaptureTarget = std::variant<DisplayTarget, RegionTarget, WindowTarget>;

// Readers with the reader texts ("missing field `window_id`", "invalid length 15, expected struct
// variant RecordingCaptureTarget::Window with 16 elements", ...).
Result<CapturePoint> read_capture_point(const json::Value& v);
Result<CaptureBounds> read_capture_bounds(const json::Value& v);
Result<RecordingCaptureTarget> read_recording_capture_target(const json::Value& v);

// Writers: keys in declaration order, non-finite numbers as null, absent window fields after
// "height" left out, "title" always written.
nlohmann::ordered_json capture_point_json(const CapturePoint& p);
nlohmann::ordered_json capture_bounds_json(const CaptureBounds& b);
nlohmann::ordered_json recording_capture_target_json(const RecordingCaptureTarget& t);

// The placement's view of a target (windows placed by their frame).
window_management::RecordingCaptureTarget placement_target(const RecordingCaptureTarget& t);

// The rules a target passes before it is stored.
Status validate_capture_target(const RecordingCaptureTarget& t);

// The one stored target; the display with index 0 until a selection replaces it. Not saved.
class RecordingCaptureTargetStore final : public window_management::CaptureTargetStore {
public:
    Result<RecordingCaptureTarget> selected() const;
    Status update(RecordingCaptureTarget target);
    Result<window_management::RecordingCaptureTarget> selected_capture_target() const override;
    Guarded<RecordingCaptureTarget>& guarded_for_test() { return target_; }

private:
    Guarded<RecordingCaptureTarget> target_{std::string(kTargetUnavailable), DisplayTarget{}};
};

Result<RecordingCaptureTarget> selected_capture_target(const RecordingCaptureTargetStore& store);
Status update_selected_capture_target(RecordingCaptureTargetStore& store, RecordingCaptureTarget target);

// "quillo-recorder-capture-target-updated" to "recorder", "recording-overlay" and
// "capture-bounds", in that order, each to its label only.
void emit_recording_capture_target(shell::Application& app, const RecordingCaptureTarget& target);

}  // namespace quillo::desktop::capture_picker

template <>
struct quillo::json::Decode<quillo::desktop::capture_picker::CapturePoint> {
    static quillo::Result<quillo::desktop::capture_picker::CapturePoint> read(const quillo::json::Value& v) {
        return quillo::desktop::capture_picker::read_capture_point(v);
    }
};
template <>
struct quillo::json::Decode<quillo::desktop::capture_picker::CaptureBounds> {
    static quillo::Result<quillo::desktop::capture_picker::CaptureBounds> read(const quillo::json::Value& v) {
        return quillo::desktop::capture_picker::read_capture_bounds(v);
    }
};
template <>
struct quillo::json::Decode<quillo::desktop::capture_picker::RecordingCaptureTarget> {
    static quillo::Result<quillo::desktop::capture_picker::RecordingCaptureTarget> read(const quillo::json::Value& v) {
        return quillo::desktop::capture_picker::read_recording_capture_target(v);
    }
};
