// The capture picker without a compositing manager: its clear pixels would show black, so it
// shows the screen as it was when it opened, a still of the monitor it covers taken through the
// capture program just before the picker shows (our own windows left out as in every capture).
// The page's outline, labels and dimming are drawn over the still; the capture itself still reads
// the live screen once the picker has gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "quillo/common/result.h"
#include "shell/application.h"

namespace quillo::desktop::capture_picker {

// How the still is taken (tests put a stand-in program or parent here as application state).
struct BackdropSettings {
    // quillo-capture beside the running program when empty: the screenshot road parks a
    // quillo-screenshot of its own, which holds that file's capture lock while the user selects.
    std::optional<std::filesystem::path> program;
    std::optional<std::filesystem::path> launcher;
    std::chrono::milliseconds time_limit{4000};
};

// The capture program's arguments for a still of a region in global points, written to output.
std::vector<std::string> backdrop_still_arguments(const shell::Rect& region, const std::filesystem::path& output,
                                                  const std::vector<std::uint32_t>& included_window_ids);

// Without compositing: takes the still of the monitor and lays it under the picker's page; with
// compositing it only removes an old one. Blocks on the capture program: call it off the main
// thread. A failure leaves the picker without a backdrop and says why.
Status prepare_picker_backdrop(shell::Application& app, const shell::Monitor& monitor,
                               const std::vector<std::uint32_t>& included_window_ids);

// The same for a show on the main thread, which never waits for a child process: the still is
// taken on a blocking worker, laid under the page on the main thread, and then `then` runs
// there (also when the still failed, after a diagnostic line).
void prepare_picker_backdrop_then(shell::Application& app, const shell::Monitor& monitor,
                                  const std::vector<std::uint32_t>& included_window_ids, std::function<void()> then);

// Drops the still (the picker is hidden; the next opening takes a new one).
void clear_picker_backdrop(shell::Application& app);

}  // namespace quillo::desktop::capture_picker
