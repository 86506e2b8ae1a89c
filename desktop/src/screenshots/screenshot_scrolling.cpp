/*
 * Starts a scrolling capture of a picked region and, when its record arrives, runs the
 * post-capture actions on the resulting image. start_scrolling_picker_selection claims the flow,
 * hides the picker and runs start_scrolling_capture_session as a blocking task. That function
 * collects the helper request, the guards and a PendingScrollingCapture and moves them into
 * scrolling_capture::start_session. complete later works from the fields stored at the start. The
 * restore flag is one shared atomic, so the picker function and the session read the same value
 * when swept windows may have to come back.
 */
#include "screenshots/screenshot_scrolling.h"

#include "quillo/common/diagnostic.h"
#include "screenshots/screenshot_files.h"
#include "screenshots/screenshot_flow.h"
#include "screenshots/screenshot_picker_finish.h"
#include "shell/runtime.h"
#include "windows/capture_picker.h"
#include "windows/window_management.h"

namespace quillo::desktop::screenshot {

namespace {

namespace helper = screenshot_helper;
namespace wm = window_management;

// The error_code overload does not throw, and the code is dropped so that the caller's own error
// stays the one reported. A file that is already gone is no error here.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

Result<screenshot_settings::ScreenshotSettings> settings_of(const shell::Application& app) {
    auto store = app.state<screenshot_settings::ScreenshotSettingsStore>();
    if (!store) return fail(std::string(screenshot_settings::kUnavailable));
    return screenshot_settings::read_screenshot_settings(*store);
}

}  // namespace

// Works on a copy of fields_ and replaces its whole metadata with what was read from the record.
// The metadata comes first: when it cannot be read, the function returns before
// begin_post_capture_actions hands out a token. That token ties the pending actions to this one
// capture.
Result<ScreenshotArtifact> PendingScrollingCapture::complete(shell::Application& app,
                                                             const helper::SidecarScreenshotOutput& record) {
    auto meta = screenshot_metadata_from_sidecar(record, fields_.temp_path, ScreenshotCaptureKind::scrolling);
    if (!meta) {
        remove_quietly(fields_.temp_path);
        return std::unexpected(meta.error());
    }
    CapturedScreenshotTarget captured = fields_;
    captured.metadata = *meta;
    const std::uint64_t token = begin_post_capture_actions(app);
    auto store = app.state<ScreenshotArtifactStore>();
    if (!store) return fail(std::string(screenshot_artifacts::kUnavailable));
    auto pending = TRY(build_pending_post_capture_actions(*store, captured, token));
    return run_post_capture_actions(app, pending);
}

Status start_scrolling_capture_session(shell::Application& app, const ScreenshotCaptureRequest& request,
                                       std::uint32_t flow_id, wm::ScreenshotCaptureReopenGuard reopen,
                                       RestoreFlag restore) {
    auto settings = TRY(settings_of(app));
    const EffectiveActions actions = effective_actions(settings.default_actions, request.actions);
    const std::string id = TRY(create_screenshot_id());
    // The path is settled before the lambda below runs, because the cleanup at the end needs it
    // whatever step fails.
    const fs::path temp = TRY(temp_screenshot_path(id, road_services()->sweep));
    // TRY and return leave only this lambda, not the function. Each failure inside therefore
    // arrives in started, and a single check afterwards removes the temporary file.
    Status started = [&]() -> Status {
        // Points into request.target, so request has to stay alive and unchanged until the
        // region's numbers are copied for start_session.
        const auto* region = std::get_if<helper::RegionTarget>(&request.target);
        if (!region) return fail(std::string(kScrollingNeedsArea));
        auto target = json::write_compact(helper::target_json(request.target));
        if (!target) return fail("Could not encode screenshot target: {}", target.error().message);

        // Held by a local unique_ptr until it moves into the session guards, so an early return
        // from the lambda releases it.
        auto pixel_read = std::make_unique<wm::ScreenshotPixelReadGuard>(wm::begin_screenshot_pixel_read_guard(app));
        // A helper already started for this flow is used if there is one. Otherwise the capture
        // lock is claimed before a new helper is spawned.
        std::optional<helper::ScreenshotHelperSession> session = helper::take_prewarmed_for_region(flow_id);
        if (!session) {
            helper::claim_capture_lock();
            session.emplace(TRY(helper::ScreenshotHelperSession::spawn()));
        }
        if (request.hide_obstructing_windows == false) {
            native_diagnostic::write_line(
                "Ignoring hideObstructingWindows=false for screenshot capture; Quillo UI is always hidden before "
                "reading pixels.");
        }
        // An error drops the session, which kills the program.
        TRY(hide_windows_for_screenshot_pixel_read(app, reopen.snapshot()));

        helper::ScreenshotHelperRequest helper_request;
        // Uses the same reopen guard whose snapshot steered the hiding above. It has to be read
        // here, before the guard is moved away below.
        helper_request.included_window_ids = reopen.snapshot().window_ids();
        helper_request.output = temp;
        helper_request.target = request.target;
        helper_request.apply_watermark = settings.include_watermark;
        helper_request.mode = "scrolling";

        // What complete needs later is stored now, since the request is gone by then. Of the
        // metadata only the kind is known at this point.
        CapturedScreenshotTarget fields;
        fields.temp_path = temp;
        fields.settings = settings;
        fields.id = id;
        fields.target_json = *target;
        fields.access_key = request.access_key;
        fields.api_base_url = request.api_base_url;
        fields.metadata.kind = ScreenshotCaptureKind::scrolling;
        fields.actions = actions;

        scrolling_capture::ScrollingSessionGuards guards;
        guards.reopen = std::make_unique<wm::ScreenshotCaptureReopenGuard>(std::move(reopen));
        guards.pixel_read = std::move(pixel_read);
        // A caller that passes no flag gets a fresh one set to true, so the session has a flag to
        // work with in both cases.
        guards.swept = restore ? restore : std::make_shared<std::atomic<bool>>(true);
        return scrolling_capture::start_session(
            app, scrolling_capture::ScrollingStart{std::move(guards),
                                                   std::make_unique<PendingScrollingCapture>(std::move(fields)),
                                                   std::move(*session), std::move(helper_request),
                                                   {region->x, region->y, region->width, region->height}, flow_id});
    }();
    // After a successful start the file stays, as the pending capture still names it through
    // output().
    if (!started) remove_quietly(temp);
    return started;
}

// Registers the start, claims the flow, hides windows, then runs the blocking start, in that
// order. A missing flow id is an error, while a flow that can no longer be claimed gives null.
Result<nlohmann::json> start_scrolling_picker_selection(shell::Application& app,
                                                        capture_picker::CapturePickerWindowState& picker,
                                                        std::optional<std::uint32_t> picker_flow,
                                                        const ScreenshotCaptureRequest& request) {
    if (!picker_flow) return fail(std::string(kSelectionNotActive));
    const std::uint32_t flow_id = *picker_flow;
    scrolling_capture::begin_start(app, flow_id);
    auto flow = app.state<screenshot_flow::ScreenshotFlowState>();
    if (!flow || !flow->try_begin_region_scrolling(app, flow_id)) {
        // Nothing has been hidden yet, so undoing begin_start is enough and the fuller abort below
        // is not needed.
        scrolling_capture::clear_start(app, flow_id);
        return nlohmann::json(nullptr);
    }
    picker.clear_screenshot_region_flow_id_if_current(flow_id);
    auto reopen = wm::begin_screenshot_capture_reopen_gate(app);
    wm::hide_main_window_if_screenshot_started_hidden(app);
    // Starts as true, so an abort restores the swept windows unless a holder of the flag has set
    // it to false.
    auto restore = std::make_shared<std::atomic<bool>>(true);

    // Shared exit for failures after the flow was claimed. Either the flag or editors still marked
    // as swept is reason enough to restore, and the caller gets the original error.
    auto abort = [&](const Error& error) -> Result<nlohmann::json> {
        scrolling_capture::abort_start(app, flow_id);
        if (restore->load() || wm::has_swept_image_editors(app)) restore_swept_windows_after_capture(app, std::nullopt);
        return std::unexpected(error);
    };
    if (auto hidden = capture_picker::hide_one_shot_screenshot_picker_for_finish(app, picker); !hidden) {
        return abort(hidden.error());
    }
    // The guard moves into the task, and from there into the session.
    auto guard = std::make_shared<std::optional<wm::ScreenshotCaptureReopenGuard>>(std::move(reopen));
    auto started = shell::run_blocking<std::monostate>(
        app.runtime(), "scrolling capture start",
        [&app, request, flow_id, guard, restore]() -> Result<std::monostate> {
            // Moving out of the shared optional empties the guard inside it, so this body may run
            // only once.
            TRY(start_scrolling_capture_session(app, request, flow_id, std::move(**guard), restore));
            return std::monostate{};
        },
        std::nullopt, [](std::string_view why) { return fmt::format("Scrolling capture task failed: {}", why); });
    // An error from the start itself and a failure of the task arrive here alike, and both go
    // through abort.
    if (!started) return abort(started.error());
    return nlohmann::json(nullptr);
}

}  // namespace quillo::desktop::screenshot
