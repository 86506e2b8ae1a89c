// How the road joins its neighbours at start-up: the flow state's prewarm and restore, the
// full-screen shortcut, the library hand-over and window management's questions.
#include "screenshots/screenshot_road.h"

#include "account/screenshot_upload_job.h"
#include "quillo/common/diagnostic.h"
#include "screenshots/screenshot_uploads.h"
#include "screenshots/screenshot_shortcuts.h"
#include "screenshots/scrolling_capture.h"
#include "search/screenshot_search.h"
#include "windows/capture_picker.h"
#include "windows/capture_services.h"
#include "windows/crosshair_cursor.h"
#include "windows/recorder_bar.h"
#include "windows/recording_windows.h"
#include "windows/screenshot_actions.h"

namespace quillo::desktop::screenshot {

namespace {

namespace wm = window_management;

class RoadFlowServices final : public screenshot_flow::FlowServices {
public:
    Status push_crosshair_cursor(shell::Application& app) override { return macos_window::push_crosshair_cursor(app); }
    Status pop_cursor(shell::Application& app) override { return macos_window::pop_cursor(app); }
    // Escape during a region flow, and a region flow whose Escape could not be registered.
    Status force_cancel_one_shot_screenshot_picker(shell::Application& app) override {
        return capture_picker::force_cancel_one_shot_screenshot_picker(app);
    }
    void prewarm_for_region(shell::Application& app, screenshot_flow::ScreenshotRegionFlowId id) override {
        screenshot_helper::prewarm_for_region(app, id, [&app](std::uint32_t flow_id) {
            auto flow = app.state<screenshot_flow::ScreenshotFlowState>();
            return flow && flow->region_flow_is_active(flow_id);
        });
    }
    void discard_prewarmed_for_region(screenshot_flow::ScreenshotRegionFlowId id) override {
        screenshot_helper::discard_prewarmed_for_region(id);
    }
    void restore_swept_windows_after_capture(shell::Application& app) override {
        app.runtime().spawn_blocking("restore swept windows",
                                     [&app] { screenshot::restore_swept_windows_after_capture(app, std::nullopt); });
    }
    bool screenshot_actions_window_is_visible(shell::Application& app) override {
        return wm::screenshot_actions_window_is_visible(app);
    }
};

// What a press does: the captures go down the road, the pickers open, and the recording press
// brings up the recording controls.
class RoadShortcutActions final : public screenshot_shortcuts::ShortcutActions {
public:
    Result<nlohmann::json> capture_full_screen(shell::Application& app,
                                               const std::optional<json::Value>& overrides) override {
        ScreenshotFullScreenRequest request;
        if (overrides && !overrides->is_null()) request.actions = TRY(decode_overrides(*overrides));
        auto artifact = TRY(capture_screenshot_full_screen_from_shortcut(app, request));
        return nlohmann::json(screenshot_artifacts::to_json(artifact));
    }
    // The region press opens the one-shot picker, whose finish comes back down the road.
    Status show_region_picker(shell::Application& app) override {
        TRY(capture_picker::show_screenshot_capture_picker_from_shortcut(app, std::nullopt));
        return {};
    }
    // The scrolling press opens the scrolling picker, or finishes the scrolling capture that runs.
    Status show_scrolling_picker(shell::Application& app) override {
        TRY(capture_picker::show_scrolling_capture_picker_from_shortcut(app, std::nullopt));
        return {};
    }
    // The recorder bar, then the capture bounds, for the target chosen last in the capture picker;
    // while a recording runs the bar refuses with its own sentence.
    Status show_recording_controls(shell::Application& app) override {
        const wm::RecordingCaptureTarget target = TRY(wm::selected_capture_target(app));
        TRY(wm::show_recorder_window_for_target(app, target));
        return wm::show_capture_bounds_window_for_target(app, target);
    }
    bool scrolling_capture_is_running(shell::Application& app) override {
        return scrolling_capture::session_is_running(app);
    }
    bool cancel_scrolling_capture(shell::Application& app) override {
        return scrolling_capture::request_cancel(app, std::nullopt);
    }
};

class WindowRoad final : public wm::ScreenshotRoad {
public:
    explicit WindowRoad(std::weak_ptr<screenshot_flow::ScreenshotFlowState> flow) : flow_(std::move(flow)) {}
    bool region_is_active() const override {
        auto flow = flow_.lock();
        return flow && flow->region_is_active();
    }
    std::optional<ScreenshotWindowSnapshot> region_window_snapshot() const override {
        auto flow = flow_.lock();
        if (!flow) return std::nullopt;
        auto snap = flow->region_window_snapshot();
        if (!snap) return std::nullopt;
        return ScreenshotWindowSnapshot{snap->main_window, snap->zoom_editor_window, snap->editor_windows};
    }
    void release_capture_history_escape(shell::Application& app) override {
        if (auto flow = flow_.lock()) flow->spawn_release_capture_history_escape(app);
    }
    // What the capture pickers ask: the region flows of the flow state, the restore and the lock.
    Result<std::optional<std::uint32_t>> try_begin_region(shell::Application& app, ScreenshotWindowSnapshot windows) override {
        auto flow = flow_.lock();
        if (!flow) return fail("Screenshot capture is not available.");
        screenshot_flow::ScreenshotWindowSnapshot snapshot{std::move(windows.screenshot_editor_window_numbers),
                                                           windows.main_window_number, windows.zoom_editor_window_number};
        return flow->try_begin_region(app, std::move(snapshot));
    }
    bool end_region(shell::Application& app, std::uint32_t id) override {
        auto flow = flow_.lock();
        return flow && flow->end_region(app, id);
    }
    std::optional<std::uint32_t> cancel_current_region_if_active(shell::Application& app) override {
        auto flow = flow_.lock();
        return flow ? flow->cancel_current_region_if_active(app) : std::nullopt;
    }
    bool cancel_region_if_not_finishing(shell::Application& app, std::uint32_t id) override {
        auto flow = flow_.lock();
        return flow && flow->cancel_region_if_not_finishing(app, id);
    }
    bool region_flow_is_active(std::uint32_t id) const override {
        auto flow = flow_.lock();
        return flow && flow->region_flow_is_active(id);
    }
    void spawn_restore_swept_windows(shell::Application& app) override {
        app.runtime().spawn_blocking("restore swept windows",
                                     [&app] { screenshot::restore_swept_windows_after_capture(app, std::nullopt); });
    }
    void claim_capture_lock() override { screenshot_helper::claim_capture_lock(); }
    bool scrolling_session_is_running(shell::Application& app) const override {
        return scrolling_capture::session_is_running(app);
    }
    bool request_scrolling_finish(shell::Application& app) override {
        return scrolling_capture::finish_running_scrolling_capture(app);
    }

private:
    std::weak_ptr<screenshot_flow::ScreenshotFlowState> flow_;
};

// The sweeps keep old captures in the local screenshot library while offline search runs.
class SearchLibraryKeeper final : public LibraryKeeper {
public:
    Result<bool> indexing_is_running() override { return TRY(screenshot_search::intake().session()).has_value(); }
    Status keep(std::string_view id, std::string_view file_name, const fs::path& path) override {
        return screenshot_search::intake().keep_old_capture(id, file_name, path);
    }
};

}  // namespace

std::shared_ptr<wm::ScreenshotRoad> make_window_road(std::shared_ptr<screenshot_flow::ScreenshotFlowState> flow) {
    return std::make_shared<WindowRoad>(flow);
}

void install(shell::Application& app) {
    if (auto flow = app.state<screenshot_flow::ScreenshotFlowState>()) flow->set_services(std::make_shared<RoadFlowServices>());
    if (auto registry = app.state<screenshot_shortcuts::ScreenshotShortcutRegistry>()) {
        registry->actions = std::make_shared<RoadShortcutActions>();
    }
    if (auto store = app.state<ScreenshotArtifactStore>()) {
        store->set_library([](const screenshot_artifacts::LibraryCapture& c) -> Status {
            return screenshot_search::intake().retain_capture({c.artifact_id, c.file_name, c.created_at, c.temp_path});
        });
        // What the library refused is offered again at each import (start-up, search switched on).
        std::weak_ptr<ScreenshotArtifactStore> weak = store;
        screenshot_search::instance().dependencies().retry_refused_captures = [weak] {
            if (auto artifacts = weak.lock()) (void)artifacts->retry_library();
        };
    }
    if (auto store = app.state<ScreenshotArtifactStore>()) {
        // A local delete takes the capture out of the store too; its temporary PNG goes with it.
        std::weak_ptr<ScreenshotArtifactStore> weak = store;
        screenshot_search::instance().dependencies().remove_artifact =
            [weak](std::string_view id) -> Result<std::optional<fs::path>> {
            auto artifacts = weak.lock();
            if (!artifacts) return std::optional<fs::path>{};
            auto removed = TRY(artifacts->remove(id));
            if (!removed) return std::optional<fs::path>{};
            return std::optional<fs::path>{removed->temp_file()};
        };
    }
    if (auto auth = app.state<ScreenshotAuthStore>()) auth->services = account_auth_services();
    auto services = std::make_shared<RoadServices>(*road_services());
    services->uploads = std::make_shared<AccountScreenshotUploads>();
    if (!services->remove_from_library) {
        // The upload is withdrawn first; a failure keeps the screenshot.
        services->remove_from_library = [](std::string_view id) -> Status {
            TRY(screenshot_upload_job::cancel(id));
            return screenshot_search::intake().remove_capture(id);
        };
    }
    if (!services->play_sound) services->play_sound = play_default_sound;
    services->park_full_screen_program = true;
    static SearchLibraryKeeper keeper;
    services->sweep.library = &keeper;
    // A due sweep (its library copies included) runs beside the capture, not before it.
    services->sweep.defer = [&app](std::function<void()> sweep) {
        app.runtime().spawn_blocking("screenshot sweep", std::move(sweep));
    };
    if (!services->scrolling_capture_is_running) services->scrolling_capture_is_running = scrolling_capture::session_is_running;
    if (!services->library_capture_path) {
        services->library_capture_path = [](std::string_view id) { return screenshot_search::instance().capture_path(id); };
    }
    set_road_services(std::move(services));
}

}  // namespace quillo::desktop::screenshot
