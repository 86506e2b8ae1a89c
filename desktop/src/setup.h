// The one-time set-up sequence run when the event loop is ready, the deferred start-up show of
// the main window, and the window-event handler.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app_control.h"
#include "quillo/common/timer.h"
#include "shell/application.h"

namespace quillo::desktop {
namespace command_table {
struct CommandTable;
}

namespace setup {

inline constexpr std::chrono::milliseconds kDeferredShowDelay{350};

struct SetupOptions {
    // The URLs that launched the program (the deep-link plugin's launch list).
    std::vector<std::string> launch_urls;
    TimerService* timers = nullptr;
    std::chrono::milliseconds deferred_show_delay = kDeferredShowDelay;
};

// Deep links reach a launch as arguments: every argument after the program path whose scheme
// is "quillo" (any case), in order.
std::vector<std::string> launch_urls_from_args(const std::vector<std::string>& args);

// What the intake and the shows need of window management, on this application.
app_control::WindowHost main_window_host(shell::Application& app);

// Deep links handed over by a second launch: the deep-link layer passes them to the open-URL
// handler (the single-instance hand-over itself does nothing else with the arguments).
void deliver_opened_urls(shell::Application& app, const std::vector<std::string>& args);

shell::SetupHook sequence(std::shared_ptr<const command_table::CommandTable> table, SetupOptions options);
shell::WindowEventHandler window_event_handler();

}  // namespace setup
}  // namespace quillo::desktop
