/*
 * Runs scrolling captures through a helper program, one current session at a time. A start is
 * first reserved for a flow, then start_session launches the helper, whose progress and exit
 * callbacks carry the session's id. Finish and cancel only send a command and note what was asked;
 * handle_exit then takes the session out and either completes the pending output or removes it.
 * One mutex guards the reservation and the current session, while events, window calls and
 * completion happen outside it. Ids let late callbacks and timers recognise a session that has
 * been replaced.
 */
#include "screenshots/scrolling_capture.h"

#include <cmath>

#include "quillo/common/clock.h"
#include "quillo/common/diagnostic.h"
#include "screenshots/screenshot_flow.h"
#include "screenshots/screenshot_road.h"
#include "screenshots/screenshot_shortcuts.h"
#include "windows/screenshot_actions.h"

namespace quillo::desktop::scrolling_capture {

namespace helper = screenshot_helper;
namespace wm = window_management;

namespace {

constexpr std::string_view kPreviewPrefix = "data:image/jpeg;base64,";

// May be null; the callers that run during shutdown or only ask a question use this one, and the
// others use sessions(), which aborts.
std::shared_ptr<ScrollingCaptureSessions> sessions_of(const shell::Application& app) {
    return app.state<ScrollingCaptureSessions>();
}

// A missing registration is a wiring fault of the program itself.
ScrollingCaptureSessions& sessions(const shell::Application& app) {
    auto s = sessions_of(app);
    if (!s) {
        native_diagnostic::write_line("Scrolling capture sessions are not registered.");
        std::abort();
    }
    return *s;
}

std::int64_t unix_ms() { return system_clock().unix_ms_now(); }

// A page that misses one asks for the session again.
void emit_updated(shell::Application& app, const nlohmann::json& payload) { app.emit(kUpdatedEvent, payload); }

void end_region_flow(shell::Application& app, std::uint32_t flow_id) {
    if (auto flow = app.state<screenshot_flow::ScreenshotFlowState>()) (void)flow->end_region(app, flow_id);
}

// The helper has no "finishing" state; that one is set by request_finish alone.
ScrollingCaptureStatus status_of(helper::ScrollingTrackingState s) {
    switch (s) {
        case helper::ScrollingTrackingState::tracking: return ScrollingCaptureStatus::tracking;
        case helper::ScrollingTrackingState::lost: return ScrollingCaptureStatus::lost;
        case helper::ScrollingTrackingState::limit: return ScrollingCaptureStatus::limit;
    }
    return ScrollingCaptureStatus::tracking;
}

// JSON has no form for infinity or NaN, so such a coordinate is sent as null.
nlohmann::ordered_json number_or_null(double d) { return std::isfinite(d) ? nlohmann::ordered_json(d) : nullptr; }

void kill_process(ScrollingSession& s) {
    if (s.handle) s.handle->kill();
}

// The session must have a handle, and must be either unpublished or reached under the mutex. If
// the command cannot be sent the program is killed; in both cases the end is marked as cancel, so
// the exit discards the output.
void send_cancel(ScrollingSession& s) {
    if (auto sent = s.handle->send(helper::ScrollingCommand::cancel); !sent) {
        native_diagnostic::write_line("[{}] Quillo screenshot: {}", unix_ms(), sent.error().message);
        kill_process(s);
    }
    s.end = RequestedEnd::cancel;
}

// The timers hold the state weakly: one that fires after the program let go of it does nothing.
void spawn_cancel_kill_timer(shell::Application& app, std::uint32_t id) {
    auto& state = sessions(app);
    std::weak_ptr<ScrollingCaptureSessions> weak = sessions_of(app);
    // Gives a cancelled helper a limited time to leave by itself. The id check spares a newer
    // session that has become current meanwhile.
    state.timers().schedule_after(state.limits().cancel_kill, [weak, id] {
        auto st = weak.lock();
        if (!st) return;
        std::lock_guard lock(st->mutex);
        if (st->inner.current && st->inner.current->id == id) kill_process(*st->inner.current);
    });
}

void spawn_finish_kill_timer(shell::Application& app, std::uint32_t id) {
    auto& state = sessions(app);
    std::weak_ptr<ScrollingCaptureSessions> weak = sessions_of(app);
    state.timers().schedule_after(state.limits().finish_kill, [weak, id] {
        auto st = weak.lock();
        if (!st) return;
        std::lock_guard lock(st->mutex);
        auto& current = st->inner.current;
        // Beyond the id, the end must still be "finish". Setting timed_out before the kill makes
        // handle_exit report the time limit rather than the helper's own error.
        if (!current || current->id != id || current->end != RequestedEnd::finish) return;
        current->timed_out = true;
        kill_process(*current);
    });
}

// Swept windows come back if either this session's flag or the window side says some were swept;
// otherwise nothing is touched.
void restore_if_swept(shell::Application& app, const ScrollingSessionGuards& guards) {
    if (guards.swept->load() || wm::has_swept_image_editors(app))
        screenshot::restore_swept_windows_after_capture(app, std::nullopt);
}

}  // namespace

std::string_view to_string(ScrollingCaptureStatus s) {
    switch (s) {
        case ScrollingCaptureStatus::tracking: return "tracking";
        case ScrollingCaptureStatus::lost: return "lost";
        case ScrollingCaptureStatus::limit: return "limit";
        case ScrollingCaptureStatus::finishing: return "finishing";
    }
    return "tracking";
}

// Letting go of a session ends its program, so a replaced or dropped session needs no separate
// stop.
ScrollingSession::~ScrollingSession() {
    if (handle) {
        handle->kill();
        handle->close_stdin();
    }
}

bool ScrollingCaptureSessions::session_is_current(std::uint32_t id) {
    std::lock_guard lock(mutex);
    return inner.current && inner.current->id == id;
}

nlohmann::ordered_json to_json(const ScrollingCaptureRegion& r) {
    return {{"x", number_or_null(r.x)},
            {"y", number_or_null(r.y)},
            {"width", number_or_null(r.width)},
            {"height", number_or_null(r.height)}};
}

// Reads the session's fields without locking; the caller must hold the mutex when the session is
// the current one.
nlohmann::json updated_json(const ScrollingSession& s) {
    return {{"sessionId", s.id},
            {"revision", s.revision},
            {"width", s.width},
            {"height", s.height},
            {"state", to_string(s.state)},
            {"preview", s.preview ? nlohmann::json(*s.preview) : nullptr}};
}

// Adds the region to what an update carries, for a page that asks for the whole session.
nlohmann::json snapshot_json(const ScrollingSession& s) {
    return {{"sessionId", s.id},
            {"revision", s.revision},
            {"region", nlohmann::json(to_json(s.region))},
            {"width", s.width},
            {"height", s.height},
            {"state", to_string(s.state)},
            {"preview", s.preview ? nlohmann::json(*s.preview) : nullptr}};
}

// Removes the output and the partial files beside it, ignoring errors, as the files may not exist.
void remove_scrolling_output(const fs::path& output) {
    std::error_code ec;
    fs::remove(output, ec);
    const std::string prefix = "." + output.filename().string() + ".";
    for (const auto& entry : fs::directory_iterator(output.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        // The length test demands at least one character between prefix and ".tmp". For "a.png"
        // the prefix ".a.png." has 7 characters, so ".a.png.x.tmp" (12) goes, while ".a.png.tmp"
        // (10), where the dots overlap, stays.
        if (name.size() > prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".tmp")) {
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
        }
    }
}

// Reserves the start for this flow before any session exists, so a cancel arriving meanwhile has a
// place to be recorded. A later call takes the reservation over.
void begin_start(shell::Application& app, std::uint32_t flow_id) {
    auto& st = sessions(app);
    std::lock_guard lock(st.mutex);
    st.inner.reserved_flow = flow_id;
    st.inner.start = StartState::pending;
}

void clear_start(shell::Application& app, std::uint32_t flow_id) {
    auto& st = sessions(app);
    std::lock_guard lock(st.mutex);
    // The flow must match, so an old flow that cleans up late cannot clear a newer reservation.
    if (st.inner.start != StartState::none && st.inner.reserved_flow == flow_id) st.inner.start = StartState::none;
}

// Undoes a start that will not reach start_session: the reservation, the windows and the region
// flow.
void abort_start(shell::Application& app, std::uint32_t flow_id) {
    clear_start(app, flow_id);
    wm::hide_scrolling_capture_windows(app);
    end_region_flow(app, flow_id);
}

// Turns the reservation into the current session and shows its windows. It fails when the
// reservation is gone or belongs to another flow, when the helper cannot start, or when the
// windows cannot be shown.
Status start_session(shell::Application& app, ScrollingStart start) {
    auto& st = sessions(app);
    std::optional<ScrollingSession> replaced;
    std::uint32_t id = 0;
    bool cancel_requested = false;
    {
        std::unique_lock lock(st.mutex);
        if (st.inner.start == StartState::none || st.inner.reserved_flow != start.flow_id) {
            lock.unlock();
            return fail(std::string(kNoLongerActive));  // dropping the start kills its program
        }
        // Read before the reservation is cleared, since a cancel that came during preparation is
        // recorded only there.
        cancel_requested = st.inner.start == StartState::pending_cancel;
        st.inner.start = StartState::none;
        // The id must exist before the helper starts, because both callbacks capture it.
        id = screenshot_flow::next_counter(st.inner.last_session_id);
        st.inner.last_session_id = id;
        // Under the lock, so a progress line or an exit that comes at once waits for the session.
        auto handle = helper::start_scrolling(
            std::move(start.session), start.request,
            [&app, id](const helper::ScrollingHelperProgress& p) { handle_progress(app, id, p); },
            [&app, id](helper::ScrollingHelperExit e) { handle_exit(app, id, std::move(e)); });
        if (!handle) {
            lock.unlock();
            return std::unexpected(handle.error());
        }
        ScrollingSession s;
        s.id = id;
        s.flow_id = start.flow_id;
        s.region = start.region;
        s.handle.emplace(std::move(*handle));
        s.pending = std::move(start.pending);
        s.guards = std::move(start.guards);
        if (cancel_requested) send_cancel(s);
        // The previous session is moved out here and destroyed only after the lock is released, so
        // ending its program and dropping its guards does not hold up other users of the state.
        replaced = std::exchange(st.inner.current, std::move(s));
    }
    replaced.reset();
    // The cancel was already sent above; the windows are not shown, and the timer ends a helper
    // that does not react.
    if (cancel_requested) {
        spawn_cancel_kill_timer(app, id);
        return {};
    }

    const wm::RectF region{start.region.x, start.region.y, start.region.width, start.region.height};
    Status shown = wm::prepare_scrolling_capture_windows(app, region);
    if (shown) {
        // The payload is copied under the lock and sent after it, so the event is not emitted
        // while the mutex is held.
        std::optional<nlohmann::json> payload;
        {
            std::lock_guard lock(st.mutex);
            if (st.inner.current && st.inner.current->id == id) payload = updated_json(*st.inner.current);
        }
        if (payload) emit_updated(app, *payload);
        shown = wm::order_scrolling_capture_windows_front(app);
    }
    // Without windows the user could not steer the capture, so the session is dropped if it is
    // still current, which kills its helper. A late exit then finds no matching session and
    // returns.
    if (!shown) {
        std::optional<ScrollingSession> dropped;
        {
            std::lock_guard lock(st.mutex);
            if (st.inner.current && st.inner.current->id == id) dropped = std::exchange(st.inner.current, std::nullopt);
        }
        dropped.reset();
        return shown;
    }
    // The session may have ended while the windows were coming up, after handle_exit had hidden
    // them; hiding them again keeps them from staying open.
    if (!st.session_is_current(id)) wm::hide_scrolling_capture_windows(app);
    return {};
}

void handle_progress(shell::Application& app, std::uint32_t id, const helper::ScrollingHelperProgress& p) {
    auto& st = sessions(app);
    nlohmann::json payload;
    {
        std::lock_guard lock(st.mutex);
        auto& s = st.inner.current;
        // Lines from a replaced session, or after a cancel, are dropped without an event.
        if (!s || s->id != id || s->end == RequestedEnd::cancel) return;
        s->width = p.width;
        s->height = p.height;
        // Once finish was asked, the state stays "finishing" while size and preview still follow
        // the helper.
        if (s->end == RequestedEnd::none) s->state = status_of(p.state);
        // A line without a preview keeps the last picture instead of clearing it.
        if (p.preview && !p.preview->empty()) s->preview = std::string(kPreviewPrefix) + *p.preview;
        s->revision = screenshot_flow::next_counter(s->revision);
        payload = updated_json(*s);
    }
    emit_updated(app, payload);
}

// The one place where a session that ran to its exit is wound up. Only the first exit with the
// current id gets past the check, so the output is handled once.
void handle_exit(shell::Application& app, std::uint32_t id, helper::ScrollingHelperExit exit) {
    auto& st = sessions(app);
    // Counted until the session taken below is gone too: its guards and handle go last, and the
    // application must outlive them.
    struct ExitDone {
        ScrollingCaptureSessions& st;
        bool counted = false;
        ~ExitDone() {
            if (counted) --st.exits_running;
        }
    } exit_done{st};
    // Locals are destroyed in reverse order, so the session goes before exit_done lowers the
    // count.
    std::optional<ScrollingSession> taken;
    {
        std::lock_guard lock(st.mutex);
        if (!st.inner.current || st.inner.current->id != id) return;
        taken = std::exchange(st.inner.current, std::nullopt);
        // Raised under the lock that empties the current session, so a check of session_is_running
        // followed by session_exit_is_running meets no gap between the two.
        ++st.exits_running;
        exit_done.counted = true;
    }
    ScrollingSession& s = *taken;
    kill_process(s);
    if (s.handle) s.handle->close_stdin();
    wm::hide_scrolling_capture_windows(app);
    end_region_flow(app, s.flow_id);

    std::optional<std::string> error;
    // A helper that finishes without being asked is saved too; only a cancel turns a finished
    // capture away.
    if (s.end != RequestedEnd::cancel && exit.kind == helper::ScrollingHelperExit::Kind::finished) {
        // The pixel-read guard is released before completion, the reopen guard only after it,
        // whether saving worked or not.
        s.guards.pixel_read.reset();
        auto done = s.pending ? s.pending->complete(app, exit.output)
                              : Result<screenshot_artifacts::ScreenshotArtifact>(fail("Scrolling capture has no pending output."));
        s.guards.reopen.reset();
        restore_if_swept(app, s.guards);
        if (!done) screenshot_shortcuts::report_screenshot_shortcut_error(app, done.error().message);
        return;
    }
    // Only a failed exit that nobody cancelled produces a message; every other exit that reaches
    // this point discards its output silently.
    if (s.end != RequestedEnd::cancel && exit.kind == helper::ScrollingHelperExit::Kind::failed) {
        error = s.timed_out ? std::string(kTimedOutWhileSaving) : exit.error;
    }
    if (s.pending) remove_scrolling_output(s.pending->output());
    s.guards.pixel_read.reset();
    s.guards.reopen.reset();
    restore_if_swept(app, s.guards);
    if (error) {
        native_diagnostic::write_line("Scrolling capture failed: {}", *error);
        screenshot_shortcuts::report_screenshot_shortcut_error(app, *error);
    }
}

// The answer tells whether a session or start exists for the request, not whether a finish was
// sent. Without an id it applies to the current session.
bool request_finish(shell::Application& app, std::optional<std::uint32_t> id) {
    auto& st = sessions(app);
    nlohmann::json payload;
    std::uint32_t session_id = 0;
    {
        std::lock_guard lock(st.mutex);
        auto& s = st.inner.current;
        // During a start the answer is true although nothing is finished, so a caller does not
        // take the capture for absent.
        if (!s) return st.inner.start != StartState::none;
        if (id && s->id != *id) return false;
        if (s->end != RequestedEnd::none) return true;
        if (s->width == 0) return true;  // nothing to save yet
        if (auto sent = s->handle->send(helper::ScrollingCommand::finish); !sent) {
            native_diagnostic::write_line("[{}] Quillo screenshot: {}", unix_ms(), sent.error().message);
            kill_process(*s);
        }
        // Set under the same lock as the send, so an exit that follows at once already sees the
        // request. The new revision tells the pages that the session changed.
        s->end = RequestedEnd::finish;
        s->state = ScrollingCaptureStatus::finishing;
        s->revision = screenshot_flow::next_counter(s->revision);
        payload = updated_json(*s);
        session_id = s->id;
    }
    emit_updated(app, payload);
    spawn_finish_kill_timer(app, session_id);
    return true;
}

bool request_cancel(shell::Application& app, std::optional<std::uint32_t> id) {
    auto& st = sessions(app);
    std::uint32_t session_id = 0;
    {
        std::lock_guard lock(st.mutex);
        auto& s = st.inner.current;
        if (!s) {
            // A start has no session id yet, so only a request without one can cancel it;
            // start_session picks the mark up later.
            if (!id && st.inner.start != StartState::none) {
                st.inner.start = StartState::pending_cancel;
                return true;
            }
            return false;
        }
        if (id && s->id != *id) return false;
        // The first request wins: a cancel that comes after finish is answered with true but does
        // not stop the saving.
        if (s->end != RequestedEnd::none) return true;
        send_cancel(*s);
        session_id = s->id;
    }
    wm::hide_scrolling_capture_windows(app);
    spawn_cancel_kill_timer(app, session_id);
    return true;
}

void end_for_exit(shell::Application& app) {
    auto st = sessions_of(app);
    if (!st) return;
    std::lock_guard lock(st->mutex);
    // A start still being prepared is marked too, so a session that comes out of it is cancelled
    // at once.
    if (st->inner.start != StartState::none) st->inner.start = StartState::pending_cancel;
    auto& s = st->inner.current;
    // A capture that is already saving is left to finish; any other is killed directly instead of
    // being asked to cancel.
    if (!s || s->end == RequestedEnd::finish) return;
    s->end = RequestedEnd::cancel;
    kill_process(*s);
}

bool session_is_running(const shell::Application& app) {
    auto st = sessions_of(app);
    if (!st) return false;
    std::lock_guard lock(st->mutex);
    // A reserved start counts as running, before the helper exists.
    return st->inner.start != StartState::none || st->inner.current.has_value();
}

bool session_exit_is_running(const shell::Application& app) {
    auto st = sessions_of(app);
    return st && st->exits_running.load() > 0;
}

nlohmann::json get_scrolling_capture_session(shell::Application& app) {
    auto& st = sessions(app);
    std::lock_guard lock(st.mutex);
    // No session is answered with JSON null, not with an error.
    if (!st.inner.current) return nullptr;
    return snapshot_json(*st.inner.current);
}

Status fit_scrolling_capture_controls(shell::Application& app, double height) {
    auto& st = sessions(app);
    std::optional<ScrollingCaptureRegion> region;
    {
        std::lock_guard lock(st.mutex);
        // The region is copied so that the window call runs without the lock; without a session
        // the request succeeds and does nothing.
        if (st.inner.current) region = st.inner.current->region;
    }
    if (!region) return {};
    return wm::fit_scrolling_capture_controls_window(app, wm::RectF{region->x, region->y, region->width, region->height},
                                                     height);
}

// Passes no id, so it reaches whichever session is current, and is also true during a start or
// before the first progress.
bool finish_running_scrolling_capture(shell::Application& app) { return request_finish(app, std::nullopt); }

}  // namespace quillo::desktop::scrolling_capture
