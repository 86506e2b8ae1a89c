/*
 * Counts the running screenshot activities and decides from them whether the main window may come
 * up. Each begin function raises a count in the shared reopen record and returns a guard whose
 * destructor lowers it again; the end of a gate or owned operation also sets the deadlines that
 * later reopen questions are checked against. The record is read and changed inside its lock,
 * while window calls are made outside it. Swept editors go a separate way: their labels wait in a
 * list until a task on the main thread gets the show serial and finds no capture in progress.
 */
#include "windows/reopen_gates.h"

#include <algorithm>
#include <limits>

#include "windows/capture_services.h"
#include "windows/macos_window.h"
#include "windows/window_management.h"

namespace quillo::desktop::window_management {

namespace {

// The limit of one waiting round in the worker, not of the whole wait.
constexpr std::chrono::seconds kSerialRetryLimit{10};

// Stays at the maximum instead of wrapping to zero, which would read as no activity.
void increment(std::uint64_t& n) {
    if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}
// Stays at zero; an unsigned wrap would leave a huge count and block reopens for good.
void decrement(std::uint64_t& n) {
    if (n != 0) --n;
}

std::shared_ptr<ScreenshotActionsWindowState> actions_state(shell::Application& app) {
    return app.state<ScreenshotActionsWindowState>();
}

// Runs fn on the reopen record; nothing when the state is missing or its lock was left broken.
template <class F>
void with_record(shell::Application* app, F fn) {
    // Null comes from a guard that was moved from: its activity now belongs to another guard.
    if (!app) return;
    auto state = actions_state(*app);
    if (!state) return;
    // Read before the lock is taken, so fn may run slightly later than the time it is given.
    const MonoTime now = state->clock().now();
    (void)state->reopen.with([&](ReopenRecord& r) { fn(*state, r, now); });
}

// The end of a gate or an operation: the count drops, the suppression extends, and the last one
// out arms one reopen of debt.
void end_counted_activity(shell::Application* app, std::uint64_t ReopenRecord::*count) {
    with_record(app, [&](ScreenshotActionsWindowState& s, ReopenRecord& r, MonoTime now) {
        // The old count tells a real end from a decrement at zero, which must not arm debt. With
        // two gates open, 2 to 1 only extends the suppression; 1 to 0 also arms the debt. Each
        // count is looked at alone, so the last gate arms it even while an owned operation runs.
        const std::uint64_t before = r.*count;
        decrement(r.*count);
        s.extend_suppression(r, now);
        if (before != 0 && r.*count == 0) {
            r.reopen_debt = 1;
            r.reopen_debt_until = now + s.debt_window();
        }
    });
    // Done after the record's lock is released, since this call reads the record itself and then
    // works on windows.
    if (app) hide_main_window_if_screenshot_started_hidden(*app);
}

}  // namespace

// The clock is held by reference and must outlive this state.
ScreenshotActionsWindowState::ScreenshotActionsWindowState(const Clock& clock, std::chrono::milliseconds suppression,
                                                           std::chrono::milliseconds debt_window)
    : clock_(clock), suppression_(suppression), debt_window_(debt_window) {}

// The deadline only moves later. With 250 ms, calls at 0 and 100 give 250 and then 350; a call
// carrying an older time cannot pull it back.
void ScreenshotActionsWindowState::extend_suppression(ReopenRecord& r, MonoTime now) const {
    const MonoTime until = now + suppression_;
    if (!r.suppress_reopen_until || *r.suppress_reopen_until < until) r.suppress_reopen_until = until;
}

void ScreenshotActionsWindowState::suppress_window_transition_reopen() {
    const MonoTime now = clock_.now();
    (void)reopen.with([&](ReopenRecord& r) { extend_suppression(r, now); });
}

void ScreenshotActionsWindowState::set_screenshot_actions_owned_visible(bool visible) {
    const MonoTime now = clock_.now();
    (void)reopen.with([&](ReopenRecord& r) {
        // Repeating the same value changes nothing, so it neither prolongs the suppression nor
        // arms new debt.
        if (r.actions_owned_visible == visible) return;
        r.actions_owned_visible = visible;
        extend_suppression(r, now);
        if (!visible) {
            r.reopen_debt = 1;
            r.reopen_debt_until = now + debt_window_;
        }
    });
}

// The constructor does not raise the count; the begin function has done so already. A guard built
// any other way would lower a count it never raised.
ScreenshotCaptureReopenGuard::ScreenshotCaptureReopenGuard(shell::Application& app, ScreenshotWindowSnapshot snapshot)
    : app_(&app), snapshot_(std::move(snapshot)) {}
// Emptying the source's pointer makes the activity end once, with the last owner.
ScreenshotCaptureReopenGuard::ScreenshotCaptureReopenGuard(ScreenshotCaptureReopenGuard&& o) noexcept
    : app_(std::exchange(o.app_, nullptr)), snapshot_(std::move(o.snapshot_)) {}
ScreenshotCaptureReopenGuard::~ScreenshotCaptureReopenGuard() {
    if (app_) end_counted_activity(app_, &ReopenRecord::capture_reopen_gates);
}

ScreenshotOwnedWindowOperationGuard::ScreenshotOwnedWindowOperationGuard(shell::Application& app) : app_(&app) {}
ScreenshotOwnedWindowOperationGuard::ScreenshotOwnedWindowOperationGuard(ScreenshotOwnedWindowOperationGuard&& o) noexcept
    : app_(std::exchange(o.app_, nullptr)) {}
ScreenshotOwnedWindowOperationGuard::~ScreenshotOwnedWindowOperationGuard() {
    if (app_) end_counted_activity(app_, &ReopenRecord::owned_window_operations);
}

ScreenshotPixelReadGuard::ScreenshotPixelReadGuard(shell::Application& app) : app_(&app) {}
ScreenshotPixelReadGuard::ScreenshotPixelReadGuard(ScreenshotPixelReadGuard&& o) noexcept
    : app_(std::exchange(o.app_, nullptr)) {}
ScreenshotPixelReadGuard::~ScreenshotPixelReadGuard() {
    // The end of a pixel read only lowers its count: no suppression, no debt and no hiding of the
    // main window.
    with_record(app_, [](auto&, ReopenRecord& r, MonoTime) { decrement(r.pixel_reads); });
}

void suppress_screenshot_window_transition_reopen(shell::Application& app) {
    if (auto s = actions_state(app)) s->suppress_window_transition_reopen();
}

ScreenshotCaptureReopenGuard begin_screenshot_capture_reopen_gate_with_windows(shell::Application& app,
                                                                               ScreenshotWindowSnapshot snapshot) {
    // Taken from the snapshot, not from the live window; a snapshot without a main window number
    // counts as hidden.
    const bool main_visible = snapshot.main_window_number.has_value();
    with_record(&app, [&](ScreenshotActionsWindowState& s, ReopenRecord& r, MonoTime now) {
        // The first gate sets the flag either way and drops debt left from an earlier capture.
        // While an owned operation runs, the debt is left as it is.
        if (r.capture_reopen_gates == 0) {
            r.main_window_started_hidden = !main_visible;
            if (r.owned_window_operations == 0) {
                r.reopen_debt = 0;
                r.reopen_debt_until.reset();
            }
        } else if (!main_visible) {
            // A later gate can only raise the flag.
            r.main_window_started_hidden = true;
        }
        increment(r.capture_reopen_gates);
        s.extend_suppression(r, now);
    });
    return ScreenshotCaptureReopenGuard(app, std::move(snapshot));
}

ScreenshotCaptureReopenGuard begin_screenshot_capture_reopen_gate(shell::Application& app) {
    return begin_screenshot_capture_reopen_gate_with_windows(app, region_window_snapshot(app).value_or(ScreenshotWindowSnapshot{}));
}

ScreenshotOwnedWindowOperationGuard begin_screenshot_owned_window_operation(shell::Application& app) {
    // Window queries happen before the record's lock is taken.
    auto snapshot = region_window_snapshot(app);
    // Without a region snapshot the live window is asked, unlike the capture gate, which then
    // starts from an empty snapshot.
    const bool main_visible = snapshot ? snapshot->main_window_number.has_value() : main_window_is_visible(app);
    with_record(&app, [&](ScreenshotActionsWindowState& s, ReopenRecord& r, MonoTime now) {
        // Only the first activity of either kind sets the flag. An operation inside a gate may
        // find the main window in a passing state and must not overwrite what the gate noted.
        if (r.capture_reopen_gates == 0 && r.owned_window_operations == 0) {
            r.main_window_started_hidden = !main_visible;
            r.reopen_debt = 0;
            r.reopen_debt_until.reset();
        }
        increment(r.owned_window_operations);
        s.extend_suppression(r, now);
    });
    return ScreenshotOwnedWindowOperationGuard(app);
}

ScreenshotPixelReadGuard begin_screenshot_pixel_read_guard(shell::Application& app) {
    with_record(&app, [](auto&, ReopenRecord& r, MonoTime) { increment(r.pixel_reads); });
    return ScreenshotPixelReadGuard(app);
}

bool screenshot_pixel_read_is_active(shell::Application& app) {
    bool active = false;
    with_record(&app, [&](auto&, ReopenRecord& r, MonoTime) { active = r.pixel_reads != 0; });
    return active;
}

// Pixel reads are not counted here; they have their own question above.
bool screenshot_owned_activity_is_active(shell::Application& app) {
    if (region_is_active(app)) return true;
    bool active = false;
    with_record(&app, [&](auto&, ReopenRecord& r, MonoTime) {
        active = r.capture_reopen_gates != 0 || r.owned_window_operations != 0;
    });
    return active;
}

bool should_suppress_screenshot_app_reopen(shell::Application& app) {
    bool suppress = false;
    with_record(&app, [&](ScreenshotActionsWindowState& s, ReopenRecord& r, MonoTime now) {
        // A running activity answers at once and leaves deadlines and debt untouched for later.
        if (r.capture_reopen_gates != 0 || r.owned_window_operations != 0) {
            suppress = true;
            return;
        }
        if (r.suppress_reopen_until) {
            if (now < *r.suppress_reopen_until) {
                suppress = true;
                return;
            }
            r.suppress_reopen_until.reset();
        }
        // Example with the defaults, the last gate ending at 0: suppression runs to 250 and debt
        // to 600. A reopen at 100 is suppressed without spending the debt. One at 300 spends it
        // and suppresses until 550, the earlier of 600 and 550. One at 560 finds neither and goes
        // through.
        if (r.reopen_debt == 0) return;
        if (r.reopen_debt_until && now < *r.reopen_debt_until) {
            const MonoTime debt_end = *r.reopen_debt_until;
            decrement(r.reopen_debt);
            if (r.reopen_debt == 0) r.reopen_debt_until.reset();
            // The earlier of the two: the debt's end is not stretched.
            r.suppress_reopen_until = std::min(debt_end, now + s.suppression());
            suppress = true;
            return;
        }
        // The debt ran out unused, so the hidden flag goes with it and no longer causes the main
        // window to be hidden.
        r.reopen_debt = 0;
        r.reopen_debt_until.reset();
        r.main_window_started_hidden = false;
    });
    return suppress;
}

// The flag must go too, or a guard ending later would hide the window just opened. Counts and the
// suppression deadline stay.
void clear_screenshot_reopen_debt_for_explicit_main_window_open(shell::Application& app) {
    with_record(&app, [](auto&, ReopenRecord& r, MonoTime) {
        r.reopen_debt = 0;
        r.reopen_debt_until.reset();
        r.main_window_started_hidden = false;
    });
}

bool suppress_main_window_open_for_screenshot_capture_or_transition_if_needed(shell::Application& app) {
    // These are window and region queries, made before the record is locked. Unlike the reopen
    // question, this one does not look at the debt or spend it.
    bool suppress = screenshot_capture_is_active_or_visible(app);
    if (!suppress) {
        with_record(&app, [&](auto&, ReopenRecord& r, MonoTime now) {
            if (r.capture_reopen_gates != 0 || r.owned_window_operations != 0) {
                suppress = true;
            } else if (r.suppress_reopen_until) {
                if (now < *r.suppress_reopen_until) suppress = true;
                else r.suppress_reopen_until.reset();
            }
        });
    }
    if (!suppress) return false;
    // Each refusal extends the suppression: one at 200 against a deadline of 250 moves it to 450
    // with the default. Requests that keep coming closer together than that stay refused.
    suppress_screenshot_window_transition_reopen(app);
    hide_main_window_if_screenshot_started_hidden(app);
    return true;
}

void hide_main_window_if_screenshot_started_hidden(shell::Application& app) {
    bool started_hidden = false;
    // The flag is copied out so that the window calls below run without the record's lock.
    with_record(&app, [&](auto&, ReopenRecord& r, MonoTime) { started_hidden = r.main_window_started_hidden; });
    if (!started_hidden || !window_exists(app, "main")) return;
    // Visibility decides only about the log line; the hide is requested either way.
    if (window_is_visible(app, "main")) window_line("hiding visible main window (screenshot started hidden)");
    (void)hide_window(app, "main");
}

bool screenshot_capture_is_active_or_visible(shell::Application& app) {
    return region_is_active(app) || screenshot_window_is_visible(app, "capture-picker") ||
           screenshot_window_is_visible(app, "capture-bounds");
}

bool screenshot_window_is_visible(shell::Application& app, const std::string& label) {
    return window_is_visible(app, label);
}

bool main_window_is_visible(shell::Application& app) { return window_is_visible(app, "main"); }

bool main_window_is_visible_and_not_minimized(shell::Application& app) {
    if (!window_exists(app, "main")) return false;
    auto st = window_state(app, "main");
    return st && st->visible && !st->minimized;
}

bool has_swept_image_editors(shell::Application& app) {
    auto state = actions_state(app);
    if (!state) return false;
    // The outer result is about access to the list, the inner value is the answer; an unavailable
    // list counts as empty.
    auto r = state->swept_image_editors.with([](auto& list) { return !list.empty(); });
    return r && *r;
}

void forget_swept_image_editor(shell::Application& app, const std::string& label) {
    if (auto state = actions_state(app)) (void)state->swept_image_editors.with([&](auto& list) { std::erase(list, label); });
}

void remember_swept_image_editor(shell::Application& app, const std::string& label) {
    auto state = actions_state(app);
    if (!state) return;
    (void)state->swept_image_editors.with([&](auto& list) {
        // Labels keep the order in which they were first added, and the restore goes through them
        // in that order.
        if (std::find(list.begin(), list.end(), label) == list.end()) list.push_back(label);
    });
}

void schedule_swept_image_editor_restore(shell::Application& app) {
    // Spares the main thread a task when there is nothing to restore.
    if (!has_swept_image_editors(app)) return;
    shell::Application* a = &app;
    app.backend().post([a] { restore_swept_image_editors_on_main_thread(*a); });
}

void restore_swept_image_editors_on_main_thread(shell::Application& app) {
    auto state = actions_state(app);
    if (!state) return;
    // Held until the function returns, so no other holder's panel show or editor open runs in
    // between.
    auto serial = state->try_lock_hud_show_serial();
    if (!serial.owns_lock()) {
        // The main thread never waits for the serial: a worker does, then schedules again.
        shell::Application* a = &app;
        // The captured state keeps the serial alive while the worker waits. The worker does not
        // keep the lock for the restore, so the next attempt may find it taken again and start
        // another round.
        app.runtime().spawn_blocking("retry_swept_image_editor_restore_after_serial", [a, state] {
            // Taken and released at once; a holder past the limit gets another round.
            if (state->hud_show_serial->try_lock_for(kSerialRetryLimit)) state->hud_show_serial->unlock();
            schedule_swept_image_editor_restore(*a);
        });
        return;
    }
    // Leaving here keeps the list intact, so the editors wait for a later schedule, such as the
    // one made when the bounds frame is hidden.
    if (screenshot_pixel_read_is_active(app) || screenshot_capture_is_active_or_visible(app) ||
        recording_capture_is_active(app)) {
        return;
    }
    // The whole list is taken out in one step and the windows are ordered outside its lock. A
    // label added meanwhile lands in the fresh list and is not lost.
    std::vector<std::string> labels;
    (void)state->swept_image_editors.with([&](auto& list) { labels = std::exchange(list, {}); });
    for (const auto& label : labels) {
        // An editor may have been closed since it was swept. Neither a missing window nor a failed
        // one is put back on the list.
        if (!window_exists(app, label)) continue;
        if (auto s = macos_window::order_front_without_key(app, label); !s) {
            native_diagnostic::write_line("Could not show the screenshot editor '{}' after a screenshot: {}", label,
                                          s.error().message);
        }
    }
}

}  // namespace quillo::desktop::window_management
