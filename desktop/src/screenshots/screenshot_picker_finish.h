// The finish of a selection drawn in the capture picker for a screenshot: whether the selection
// still belongs to the open picker, the picker's finishing mark and the region flow claimed for
// it, the capture with the run started in advance for the flow, and the post-capture actions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "quillo/common/result.h"
#include "screenshots/screenshot_road.h"
#include "shell/application.h"
#include "windows/capture_picker_state.h"

namespace quillo::desktop::screenshot {

inline constexpr std::string_view kSelectionNotActive = "Screenshot selection is not active.";
inline constexpr std::string_view kCaptureTimedOut = "Screenshot capture timed out.";
// The still capture of a finish; the capture program's own limit is shorter.
inline constexpr std::chrono::milliseconds kPickerCaptureLimit{15'000};

// What a finish holds until it lets go: the claimed region flow and the picker's finish token.
struct PickerFinishHold {
    std::optional<std::uint32_t> flow;
    std::optional<std::uint64_t> token;
};

// Takes both out of the hold (a second release does nothing): ends the claimed flow and clears the
// picker's flow id when it is still that flow, then ends the finishing mark of the token.
void release_screenshot_picker_finish(shell::Application& app, capture_picker::CapturePickerWindowState& picker,
                                      PickerFinishHold& hold);

// The command body: the artifact's JSON, null for a stale request or one that lost the race to
// another finish, or the error text. Waits for the blocking pool (the capture at most `limit`).
Result<nlohmann::json> finish_screenshot_picker_selection(shell::Application& app,
                                                          const ScreenshotCaptureRequest& request,
                                                          std::chrono::milliseconds limit = kPickerCaptureLimit);

}  // namespace quillo::desktop::screenshot
