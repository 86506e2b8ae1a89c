/*
 * Runs the region screenshot's phases, lets the newest capture's follow-up work win, and tracks
 * who owns the one global Escape key that the region flow and the capture history share. A region
 * goes from idle to selecting, then to finishing or scrolling, and back to idle. State changes
 * happen in short sections under inner_'s lock, while cursor, event and shortcut calls run after
 * the lock is released. Escape work is spawned as tasks that take shortcut_lock_ one at a time;
 * since a flow may have ended before its task runs, each task checks ownership again before it
 * touches the key.
 */
#include "screenshot_flow.h"

#include <algorithm>
#include <limits>

#include "quillo/common/diagnostic.h"
#include "screenshot_shortcuts.h"

namespace quillo::desktop::screenshot_flow {

namespace {

void log_line(std::string_view message) { native_diagnostic::write_line("{}", message); }

}  // namespace

// With this default a region still begins, but no flow becomes the cursor's owner and so no pop
// follows.
Status FlowServices::push_crosshair_cursor(shell::Application&) {
    return fail("The crosshair cursor is not available yet.");
}
Status FlowServices::pop_cursor(shell::Application&) { return {}; }
Status FlowServices::force_cancel_one_shot_screenshot_picker(shell::Application&) {
    return fail("The screenshot picker is not available yet.");
}

// Lists the main window first, then the zoom editor, then the editors; absent windows leave no
// gap, and a snapshot with none gives an empty list.
std::vector<std::uint32_t> ScreenshotWindowSnapshot::window_ids() const {
    std::vector<std::uint32_t> out;
    if (main_window) out.push_back(*main_window);
    if (zoom_editor_window) out.push_back(*zoom_editor_window);
    out.insert(out.end(), editor_windows.begin(), editor_windows.end());
    return out;
}

ScreenshotFlowState::ScreenshotFlowState(const Clock& clock, std::shared_ptr<FlowServices> services, FlowLimits limits)
    : clock_(clock), services_(std::move(services)), limits_(limits) {}

void ScreenshotFlowState::set_services(std::shared_ptr<FlowServices> services) { services_ = std::move(services); }

// ---- queries ----

bool ScreenshotFlowState::region_is_active() const {
    return inner_.with([](const ScreenshotFlowInner& s) { return s.phase != RegionPhase::idle; }).value_or(false);
}

bool ScreenshotFlowState::region_flow_is_active(ScreenshotRegionFlowId id) const {
    // True only while selecting, unlike region_is_active, which also covers finishing and
    // scrolling.
    return inner_.with([&](const ScreenshotFlowInner& s) { return s.region_flow == id && s.phase == RegionPhase::selecting; })
        .value_or(false);
}

bool ScreenshotFlowState::region_escape_flow_is_live(ScreenshotRegionFlowId id) const {
    return inner_
        .with([&](const ScreenshotFlowInner& s) {
            // Scrolling counts here because Escape still cancels it; finishing does not, since the
            // key is released on entering that phase.
            return s.region_flow == id && (s.phase == RegionPhase::selecting || s.phase == RegionPhase::scrolling);
        })
        .value_or(false);
}

std::optional<ScreenshotWindowSnapshot> ScreenshotFlowState::region_window_snapshot() const {
    return inner_
        .with([](const ScreenshotFlowInner& s) {
            // The snapshot is copied out and stays available in finishing and scrolling, until the
            // flow is cleared.
            return s.region_flow ? std::optional(s.snapshot) : std::nullopt;
        })
        .value_or(std::nullopt);
}

bool ScreenshotFlowState::capture_history_escape_is_owned() const {
    return inner_.with([](const ScreenshotFlowInner& s) { return s.history_escape_owner.has_value(); }).value_or(false);
}

bool ScreenshotFlowState::region_cancel_shortcut_owner_is_live() const {
    // The first test is needed because two empty optionals compare equal: with no flow and no
    // owner the answer must be no. If the state gives no value the answer is yes, so that callers
    // leave the key registered. The phase is not looked at, so a finishing flow whose release task
    // has not run yet still counts as owner.
    return inner_.with([](const ScreenshotFlowInner& s) { return s.region_flow && s.escape_owner == s.region_flow; })
        .value_or(true);
}

bool ScreenshotFlowState::post_capture_actions_are_latest(std::uint64_t token) const {
    // Token 0 is what begin_post_capture_actions returns when it could not get a number; such a
    // run goes ahead. Otherwise only the newest passes: once 5 is given out, 4 is stale.
    return inner_.with([&](const ScreenshotFlowInner& s) { return token == 0 || token == s.latest_post_capture_token; })
        .value_or(true);
}

bool ScreenshotFlowState::region_cancel_owns_escape() const {
    return inner_
        .with([](const ScreenshotFlowInner& s) {
            return s.region_flow && (s.phase == RegionPhase::selecting || s.phase == RegionPhase::scrolling) &&
                   s.escape_owner == s.region_flow;
        })
        .value_or(false);
}

// ---- the region flow ----

std::optional<ScreenshotRegionFlowId> ScreenshotFlowState::try_begin_region(shell::Application& app,
                                                                             ScreenshotWindowSnapshot snapshot) {
    auto began = inner_.with([&](ScreenshotFlowInner& s) -> std::optional<ScreenshotRegionFlowId> {
        // Finishing and scrolling block a new region too, so a flow must be cleared before the
        // next can begin.
        if (s.phase != RegionPhase::idle) return std::nullopt;
        // A pause follows each cleared flow. A start exactly at the stored time is allowed, and
        // the time is then dropped.
        if (s.next_region_allowed_at) {
            if (clock_.now() < *s.next_region_allowed_at) return std::nullopt;
            s.next_region_allowed_at.reset();
        }
        s.last_region_flow_id = next_counter(s.last_region_flow_id);
        s.region_flow = s.last_region_flow_id;
        s.snapshot = std::move(snapshot);
        s.picker_hidden_for_capture = false;
        s.phase = RegionPhase::selecting;
        return s.last_region_flow_id;
    });
    if (!began || !*began) return std::nullopt;
    const ScreenshotRegionFlowId id = **began;

    // The push runs outside the lock, so the flow may have ended meanwhile: only a flow that
    // still selects keeps the cursor.
    if (services_->push_crosshair_cursor(app)) {
        auto kept = inner_.with([&](ScreenshotFlowInner& s) {
            // Comparing the id as well as the phase keeps a newer flow, begun during the push,
            // from being given this push.
            if (s.region_flow != id || s.phase != RegionPhase::selecting) return false;
            s.crosshair_owner = id;
            return true;
        });
        // Balances the push when the flow did not take the cursor. Once it is the owner, whoever
        // clears crosshair_owner does the pop instead.
        if (!kept || !*kept) (void)services_->pop_cursor(app);
    }
    // Only queues the registration, so the id is returned before Escape is known to work. A
    // failure there ends the picker later.
    spawn_register_region_cancel(app, id);
    services_->prewarm_for_region(app, id);
    return id;
}

// Runs inside the caller's locked section, after the caller has matched the id. It resets the
// state and reports what is left to do outside the lock. It leaves escape_owner alone: the release
// task spawned by after_clear needs it to know that the key is this flow's to give back.
ScreenshotFlowState::Cleared ScreenshotFlowState::clear_region(ScreenshotFlowInner& s, ScreenshotRegionFlowId id,
                                                               Duration limit) {
    Cleared c;
    if (s.crosshair_owner == id) {
        s.crosshair_owner.reset();
        c.pop = true;
    }
    // Must be read before the reset below, since end_region decides from it whether to restore
    // windows.
    c.was = s.phase;
    s.region_flow.reset();
    s.snapshot = {};
    s.picker_hidden_for_capture = false;
    s.phase = RegionPhase::idle;
    const MonoTime until = clock_.now() + limit;
    // The later time wins, so a short pause cannot cut a longer one: with 900 ms stored, a new 700
    // ms leaves 900.
    s.next_region_allowed_at = std::max(s.next_region_allowed_at.value_or(until), until);
    return c;
}

void ScreenshotFlowState::send_flow_ended(shell::Application& app, ScreenshotRegionFlowId id) {
    // A failed emit is logged and goes no further, so the window restore that follows in
    // after_clear still runs.
    try {
        app.emit(kRegionFlowEndedEvent, id);
    } catch (const std::exception& e) {
        native_diagnostic::write_line("Could not emit screenshot region flow end event: {}", e.what());
    }
}

void ScreenshotFlowState::after_clear(shell::Application& app, ScreenshotRegionFlowId id, const Cleared& c,
                                      bool send_event, bool restore) {
    // The outside half of clearing a flow, run once the state is idle and inner_'s lock is free.
    // Windows are restored on the blocking pool; the task holds its own reference to the services,
    // so set_services can replace them meanwhile, but the application must outlive it.
    services_->discard_prewarmed_for_region(id);
    if (c.pop) (void)services_->pop_cursor(app);
    spawn_unregister_region_cancel_for_flow(app, id);
    if (send_event) send_flow_ended(app, id);
    if (restore) {
        app.runtime().spawn_blocking("restoring swept windows",
                                     [services = services_, &app] { services->restore_swept_windows_after_capture(app); });
    }
}

bool ScreenshotFlowState::end_region(shell::Application& app, ScreenshotRegionFlowId id) {
    auto cleared = inner_.with([&](ScreenshotFlowInner& s) -> std::optional<Cleared> {
        if (s.region_flow != id) return std::nullopt;
        // Ends the flow in any phase. A picker already hidden for the capture means a capture was
        // under way, which has its own pause length.
        return clear_region(s, id, s.picker_hidden_for_capture ? limits_.after_capture : limits_.after_cancel);
    });
    if (!cleared || !*cleared) return false;
    // After finishing, this sends the end event for the same id a second time, so receivers must
    // accept a repeat. Windows are restored only if the flow was still selecting.
    after_clear(app, id, **cleared, true, (*cleared)->was == RegionPhase::selecting);
    return true;
}

bool ScreenshotFlowState::cancel_region_if_not_finishing(shell::Application& app, ScreenshotRegionFlowId id) {
    auto cleared = inner_.with([&](ScreenshotFlowInner& s) -> std::optional<Cleared> {
        // A flow that is finishing or scrolling is left alone, and the false result tells the
        // caller so.
        if (s.region_flow != id || s.phase != RegionPhase::selecting) return std::nullopt;
        return clear_region(s, id, limits_.after_cancel);
    });
    if (!cleared || !*cleared) return false;
    // No end event goes out on this path, unlike in end_region and
    // cancel_current_region_if_active; the caller learns of the end from the result.
    after_clear(app, id, **cleared, false, true);
    return true;
}

std::optional<ScreenshotRegionFlowId> ScreenshotFlowState::cancel_current_region_if_active(shell::Application& app) {
    ScreenshotRegionFlowId id = 0;
    auto cleared = inner_.with([&](ScreenshotFlowInner& s) -> std::optional<Cleared> {
        if (!s.region_flow || s.phase != RegionPhase::selecting) return std::nullopt;
        // The id is read in the same locked section that clears the flow, so the event and the
        // result name the flow that was really cancelled.
        id = *s.region_flow;
        return clear_region(s, id, limits_.after_cancel);
    });
    if (!cleared || !*cleared) return std::nullopt;
    after_clear(app, id, **cleared, true, true);
    return id;
}

// The one way out of selecting that keeps the flow alive. Empty means refused; otherwise the value
// says whether the caller must pop the cursor. The check and the change share one locked section,
// so if a finish and a scroll arrive together, one wins and the other gets empty.
std::optional<bool> ScreenshotFlowState::leave_selecting(ScreenshotRegionFlowId id, RegionPhase next) {
    auto pop = inner_.with([&](ScreenshotFlowInner& s) -> std::optional<bool> {
        if (s.region_flow != id || s.phase != RegionPhase::selecting) return std::nullopt;
        s.phase = next;
        const bool owned = s.crosshair_owner == id;
        if (owned) s.crosshair_owner.reset();
        return owned;
    });
    return pop ? *pop : std::nullopt;
}

// Callers must go on with the capture only on true. The flow keeps its id and snapshot in the
// finishing phase and blocks new regions until end_region clears it.
bool ScreenshotFlowState::try_begin_region_finish(shell::Application& app, ScreenshotRegionFlowId id) {
    auto pop = leave_selecting(id, RegionPhase::finishing);
    if (!pop) return false;
    if (*pop) (void)services_->pop_cursor(app);
    spawn_unregister_region_cancel_for_flow(app, id);
    send_flow_ended(app, id);
    return true;
}

bool ScreenshotFlowState::mark_region_picker_hidden_for_capture(ScreenshotRegionFlowId id) {
    return inner_
        .with([&](ScreenshotFlowInner& s) {
            if (s.region_flow != id || s.phase != RegionPhase::finishing) return false;
            // The first call sets the pause and the mark; a repeat succeeds without pushing the
            // pause further out.
            if (!s.picker_hidden_for_capture) {
                const MonoTime until = clock_.now() + limits_.after_cancel;
                s.next_region_allowed_at = std::max(s.next_region_allowed_at.value_or(until), until);
                s.picker_hidden_for_capture = true;
            }
            return true;
        })
        .value_or(false);
}

// Sends no end event. Both cancel methods want the selecting phase, so from here the flow is
// cleared through end_region.
bool ScreenshotFlowState::try_begin_region_scrolling(shell::Application& app, ScreenshotRegionFlowId id) {
    auto pop = leave_selecting(id, RegionPhase::scrolling);
    if (!pop) return false;
    // Escape stays registered: it now cancels the scrolling capture.
    if (*pop) (void)services_->pop_cursor(app);
    return true;
}

// ---- post-capture runs ----

std::uint64_t ScreenshotFlowState::begin_post_capture_actions() {
    return inner_
        .with([](ScreenshotFlowInner& s) {
            // Giving out a new number is what makes every earlier run stale.
            s.latest_post_capture_token = next_counter(s.latest_post_capture_token);
            return s.latest_post_capture_token;
        })
        .value_or(0);
}

std::optional<Status> ScreenshotFlowState::run_if_latest_post_capture(std::uint64_t token,
                                                                      const std::function<Status()>& action) {
    {
        // Lets one action run at a time. An empty result means the run was stale and nothing was
        // done; otherwise it is the action's own status.
        std::unique_lock lock(gate_mutex_);
        // A stuck clipboard owner must not hold every later capture: after the wait, go on anyway.
        gate_cv_.wait_for(lock, limits_.clipboard_wait, [&] { return !gate_busy_; });
        gate_busy_ = true;
    }
    // Frees the gate on every way out, including the stale return and an exception from the
    // action.
    struct Release {
        ScreenshotFlowState* self;
        ~Release() {
            {
                std::lock_guard lock(self->gate_mutex_);
                self->gate_busy_ = false;
            }
            // Notified after the mutex is released, so a woken waiter can take it at once.
            self->gate_cv_.notify_all();
        }
    } release{this};
    // Checked after the wait, not before, because a newer capture may have begun meanwhile: if run
    // 4 waits and 5 begins, 4 stops here and does not overwrite the newer result.
    if (!post_capture_actions_are_latest(token)) return std::nullopt;
    return action();
}

// ---- Escape ownership ----

bool ScreenshotFlowState::mark_region_cancel_shortcut_registered(ScreenshotRegionFlowId id) {
    return inner_
        .with([&](ScreenshotFlowInner& s) {
            // The phase check and the claim share one locked section, so a flow that has ended
            // cannot become owner.
            if (s.region_flow != id || (s.phase != RegionPhase::selecting && s.phase != RegionPhase::scrolling)) {
                return false;
            }
            s.escape_owner = id;
            return true;
        })
        .value_or(false);
}

bool ScreenshotFlowState::take_region_cancel_shortcut_registration_for_flow(ScreenshotRegionFlowId id) {
    return inner_
        .with([&](ScreenshotFlowInner& s) {
            // The owner is compared and cleared in one step, so one caller gets true and does the
            // unregistering. A late release for flow 7 gets false once flow 8 owns the key.
            if (s.escape_owner != id) return false;
            s.escape_owner.reset();
            return true;
        })
        .value_or(false);
}

HistoryCommit ScreenshotFlowState::try_commit_capture_history_escape(std::uint64_t session, std::uint64_t ticket) {
    return inner_
        .with([&](ScreenshotFlowInner& s) {
            // Each release request moves the ticket on, so an equal ticket means none has come
            // since this registration was asked for. Asked at ticket 3 and released to 4, the
            // commit of 3 is stale.
            if (ticket == s.history_escape_ticket) {
                s.history_escape_owner = session;
                return HistoryCommit::committed;
            }
            // Tells whether another history session holds the key. If the state gives no value,
            // the fallback is also the answer that leaves the key alone.
            return s.history_escape_owner ? HistoryCommit::stale_and_owned : HistoryCommit::stale;
        })
        .value_or(HistoryCommit::stale_and_owned);
}

void ScreenshotFlowState::restore_capture_history_escape_owner(std::uint64_t session) {
    (void)inner_.with([&](ScreenshotFlowInner& s) { s.history_escape_owner = session; });
}

std::optional<std::uint64_t> ScreenshotFlowState::take_capture_history_escape_ownership() {
    // Takes whichever session is recorded, so it suits callers that have already settled that the
    // key changes hands.
    return inner_.with([](ScreenshotFlowInner& s) { return std::exchange(s.history_escape_owner, std::nullopt); })
        .value_or(std::nullopt);
}

std::optional<std::uint64_t> ScreenshotFlowState::take_capture_history_escape_owner_if_session(std::uint64_t session) {
    return inner_
        .with([&](ScreenshotFlowInner& s) -> std::optional<std::uint64_t> {
            // Compared with the newest requested session, not with the recorded owner: a release
            // meant for session 5 does nothing once session 6 has been asked for.
            if (session != s.history_escape_session) return std::nullopt;
            return std::exchange(s.history_escape_owner, std::nullopt);
        })
        .value_or(std::nullopt);
}

// ---- Escape tasks ----

void ScreenshotFlowState::spawn_escape_task(shell::Application& app, std::string_view what, std::function<void()> body) {
    // The task's shared reference keeps this object alive for the bodies, which hold a bare this;
    // the object must therefore be owned by a shared_ptr. The application is held by reference and
    // must outlive the tasks. The lock keeps one task's ownership check and key change together,
    // with no other Escape task in between.
    app.runtime().spawn(what, [self = shared_from_this(), body = std::move(body)] {
        (void)self->shortcut_lock_.with([&](std::monostate&) { body(); });
    });
}

void ScreenshotFlowState::spawn_register_region_cancel(shell::Application& app, ScreenshotRegionFlowId id) {
    spawn_escape_task(app, "registering the region cancel shortcut", [this, &app, id] { register_region_cancel(app, id); });
}

void ScreenshotFlowState::spawn_unregister_region_cancel_for_flow(shell::Application& app, ScreenshotRegionFlowId id) {
    spawn_escape_task(app, "releasing the region cancel shortcut", [this, &app, id] {
        // If the registration task has not run yet there is nothing to take, and that task will
        // find the flow ended and stop.
        if (take_region_cancel_shortcut_registration_for_flow(id)) {
            (void)screenshot_shortcuts::unregister_region_cancel_shortcut(app);
        }
    });
}

void ScreenshotFlowState::register_region_cancel(shell::Application& app, ScreenshotRegionFlowId id) {
    // The flow may have ended while this task waited, and then the key must not be registered at
    // all.
    if (!region_escape_flow_is_live(id)) return;
    auto already = screenshot_shortcuts::register_region_cancel_shortcut(app);
    if (!already) {
        log_line(already.error().message);
        // Without Escape the user could not cancel the picker, so a flow still selecting is
        // stopped and the reason shown. A flow that has moved on is not disturbed and gets only
        // the log line.
        if (region_flow_is_active(id)) {
            (void)services_->force_cancel_one_shot_screenshot_picker(app);
            screenshot_shortcuts::report_screenshot_shortcut_error(
                app, fmt::format("Region screenshot cancelled: the Escape cancel shortcut could not be registered ({})",
                                 already.error().message));
        }
        return;
    }
    // Must be read before this flow is marked as owner, which would make the answer yes.
    const bool owner_live = region_cancel_shortcut_owner_is_live();
    // A key left registered by the capture history passes to the region flow.
    if (*already && !owner_live) (void)take_capture_history_escape_ownership();
    // The flow can end on either side of the marking. If it ended just after, the claim is taken
    // back and the key released here. If it ended before, the key is released too, unless it was
    // already registered for a live region owner, whose key it remains.
    if (mark_region_cancel_shortcut_registered(id)) {
        if (!region_escape_flow_is_live(id) && take_region_cancel_shortcut_registration_for_flow(id)) {
            (void)screenshot_shortcuts::unregister_region_cancel_shortcut(app);
        }
    } else if (!(*already && owner_live)) {
        (void)screenshot_shortcuts::unregister_region_cancel_shortcut(app);
    }
}

void ScreenshotFlowState::spawn_register_capture_history_escape(shell::Application& app) {
    auto request = inner_.with([](ScreenshotFlowInner& s) {
        // The new session outdates releases meant for earlier ones, and the ticket read in the
        // same section lets the task see whether a release came after this request.
        s.history_escape_session = next_counter(s.history_escape_session);
        return std::pair(s.history_escape_session, s.history_escape_ticket);
    });
    if (!request) return;
    spawn_escape_task(app, "registering the capture history Escape",
                      [this, &app, r = *request] { register_capture_history_escape(app, r.first, r.second); });
}

void ScreenshotFlowState::register_capture_history_escape(shell::Application& app, std::uint64_t session,
                                                          std::uint64_t ticket) {
    auto already = screenshot_shortcuts::register_region_cancel_shortcut(app);
    if (!already) {
        log_line(already.error().message);
        // Nothing has been claimed yet, so a failure leaves no ownership to undo.
        return;
    }
    // A region flow that already holds Escape keeps it; the history makes no claim.
    if (*already && region_cancel_shortcut_owner_is_live()) return;
    switch (try_commit_capture_history_escape(session, ticket)) {
        // The key serves a session already recorded as owner, so unregistering it would take it
        // from that session.
        case HistoryCommit::stale_and_owned: return;
        case HistoryCommit::stale:
            // A release came after this request: the key goes again at once.
            if (auto u = screenshot_shortcuts::unregister_region_cancel_shortcut(app); !u) {
                log_line(u.error().message);
                // The key is still registered, so an owner is recorded again; otherwise it would
                // count as a stray.
                restore_capture_history_escape_owner(session);
            }
            return;
        case HistoryCommit::committed:
            // The window may have closed before this task ran. Escape would then stay captured
            // with nothing on screen to close, so the claim is undone at once.
            if (!services_->screenshot_actions_window_is_visible(app)) {
                if (auto owner = take_capture_history_escape_ownership()) {
                    if (auto u = screenshot_shortcuts::unregister_region_cancel_shortcut(app); !u) {
                        log_line(u.error().message);
                        // Puts back the session that was taken, because the failed call left its
                        // key registered.
                        restore_capture_history_escape_owner(*owner);
                    }
                }
            }
            return;
    }
}

void ScreenshotFlowState::spawn_release_capture_history_escape(shell::Application& app) {
    auto session = inner_.with([](ScreenshotFlowInner& s) {
        // The ticket moves now, not in the task, so a registration still waiting becomes stale
        // whichever task runs first. For example, session 5 asks at ticket 2 and this release
        // makes it 3: the late commit of 2 fails and the key is dropped.
        s.history_escape_ticket = next_counter(s.history_escape_ticket);
        return s.history_escape_session;
    });
    if (!session) return;
    spawn_escape_task(app, "releasing the capture history Escape",
                      [this, &app, session = *session] { release_capture_history_escape(app, session); });
}

void ScreenshotFlowState::release_capture_history_escape(shell::Application& app, std::uint64_t session) {
    // Finds no owner if a newer session was requested or if a region flow took the key over, since
    // that takeover clears the history's ownership. The region's key then stays registered.
    auto owner = take_capture_history_escape_owner_if_session(session);
    if (!owner) return;
    if (auto u = screenshot_shortcuts::unregister_region_cancel_shortcut(app); !u) {
        log_line(u.error().message);
        restore_capture_history_escape_owner(*owner);
    }
}

void ScreenshotFlowState::spawn_release_orphaned_escape(shell::Application& app) {
    // Goes through the same lock as the registrations, so a key that is registered but not yet
    // claimed by its task is not taken for a stray.
    spawn_escape_task(app, "releasing a stray Escape", [this, &app] { release_orphaned_escape(app); });
}

void ScreenshotFlowState::release_orphaned_escape(shell::Application& app) {
    // Either owner is reason enough to leave the key. An unreadable region state also counts as
    // owned.
    if (region_cancel_shortcut_owner_is_live() || capture_history_escape_is_owned()) return;
    // Asks the shortcut side itself, since the key may have been released before this task ran;
    // then there is nothing to warn about.
    if (!screenshot_shortcuts::escape_is_registered(app)) return;
    native_diagnostic::write_line("warning: global Escape pressed with no owner; releasing leaked registration");
    if (auto u = screenshot_shortcuts::unregister_region_cancel_shortcut(app); !u) log_line(u.error().message);
}

}  // namespace quillo::desktop::screenshot_flow
