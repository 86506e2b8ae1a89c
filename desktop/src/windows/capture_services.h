// What window management asks of its neighbours: the screenshot road (region flows and the
// capture history's Escape), recording control (whether a capture runs or holds the camera) and
// the capture picker (its own hide for a screenshot). Each owner registers its implementation in
// the state registry at start-up; until one is registered, the defaults below answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillo/common/process.h"
#include "quillo/common/result.h"
#include "shell/application.h"
#include "windows/floating_geometry.h"
#include "windows/screenshot_window_snapshot.h"

namespace quillo::desktop::window_management {

class ScreenshotRoad {
public:
    virtual ~ScreenshotRoad() = default;
    // True from the moment a region flow begins until it ends or is cancelled.
    virtual bool region_is_active() const = 0;
    // The snapshot stored with the current region flow; none without a flow.
    virtual std::optional<ScreenshotWindowSnapshot> region_window_snapshot() const = 0;
    // Releases the capture history's Escape shortcut; returns at once.
    virtual void release_capture_history_escape(shell::Application& app) = 0;

    // What the capture pickers ask of the road. The defaults stand for a road that is not there:
    // no region flow can begin, nothing is running, nothing is parked.
    //
    // Begins a region flow with the snapshot (cursor, Escape, prewarm); none when one is active
    // or the pause after the last one has not run out.
    virtual Result<std::optional<std::uint32_t>> try_begin_region(shell::Application&, ScreenshotWindowSnapshot) {
        return fail("Screenshot capture is not available.");
    }
    // Ends the flow with this id (false: another or none).
    virtual bool end_region(shell::Application&, std::uint32_t) { return false; }
    // Cancels a still-selecting flow; its id when it did.
    virtual std::optional<std::uint32_t> cancel_current_region_if_active(shell::Application&) { return std::nullopt; }
    // Ends the flow with this id when it is still selecting (no end event); true when it did.
    virtual bool cancel_region_if_not_finishing(shell::Application&, std::uint32_t) { return false; }
    virtual bool region_flow_is_active(std::uint32_t) const { return false; }
    // Shows again, on a blocking worker, the windows put away for a pixel read; returns at once.
    virtual void spawn_restore_swept_windows(shell::Application&) {}
    // Stops and discards a parked, prewarmed screenshot process of the capture program.
    virtual void claim_capture_lock() {}
    virtual bool scrolling_session_is_running(shell::Application&) const { return false; }
    // Finishes a running scrolling capture (not bound to a session); false when none runs.
    virtual bool request_scrolling_finish(shell::Application&) { return false; }
};

class RecordingControl {
public:
    virtual ~RecordingControl() = default;
    // A recording start is reserved, or a recording is held that has not reached a final status.
    virtual bool recording_capture_is_active() const = 0;
    // The held recording (or a reserved start) uses the camera.
    virtual bool recording_capture_owns_camera() const = 0;
    // The held recording is recording or paused: not starting, not finishing, not a reservation.
    virtual bool active_recording_is_recording_or_paused() const { return false; }
};

class CapturePickerHide {
public:
    virtual ~CapturePickerHide() = default;
    // Hides the picker for a screenshot's pixel read when it is up.
    virtual Status hide_for_obstruction(shell::Application& app) = 0;
};

class CaptureTargetStore {
public:
    virtual ~CaptureTargetStore() = default;
    // The recording target the user chose last (or the store's error text).
    virtual Result<RecordingCaptureTarget> selected_capture_target() const = 0;
};

// The capture program's source option for a recording target: "--display" with the index,
// "--region" with "x,y,width,height" (a number within 0.001 of a whole one as an integer, else at
// most three decimals without trailing zeros) or "--window-id" with the X11 id.
std::pair<std::string, std::string> capture_program_source_option(const RecordingCaptureTarget& target);
std::string region_option_number(double v);

// The registered implementations, or null.
std::shared_ptr<ScreenshotRoad> screenshot_road(const shell::Application& app);
// The registered road, or one that answers as a road that is not there.
std::shared_ptr<ScreenshotRoad> screenshot_road_or_default(const shell::Application& app);

// A program of the capture helper by file name: "<bundle>/Resources/<name>" when this program
// lies in a folder named "MacOS", else beside this program; it must be an executable regular file.
Result<std::filesystem::path> bundled_capture_helper_path(std::string_view name);
// The same rule from a given program path.
Result<std::filesystem::path> capture_helper_path_beside(const std::filesystem::path& self, std::string_view name);

// One short run of a capture helper program with no input, in its own process group.
struct CaptureHelperRun {
    // The program given (tests: a stand-in), else the bundled one of this name.
    std::optional<std::filesystem::path> program;
    std::string_view bundled_name;
    // A program that starts the helper as its child (tests: a stand-in parent).
    std::optional<std::filesystem::path> launcher;
    std::vector<std::string> args;
    process::CommunicateOptions limits;
};
// The helper's program: the one given, else the bundled one.
Result<std::filesystem::path> capture_helper_program(const CaptureHelperRun& run);
// Starts the program (through the launcher when one is set) and collects its output within the
// limits; an error only when it could not be started or read.
Result<process::Output> run_capture_helper(const std::filesystem::path& program, const CaptureHelperRun& run);
std::shared_ptr<RecordingControl> recording_control(const shell::Application& app);

// The answers with the defaults of an unregistered owner: no region flow, no snapshot, nothing
// recording, the camera free.
bool region_is_active(const shell::Application& app);
std::optional<ScreenshotWindowSnapshot> region_window_snapshot(const shell::Application& app);
void release_capture_history_escape(shell::Application& app);
bool recording_capture_is_active(const shell::Application& app);
bool recording_capture_owns_camera(const shell::Application& app);
bool active_recording_is_recording_or_paused(const shell::Application& app);
// Without a registered store: the first display. Recording start reads the chosen target here.
Result<RecordingCaptureTarget> selected_capture_target(const shell::Application& app);
// Without a registered picker: a plain hide of the window when it exists.
Status hide_capture_picker_for_obstruction(shell::Application& app);

}  // namespace quillo::desktop::window_management
