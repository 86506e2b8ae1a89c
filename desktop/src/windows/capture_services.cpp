/*
 * Answers window management's questions about capture by looking up an implementation in the
 * application's state registry on each call, with a fallback answer when none is registered. A
 * second part turns a recording target into an option for the capture program, and locates, checks
 * and runs helper programs. run_capture_helper takes the program path as an argument, which
 * capture_helper_program can supply from the same run description. The code keeps no state of its
 * own apart from one shared fallback road without fields.
 */
#include "windows/capture_services.h"

#include <unistd.h>

#include <sys/stat.h>

#include <cmath>

#include <fmt/format.h>

#include "quillo/common/fd.h"
#include "windows/capture_picker.h"
#include "windows/window_management.h"

namespace quillo::desktop::window_management {

namespace fs = std::filesystem;

namespace {

// Overrides just the three pure virtual methods. The rest come from the base class, so
// try_begin_region fails with a text and the other queries answer false or empty.
struct AbsentRoad final : ScreenshotRoad {
    bool region_is_active() const override { return false; }
    std::optional<ScreenshotWindowSnapshot> region_window_snapshot() const override { return std::nullopt; }
    void release_capture_history_escape(shell::Application&) override {}
};

}  // namespace

std::shared_ptr<ScreenshotRoad> screenshot_road(const shell::Application& app) { return app.state<ScreenshotRoad>(); }

std::shared_ptr<ScreenshotRoad> screenshot_road_or_default(const shell::Application& app) {
    if (auto road = screenshot_road(app)) return road;
    // One instance serves every application and call, which works because it has no fields.
    // Callers of this function can therefore use the result without a null test.
    static const auto absent = std::make_shared<AbsentRoad>();
    return absent;
}

std::string region_option_number(double v) {
    const double whole = std::round(v);
    // Absorbs floating-point noise: 99.9996 prints as "100", while 12.5 lies 0.5 from its rounded
    // value and goes on to the decimal form. The cast also turns -0.0004 into "0" instead of "-0".
    // NaN and infinity fail the comparison, so they do not reach the cast.
    if (std::fabs(v - whole) < 0.001) return fmt::format("{}", static_cast<long long>(whole));
    // 12.5 first becomes "12.500"; the loop below then cuts it to "12.5".
    std::string s = fmt::format("{:.3f}", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

std::pair<std::string, std::string> capture_program_source_option(const RecordingCaptureTarget& target) {
    switch (target.kind) {
        case RecordingCaptureTarget::Kind::region: {
            const auto& b = target.bounds;
            // Bounds of 10, 20.5, 300 and 200 give "10,20.5,300,200".
            return {"--region", fmt::format("{},{},{},{}", region_option_number(b.x), region_option_number(b.y),
                                            region_option_number(b.width), region_option_number(b.height))};
        }
        case RecordingCaptureTarget::Kind::window: return {"--window-id", std::to_string(target.window_id)};
        // Leaves the switch for the shared return below, which also answers for a kind value
        // outside the enumerators.
        case RecordingCaptureTarget::Kind::display: break;
    }
    return {"--display", std::to_string(target.display_index)};
}

Result<fs::path> capture_helper_path_beside(const fs::path& self, std::string_view name) {
    const fs::path folder = self.parent_path();
    // A bare file name has no parent path; it is refused here instead of being looked up in the
    // working directory.
    if (folder.empty()) return fail("Could not find the folder of {}.", self.string());
    // For a helper "grab", /a/Contents/MacOS/app leads to /a/Contents/Resources/grab, and
    // /opt/bin/app leads to /opt/bin/grab.
    const fs::path path = folder.filename() == "MacOS" ? folder.parent_path() / "Resources" / name : folder / name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail("Capture helper {} is missing: {}", path.string(), errno_text(errno));
    // Must come before the access test, because a directory with search permission also passes
    // X_OK. stat follows links, so a link to a regular file is accepted.
    if (!S_ISREG(st.st_mode)) return fail("Capture helper {} is not a regular file.", path.string());
    if (::access(path.c_str(), X_OK) != 0) return fail("Capture helper {} is not executable.", path.string());
    return path;
}

Result<fs::path> bundled_capture_helper_path(std::string_view name) {
    std::error_code ec;
    // The kernel's link to the running executable does not depend on argv[0] or the working
    // directory. The error_code form reports a failure without throwing.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("Could not resolve the Quillo program path: {}", ec.message());
    return capture_helper_path_beside(self, name);
}

Result<fs::path> capture_helper_program(const CaptureHelperRun& run) {
    // A given program is returned as it stands; the file checks apply to the bundled path.
    if (run.program) return *run.program;
    return bundled_capture_helper_path(run.bundled_name);
}

Result<process::Output> run_capture_helper(const fs::path& program, const CaptureHelperRun& run) {
    process::SpawnOptions spawn;
    spawn.program = program.string();
    spawn.args = run.args;
    if (run.launcher) {
        spawn.program = run.launcher->string();
        // The helper's path becomes the launcher's first argument: launcher L, helper H and
        // arguments a b run as L H a b.
        spawn.args.insert(spawn.args.begin(), program.string());
    }
    spawn.stdin_mode = process::Stream::null;
    // With its own group, a helper and the launcher above it can be signalled together without
    // reaching this program.
    spawn.new_process_group = true;
    auto child = TRY(process::spawn(spawn));
    return child.communicate({}, run.limits);
}

std::shared_ptr<RecordingControl> recording_control(const shell::Application& app) {
    return app.state<RecordingControl>();
}

bool region_is_active(const shell::Application& app) {
    auto road = screenshot_road(app);
    return road && road->region_is_active();
}

std::optional<ScreenshotWindowSnapshot> region_window_snapshot(const shell::Application& app) {
    auto road = screenshot_road(app);
    return road ? road->region_window_snapshot() : std::nullopt;
}

void release_capture_history_escape(shell::Application& app) {
    if (auto road = screenshot_road(app)) road->release_capture_history_escape(app);
}

bool recording_capture_is_active(const shell::Application& app) {
    auto rec = recording_control(app);
    return rec && rec->recording_capture_is_active();
}

bool active_recording_is_recording_or_paused(const shell::Application& app) {
    auto rec = recording_control(app);
    return rec && rec->active_recording_is_recording_or_paused();
}

bool recording_capture_owns_camera(const shell::Application& app) {
    auto rec = recording_control(app);
    return rec && rec->recording_capture_owns_camera();
}

Result<RecordingCaptureTarget> selected_capture_target(const shell::Application& app) {
    // A registered store's error goes back to the caller. The default target answers just for a
    // missing store, so a failed read is not mistaken for a choice of the first display.
    if (auto store = app.state<CaptureTargetStore>()) return store->selected_capture_target();
    return RecordingCaptureTarget{};
}

Status hide_capture_picker_for_obstruction(shell::Application& app) {
    // The first route that applies decides the result: the registered hide, then the picker's own
    // state, then a plain hide by label. A failure in one route does not fall through to the next.
    if (auto picker = app.state<CapturePickerHide>()) return picker->hide_for_obstruction(app);
    if (capture_picker::picker_state(app)) return capture_picker::hide_capture_picker_window_for_obstruction(app);
    // No window means nothing can obstruct the screenshot, so this counts as success.
    if (!window_exists(app, "capture-picker")) return {};
    if (auto s = hide_window(app, "capture-picker"); !s) {
        return fail("Could not hide Quillo window '{}' for a screenshot: {}", "capture-picker", s.error().message);
    }
    return {};
}

}  // namespace quillo::desktop::window_management
