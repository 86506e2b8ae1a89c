// A private X server (Xvfb) for tests, with an optional window manager and XEmbed tray host.
// Every child is started and stopped by its own process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillo/common/process.h"
#include "quillo/common/result.h"

namespace quillo::test {

struct VirtualDisplayOptions {
    int width = 1920;
    int height = 1080;
    int depth = 24;
    bool window_manager = false;  // openbox, waited for until it announces itself
    bool tray_host = false;       // trayer, waited for until it owns the tray selection
    bool set_display_env = true;  // DISPLAY points here while the object lives
    std::chrono::milliseconds start_limit{10'000};  // per child
};

// One monitor in X coordinates; width_mm/height_mm default to 96 dpi.
struct MonitorSpec {
    std::string name;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
};

class VirtualDisplay {
public:
    // Starts Xvfb on a free display number, with RANDR and Composite, no TCP listener and no
    // server reset (so monitors and properties survive clients disconnecting), then the asked-for
    // helpers. Fails with Xvfb's status if any of it is not ready within start_limit.
    static Result<std::unique_ptr<VirtualDisplay>> start(const VirtualDisplayOptions& options = {});

    // One display per test program, started on first use and stopped at exit (through
    // VirtualDisplayEnvironment, or at static destruction). It is started with a window manager and
    // a tray host at 3840x1080 so that split_into_two_monitors() gives two 1920x1080 monitors.
    // Tests that change its monitors should put them back with reset_monitors().
    static Result<VirtualDisplay*> shared();
    // Stops the shared display if one was started (the environment's TearDown calls it).
    static void stop_shared();

    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    int number() const { return number_; }
    std::string name() const;  // ":N"
    int width() const { return options_.width; }
    int height() const { return options_.height; }

    pid_t server_pid() const { return server_.pid(); }
    std::optional<pid_t> window_manager_pid() const;
    std::optional<pid_t> tray_host_pid() const;

    // Start a helper later (no-op when it already runs).
    Status start_window_manager();
    Status start_tray_host();
    // A compositing manager (xcompmgr), so 32-bit windows blend over what lies below them as on
    // a desktop; waited for until it owns the compositing selection. Stopped again by its pid.
    Status start_compositor();
    void stop_compositor();
    // The root window's solid colour ("#rrggbb"), what shows through transparent windows.
    Status set_root_colour(const std::string& hex);

    // Replaces the monitor list with the given monitors (xrandr --setmonitor). The first monitor is
    // bound to Xvfb's single output, which removes the automatic one.
    Status set_monitors(const std::vector<MonitorSpec>& monitors);
    // Left and right halves of the screen: "quillo-left" (primary) and "quillo-right".
    Status split_into_two_monitors();
    // Back to the one automatic monitor that covers the screen.
    Status reset_monitors();
    // The names of the monitors in the order xrandr lists them.
    Result<std::vector<std::string>> list_monitors() const;

    // Runs an X client program (xrandr, xdotool, xprop, ...) against this display.
    Result<process::Output> run_client(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit = std::chrono::milliseconds{10'000}) const;

    // Windows whose title begins with prefix, hidden ones included: title -> X11 window id.
    Result<std::map<std::string, unsigned long>> windows_titled(std::string_view prefix) const;
    // Whether the window is mapped (shown).
    Result<bool> is_mapped(unsigned long window) const;
    // The window manager's client windows, bottom first (_NET_CLIENT_LIST_STACKING); none without one.
    Result<std::vector<unsigned long>> stacking() const;
    // Whether no X shape cuts the window: the program keeps a window cut away until its page drew.
    Result<bool> is_unshaped(unsigned long window) const;
    // The window's frame in root coordinates, as another client (xdotool) reads it.
    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    Result<Geometry> geometry(unsigned long window) const;

    // Whether the point of the window (its own coordinates) is where it shows on the screen: no
    // other window over it there, and no shape cutting it away (a window whose page has not drawn).
    Result<bool> shows_at(unsigned long window, int x, int y) const;
    // Presses a pointer button at a point of the window once the window shows there, as a user
    // clicks what they see (a press before would reach the window under it, which the window
    // manager then raises over it); fails when it does not within the limit.
    Status click(unsigned long window, int x, int y, int button = 1,
                 std::chrono::milliseconds limit = std::chrono::milliseconds{10'000}) const;
    // Asks a window to close as a window manager's close button does (WM_DELETE_WINDOW).
    Status request_close(unsigned long window) const;

    // Environment for a child that should use this display (scrubbed default plus DISPLAY).
    process::Environment child_environment() const;

private:
    VirtualDisplay() = default;
    Status wait_for_window_manager(process::Child& wm);
    Status wait_for_tray(process::Child& tray);
    void stop_all() noexcept;

    VirtualDisplayOptions options_;
    int number_ = -1;
    process::Child server_;
    process::Child window_manager_;
    process::Child tray_host_;
    process::Child compositor_;
    std::vector<std::string> added_monitors_;
    std::optional<std::string> old_display_;
    bool restore_display_ = false;
};

// The Mesa shader cache every program on a test display shares, and how many bytes it holds. A
// web view's first frame waits on Mesa compiling its shaders while the cache lacks them.
std::filesystem::path shared_shader_cache();
std::uintmax_t shared_shader_cache_bytes();

// A test on the shared display split into its two monitors, put back to one when the test ends.
class TwoMonitorTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    VirtualDisplay* display = nullptr;
};

// Register in main() or with ::testing::AddGlobalTestEnvironment to stop the shared display
// before the test program exits.
class VirtualDisplayEnvironment : public ::testing::Environment {
public:
    void TearDown() override { VirtualDisplay::stop_shared(); }
};

}  // namespace quillo::test
