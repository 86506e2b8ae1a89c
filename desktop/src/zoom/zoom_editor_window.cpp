/*
 * Opens or focuses the single editor window and hands it a recording through one process-wide
 * slot. A request is stored in the slot first; then the window is created or, if it already
 * exists, sent an event. The event carries no data, so what to show is learned by calling
 * take_zoom_editor_open_request. The other two open functions end in the overload with a
 * timestamp, which does the work. The active take pin is independent of the slot and goes straight
 * to recording_storage.
 */
#include "zoom/zoom_editor_window.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include "account/access_control.h"
#include "quillo/common/guarded.h"
#include "recording/recording_storage.h"
#include "shell/application.h"
#include "windows/main_thread.h"
#include "windows/reopen_gates.h"

namespace quillo::desktop::zoom {

namespace {

// The opener adds 1 to the value fetch_add returns, so the first request gets id 1, and 0 remains
// the default of a request nobody numbered.
std::atomic<std::uint64_t> g_open_sequence{0};

// One slot, not a queue: a later open overwrites a request that has not been collected yet. The
// local static is built on first use.
Guarded<std::optional<ZoomEditorOpenRequest>>& pending_request() {
    static Guarded<std::optional<ZoomEditorOpenRequest>> pending{std::string(kRequestUnavailable)};
    return pending;
}

std::string percent_encode(std::string_view text) { return access_control::encode_path_segment(text); }

}  // namespace

nlohmann::ordered_json to_json(const ZoomEditorOpenRequest& r) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["requestId"] = r.request_id;
    o["recordingId"] = r.recording_id;
    o["timestampSeconds"] = r.timestamp_seconds ? nlohmann::ordered_json(*r.timestamp_seconds) : nlohmann::ordered_json(nullptr);
    return o;
}

std::string editor_window_url(const std::optional<std::string>& recording_id) {
    std::string url = "index.html?window=zoom-editor";
    // An empty id counts as no id, as it does in the opener. The timestamp is not part of the
    // address; it travels only in the pending request.
    if (recording_id && !recording_id->empty()) url += "&recordingId=" + percent_encode(*recording_id);
    return url;
}

Status open_zoom_editor_window(shell::Application& app, const std::optional<std::string>& recording_id,
                               const std::function<void()>& on_created) {
    return open_zoom_editor_window(app, recording_id, std::nullopt, on_created);
}

Status open_zoom_editor_window(shell::Application& app, const std::optional<std::string>& recording_id,
                               std::optional<double> timestamp_seconds, const std::function<void()>& on_created) {
    // Never waits behind a screenshot window transition: a busy one refuses the open.
    window_management::SerialLock serial;
    if (auto actions = app.state<window_management::ScreenshotActionsWindowState>()) {
        // The lock object is declared outside this block so that it is held until the function
        // returns, not just during the check. Without the registered state no lock is taken and
        // the open goes on.
        serial = actions->try_lock_hud_show_serial();
        if (!serial.owns_lock()) return fail("Cannot open the editor while a screenshot window is busy.");
    }
    // These refusals come before the slot is written, so a refused open leaves an earlier pending
    // request as it was.
    if (window_management::screenshot_owned_activity_is_active(app) ||
        window_management::screenshot_pixel_read_is_active(app))
        return fail("Finish or cancel the screenshot before opening the editor.");
    std::optional<std::string> stored;
    if (recording_id && !recording_id->empty()) {
        const std::uint64_t id = g_open_sequence.fetch_add(1) + 1;
        // Filled before the window is created or notified, so a page that asks at once already
        // finds its request.
        TRY(pending_request().with([&](std::optional<ZoomEditorOpenRequest>& slot) {
            slot = ZoomEditorOpenRequest{id, *recording_id, timestamp_seconds};
        }));
        stored = recording_id;
    }
    // Creating a window may take up to 10 s on the main thread.
    return window_management::on_main_thread(app, "the editor window", [&app, stored, on_created]() -> Status {
        auto& backend = app.backend();
        const std::string label(kEditorLabel);
        // Checked inside the main-thread task, right beside the creation that depends on it.
        if (!backend.window_state(label)) {
            shell::WindowConfig w;
            w.label = label;
            w.title = "Quillo Editor";
            w.url = editor_window_url(stored);
            w.width = 1100;
            w.height = 900;
            w.visible = true;
            w.focus = true;
            if (auto s = backend.create_window(w); !s) return fail("Could not create zoom-editor window: {}", s.error().message);
            if (on_created) on_created();
            return {};
        }
        // Without an id an existing window is only brought forward, with no event. The results of
        // showing and focusing are dropped, so the call still succeeds if either fails.
        if (stored) app.emit_to(label, kOpenRecordingEvent, nullptr);
        (void)backend.show_window(label);
        (void)backend.focus_window(label);
        return {};
    }, shell::kWindowCreateLimit);
}

Status open_zoom_editor_at(shell::Application& app, std::string_view recording_id, double timestamp_seconds) {
    // NaN needs the isfinite test, because comparing it with 0 is false and would let it through.
    // Zero is accepted.
    if (!std::isfinite(timestamp_seconds) || timestamp_seconds < 0) return fail("The video timestamp is invalid.");
    const std::string id = TRY(access_control::validate_recording_id(recording_id));
    const auto take = TRY(recording_storage::take_dir(id));
    struct stat st {};
    // A take counts as present only if its manifest.json is a regular file; the folder alone is
    // not enough.
    if (::stat((take / "manifest.json").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("This recording is no longer on this computer.");
    return open_zoom_editor_window(app, id, timestamp_seconds);
}

Result<std::optional<ZoomEditorOpenRequest>> take_zoom_editor_open_request() {
    // The exchange reads and empties the slot under one lock, so two callers cannot both receive
    // the same request.
    return pending_request().with([](std::optional<ZoomEditorOpenRequest>& slot) { return std::exchange(slot, std::nullopt); });
}

// Pins a take when recording_id is given, which wins if both ids are present. A release must name
// the take it lets go, so that a late release does not drop a pin that has since moved to another
// take.
Status zoom_set_active_take(const std::optional<std::string>& recording_id,
                            const std::optional<std::string>& only_if_current, std::uint64_t epoch) {
    if (recording_id) {
        const std::string id = TRY(access_control::validate_recording_id(*recording_id));
        // Called only for its error: an id whose folder cannot be resolved is not pinned.
        TRY(recording_storage::take_dir(id));
        recording_storage::set_active_take(epoch, id);
        return {};
    }
    if (only_if_current) {
        const std::string id = TRY(access_control::validate_recording_id(*only_if_current));
        recording_storage::clear_active_take_if_current(epoch, id);
        return {};
    }
    return fail("Releasing the active take requires the id of the pin being released.");
}

}  // namespace quillo::desktop::zoom
