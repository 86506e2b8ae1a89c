/*
 * Turns a finished picker selection into a screenshot artifact. The entry point checks the request
 * against the open picker and takes the picker's finish token, then either starts a scrolling
 * capture or runs the still capture in finish_region. That one claims the region flow, hides the
 * picker, captures on the blocking pool and builds the artifact from the captured file. Claim and
 * token travel in one PickerFinishHold, which the exits after the token is taken give back through
 * release_screenshot_picker_finish.
 */
#include "screenshots/screenshot_picker_finish.h"

#include <future>
#include <memory>

#include "quillo/common/clock.h"
#include "quillo/common/diagnostic.h"
#include "screenshots/screenshot_flow.h"
#include "screenshots/screenshot_scrolling.h"
#include "shell/runtime.h"
#include "windows/capture_picker.h"
#include "windows/reopen_gates.h"
#include "windows/window_management.h"

namespace quillo::desktop::screenshot {

namespace {

namespace wm = window_management;
using capture_picker::CapturePickerWindowState;

std::int64_t unix_ms() { return system_clock().unix_ms_now(); }

// Runs body on the blocking pool and waits at most limit; the time limit has its own text, every
// other failure of the task is task_failed with its cause.
template <class T>
Result<T> blocking_step(shell::Application& app, std::string_view what, std::optional<std::chrono::milliseconds> limit,
                        std::function<Result<T>()> body, std::string_view timed_out, std::string_view task_failed) {
    bool overran = false;
    const std::string failed(task_failed);
    auto r = shell::run_blocking<T>(
        app.runtime(), what, std::move(body), limit, [&](std::string_view cause) {
            // The time limit is recognised by this exact text from run_blocking; with any other
            // wording a timeout would be reported as task_failed.
            if (cause == "it did not finish in time") overran = true;
            return fmt::vformat(failed, fmt::make_format_args(cause));
        });
    if (!r && overran && !timed_out.empty()) return fail(std::string(timed_out));
    return r;
}

// The failure text of a step with its cause in place of "{}".
std::function<std::string(std::string_view)> failed_with(std::string_view text) {
    // The pattern is copied into the closure, so the returned function does not depend on the
    // caller's string_view staying alive.
    return [text = std::string(text)](std::string_view cause) { return fmt::vformat(text, fmt::make_format_args(cause)); };
}

// Whether a request may finish the picker that is open now.
bool request_is_current(const capture_picker::CapturePickerSession& session,
                        std::optional<std::uint32_t> picker_flow, std::optional<std::uint32_t> request_flow) {
    // Outside one-shot mode only a request without a flow passes. In one-shot mode both sides must
    // agree: picker 7 with request 7 passes, while 7 with 6, 7 with none and none with 7 are
    // stale.
    if (!session.one_shot()) return !request_flow;
    if (!request_flow) return !picker_flow;
    return picker_flow == request_flow;
}

Result<nlohmann::json> finish_region(shell::Application& app, CapturePickerWindowState& picker,
                                     const capture_picker::CapturePickerSession& session,
                                     std::optional<std::uint32_t> picker_flow, const ScreenshotCaptureRequest& request,
                                     PickerFinishHold& hold, std::chrono::milliseconds limit) {
    auto flow = app.state<screenshot_flow::ScreenshotFlowState>();
    if (session.one_shot()) {
        // A one-shot picker and a request that both lack a flow count as current, so that pair
        // gets as far as here and is answered with an error instead of null.
        if (!picker_flow) {
            release_screenshot_picker_finish(app, picker, hold);
            return fail(std::string(kSelectionNotActive));
        }
        // hold.flow is still empty here, so this release gives back only the token and does not
        // end a flow that this call failed to claim.
        if (!flow || !flow->try_begin_region_finish(app, *picker_flow)) {
            release_screenshot_picker_finish(app, picker, hold);
            return nlohmann::json(nullptr);
        }
        picker.clear_screenshot_region_flow_id_if_current(*picker_flow);
        hold.flow = *picker_flow;
    }

    // Held in an optional so that it can be ended by hand below, before the windows are restored,
    // and not at the end of the scope.
    std::optional<wm::ScreenshotCaptureReopenGuard> gate(wm::begin_screenshot_capture_reopen_gate(app));
    const ScreenshotWindowSnapshot snapshot = gate->snapshot();
    wm::hide_main_window_if_screenshot_started_hidden(app);
    // Shared with the capture task, which may still be running when the wait ends at the limit; a
    // plain local would be gone by then. It starts true only when a region flow was claimed.
    auto restore = std::make_shared<std::atomic<bool>>(hold.flow.has_value());

    // The steps run inside a lambda so that a failing TRY leaves only the lambda, and the release,
    // gate and window restore after it still happen.
    Result<nlohmann::json> result = [&]() -> Result<nlohmann::json> {
        TRY(capture_picker::hide_one_shot_screenshot_picker_for_finish(app, picker));
        if (hold.flow && flow) (void)flow->mark_region_picker_hidden_for_capture(*hold.flow);
        // Copied out because releasing the hold empties it while the task may still need them. The
        // 0 only fills the gap when no flow is claimed; claimed tells the two apart.
        const bool claimed = hold.flow.has_value();
        const std::uint32_t flow_id = hold.flow.value_or(0);
        // A capture the user is told failed must not turn up later: past the limit the task is
        // abandoned, which stops its capture program and removes the file it reserved.
        auto abandon = std::make_shared<CaptureAbandon>();
        auto captured = blocking_step<CapturedScreenshotTarget>(
            app, "finish_screenshot_picker_selection", limit,
            [&app, request, claimed, flow_id, restore, snapshot, abandon] {
                return capture_screenshot_target_to_temp_file(app, request, claimed, flow_id, restore, snapshot, abandon);
            },
            kCaptureTimedOut, "Screenshot task failed: {}");
        if (!captured) {
            abandon->abandon();
            release_screenshot_picker_finish(app, picker, hold);
            return std::unexpected(captured.error());
        }
        const std::uint64_t number = begin_post_capture_actions(app);
        // Let go before the artifact steps, so that slow post-capture work does not keep the flow
        // claimed or block the next finish.
        release_screenshot_picker_finish(app, picker, hold);
        auto store = app.state<ScreenshotArtifactStore>();
        if (!store) return fail(std::string(screenshot_artifacts::kUnavailable));
        // The later steps wait as a capture command does, so that the answer is what the
        // post-capture actions (text recognition, upload retries) came to.
        auto pending = TRY(run_capture_task<PendingPostCaptureActions>(
            app, "screenshot artifact",
            [store, captured = *captured, number] { return build_pending_post_capture_actions(*store, captured, number); },
            failed_with("Screenshot artifact task failed: {}")));
        auto artifact = TRY(run_capture_task<ScreenshotArtifact>(
            app, "screenshot post-capture", [&app, pending] { return run_post_capture_actions(app, pending); },
            failed_with("Screenshot post-capture task failed: {}")));
        return nlohmann::json(screenshot_artifacts::to_json(artifact));
    }();

    // Needed when hiding the picker failed, since that path returns with the hold still full;
    // after the other paths it finds nothing to do.
    release_screenshot_picker_finish(app, picker, hold);
    gate.reset();
    if (restore->load() || wm::has_swept_image_editors(app)) restore_swept_windows_after_capture(app, std::nullopt);
    return result;
}

}  // namespace

// The hold is emptied before anything is called, which makes a repeated release harmless. The
// token goes last, so that the old flow is already ended and its id cleared when another finish
// can begin.
void release_screenshot_picker_finish(shell::Application& app, CapturePickerWindowState& picker,
                                      PickerFinishHold& hold) {
    const auto flow = std::exchange(hold.flow, std::nullopt);
    const auto token = std::exchange(hold.token, std::nullopt);
    if (flow) {
        if (auto state = app.state<screenshot_flow::ScreenshotFlowState>()) (void)state->end_region(app, *flow);
        picker.clear_screenshot_region_flow_id_if_current(*flow);
    }
    if (token) picker.end_finish_selection(*token);
}

Result<nlohmann::json> finish_screenshot_picker_selection(shell::Application& app,
                                                          const ScreenshotCaptureRequest& request,
                                                          std::chrono::milliseconds limit) {
    // Matched with the page's "Capture selection finish sent" entry when the way here is timed.
    native_diagnostic::write_line("[{}] Quillo screenshot: picker finish arrived (flow {})", unix_ms(),
                                  request.picker_flow_id ? std::to_string(*request.picker_flow_id) : "none");
    auto picker = capture_picker::picker_state(app);
    if (!picker) return fail(std::string(capture_picker::kSessionUnavailable));
    const auto session = TRY(picker->session());
    const auto picker_flow = TRY(picker->screenshot_region_flow_id());
    // A stale request is answered with null and not an error, and it returns before the token is
    // taken, so there is nothing to release.
    if (!request_is_current(session, picker_flow, request.picker_flow_id)) return nlohmann::json(nullptr);
    PickerFinishHold hold;
    hold.token = picker->try_begin_finish_selection();
    if (!hold.token) return nlohmann::json(nullptr);

    // The scrolling road gets the picker's flow but no claim is made on it here, so the release
    // gives back only the token, whether or not the start succeeded. The limit applies to still
    // captures alone.
    if (session.one_shot() && session.scrolling) {
        auto started = start_scrolling_picker_selection(app, *picker, picker_flow, request);
        release_screenshot_picker_finish(app, *picker, hold);
        return started;
    }
    return finish_region(app, *picker, session, picker_flow, request, hold, limit);
}

}  // namespace quillo::desktop::screenshot
