// The one "capture-picker" window is shared by the recording picker, the screenshot pickers and
// the selection finish. This state arbitrates it: which show is current (a generation; steps of
// an older show find themselves stale), the session the page reads, whether a selection finishes
// or a show or hide is under way (a recording finish and a transition exclude each other), and
// whether the main window was hidden for the picker and is owed back.
//
// Lock order: selection before lifecycle before session, main_window and screenshot_region_flow;
// lifecycle before the candidate store.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillo/common/guarded.h"
#include "quillo/common/json.h"
#include "quillo/common/result.h"
#include "windows/window_candidates.h"

namespace quillo::desktop::capture_picker {

using RecordingPickerFlowId = std::uint32_t;
using ScreenshotRegionFlowId = std::uint32_t;

inline constexpr std::string_view kWindowStateUnavailable = "Capture picker window state is unavailable.";
inline constexpr std::string_view kSessionUnavailable = "Capture picker session state is unavailable.";
inline constexpr std::string_view kFlowUnavailable = "Capture picker screenshot flow state is unavailable.";
inline constexpr std::string_view kSelectionUnavailable = "Capture picker selection state is unavailable.";
inline constexpr std::string_view kRecordingSelectionFinishing = "A recording selection is finishing. Try again.";
inline constexpr std::string_view kSelectionNoLongerActive = "Recording capture picker selection is no longer active.";

// Ids run 1, 2, 3, ... and wrap to 1 after the largest value; 0 is never handed out.
template <class T>
constexpr T next_id(T last) {
    const T next = last == std::numeric_limits<T>::max() ? T(0) : T(last + 1);
    return next <= 1 ? T(1) : next;
}

enum class CapturePurpose { recording, screenshot };
enum class CapturePickerInitialMode { region, window };

// Per-capture overrides of the post-capture actions; absent means the settings decide.
struct ScreenshotActionOverrides {
    std::optional<bool> copy_image, save_offline, upload, extract_text;
    bool operator==(const ScreenshotActionOverrides&) const = default;
};
Result<ScreenshotActionOverrides> read_screenshot_action_overrides(const json::Value& v);
nlohmann::ordered_json action_overrides_json(const ScreenshotActionOverrides& a);

struct CapturePickerSession {
    std::uint32_t session_id = 0;
    CapturePurpose purpose = CapturePurpose::recording;
    CapturePickerInitialMode initial_mode = CapturePickerInitialMode::region;
    bool show_controls = true;
    std::optional<RecordingPickerFlowId> recording_flow_id;
    std::optional<ScreenshotRegionFlowId> screenshot_region_flow_id;
    std::optional<ScreenshotActionOverrides> screenshot_action_overrides;
    bool hide_obstructing_windows = true;
    bool scrolling = false;
    // A screenshot picker without controls: no main-window restore, never the key window.
    bool one_shot() const { return purpose == CapturePurpose::screenshot && !show_controls; }
    bool operator==(const CapturePickerSession&) const = default;
};
// Nine keys in this order, every one written (absent ones as null).
nlohmann::ordered_json session_json(const CapturePickerSession& s);

enum class PickerVisibility { hidden = 0, showing = 1, shown = 2 };

struct CapturePickerWindowLifecycleState {
    std::optional<std::uint32_t> window_number;
    std::uint64_t generation = 0;
    std::uint32_t last_session_id = 0;
    std::uint32_t last_recording_flow_id = 0;
    PickerVisibility visibility = PickerVisibility::hidden;
};

enum class MainWindowRestoreKind { hidden_by_picker = 0, hide_pending = 1, nothing = 2 };
struct MainWindowRestoreState {
    MainWindowRestoreKind kind = MainWindowRestoreKind::nothing;
    std::uint64_t hide_request = 0;
    std::uint64_t generation = 0;
    bool restore_requested = false;
};

struct SelectionFinishState {
    std::optional<std::uint64_t> finishing;
    std::uint64_t last_finish_id = 0;
    std::uint64_t transitions = 0;
    bool recording_finishing = false;
};

class CapturePickerWindowState;

// One show or hide of the picker in progress, until dropped.
class CapturePickerTransitionGuard {
public:
    explicit CapturePickerTransitionGuard(std::shared_ptr<CapturePickerWindowState> state) : state_(std::move(state)) {}
    CapturePickerTransitionGuard(CapturePickerTransitionGuard&&) noexcept = default;
    CapturePickerTransitionGuard& operator=(CapturePickerTransitionGuard&&) = delete;
    ~CapturePickerTransitionGuard();

private:
    std::shared_ptr<CapturePickerWindowState> state_;
};

// A recording selection finishing, until dropped.
class RecordingSelectionGuard {
public:
    RecordingSelectionGuard(std::shared_ptr<CapturePickerWindowState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    RecordingSelectionGuard(RecordingSelectionGuard&&) noexcept = default;
    RecordingSelectionGuard& operator=(RecordingSelectionGuard&&) = delete;
    ~RecordingSelectionGuard();
    std::uint64_t id() const { return id_; }

private:
    std::shared_ptr<CapturePickerWindowState> state_;
    std::uint64_t id_ = 0;
};

class CapturePickerWindowState : public std::enable_shared_from_this<CapturePickerWindowState> {
public:
    Guarded<CapturePickerWindowLifecycleState> lifecycle{std::string(kWindowStateUnavailable)};
    Guarded<MainWindowRestoreState> main_window{std::string(kWindowStateUnavailable)};
    Guarded<CapturePickerSession> session_part{std::string(kSessionUnavailable)};
    Guarded<std::optional<ScreenshotRegionFlowId>> screenshot_region_flow{std::string(kFlowUnavailable)};
    Guarded<SelectionFinishState> selection{std::string(kSelectionUnavailable)};

    Result<CapturePickerSession> session() const { return session_part.snapshot(); }
    // Gives the session its id and stores it with the region flow it belongs to.
    Status set_session(CapturePickerSession session, std::optional<ScreenshotRegionFlowId> region_flow);
    Result<std::uint64_t> begin_show();
    Result<bool> show_is_current(std::uint64_t generation) const;
    Result<CapturePickerTransitionGuard> begin_transition();
    std::optional<std::uint64_t> try_begin_finish_selection();
    void end_finish_selection(std::uint64_t id);
    Result<RecordingSelectionGuard> begin_recording_selection(std::uint32_t session_id);
    Result<std::optional<ScreenshotRegionFlowId>> screenshot_region_flow_id() const;
    void clear_screenshot_region_flow_id_if_current(ScreenshotRegionFlowId id);
    std::optional<RecordingPickerFlowId> take_recording_picker_flow_id_if_current();
    // Stores a candidate refresh only while its show is the current, still showing one.
    Result<bool> commit_window_candidates_if_show_current(std::uint64_t generation,
                                                          ScreenCaptureWindowCandidateStore& store,
                                                          Result<std::vector<CaptureWindowCandidate>> refresh);
    // Hands out the next recording picker flow id.
    Result<RecordingPickerFlowId> next_recording_flow_id();
};

}  // namespace quillo::desktop::capture_picker
