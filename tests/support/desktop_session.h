// The end-to-end helper of the pages: the real quillo-desktop started under the test display
// (window manager and tray host included) with a HOME of the test's own, its pages awaited by
// window label, its windows found by title and screenshot from X.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillo/common/result.h"
#include "support/program_runner.h"
#include "support/virtual_display.h"
#include "support/window_image.h"

namespace quillo::test {

struct DesktopSessionOptions {
    // The program; app_program("quillo-desktop") when empty.
    std::filesystem::path program;
    // Becomes HOME, with the XDG folders under it. Two sessions with the same home share the web
    // views' storage, as two runs of the program on one account do.
    std::filesystem::path home;
    std::vector<std::string> args;
    // Set in the program's environment on top of the display's and the home's.
    std::vector<std::pair<std::string, std::string>> env;
};

class DesktopSession {
public:
    static Result<std::unique_ptr<DesktopSession>> start(const VirtualDisplay& display, DesktopSessionOptions options);
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    pid_t pid() { return program_.child().pid(); }
    // False once the program has exited (a second launch that handed over its links).
    bool running() {
        (void)program_.child().try_wait();
        return program_.child().running();
    }
    const std::string& err() const { return program_.err(); }

    // Reads the program's diagnostics for limit, so that err() holds what came meanwhile.
    void read_for(std::chrono::milliseconds limit) { program_.read_for(limit); }
    // Waits for a line of the program's diagnostics that contains needle.
    bool wait_for_line(std::string_view needle, std::chrono::milliseconds limit);
    // Waits until the page of the window with this label ("main", "recorder", ...) has run its
    // first script (its first call reached the program).
    Status wait_for_page(std::string_view label, std::chrono::milliseconds limit = std::chrono::seconds{30});
    // The text after "label=<prefix>" of the first test-command report of that window whose label
    // begins with prefix (the end-to-end pages report "report:{json}").
    Result<std::string> page_report(std::string_view label, std::string_view prefix,
                                    std::chrono::milliseconds limit = std::chrono::seconds{30});
    // This program's top-level window with exactly this title (hidden ones included).
    Result<unsigned long> window(std::string_view title, std::chrono::milliseconds limit = std::chrono::seconds{10});
    // The window as the screen shows it, saved as PNG when png is not empty.
    Result<WindowImage> screenshot(unsigned long window, const std::filesystem::path& png = {});
    // The window as the screen shows it once its page has drawn there (the image is not one
    // colour: a window maps before its page's first paint), saved as PNG when png is not empty;
    // an error naming the window when it stays blank for limit.
    Result<WindowImage> drawn(unsigned long window, std::chrono::milliseconds limit, const std::filesystem::path& png = {});

    // Reads the program's diagnostics until it exits; its exit status, or none when it still runs
    // after limit.
    Result<std::optional<process::ExitStatus>> wait_for_exit(std::chrono::milliseconds limit);

    Status stop(std::chrono::milliseconds grace = std::chrono::seconds{5});

private:
    DesktopSession(const VirtualDisplay& display, RunningProgram program)
        : display_(display), program_(std::move(program)) {}
    const VirtualDisplay& display_;
    RunningProgram program_;
};

// The PNGs that captures left in a home's Screenshots/Temporary folder.
std::vector<std::filesystem::path> temporary_screenshots(const std::filesystem::path& home);

// The pages' debug log under a home as written so far (the main page logs each flow error it is
// sent); empty before the first line.
std::string page_debug_log(const std::filesystem::path& home);

// Where end-to-end screenshots go: <build>/screenshots/e2e/<name>.png.
std::filesystem::path e2e_screenshot_path(std::string_view name);

}  // namespace quillo::test
