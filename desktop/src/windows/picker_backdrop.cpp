/*
 * Lays a still image of one monitor under the capture picker's page and removes it again. The
 * still travels as a temporary PNG: take_still runs the capture program and returns the path, the
 * backend is given that path on the main thread, and the file is then deleted. One entry point
 * blocks its caller and returns a Status; the other does the same work through a worker and a
 * posted callback. Both read BackdropSettings from the application state, or use the defaults when
 * none is set.
 */
#include "windows/picker_backdrop.h"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillo/common/diagnostic.h"
#include "quillo/common/paths.h"
#include "shell/runtime.h"
#include "windows/capture_picker.h"
#include "windows/capture_services.h"
#include "windows/main_thread.h"
#include "windows/window_management.h"

namespace quillo::desktop::capture_picker {

namespace fs = std::filesystem;
namespace wm = window_management;

namespace {

const std::string kLabel(kPickerLabel);

// An empty png takes the current backdrop away. The closure holds a plain pointer to the
// application, which must outlive the hop to the main thread.
Status set_backdrop(shell::Application& app, std::optional<fs::path> png) {
    shell::Application* a = &app;
    return wm::on_main_thread(app, "Quillo capture picker backdrop",
                              [a, png = std::move(png)] { return a->backend().set_window_backdrop(kLabel, png); });
}

// On success the caller owns the returned file and must delete it.
Result<fs::path> take_still(const BackdropSettings& settings, const shell::Rect& region,
                            const std::vector<std::uint32_t>& included) {
    wm::CaptureHelperRun run{.program = settings.program, .bundled_name = "quillo-capture", .launcher = settings.launcher};
    const fs::path program = TRY(wm::capture_helper_program(run));
    const fs::path folder = TRY(paths::ensure_private_runtime_dir("quillo"));
    // The counter is shared by all calls and atomic because stills may be taken on different
    // threads; the process id keeps two running programs apart. Process 4242 writes
    // picker-backdrop-4242-1.png first, then picker-backdrop-4242-2.png.
    static std::atomic<unsigned> serial{0};
    const fs::path output = folder / fmt::format("picker-backdrop-{}-{}.png", ::getpid(), ++serial);
    run.args = backdrop_still_arguments(region, output, included);
    run.limits.time_limit = settings.time_limit;
    run.limits.stdout_cap = 64 * 1024;
    run.limits.stderr_cap = 64 * 1024;
    run.limits.kill_grace = std::chrono::milliseconds(200);
    auto ran = TRY(wm::run_capture_helper(program, run));
    std::error_code ec;
    // A clean exit is not enough: the file must exist too. Whatever was written is removed before
    // the error is returned, since the caller gets no path to delete. The timeout is reported
    // first, ahead of the exit status.
    if (ran.timed_out || !ran.status.success() || !fs::exists(output, ec)) {
        fs::remove(output, ec);
        if (ran.timed_out) return fail("the still took longer than {} ms", settings.time_limit.count());
        return fail("the capture program failed ({}): {}", ran.status.describe(), ran.err.empty() ? ran.out : ran.err);
    }
    return output;
}

}  // namespace

std::vector<std::string> backdrop_still_arguments(const shell::Rect& region, const fs::path& output,
                                                  const std::vector<std::uint32_t>& included_window_ids) {
    nlohmann::ordered_json target{{"kind", "region"},
                                  {"x", region.position.x},
                                  {"y", region.position.y},
                                  {"width", region.size.width},
                                  {"height", region.size.height}};
    std::vector<std::string> args{"screenshot", "--output", output.string(), "--target-json", target.dump(),
                                  "--no-watermark"};
    // The ids travel as one JSON array in a single argument, so 7 and 12 become [7,12]. With no
    // ids the option is left out altogether.
    if (!included_window_ids.empty()) {
        args.push_back("--include-quillo-window-ids");
        args.push_back(nlohmann::json(included_window_ids).dump());
    }
    return args;
}

Status prepare_picker_backdrop(shell::Application& app, const shell::Monitor& monitor,
                               const std::vector<std::uint32_t>& included_window_ids) {
    // This comes before the thread check, so with compositing a call on the main thread is not
    // refused: no child process is started.
    if (app.backend().compositing()) return set_backdrop(app, std::nullopt);
    // The UI thread never waits for a child process.
    if (app.backend().is_main_thread()) return fail("Could not take the capture picker's still: called on the main thread");
    const BackdropSettings settings = app.state<BackdropSettings>() ? *app.state<BackdropSettings>() : BackdropSettings{};
    const shell::Rect region = wm::monitor_frame_in_points(monitor);
    // The worker captures copies, so it needs nothing from this stack frame. The outer wait is a
    // second longer than the program's own limit: by default 5000 ms against 4000 ms plus 200 ms
    // of kill grace, which leaves take_still time to report a timeout itself.
    auto still = shell::run_blocking<fs::path>(
        app.runtime(), "capture picker still",
        [settings, region, included_window_ids] { return take_still(settings, region, included_window_ids); },
        settings.time_limit + std::chrono::seconds(1),
        [](std::string_view cause) { return fmt::format("the still did not complete: {}", cause); });
    // An earlier still would show an outdated screen, so it is dropped. That result is ignored to
    // keep the first error as the one reported.
    if (!still) {
        (void)set_backdrop(app, std::nullopt);
        return fail("Could not take the capture picker's still: {}", still.error().message);
    }
    auto shown = set_backdrop(app, *still);
    std::error_code ec;
    // The file goes whether or not it could be shown, so the backend must be done reading it when
    // set_backdrop returns.
    fs::remove(*still, ec);
    wm::window_line("capture picker backdrop {}x{}", monitor.size.width, monitor.size.height);
    return shown;
}

void prepare_picker_backdrop_then(shell::Application& app, const shell::Monitor& monitor,
                                  const std::vector<std::uint32_t>& included_window_ids, std::function<void()> then) {
    const BackdropSettings settings = app.state<BackdropSettings>() ? *app.state<BackdropSettings>() : BackdropSettings{};
    const shell::Rect region = wm::monitor_frame_in_points(monitor);
    shell::Application* a = &app;
    // monitor is a reference that may be gone when the callbacks run, so the size is copied for
    // the log line.
    const auto size = monitor.size;
    app.runtime().spawn_blocking("capture picker still", [a, settings, region, included_window_ids, size,
                                                          then = std::move(then)]() mutable {
        auto still = take_still(settings, region, included_window_ids);
        // Nobody is left to receive a Status here, so failures become diagnostic lines. then runs
        // last on each branch, after the file is removed, and must not be empty.
        a->backend().post([a, still = std::move(still), size, then = std::move(then)] {
            if (!still) {
                native_diagnostic::write_line("Could not take the capture picker's still: {}", still.error().message);
            } else {
                if (auto s = a->backend().set_window_backdrop(kLabel, *still); !s) {
                    native_diagnostic::write_line("Could not show the capture picker's still: {}", s.error().message);
                } else {
                    wm::window_line("capture picker backdrop {}x{}", size.width, size.height);
                }
                std::error_code ec;
                fs::remove(*still, ec);
            }
            then();
        });
    });
}

void clear_picker_backdrop(shell::Application& app) {
    if (wm::window_exists(app, kLabel)) (void)set_backdrop(app, std::nullopt);
}

}  // namespace quillo::desktop::capture_picker
