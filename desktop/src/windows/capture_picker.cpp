/*
 * Runs the capture picker window from show to hide, both for recording targets and for screenshot
 * regions. A show stores a session, gets a generation number from begin_show and carries it
 * through its slow steps; a hide raises the generation, so an overtaken show finds its number out
 * of date and tidies up instead of committing. A separate main-window record notes whether the
 * picker hid the main window and therefore owes a restore. Entry points take a transition or
 * selection guard first, and hide_capture_picker_window_reserved relies on its caller holding one.
 */
#include "windows/capture_picker.h"

#include <unistd.h>

#include <cmath>
#include <thread>

#include "quillo/common/diagnostic.h"
#include "shell/runtime.h"
#include "windows/capture_services.h"
#include "windows/crosshair_cursor.h"
#include "windows/macos_window.h"
#include "windows/main_thread.h"
#include "windows/obstruction_hide.h"
#include "windows/picker_backdrop.h"
#include "windows/recorder_bar.h"
#include "windows/recording_windows.h"
#include "windows/reopen_gates.h"
#include "windows/window_management.h"

namespace quillo::desktop::capture_picker {

namespace wm = window_management;

namespace {

const std::string kLabel(kPickerLabel);
const std::string kMain = "main";

std::int32_t own_pid() { return static_cast<std::int32_t>(::getpid()); }

Result<std::shared_ptr<CapturePickerWindowState>> require_state(const shell::Application& app) {
    auto s = picker_state(app);
    if (!s) return fail(std::string(kWindowStateUnavailable));
    return s;
}

// A WindowSystem registered in the app state takes the place of the X11 one.
std::shared_ptr<WindowSystem> window_system(const shell::Application& app) {
    if (auto s = app.state<WindowSystem>()) return s;
    return x11_window_system();
}

// Without registered timings, the defaults of PickerTimings apply.
PickerTimings timings(const shell::Application& app) {
    if (auto t = app.state<PickerTimings>()) return *t;
    return {};
}

// A session that cannot be read counts as not one-shot.
bool session_is_one_shot(const CapturePickerWindowState& state) {
    auto s = state.session();
    return s && s->one_shot();
}

void emit_visible(shell::Application& app, bool visible) { app.emit(kPickerVisibleEvent, visible); }

void emit_flow_ended_if_any(shell::Application& app, CapturePickerWindowState& state) {
    if (auto id = state.take_recording_picker_flow_id_if_current()) app.emit(kRecordingPickerFlowEndedEvent, *id);
}

// An unreadable state and a state without a flow give the same empty answer, so callers simply
// skip the region steps.
std::optional<ScreenshotRegionFlowId> region_flow_or_none(const CapturePickerWindowState& state) {
    auto f = state.screenshot_region_flow_id();
    return f ? *f : std::nullopt;
}

// Cosmetic window set-up; every failure is dropped.
void prepare_window(shell::Application& app, bool one_shot) {
    wm::clear_backgrounds(app, kLabel);
    // Matches settle_shown_capture_picker, which asks for key focus only when the picker is not
    // one-shot.
    macos_window::set_capture_picker_allows_key(!one_shot);
    shell::Application* a = &app;
    (void)wm::on_main_thread(app, "Quillo capture picker cursor", [a]() -> Status {
        return a->backend().set_window_cursor(kLabel, true);
    });
}

// The display for the picker: under the pointer, else the main window's, the picker's, the primary.
Result<shell::Monitor> picker_monitor(shell::Application& app) {
    shell::Application* a = &app;
    auto under_pointer = wm::on_main_thread(app, "Quillo pointer position", [a]() -> Result<std::optional<shell::Monitor>> {
        auto& b = a->backend();
        // An error here or in the monitor list leaves under_pointer without a value, and the
        // search goes on with the main window's monitor.
        auto pointer = TRY(b.cursor_position());
        auto all = TRY(b.monitors());
        auto primary = b.primary_monitor();
        // Stays 1.0 when there is no primary monitor or its scale is zero, negative, infinite or
        // not a number, so the division below is always defined.
        double scale = 1.0;
        if (primary && *primary) {
            const double s = (*primary)->scale_factor;
            if (std::isnormal(s) && s > 0) scale = s;
        }
        // Brings the pointer into the same points as the monitor frames: with a primary scale of
        // 2, a pointer at (3000, 1000) is compared as (1500, 500).
        const double px = pointer.x / scale, py = pointer.y / scale;
        for (const auto& m : all) {
            const auto f = wm::monitor_frame_in_points(m);
            // The right and bottom edges are excluded, so a shared edge belongs to one monitor:
            // with two frames 1920 points wide side by side from x = 0, x = 1920 falls in the
            // second.
            if (px >= f.position.x && px < f.position.x + f.size.width && py >= f.position.y &&
                py < f.position.y + f.size.height) {
                return std::optional<shell::Monitor>(m);
            }
        }
        // A pointer outside all frames is no error, but it leads to the same fallbacks as one.
        return std::optional<shell::Monitor>{};
    });
    if (under_pointer && *under_pointer) return **under_pointer;
    if (wm::window_exists(app, kMain)) {
        if (auto m = wm::current_monitor(app, kMain); m && *m) return **m;
    }
    if (auto m = wm::current_monitor(app, kLabel); m && *m) return **m;
    if (auto m = wm::primary_monitor(app); m && *m) return **m;
    return fail("No monitor found for Quillo capture picker window.");
}

// Without compositing the picker shows a still of its monitor; a still that cannot be taken
// leaves the picker as it is (the selection still works) and says why.
void prepare_backdrop(shell::Application& app, const std::vector<std::uint32_t>& included_window_ids) {
    auto monitor = picker_monitor(app);
    Status ready = monitor ? prepare_picker_backdrop(app, *monitor, included_window_ids) : Status(fail(monitor.error()));
    if (!ready) native_diagnostic::write_line("{}", ready.error().message);
}

// A show step that failed: tidy the show and pass the error on.
Status failed_show(shell::Application& app, CapturePickerWindowState& state, std::uint64_t generation, Error e) {
    // The caller need not check whether its show is still current: the cleanup compares the
    // generation and decides how much to take down.
    cleanup_capture_picker_show_failure(app, state, generation);
    return fail(std::move(e));
}

// A stale result means another transition overtook the show. It is not an error, and the id paired
// with it is a meaningless 0.
enum class Validation { ok, stale };
Result<std::pair<Validation, std::uint32_t>> validated_picker_window_id(shell::Application& app,
                                                                        CapturePickerWindowState& state,
                                                                        std::uint64_t generation) {
    // Tries once for each entry in validation_delays, waiting that long before the try. Delays of
    // 0, 20 and 50 ms would give up to three tries, the first of them at once. The last retryable
    // error is returned when the entries run out.
    const PickerTimings t = timings(app);
    auto system = window_system(app);
    // Returned as it stands only if there are no delays at all, since each failed try replaces it.
    Error last("Picker native window was not found in the current process.");
    for (const auto delay : t.validation_delays) {
        if (delay.count() > 0) {
            // A sleep function supplied with the timings stands in for the real wait.
            if (t.sleep) t.sleep(delay);
            else std::this_thread::sleep_for(delay);
        }
        // Asked after the wait and before the lookup, because a hide may have landed while this
        // thread slept.
        if (!TRY(state.show_is_current(generation))) return std::pair{Validation::stale, 0u};
        auto number = macos_window::window_number(app, kLabel);
        if (!number) {
            last = number.error();
            // A missing window number is worth another try, as the native window may not be there
            // yet.
            continue;
        }
        auto valid = validate_picker_window_id(*system, static_cast<std::int32_t>(*number), own_pid());
        if (valid) return std::pair{Validation::ok, static_cast<std::uint32_t>(*valid)};
        // Errors not marked as retried end the search at once instead of using up the remaining
        // delays.
        if (!valid.error().retried()) return fail(valid.error().text());
        last = Error(valid.error().text());
    }
    return fail(std::move(last));
}

Status show_capture_picker_window_inner(shell::Application& app, CapturePickerWindowState& state,
                                        ScreenCaptureWindowCandidateStore& store) {
    // Expects the session to be stored and the transition to be held by the caller. The window is
    // placed while still hidden, the candidates are loaded, and only then is it shown, with the
    // generation checked again around the slow parts.
    if (!wm::window_exists(app, kLabel)) return fail(std::string(kNoPickerWindow));
    const CapturePickerSession session = TRY(state.session());
    const bool one_shot = session.one_shot();
    // Failures above this line have changed nothing that needs tidying. Later steps hand this
    // number to failed_show so that the cleanup can recognise the show.
    const std::uint64_t generation = TRY(state.begin_show());
    (void)wm::hide_recorder_controls(app);
    prepare_window(app, one_shot);
    if (auto s = position_capture_picker_window(app); !s) return failed_show(app, state, generation, s.error());
    if (auto s = hide_main_window_for_capture_picker(app, state, generation); !s) {
        return failed_show(app, state, generation, s.error());
    }
    auto road = wm::screenshot_road_or_default(app);
    const WindowListSettings settings = store.settings();
    // The job captures the road and a copy of the settings by value, so it does not depend on the
    // store while it runs.
    auto refresh = shell::run_blocking<std::vector<CaptureWindowCandidate>>(
        app.runtime(), "ScreenCaptureKit window candidate refresh",
        [road, settings]() {
            return load_screen_capture_window_candidates(settings, [road] { road->claim_capture_lock(); },
                                                          own_identity());
        },
        std::nullopt,
        [](std::string_view cause) { return fmt::format("ScreenCaptureKit window candidate refresh failed: {}", cause); });
    // The refresh result is handed over unchecked, failure included; the state decides under this
    // generation whether it may reach the store. A false answer means the show was overtaken,
    // which is tidied up and reported as success.
    auto committed = state.commit_window_candidates_if_show_current(generation, store, std::move(refresh));
    if (!committed) return failed_show(app, state, generation, committed.error());
    if (!*committed) {
        cleanup_obsolete_capture_picker_show(app, state, generation);
        return {};
    }
    // Asked a second time because a recording may have started while the candidates were loading,
    // after the check in show_recording_capture_picker_window.
    if (session.purpose == CapturePurpose::recording && wm::recording_capture_is_active(app)) {
        return failed_show(app, state, generation, Error("A recording is already running."));
    }
    // The last check before anything appears on screen, so that an overtaken show does not flash
    // the picker.
    if (!TRY(state.show_is_current(generation))) {
        cleanup_obsolete_capture_picker_show(app, state, generation);
        return {};
    }
    prepare_backdrop(app, {});
    std::optional<wm::ScreenshotOwnedWindowOperationGuard> owned;
    // Lives until the function returns, so it covers the show, the settling, the validation and
    // the commit.
    if (one_shot) owned.emplace(wm::begin_screenshot_owned_window_operation(app));
    if (auto s = show_capture_picker(app, one_shot); !s) return failed_show(app, state, generation, s.error());
    if (auto s = settle_shown_capture_picker(app, one_shot, true); !s) return failed_show(app, state, generation, s.error());
    auto valid = validated_picker_window_id(app, state, generation);
    if (!valid) return failed_show(app, state, generation, valid.error());
    if (valid->first == Validation::stale) {
        cleanup_obsolete_capture_picker_show(app, state, generation);
        return {};
    }
    // The validated number is stored with the commit, because capture_window_at_point refuses to
    // work without it.
    return commit_capture_picker_show(app, state, generation, valid->second);
}

}  // namespace

std::shared_ptr<CapturePickerWindowState> picker_state(const shell::Application& app) {
    // Null when the state was not registered; require_state turns that into an error for callers
    // that cannot go on without it.
    return app.state<CapturePickerWindowState>();
}
std::shared_ptr<ScreenCaptureWindowCandidateStore> candidate_store(const shell::Application& app) {
    return app.state<ScreenCaptureWindowCandidateStore>();
}
std::shared_ptr<RecordingCaptureTargetStore> target_store(const shell::Application& app) {
    return app.state<RecordingCaptureTargetStore>();
}

// ---- window steps ----

Status position_capture_picker_window(shell::Application& app) {
    // A show runs this twice, before the window appears and again from
    // settle_shown_capture_picker, and the monitor is chosen anew each time.
    const shell::Monitor monitor = TRY(picker_monitor(app));
    TRY(wm::set_window_to_monitor_frame(app, kLabel, monitor, "capture picker"));
    return macos_window::configure_transparent_window(app, kLabel, 1000, false);
}

Status show_capture_picker(shell::Application& app, bool front_only) {
    Status shown;
    // One-shot pickers are ordered to the front instead of going through the ordinary show, in
    // line with prepare_window, which denies them key status.
    if (front_only) {
        shown = macos_window::order_front_regardless(app, kLabel);
    } else {
        shown = wm::show_window(app, kLabel);
    }
    if (!shown) return fail("Could not show Quillo capture picker window: {}", shown.error().message);
    return {};
}

Status settle_shown_capture_picker(shell::Application& app, bool one_shot, bool focus) {
    // Expects the window to be up already. A failed placement or crosshair is returned and ends
    // the show, while focus and cursor failures are not; the focus flag has no effect on a
    // one-shot picker.
    TRY(position_capture_picker_window(app));
    if (one_shot) {
        TRY(macos_window::force_crosshair_for_capture_picker(app));
    } else if (focus) {
        // Only logged, since a picker without key focus is still on screen and usable with the
        // pointer.
        if (auto s = macos_window::make_hud_window_key(app, kLabel); !s) {
            native_diagnostic::write_line("Could not focus Quillo capture picker window: {}", s.error().message);
        }
    }
    shell::Application* a = &app;
    (void)wm::on_main_thread(app, "Quillo capture picker cursor", [a]() -> Status {
        return a->backend().set_window_cursor(kLabel, true);
    });
    return {};
}

Status commit_capture_picker_show(shell::Application& app, CapturePickerWindowState& state, std::uint64_t generation,
                                  std::optional<std::uint32_t> window_number) {
    const bool committed = TRY(state.lifecycle.with([&](CapturePickerWindowLifecycleState& life) {
        // Moves from showing to shown only for the show that asked. If it began as generation 7
        // and a hide has since made it 8, nothing is written and no visible event goes out.
        if (life.generation != generation || life.visibility != PickerVisibility::showing) return false;
        // Empty after a screenshot show, which does not validate a native number.
        life.window_number = window_number;
        life.visibility = PickerVisibility::shown;
        // Sent under the lock: a hide that follows sends its false after this true.
        emit_visible(app, true);
        return true;
    }));
    // Being overtaken is not a failure: the leftovers are tidied and the caller gets success.
    if (!committed) cleanup_obsolete_capture_picker_show(app, state, generation);
    return {};
}

void reset_capture_picker_window_after_hide(shell::Application& app) {
    // Undoes what the show set up: the still, the picker cursor and the permission to become key.
    // It runs after failed hides too, so its own failures are dropped.
    clear_picker_backdrop(app);
    shell::Application* a = &app;
    (void)wm::on_main_thread(app, "Quillo capture picker cursor", [a]() -> Status {
        return a->backend().set_window_cursor(kLabel, false);
    });
    macos_window::set_capture_picker_allows_key(false);
    (void)macos_window::reset_capture_picker_cursor(app);
}

void cleanup_capture_picker_window(shell::Application& app, CapturePickerWindowState& state, std::uint64_t generation) {
    // Both values are read before anything is taken down, so the later steps act on the session as
    // it was when the cleanup began.
    const bool one_shot = session_is_one_shot(state);
    const auto region_flow = region_flow_or_none(state);
    (void)wm::hide_window(app, kLabel);
    reset_capture_picker_window_after_hide(app);
    emit_visible(app, false);
    emit_flow_ended_if_any(app, state);
    if (one_shot) {
        auto road = wm::screenshot_road_or_default(app);
        bool ended = false;
        if (region_flow) {
            // A flow that is already finishing is not cancelled and keeps its id; the id is
            // cleared only when this call ended the flow.
            ended = road->cancel_region_if_not_finishing(app, *region_flow);
            if (ended) state.clear_screenshot_region_flow_id_if_current(*region_flow);
        }
        (void)clear_main_window_restore_after_capture_picker(state);
        wm::hide_main_window_if_screenshot_started_hidden(app);
        // Ending the flow restores the swept windows already.
        if (!ended) road->spawn_restore_swept_windows(app);
    } else {
        (void)restore_main_window_after_capture_picker(app, state, generation);
    }
    wm::schedule_swept_image_editor_restore(app);
}

void cleanup_capture_picker_show_failure(shell::Application& app, CapturePickerWindowState& state,
                                         std::uint64_t generation) {
    // Ends the show itself if it is still current. If another transition got there first, the
    // obsolete cleanup decides whether anything is left to do.
    auto ended = state.lifecycle.with([&](CapturePickerWindowLifecycleState& life) {
        if (life.generation != generation || life.visibility != PickerVisibility::showing) return false;
        // Makes any late step of this same show fail its generation check.
        life.generation += 1;
        life.visibility = PickerVisibility::hidden;
        life.window_number.reset();
        return true;
    });
    // A lifecycle that cannot be read is treated as ended, so the window is taken down rather than
    // left on screen.
    if (!ended || *ended) {
        // Passes the number from before the raise, because the main-window record was stamped with
        // that one and a restore has to match it.
        cleanup_capture_picker_window(app, state, generation);
        return;
    }
    cleanup_obsolete_capture_picker_show(app, state, generation);
}

void cleanup_obsolete_capture_picker_show(shell::Application& app, CapturePickerWindowState& state,
                                          std::uint64_t generation) {
    // Takes the window down only if the picker is meant to be hidden. After show 7 and a hide to
    // 8, show 7 tidies up; if a newer show is already showing or shown, the window belongs to that
    // one and stays untouched.
    auto tidy = state.lifecycle.with([&](const CapturePickerWindowLifecycleState& life) {
        return life.generation != generation && life.visibility == PickerVisibility::hidden;
    });
    if (tidy && *tidy) cleanup_capture_picker_window(app, state, generation);
}

// ---- hides ----

Status hide_capture_picker_window_reserved(shell::Application& app, CapturePickerWindowState& state,
                                           bool restore_main_window) {
    // The caller must hold a transition or selection guard. Teardown goes on past individual
    // failures, and the errors are sorted out at the end.
    if (!wm::window_exists(app, kLabel)) return fail(std::string(kNoPickerWindow));
    const bool one_shot = session_is_one_shot(state);
    const auto region_flow = region_flow_or_none(state);
    std::optional<std::uint64_t> generation;
    // Taken before the raise below, since the main-window record carries the number of the show
    // that hid the window.
    if (auto life = state.lifecycle.snapshot()) generation = life->generation;
    std::optional<wm::ScreenshotOwnedWindowOperationGuard> owned;
    if (one_shot && wm::window_is_visible(app, kLabel)) owned.emplace(wm::begin_screenshot_owned_window_operation(app));
    // The state changes before the window goes, so a show running meanwhile already finds itself
    // out of date and cannot commit over this hide.
    Status result = state.lifecycle.with([](CapturePickerWindowLifecycleState& life) {
        life.generation += 1;
        life.visibility = PickerVisibility::hidden;
        life.window_number.reset();
    });
    wm::window_line("hiding capture picker (one_shot={})", one_shot ? "true" : "false");
    // Kept for later instead of returned, so that the cursor, the backdrop and the visible event
    // are dealt with even if the hide fails.
    Status hidden = wm::hide_window(app, kLabel);
    reset_capture_picker_window_after_hide(app);
    emit_visible(app, false);
    if (one_shot && region_flow) {
        // A region that is finishing carries on after its picker is hidden; only a cancelled one
        // loses its id.
        if (wm::screenshot_road_or_default(app)->cancel_region_if_not_finishing(app, *region_flow)) {
            state.clear_screenshot_region_flow_id_if_current(*region_flow);
        }
    }
    Status restored;
    // A one-shot picker does not bring the main window back even when asked to. In that case, and
    // in a quiet hide, the owed restore is forgotten.
    if (restore_main_window && !one_shot) {
        if (generation) restored = restore_main_window_after_capture_picker(app, state, *generation);
    } else {
        restored = clear_main_window_restore_after_capture_picker(state);
    }
    // A lifecycle error comes before a hide error, and a hide error before a restore error. After
    // either of the first two, the flow-ended event is not sent and the flow id stays in the
    // state.
    if (!result) return result;
    if (!hidden) return fail("Could not hide Quillo capture picker window: {}", hidden.error().message);
    emit_flow_ended_if_any(app, state);
    if (one_shot) wm::hide_main_window_if_screenshot_started_hidden(app);
    wm::schedule_swept_image_editor_restore(app);
    return restored;
}

Status hide_capture_picker_window(shell::Application& app, CapturePickerWindowState& state) {
    // The guard is not used by name; it holds the transition until the function returns.
    auto transition = TRY(state.begin_transition());
    return hide_capture_picker_window_reserved(app, state, true);
}

Status hide_capture_picker_window_quietly(shell::Application& app, CapturePickerWindowState& state) {
    // Same guard as the ordinary hide, but the main window stays as it is and an owed restore is
    // dropped.
    auto transition = TRY(state.begin_transition());
    return hide_capture_picker_window_reserved(app, state, false);
}

Status hide_capture_picker_window_for_obstruction(shell::Application& app) {
    auto state = TRY(require_state(app));
    auto life = state->lifecycle.snapshot();
    // An unreadable lifecycle counts as not hidden, so a hide is attempted rather than missed.
    const bool not_hidden = !life || life->visibility != PickerVisibility::hidden;
    // Either sign is enough. A show that is still loading candidates has no visible window yet,
    // but its showing state leads to a hide, which makes that show out of date.
    const bool up = wm::window_exists(app, kLabel) ? (wm::window_is_visible(app, kLabel) || not_hidden) : not_hidden;
    if (!up) return {};
    // Taken only once there is something to hide, so a hidden picker does not compete for the
    // transition.
    auto transition = TRY(state->begin_transition());
    return hide_capture_picker_window_reserved(app, *state, false);
}

Status hide_recording_picker_for_capture_start(shell::Application& app) {
    auto state = TRY(require_state(app));
    const CapturePickerSession s = TRY(state->session());
    // A screenshot picker is not in the way of a recording's start by this rule, so it is left up
    // and success is returned.
    if (s.purpose == CapturePurpose::screenshot) return {};
    return hide_capture_picker_window_for_obstruction(app);
}

// ---- the main window ----

Status clear_main_window_restore_after_capture_picker(CapturePickerWindowState& state) {
    // Only the kind is reset. The remaining fields are ignored while it is nothing, and the next
    // hide overwrites them.
    return state.main_window.with([](MainWindowRestoreState& m) { m.kind = MainWindowRestoreKind::nothing; });
}

Result<std::optional<std::uint64_t>> finish_pending_main_window_hide(CapturePickerWindowState& state,
                                                                     std::uint64_t hide_request) {
    // Turns a pending hide into a finished one. A returned generation means a restore was asked
    // for in the meantime, and the caller has to carry it out.
    return state.main_window.with([&](MainWindowRestoreState& m) -> std::optional<std::uint64_t> {
        // A request that was cleared, or that belongs to another show, leaves the record
        // untouched.
        if (m.kind != MainWindowRestoreKind::hide_pending || m.hide_request != hide_request) return std::nullopt;
        m.kind = MainWindowRestoreKind::hidden_by_picker;
        if (m.restore_requested) return m.generation;
        return std::nullopt;
    });
}

Status hide_main_window_for_capture_picker(shell::Application& app, CapturePickerWindowState& state,
                                           std::uint64_t generation) {
    if (!wm::window_exists(app, kMain)) return {};
    // Asked before the locks are taken, so no window call is made while they are held.
    const bool main_visible = wm::window_is_visible(app, kMain);
    enum class Step { nothing, clear, hide };
    // The main-window lock is taken inside the lifecycle lock, so no hide can change the
    // generation between the check and the note. Code that needs both must take them in this
    // order, or the two could block each other.
    const Step step = TRY(state.lifecycle.with([&](CapturePickerWindowLifecycleState& life) -> Result<Step> {
        if (life.generation != generation || life.visibility != PickerVisibility::showing) return Step::nothing;
        auto s = state.session();
        if (s && s->purpose == CapturePurpose::screenshot) return Step::clear;
        return state.main_window.with([&](MainWindowRestoreState& m) {
            // An earlier show already owes the restore, or the user hid the main window.
            if (m.kind != MainWindowRestoreKind::nothing || !main_visible) return Step::nothing;
            // Noted before the window is really hidden, so a restore that comes early can see that
            // the hide is under way and leave its request.
            m.kind = MainWindowRestoreKind::hide_pending;
            m.hide_request = generation;
            m.generation = generation;
            m.restore_requested = false;
            return Step::hide;
        });
    }));
    if (step == Step::nothing) return {};
    if (step == Step::clear) return clear_main_window_restore_after_capture_picker(state);

    shell::Application* a = &app;
    // Keeps the state alive for a step that runs after this function has returned on a time-out.
    auto held = state.shared_from_this();
    // The main thread's step; after a time-out it still runs, and its answer is dropped.
    auto main_step = [a, held, generation]() -> Status {
        CapturePickerWindowState& st = *held;
        // Looked up again when the step runs, because the record may have been cleared while it
        // waited its turn; in that case the main window is not hidden.
        auto pending = st.main_window.with([&](const MainWindowRestoreState& m) {
            return m.kind == MainWindowRestoreKind::hide_pending && m.hide_request == generation;
        });
        if (!pending) return fail(std::string(kWindowStateUnavailable));
        Status hidden;
        if (*pending) {
            if (auto s = a->backend().hide_window(kMain); !s) {
                hidden = fail("Could not hide Quillo main window for capture picker: {}", s.error().message);
            }
        }
        // Runs even after a failed hide, so the record does not stay pending and block the next
        // show's hide.
        auto finished = finish_pending_main_window_hide(st, generation);
        Status restored;
        // Carries out a restore that arrived while the hide was pending; the hide's own error
        // still takes precedence in the answer.
        if (finished && *finished) restored = restore_main_window_after_capture_picker(*a, st, **finished);
        if (!hidden) return hidden;
        if (!finished) return fail(finished.error());
        return restored;
    };
    // Run directly, since waiting for the main thread from the main thread itself would get
    // nowhere.
    if (app.backend().is_main_thread()) return main_step();
    // Waited for within the main-thread limit: a main thread that never gets to it must not hold
    // the picker's show forever. A step that comes late still acts while its hide is pending.
    auto slot = std::make_shared<std::optional<Status>>();
    // The slot is shared with the step, so an answer that comes after the time-out still has
    // somewhere to go.
    auto ran = app.on_main_thread([slot, main_step] { slot->emplace(main_step()); }, timings(app).main_thread_limit,
                                  "Quillo main window hide");
    if (ran) {
        if (*slot) return **slot;
        return fail("Could not receive Quillo main window hide result.");
    }
    // The time-out is recognised by the start of its message, so this depends on the runtime's
    // wording. The record is left pending on purpose for the step that may still run.
    if (ran.error().message.rfind("Timed out", 0) == 0) return fail(ran.error());
    // Never handed over: as far as the bookkeeping goes, the hide is done.
    if (auto g = finish_pending_main_window_hide(state, generation); g && *g) {
        (void)restore_main_window_after_capture_picker(app, state, **g);
    }
    return fail("Could not schedule Quillo main window hide: {}", ran.error().message);
}

Status restore_main_window_after_capture_picker(shell::Application& app, CapturePickerWindowState& state,
                                                std::uint64_t generation) {
    // Shows the main window only if the picker with this generation hid it. For a screenshot
    // session the debt is dropped and the window is not shown.
    auto s = state.session();
    if (s && s->purpose == CapturePurpose::screenshot) {
        TRY(clear_main_window_restore_after_capture_picker(state));
        wm::hide_main_window_if_screenshot_started_hidden(app);
        return {};
    }
    const bool show = TRY(state.main_window.with([&](MainWindowRestoreState& m) {
        if (m.kind == MainWindowRestoreKind::nothing || m.generation != generation) return false;
        // Showing now would be undone by the hide still to come. With generation 7 pending, the
        // request is noted here, finish_pending_main_window_hide returns 7 once the hide is done,
        // and this function is called again and shows the window.
        if (m.kind == MainWindowRestoreKind::hide_pending) {
            m.restore_requested = true;
            return false;
        }
        // Settled under the same lock as the decision, so two restores for one hide cannot both
        // show the window.
        m.kind = MainWindowRestoreKind::nothing;
        return true;
    }));
    if (!show) return {};
    if (wm::suppress_main_window_open_for_screenshot_capture_or_transition_if_needed(app)) return {};
    if (!wm::window_exists(app, kMain)) return {};
    wm::window_line("showing main window (restore after recording picker)");
    if (auto shown = wm::show_window(app, kMain); !shown) {
        return fail("Could not restore Quillo main window after capture picker: {}", shown.error().message);
    }
    return {};
}

// ---- the recording picker ----

Status show_recording_capture_picker_window(shell::Application& app, std::optional<RecordingPickerFlowId> flow_id) {
    auto state = TRY(require_state(app));
    auto store = candidate_store(app);
    if (!store) return fail(std::string(kCandidatesUnavailable));
    // Taken before the checks and held through the whole show, so no other transition slips in
    // between them.
    auto transition = TRY(state->begin_transition());
    if (wm::recording_capture_is_active(app)) return fail("A recording is already running.");
    auto road = wm::screenshot_road_or_default(app);
    if (road->scrolling_session_is_running(app)) return fail("A scrolling capture is in progress.");
    // An open screenshot region gives way to the recording picker, whereas a running scrolling
    // session above refuses it.
    if (auto ended = road->cancel_current_region_if_active(app)) state->clear_screenshot_region_flow_id_if_current(*ended);
    CapturePickerSession session;
    session.purpose = CapturePurpose::recording;
    session.initial_mode = CapturePickerInitialMode::region;
    session.show_controls = true;
    session.recording_flow_id = flow_id;
    // Must come before the inner show, which reads the session back to learn the purpose and
    // whether it is one-shot.
    TRY(state->set_session(std::move(session), std::nullopt));
    return show_capture_picker_window_inner(app, *state, *store);
}

Result<RecordingPickerFlowId> show_capture_picker_window_for_app_control(shell::Application& app) {
    if (wm::recording_capture_is_active(app)) return fail("A recording is already running.");
    auto state = TRY(require_state(app));
    // The id is made before the show, so that it travels in the session. If the show fails, the
    // caller gets the error and no id.
    const RecordingPickerFlowId id = TRY(state->next_recording_flow_id());
    TRY(show_recording_capture_picker_window(app, id));
    return id;
}

// ---- the screenshot pickers ----

Result<ScreenshotPickerOptions> read_screenshot_picker_options(const json::Value& v) {
    auto actions = [](const json::Value& e) -> Result<std::optional<ScreenshotActionOverrides>> {
        return json::Decode<std::optional<ScreenshotActionOverrides>>::read(e);
    };
    ScreenshotPickerOptions o;
    if (v.is_array()) {
        // Missing trailing elements take their defaults, so [] reads as {}.
        const auto& items = v.elements();
        // The positions are actions, hiding of obstructing windows, then scrolling. An array of
        // two elements leaves scrolling at its default, and one of four is refused.
        if (items.size() > 3) {
            return std::unexpected(v.error(fmt::format("invalid length {}, expected fewer elements in array", items.size())));
        }
        if (items.size() > 0) o.actions = TRY(actions(items[0]));
        if (items.size() > 1) o.hide_obstructing_windows = TRY(items[1].as<std::optional<bool>>());
        if (items.size() > 2) o.scrolling = TRY(items[2].as<bool>());
        return o;
    }
    if (!v.is_object()) return std::unexpected(v.invalid_type("struct ScreenshotPickerOptions"));
    auto r = TRY(v.object("struct ScreenshotPickerOptions"));
    o.actions = TRY(r.optional<ScreenshotActionOverrides>("actions"));
    o.hide_obstructing_windows = TRY(r.optional<bool>("hideObstructingWindows"));
    // A missing key keeps the default, while a value that cannot be read as a bool is an error.
    if (const json::Value* scrolling = TRY(r.find("scrolling"))) o.scrolling = TRY(scrolling->as<bool>());
    return o;
}

Status show_screenshot_capture_picker(shell::Application& app) {
    // The flow id is dropped, so the case where no flow could begin also counts as success here.
    TRY(show_screenshot_picker_with_windows(app, {}, {}));
    return {};
}

Result<std::optional<ScreenshotRegionFlowId>> show_screenshot_picker_with_windows(
    shell::Application& app, const ScreenshotPickerOptions& options, wm::ScreenshotWindowSnapshot windows) {
    auto road = wm::screenshot_road_or_default(app);
    const auto flow = TRY(road->try_begin_region(app, std::move(windows)));
    // No flow was begun, which is reported as an empty result rather than an error; no picker is
    // shown.
    if (!flow) return std::optional<ScreenshotRegionFlowId>{};
    // The flow exists before its picker does, so a failed show has to end it and clear its id, or
    // the region would stay active with nothing on screen.
    if (auto shown = show_screenshot_capture_picker_window_with_options(app, *flow, options); !shown) {
        road->end_region(app, *flow);
        if (auto state = picker_state(app)) state->clear_screenshot_region_flow_id_if_current(*flow);
        return fail(shown.error());
    }
    return std::optional<ScreenshotRegionFlowId>(*flow);
}

Result<std::optional<ScreenshotRegionFlowId>> show_screenshot_capture_picker_from_shortcut(
    shell::Application& app, std::optional<ScreenshotActionOverrides> actions) {
    // Listed before the show starts hiding windows, so the snapshot still holds those that were
    // visible when the shortcut was pressed.
    auto windows = TRY(macos_window::visible_screenshot_windows(app));
    ScreenshotPickerOptions options;
    options.actions = std::move(actions);
    options.hide_obstructing_windows = true;
    return show_screenshot_picker_with_windows(app, options, std::move(windows));
}

Result<std::optional<ScreenshotRegionFlowId>> show_scrolling_capture_picker_from_shortcut(
    shell::Application& app, std::optional<ScreenshotActionOverrides> actions) {
    // The shortcut works both ways: if a scrolling session takes the request to finish, no new
    // picker opens and the result is empty.
    if (wm::screenshot_road_or_default(app)->request_scrolling_finish(app)) return std::optional<ScreenshotRegionFlowId>{};
    auto windows = TRY(macos_window::visible_screenshot_windows(app));
    ScreenshotPickerOptions options;
    options.actions = std::move(actions);
    options.hide_obstructing_windows = true;
    options.scrolling = true;
    return show_screenshot_picker_with_windows(app, options, std::move(windows));
}

namespace {

// What a screenshot show holds from its start until the picker is up (or the show gave way).
struct ScreenshotShowHold {
    // Declared in the order they are acquired, so they are released in reverse, the owned
    // operation first and the transition last, just as the locals of the show would be.
    CapturePickerTransitionGuard transition;
    wm::ScreenshotCaptureReopenGuard gate;
    wm::SerialLock serial;
    wm::ScreenshotOwnedWindowOperationGuard owned;
};

// The show's last steps, once the picker is placed (and its still, when it needs one, laid).
Status finish_screenshot_show(shell::Application& app, CapturePickerWindowState& state, std::uint64_t generation,
                              bool one_shot) {
    const auto life = TRY(state.lifecycle.snapshot());
    // Checked again because this may run in a callback, long after the show began, once the still
    // has been taken.
    if (life.generation != generation || life.visibility != PickerVisibility::showing) {
        cleanup_obsolete_capture_picker_show(app, state, generation);
        return {};
    }
    if (auto s = show_capture_picker(app, one_shot); !s) return failed_show(app, state, generation, s.error());
    wm::window_line("capture picker shown (screenshot)");
    // No key focus is asked for in a screenshot show.
    if (auto s = settle_shown_capture_picker(app, one_shot, false); !s) {
        return failed_show(app, state, generation, s.error());
    }
    return commit_capture_picker_show(app, state, generation, std::nullopt);
}

}  // namespace

Status show_screenshot_capture_picker_window_with_options(shell::Application& app,
                                                          std::optional<ScreenshotRegionFlowId> flow_id,
                                                          const ScreenshotPickerOptions& options) {
    auto state = TRY(require_state(app));
    auto transition = TRY(state->begin_transition());
    // Uses the windows recorded with the region flow, or an empty list if there are none.
    const auto snapshot = wm::region_window_snapshot(app).value_or(wm::ScreenshotWindowSnapshot{});
    auto gate = wm::begin_screenshot_capture_reopen_gate_with_windows(app, snapshot);
    wm::SerialLock serial;
    if (auto actions = app.state<wm::ScreenshotActionsWindowState>()) {
        // Tried without waiting, so a busy screenshot window gives an error instead of a stalled
        // show. If that state is not registered, the show goes on without the lock.
        serial = actions->try_lock_hud_show_serial();
        if (!serial.owns_lock()) return fail("A screenshot window is busy. Try again.");
    }
    TRY(wm::hide_screenshot_obstructing_windows(app, snapshot));
    CapturePickerSession session;
    session.purpose = CapturePurpose::screenshot;
    session.initial_mode = CapturePickerInitialMode::region;
    session.show_controls = false;
    session.screenshot_region_flow_id = flow_id;
    session.screenshot_action_overrides = options.actions;
    // Windows in the way are hidden unless the options say otherwise.
    session.hide_obstructing_windows = options.hide_obstructing_windows.value_or(true);
    session.scrolling = options.scrolling;
    TRY(state->set_session(std::move(session), flow_id));
    auto owned = wm::begin_screenshot_owned_window_operation(app);
    if (!wm::window_exists(app, kLabel)) return fail(std::string(kNoPickerWindow));
    const bool one_shot = session_is_one_shot(*state);
    const std::uint64_t generation = TRY(state->begin_show());
    // Drops a restore still owed from an earlier recording picker, so the main window does not
    // come up during the screenshot.
    if (auto s = clear_main_window_restore_after_capture_picker(*state); !s) {
        return failed_show(app, *state, generation, s.error());
    }
    prepare_window(app, one_shot);
    if (auto s = position_capture_picker_window(app); !s) return failed_show(app, *state, generation, s.error());
    if (!app.backend().compositing() && app.backend().is_main_thread()) {
        // A shortcut's show runs on the main thread: the still is taken meanwhile, and the show
        // goes on once it lies under the page, still holding what it holds now.
        if (auto monitor = picker_monitor(app)) {
            // The locals would let go at the early return below, so the guards move into a holder
            // that the callback owns.
            auto hold = std::make_shared<ScreenshotShowHold>(
                ScreenshotShowHold{std::move(transition), std::move(gate), std::move(serial), std::move(owned)});
            shell::Application* a = &app;
            prepare_picker_backdrop_then(app, *monitor, snapshot.window_ids(), [a, state, generation, one_shot, hold]() mutable {
                // The caller has long had its answer by now, so a failure can only be logged;
                // finish_screenshot_show has done the tidying itself.
                if (auto s = finish_screenshot_show(*a, *state, generation, one_shot); !s) {
                    native_diagnostic::write_line("{}", s.error().message);
                }
                // Lets go as soon as the show is over instead of whenever the callback object
                // happens to be destroyed.
                hold.reset();
            });
            return {};
        }
    }
    prepare_backdrop(app, snapshot.window_ids());
    return finish_screenshot_show(app, *state, generation, one_shot);
}

Status force_cancel_one_shot_screenshot_picker(shell::Application& app) {
    auto state = TRY(require_state(app));
    auto transition = TRY(state->begin_transition());
    auto road = wm::screenshot_road_or_default(app);
    const bool region = road->region_is_active();
    const bool exists = wm::window_exists(app, kLabel);
    const bool visible = exists && wm::window_is_visible(app, kLabel);
    // Either sign is enough to go on: a region may be active before its window is visible, and a
    // window may be up after its region has ended.
    if (!region && !visible) return {};
    auto owned = wm::begin_screenshot_owned_window_operation(app);
    if (auto ended = road->cancel_current_region_if_active(app)) state->clear_screenshot_region_flow_id_if_current(*ended);
    (void)state->lifecycle.with([](CapturePickerWindowLifecycleState& life) {
        // Raised whatever the current number is, so a show still under way can no longer commit.
        life.generation += 1;
        life.visibility = PickerVisibility::hidden;
        life.window_number.reset();
    });
    if (exists) {
        (void)wm::hide_window(app, kLabel);
        reset_capture_picker_window_after_hide(app);
        emit_visible(app, false);
        wm::hide_main_window_if_screenshot_started_hidden(app);
    }
    (void)clear_main_window_restore_after_capture_picker(*state);
    // Runs even without a picker window, because the region may have swept other windows away
    // before the picker appeared.
    road->spawn_restore_swept_windows(app);
    return {};
}

Status hide_one_shot_screenshot_picker_for_finish(shell::Application& app, CapturePickerWindowState& state) {
    auto transition = TRY(state.begin_transition());
    // The main window is not restored, and a region flow that is already finishing is left to run
    // on.
    return hide_capture_picker_window_reserved(app, state, false);
}

bool one_shot_screenshot_region_picker_is_active(shell::Application& app) {
    auto state = picker_state(app);
    if (!state) return false;
    auto s = state->session();
    // Checks the session's shape first: it needs a region flow id, must not be for a recording and
    // must not show controls. The road then has the last word on whether that flow is still
    // active.
    if (!s || !s->screenshot_region_flow_id || s->purpose == CapturePurpose::recording || s->show_controls) return false;
    return wm::screenshot_road_or_default(app)->region_flow_is_active(*s->screenshot_region_flow_id);
}

// ---- selection ----

Result<std::optional<CaptureWindowCandidate>> capture_window_at_point(shell::Application& app,
                                                                      CapturePickerWindowState& state,
                                                                      ScreenCaptureWindowCandidateStore& store,
                                                                      double x, double y) {
    // Refuses infinities and NaN before they reach the hit test, where comparisons with NaN would
    // be false.
    if (!std::isfinite(x) || !std::isfinite(y)) return fail("Capture point contains invalid coordinates.");
    const auto life = TRY(state.lifecycle.snapshot());
    // Needs a committed show with a validated native number. A screenshot picker is committed
    // without one, so it ends up here too.
    if (life.visibility != PickerVisibility::shown || !life.window_number) {
        return fail("Capture picker native window id is unavailable.");
    }
    const auto cache = TRY(store.snapshot());
    // An error kept with the cached candidates is reported instead of searching a list that may
    // not match the screen.
    if (cache.last_error) return fail(*cache.last_error);
    return window_at_point(*window_system(app), cache.candidates, static_cast<std::int32_t>(*life.window_number), x, y);
}

Status finish_capture_picker_selection(shell::Application& app, const RecordingCaptureTarget& target,
                                       std::uint32_t session_id) {
    auto state = TRY(require_state(app));
    auto store = target_store(app);
    if (!store) return fail(std::string(kTargetUnavailable));
    // Ties the choice to the session it was made in and is held until the return; it stands in for
    // the transition guard that the reserved hide expects.
    auto selection = TRY(state->begin_recording_selection(session_id));
    if (wm::recording_capture_is_active(app)) {
        // The picker is taken down before the error is returned, as no choice made in it could be
        // used.
        TRY(hide_capture_picker_window_reserved(app, *state, false));
        return fail("A recording is already running.");
    }
    TRY(validate_capture_target(target));
    // Kept so that the earlier target can be put back if one of the window steps below fails.
    const RecordingCaptureTarget previous = TRY(selected_capture_target(*store));
    TRY(update_selected_capture_target(*store, target));
    const auto placed = placement_target(target);
    // Each step runs only if the one before it succeeded, so step ends up holding the first
    // failure.
    Status step = wm::show_recorder_window_for_target(app, placed);
    if (step) step = wm::show_capture_bounds_window_for_target(app, placed);
    if (step) step = hide_capture_picker_window_reserved(app, *state, false);
    if (step) {
        // Sent only after the windows are in place, so listeners do not hear of a target that is
        // then rolled back.
        emit_recording_capture_target(app, target);
        return {};
    }
    (void)update_selected_capture_target(*store, previous);
    (void)wm::hide_recorder_controls(app);
    // Tried even if hiding was the step that failed. A second error is only logged, so the caller
    // still gets the first cause.
    if (auto hidden = hide_capture_picker_window_reserved(app, *state, false); !hidden) {
        native_diagnostic::write_line("Quillo window: could not hide capture picker after a failed selection: {}",
                                      hidden.error().message);
    }
    return step;
}

}  // namespace quillo::desktop::capture_picker
