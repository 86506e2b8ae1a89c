// The capture picker window ("capture-picker"): placing it over the display under the pointer,
// showing and committing a show, the hides with the main window's hand-over, the recording
// picker, the screenshot pickers and the finish of a recording selection.
//
// The states come from the registry: CapturePickerWindowState, ScreenCaptureWindowCandidateStore,
// RecordingCaptureTargetStore, and a WindowSystem when a test registers one (else the X server).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quillo/common/json.h"
#include "quillo/common/result.h"
#include "shell/application.h"
#include "windows/capture_picker_state.h"
#include "windows/capture_target.h"
#include "windows/screenshot_window_snapshot.h"
#include "windows/window_candidates.h"

namespace quillo::desktop::capture_picker {

inline constexpr std::string_view kPickerLabel = "capture-picker";
inline constexpr std::string_view kPickerVisibleEvent = "quillo-capture-picker-window-visible";
inline constexpr std::string_view kRecordingPickerFlowEndedEvent = "quillo-recording-picker-flow-ended";
inline constexpr std::string_view kNoPickerWindow = "Could not find Quillo capture picker window.";

// Waits of the recording picker's check that the system has the picker window on screen.
struct PickerTimings {
    // The default waits start at zero and then double from 16 ms, so a check that uses them all
    // spends 0+16+32+64+128+256 = 496 ms sleeping. Assigning the vector replaces the whole
    // schedule, and its length sets how many waits there are.
    std::vector<std::chrono::milliseconds> validation_delays{
        std::chrono::milliseconds(0),  std::chrono::milliseconds(16),  std::chrono::milliseconds(32),
        std::chrono::milliseconds(64), std::chrono::milliseconds(128), std::chrono::milliseconds(256)};
    // Tests replace the sleep; the default sleeps for real.
    std::function<void(std::chrono::milliseconds)> sleep;
    // How long a show waits for the main thread to hide the main window.
    std::chrono::milliseconds main_thread_limit = shell::kMainThreadLimit;
};

// The registered states (null when absent).
std::shared_ptr<CapturePickerWindowState> picker_state(const shell::Application& app);
// The three lookups report absence as a null pointer rather than as a failed Result, so a caller
// has to test the pointer before using it.
std::shared_ptr<ScreenCaptureWindowCandidateStore> candidate_store(const shell::Application& app);
std::shared_ptr<RecordingCaptureTargetStore> target_store(const shell::Application& app);

// ---- window steps ----
Status position_capture_picker_window(shell::Application& app);
Status show_capture_picker(shell::Application& app, bool front_only);
Status settle_shown_capture_picker(shell::Application& app, bool one_shot, bool focus);
// The generation is the number begin_show returned for this show. A later begin_show raises the
// counter, which is how a commit that arrives late can be told from the current one. The window
// number may be empty, as it is in the lifecycle state right after begin_show.
Status commit_capture_picker_show(shell::Application& app, CapturePickerWindowState& state, std::uint64_t generation,
                                  std::optional<std::uint32_t> window_number);
void reset_capture_picker_window_after_hide(shell::Application& app);
// Takes the generation of the show being cleaned up, because by the time a failed or overtaken
// show gets here another one may already own the single window.
void cleanup_capture_picker_window(shell::Application& app, CapturePickerWindowState& state, std::uint64_t generation);
void cleanup_capture_picker_show_failure(shell::Application& app, CapturePickerWindowState& state,
                                         std::uint64_t generation);
void cleanup_obsolete_capture_picker_show(shell::Application& app, CapturePickerWindowState& state,
                                          std::uint64_t generation);

// ---- hides ----
Status hide_capture_picker_window_reserved(shell::Application& app, CapturePickerWindowState& state,
                                           bool restore_main_window);
Status hide_capture_picker_window(shell::Application& app, CapturePickerWindowState& state);
Status hide_capture_picker_window_quietly(shell::Application& app, CapturePickerWindowState& state);
Status hide_capture_picker_window_for_obstruction(shell::Application& app);
Status hide_recording_picker_for_capture_start(shell::Application& app);

// ---- the main window ----
// Off the main thread only: waits for the main thread's hide (within the main-thread limit).
Status hide_main_window_for_capture_picker(shell::Application& app, CapturePickerWindowState& state,
                                           std::uint64_t generation);
// The argument is a hide request number, not a show generation. Both are 64-bit counters kept side
// by side in MainWindowRestoreState, so the compiler will not catch a swap. The result has three
// outcomes: a failure, success without a number, and success with one.
Result<std::optional<std::uint64_t>> finish_pending_main_window_hide(CapturePickerWindowState& state,
                                                                     std::uint64_t hide_request);
Status restore_main_window_after_capture_picker(shell::Application& app, CapturePickerWindowState& state,
                                                std::uint64_t generation);
Status clear_main_window_restore_after_capture_picker(CapturePickerWindowState& state);

// ---- the recording picker ----
Status show_recording_capture_picker_window(shell::Application& app,
                                            std::optional<RecordingPickerFlowId> flow_id = std::nullopt);
// Hands the caller the flow id, which next_id never makes 0, so 0 can stand for no flow on the
// caller's side.
Result<RecordingPickerFlowId> show_capture_picker_window_for_app_control(shell::Application& app);

// ---- the screenshot pickers ----
struct ScreenshotPickerOptions {
    // Absence has two levels: no overrides at all, or an override set in which single actions are
    // empty. In both cases the settings decide for whatever is missing.
    std::optional<ScreenshotActionOverrides> actions;
    // Empty is a third state besides true and false. The session holds a plain bool, so a value
    // has to be chosen before a session is built from these options.
    std::optional<bool> hide_obstructing_windows;
    bool scrolling = false;
    // Memberwise comparison keeps absent apart from false: options with hide_obstructing_windows
    // empty are not equal to options with it set to false.
    bool operator==(const ScreenshotPickerOptions&) const = default;
};
Result<ScreenshotPickerOptions> read_screenshot_picker_options(const json::Value& v);

Status show_screenshot_capture_picker(shell::Application& app);
// The snapshot is taken by value, so the call works on its own list of windows and later changes
// to the caller's copy do not reach it. Success with an empty optional means no flow id came back,
// which is different from a failed Result; callers must test both layers.
Result<std::optional<ScreenshotRegionFlowId>> show_screenshot_picker_with_windows(
    shell::Application& app, const ScreenshotPickerOptions& options, window_management::ScreenshotWindowSnapshot windows);
Result<std::optional<ScreenshotRegionFlowId>> show_screenshot_capture_picker_from_shortcut(
    shell::Application& app, std::optional<ScreenshotActionOverrides> actions);
Result<std::optional<ScreenshotRegionFlowId>> show_scrolling_capture_picker_from_shortcut(
    shell::Application& app, std::optional<ScreenshotActionOverrides> actions);
// Here the flow id is an input, unlike in the functions above that return one, so the caller must
// already hold it or pass empty.
Status show_screenshot_capture_picker_window_with_options(shell::Application& app,
                                                          std::optional<ScreenshotRegionFlowId> flow_id,
                                                          const ScreenshotPickerOptions& options);
Status force_cancel_one_shot_screenshot_picker(shell::Application& app);
Status hide_one_shot_screenshot_picker_for_finish(shell::Application& app, CapturePickerWindowState& state);
// Returns a bare bool, so a caller cannot tell an inactive picker from state that could not be
// read.
bool one_shot_screenshot_region_picker_is_active(shell::Application& app);

// ---- selection ----
Result<std::optional<CaptureWindowCandidate>> capture_window_at_point(shell::Application& app,
                                                                      CapturePickerWindowState& state,
                                                                      ScreenCaptureWindowCandidateStore& store,
                                                                      double x, double y);
// The session id ties the target to the session it was picked in. set_session gives every stored
// session a new id, and begin_recording_selection refuses an id other than the stored one, so a
// choice made in a replaced session can be recognised.
Status finish_capture_picker_selection(shell::Application& app, const RecordingCaptureTarget& target,
                                       std::uint32_t session_id);

}  // namespace quillo::desktop::capture_picker

// Specialised outside the picker namespace because a specialisation must sit in a namespace
// enclosing the template. It must also be visible before any code decodes this type, or the
// program is ill-formed; keeping it in this header covers files that include it.
template <>
struct quillo::json::Decode<quillo::desktop::capture_picker::ScreenshotActionOverrides> {
    static quillo::Result<quillo::desktop::capture_picker::ScreenshotActionOverrides> read(const quillo::json::Value& v) {
        return quillo::desktop::capture_picker::read_screenshot_action_overrides(v);
    }
};
template <>
struct quillo::json::Decode<quillo::desktop::capture_picker::ScreenshotPickerOptions> {
    // Passes the reader's Result through unchanged, so a decoding error reaches the generic JSON
    // code with its original message.
    static quillo::Result<quillo::desktop::capture_picker::ScreenshotPickerOptions> read(const quillo::json::Value& v) {
        return quillo::desktop::capture_picker::read_screenshot_picker_options(v);
    }
};
