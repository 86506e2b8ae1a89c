// The screenshot road's side of a scrolling capture: the start from a finished picker selection
// (settings, id and reserved file, the capture program started in advance for the flow, the own
// windows hidden) and the pending capture that turns the finished PNG into an artifact.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "quillo/common/result.h"
#include "screenshots/screenshot_road.h"
#include "screenshots/scrolling_capture.h"
#include "shell/application.h"
#include "windows/capture_picker_state.h"
#include "windows/reopen_gates.h"

namespace quillo::desktop::screenshot {

inline constexpr std::string_view kScrollingNeedsArea = "Scrolling capture needs an area.";

class PendingScrollingCapture final : public scrolling_capture::PendingCapture {
public:
    PendingScrollingCapture(CapturedScreenshotTarget fields) : fields_(std::move(fields)) {}
    fs::path output() const override { return fields_.temp_path; }
    // Reads the PNG the record names (kind scrolling), then the post-capture actions; the file
    // is removed when it cannot be read.
    Result<ScreenshotArtifact> complete(shell::Application& app,
                                        const screenshot_helper::SidecarScreenshotOutput& record) override;

private:
    CapturedScreenshotTarget fields_;  // everything but the metadata
};

// Blocking: prepares the capture and hands it to the scrolling sessions; removes the reserved
// file when the start fails.
Status start_scrolling_capture_session(shell::Application& app, const ScreenshotCaptureRequest& request,
                                       std::uint32_t flow_id, window_management::ScreenshotCaptureReopenGuard reopen,
                                       RestoreFlag restore);

// The scrolling road of a picker finish that holds the finishing token: null once the session
// started (the artifact comes when it ends), null for a flow that is no longer active.
Result<nlohmann::json> start_scrolling_picker_selection(shell::Application& app,
                                                        capture_picker::CapturePickerWindowState& picker,
                                                        std::optional<std::uint32_t> picker_flow,
                                                        const ScreenshotCaptureRequest& request);

}  // namespace quillo::desktop::screenshot
