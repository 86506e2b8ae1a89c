// The one-time set-up sequence run when the event loop is ready, the deferred start-up show of
// the main window, and the window, run and shortcut event handlers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/app_control.h"
#include "quillo/common/timer.h"
#include "shell/application.h"
#include "shell/global_shortcut.h"

namespace quillo::desktop {
namespace command_table {
struct CommandTable;
}

namespace setup {

inline constexpr std::chrono::milliseconds kDeferredShowDelay{350};
// How long the exit waits for a stopped recording's take to be finished.
inline constexpr std::chrono::milliseconds kRecordingExitWait{6000};
inline constexpr std::string_view kStatusItemId = "quillo-menu-bar";
inline constexpr std::string_view kStatusItemTooltip = "Quillo";
// One above the screen saver's level: the overlays stay above everything else.
inline constexpr int kOverlayLevel = 1001;
inline constexpr shell::Rgba kTransparent{0, 0, 0, 0};

// The product's symbol, a 256 x 256 RGBA PNG built into the program.
std::span<const std::uint8_t> status_item_png();

// The neighbouring modules' parts of the sequence, in the order it calls them.
struct Services {
    std::function<void(shell::Application&)> register_screenshot_shortcuts;
    std::function<void()> remove_superseded_models;  // run on a new thread by the sequence
    std::function<void()> start_indexing;
    std::function<void(shell::Application&)> start_screenshot_upload;
    std::function<void()> start_recording_storage;
    std::function<void(shell::Application&)> start_recording_upload_resume;
    std::function<std::function<void()>(shell::Application&)> automation_server;
};
Services default_services();

struct SetupOptions {
    // The URLs that launched the program (the deep-link plugin's launch list).
    std::vector<std::string> launch_urls;
    // Stray launch arguments (stray_launch_args): each is refused with its line at launch.
    std::vector<std::string> stray_args;
    TimerService* timers = nullptr;
    std::chrono::milliseconds deferred_show_delay = kDeferredShowDelay;
    std::span<const std::uint8_t> status_item_image = status_item_png();
    Services services = default_services();
};

// Deep links reach a launch as arguments: every argument after the program path whose scheme
// is "quillo" (any case), in order.
std::vector<std::string> launch_urls_from_args(const std::vector<std::string>& args);

// The other arguments after the program path that are no switch (do not start with "-"): text
// given where a link belongs, which the program refuses like a bad link.
std::vector<std::string> stray_launch_args(const std::vector<std::string>& args);

// "Rejected Quillo deep link: {reason}" for each launch argument that the intake would refuse
// (the links it examines, then the stray arguments); empty when every one would be taken. A
// second launch with such a line hands nothing over.
std::vector<std::string> refused_launch_links(const std::vector<std::string>& args);

// What the intake and the shows need of window management, on this application.
app_control::WindowHost main_window_host(shell::Application& app);

// A second launch of the running program: its deep links go to the open-URL handler (the
// single-instance hand-over itself does nothing else with the arguments); without any, the user
// opened the program again, which is a reopen.
void deliver_second_launch(shell::Application& app, const std::vector<std::string>& args);

shell::SetupHook sequence(std::shared_ptr<const command_table::CommandTable> table, SetupOptions options);
shell::WindowEventHandler window_event_handler();
// At exit: the stop files of the running and the starting recording, then a wait of at most
// recording_wait for the capture program to write the take (its manifest).
void stop_recordings_for_exit(shell::Application& app, std::chrono::milliseconds recording_wait);
// At exit: a scrolling capture's program stopped (one saving after Done may finish, within its
// limit), and its exit, which uses the application, run to its end before the application goes.
void stop_scrolling_capture_for_exit(shell::Application& app);
shell::RunEventHandler run_event_handler(std::chrono::milliseconds recording_wait = kRecordingExitWait);
shell::GlobalShortcutPlugin::Handler shortcut_handler();

}  // namespace setup
}  // namespace quillo::desktop
