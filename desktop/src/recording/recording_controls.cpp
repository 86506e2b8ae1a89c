/*
 * Turns a page's pause, resume, stop or cancel into a change of the stored snapshot, an event and
 * a message to the running capture program. Stop and cancel share one path: a plan is copied out
 * under the store lock, the event goes out, then the stop file is written and the actor is told.
 * Pause and resume share another, which changes the pause state and the snapshot in one step under
 * the store lock. Both hold the status order lock from the decision until the event is out, so
 * events leave in the order of the changes. When the actor's channel is closed, a stop or cancel
 * ends the process and the recording from here.
 */
#include "recording/recording_controls.h"

#include "recording/recording_process.h"
#include "recording/recording_upload_job.h"

namespace quillo::desktop::recording_process {

using S = RecordingLifecycleStatus;

namespace {

// A page may know the recording by its own client request id before it has learned the recording
// id, so either one matches.
bool names(const RecordingStatusSnapshot& snap, const std::string& id) {
    return snap.recording_id == id || (snap.client_request_id && *snap.client_request_id == id);
}

// What a stop or cancel does once the store lock is released.
struct ControlPlan {
    std::string recording_id;
    std::filesystem::path stop_file;
    // Empty when the request left the status as it was, for example a stop sent while the status
    // is already past paused; the control is still sent then.
    std::optional<RecordingStatus> event;
    // Null while the recording is still being started and has no actor; the stop file is then the
    // last thing the request does.
    std::shared_ptr<Channel<ProcessControl>> control;
    std::optional<std::uint32_t> pid;
    // Shared with the active recording, so the lines can still be read after that entry has been
    // removed from the store.
    std::shared_ptr<CappedLogLines> stdout_tail;
    std::shared_ptr<CappedLogLines> stderr_tail;
};

// The emergency path of a stop whose actor is gone: the process is ended by its id (when it
// still is the capture program) and the recording ends failed here.
Status end_without_actor(RecordingProcessStore& store, const ControlPlan& plan, const EventSink& events,
                         const ControlOptions& options) {
    // This text serves twice: as the error stored in the failed snapshot and as the error returned
    // to the caller.
    const std::string message = fmt::format("Recording {} control channel is closed.", plan.recording_id);
    emit_log(events, RecordingLogStream::err,
             fmt::format("Quillo control: recording {} control channel is closed", plan.recording_id));
    if (plan.pid) {
        // A process id can be given to another program once its owner has exited, so the id is
        // checked before a signal goes to it.
        if (!options.is_capture_program(*plan.pid)) {
            emit_log(events, RecordingLogStream::out,
                     "Quillo control: recorder process already exited; skipping emergency termination");
        } else {
            if (auto s = soft_terminate_pid(*plan.pid); s)
                emit_log(events, RecordingLogStream::out, "Quillo control: sent emergency SIGTERM to recorder");
            else
                emit_log(events, RecordingLogStream::err,
                         fmt::format("Quillo control: emergency SIGTERM failed: {}", s.error().message));
            if (auto s = hard_kill_pid(*plan.pid); s)
                emit_log(events, RecordingLogStream::out, "Quillo control: sent emergency hard kill to recorder");
            else
                emit_log(events, RecordingLogStream::err,
                         fmt::format("Quillo control: emergency hard kill failed: {}", s.error().message));
        }
    }
    const auto out = plan.stdout_tail ? plan.stdout_tail->lines() : std::vector<std::string>{};
    const auto err = plan.stderr_tail ? plan.stderr_tail->lines() : std::vector<std::string>{};
    // The caller has released this lock by now, so taking it again here does not wait on itself.
    // It covers both the change and its event.
    std::lock_guard order(store.status_order());
    std::optional<RecordingStatusSnapshot> ended;
    (void)store.state().with([&](RecordingProcessState& s) {
        // The store was unlocked in between, so the recording may have ended or been replaced.
        // Then nothing is changed and no event is sent, but the caller still gets the
        // closed-channel error.
        if (!s.active || s.active->recording_id != plan.recording_id) return;
        // The snapshot is moved out before the active entry is reset, since the reset destroys the
        // entry that holds it.
        RecordingStatusSnapshot snap = std::move(s.active->snapshot);
        s.active.reset();
        snap.pid.reset();
        close_capture_interval(snap, snapshot_now_ms(snap, *options.pause.clock));
        snap.status = S::failed;
        snap.exit_code.reset();
        snap.error = message;
        snap.stdout_tail = out;
        snap.stderr_tail = err;
        const std::int64_t ms = options.pause.clock->unix_ms_now();
        // A clock reading before 1970 is negative and would wrap to a huge unsigned number, so the
        // finish time is left empty instead.
        snap.finished_at_unix_ms = ms < 0 ? std::nullopt : std::optional<std::uint64_t>(ms);
        remember_terminal_snapshot_locked(s, snap);
        ended = std::move(snap);
    });
    if (ended) emit_status(events, recording_status_for_snapshot(*ended));
    return fail("{}", message);
}

Status send_recording_control(RecordingProcessStore& store, const std::optional<std::string>& raw_id, bool cancel,
                              const EventSink& events, const ControlOptions& options) {
    // Without an id the request applies to whatever recording is active or being started; the id
    // checks below are skipped.
    const auto id = normalize_recording_id_arg(raw_id);
    const ProcessControl kind = cancel ? ProcessControl::cancel : ProcessControl::stop;
    std::unique_lock order(store.status_order());
    auto decided = store.state().with([&](RecordingProcessState& s) -> Result<std::optional<ControlPlan>> {
        // An id that names no running or starting recording: ended already, or unknown.
        auto not_running = [&]() -> Result<std::optional<ControlPlan>> {
            // Stopping a recording that has already ended counts as success with nothing to do, so
            // a late or repeated click gets no error. An id that is not in the ended list fails.
            if (find_terminal_snapshot(s, *id)) return std::optional<ControlPlan>();
            return fail("{}", kRequestedNotActive);
        };
        if (s.active) {
            ActiveRecording& a = *s.active;
            if (id && !names(a.snapshot, *id)) return not_running();
            ControlPlan plan{a.recording_id, a.stop_file, {}, a.control, a.snapshot.pid, a.stdout_tail, a.stderr_tail};
            if (cancel) {
                // The cancel is recorded in the take first. If that fails, the error is returned
                // while the snapshot is still unchanged and no event has been sent.
                TRY(recording_upload_job::cancel(a.take_dir));
                a.snapshot.stop_requested = true;
                if (apply_lifecycle_status(a.snapshot, S::canceled, snapshot_now_ms(a.snapshot, *options.pause.clock)))
                    plan.event = recording_status_for_lifecycle(a.recording_id, S::canceled);
            } else {
                a.snapshot.stop_requested = true;
                const S st = a.snapshot.status;
                // A stop moves these three statuses to finishing. In a later one, such as an
                // upload in progress, the status stays and no event is sent, though the request is
                // still noted and passed on.
                if (st == S::starting || st == S::recording || st == S::paused) {
                    close_capture_interval(a.snapshot, snapshot_now_ms(a.snapshot, *options.pause.clock));
                    a.snapshot.status = S::finishing;
                    plan.event = recording_status_for_lifecycle(a.recording_id, S::finishing);
                }
            }
            return std::optional<ControlPlan>(std::move(plan));
        }
        if (s.reservation) {
            PendingRecordingStart& p = *s.reservation;
            if (id && p.recording_id != *id && p.client_request_id != *id) return not_running();
            if (cancel) {
                TRY(recording_upload_job::cancel(p.take_dir));
                // A cancel outranks a stop: after a cancel, a later stop leaves the early control
                // at cancel, while a cancel replaces an earlier stop.
                p.early = EarlyControl::cancel;
            } else if (p.early != EarlyControl::cancel) {
                p.early = EarlyControl::stop;
            }
            ControlPlan plan{p.recording_id, p.stop_file,
                             recording_status_for_lifecycle(p.recording_id, cancel ? S::canceled : S::finishing),
                             nullptr, std::nullopt, nullptr, nullptr};
            return std::optional<ControlPlan>(std::move(plan));
        }
        // Nothing runs: a page that has not heard its start's answer yet names it by its
        // client request id, and the start picks the control up.
        if (id && !find_terminal_snapshot(s, *id)) record_early_control(s, *id, kind, std::chrono::steady_clock::now());
        return std::optional<ControlPlan>();
    });
    auto plan = TRY(std::move(decided));
    // The event goes out before the stop file: the program's answer to it cannot come first.
    if (plan && plan->event) emit_status(events, *plan->event);
    order.unlock();
    // No plan means success without effect: the recording had ended, or nothing was running.
    if (!plan) {
        emit_log(events, RecordingLogStream::out, kIdle);
        return {};
    }

    // A failed write is logged but does not end the request, because the control channel below can
    // still reach the actor.
    const Status written = recording_pause::write_stop_file(plan->stop_file, options.pause);
    if (written)
        emit_log(events, RecordingLogStream::out, fmt::format("Quillo control: wrote stop file {}", plan->stop_file.string()));
    else
        emit_log(events, RecordingLogStream::err, fmt::format("Quillo control: {}", written.error().message));
    // A start in progress hands the control to its actor itself.
    if (!plan->control) return {};
    // A send that is refused means the channel is closed and no actor will handle the stop, so the
    // recording has to be ended here.
    if (plan->control->send(kind)) return {};
    return end_without_actor(store, *plan, events, options);
}

Status set_recording_paused(RecordingProcessStore& store, const std::optional<std::string>& raw_id, bool paused,
                            const EventSink& events, const ControlOptions& options) {
    const auto id = normalize_recording_id_arg(raw_id);
    std::unique_lock order(store.status_order());
    // Some(status) when the status changed; none for a request that changes nothing.
    auto decided = store.state().with([&](RecordingProcessState& s) -> Result<std::optional<RecordingStatus>> {
        if (!s.active) {
            // Pausing or resuming a recording that has ended changes nothing and succeeds. With no
            // id, or an id not in the ended list, it is an error, also while a start is still in
            // progress.
            if (id && find_terminal_snapshot(s, *id)) return std::optional<RecordingStatus>();
            return fail("{}", kNotActive);
        }
        ActiveRecording& a = *s.active;
        RecordingStatusSnapshot& snap = a.snapshot;
        if (id && !names(snap, *id)) {
            if (find_terminal_snapshot(s, *id)) return std::optional<RecordingStatus>();
            return fail("{}", kRequestedNotActive);
        }
        if (!snap.pid) return fail("{}", kNoProcessId);
        const S target = paused ? S::paused : S::recording;
        // A second pause or resume in a row succeeds without an event and does not touch the pause
        // state again.
        if (snap.status == target) return std::optional<RecordingStatus>();
        // Pause is accepted from recording alone and resume from paused alone; in any other
        // status, such as starting or finishing, the request fails with the matching message.
        if (snap.status != (paused ? S::recording : S::paused)) return fail("{}", paused ? kPauseBeforeCapture : kNotPaused);
        if (!options.is_capture_program(*snap.pid))
            return fail("Recording {} process is no longer running.", a.recording_id);
        // Store lock first, then the pause lock: nothing takes them the other way round.
        const std::uint64_t at = TRY(recording_pause::set_paused(a.stop_file, paused, options.pause));
        close_capture_interval(snap, at);
        // Capture counts from the moment of the resume: with at = 90,000 the new interval starts
        // at 90,000.
        if (!paused) snap.capture_started_at_unix_ms = at;
        snap.status = target;
        return std::optional<RecordingStatus>(recording_status_for_lifecycle(a.recording_id, target));
    });
    auto changed = TRY(std::move(decided));
    if (changed) emit_status(events, *changed);
    order.unlock();
    if (!changed) {
        emit_log(events, RecordingLogStream::out, kIdle);
        return {};
    }
    emit_log(events, RecordingLogStream::out, fmt::format("Quillo control: {} recorder", paused ? "paused" : "resumed"));
    return {};
}

}  // namespace

Status pause_recording(RecordingProcessStore& store, const std::optional<std::string>& id, const EventSink& events,
                       const ControlOptions& options) {
    return set_recording_paused(store, id, true, events, options);
}
Status resume_recording(RecordingProcessStore& store, const std::optional<std::string>& id, const EventSink& events,
                        const ControlOptions& options) {
    return set_recording_paused(store, id, false, events, options);
}
Status stop_recording(RecordingProcessStore& store, const std::optional<std::string>& id, const EventSink& events,
                      const ControlOptions& options) {
    return send_recording_control(store, id, false, events, options);
}
Status cancel_recording(RecordingProcessStore& store, const std::optional<std::string>& id, const EventSink& events,
                        const ControlOptions& options) {
    return send_recording_control(store, id, true, events, options);
}

}  // namespace quillo::desktop::recording_process
