#include "recording/recording_controls.h"

#include <sys/stat.h>

#include "recording/recording_process.h"
#include "recording/recording_upload_job.h"

namespace quillo::desktop::recording_process {

using S = RecordingLifecycleStatus;

namespace {

enum class Target { active, ended, reservation, none };

// Which recording an id names; no id is the active one.
Result<Target> find(const RecordingProcessState& s, const std::optional<std::string>& raw, bool needs_active) {
    const auto id = normalize_recording_id_arg(raw);
    auto named = [&](const RecordingStatusSnapshot& snap) {
        return snap.recording_id == *id || (snap.client_request_id && *snap.client_request_id == *id);
    };
    if (!id) {
        if (s.active) return Target::active;
        if (s.reservation) return Target::reservation;
        if (needs_active) return fail("{}", kNotActive);
        return Target::none;
    }
    if (s.active && named(s.active->snapshot)) return Target::active;
    if (s.reservation && named(s.reservation->snapshot)) return Target::reservation;
    for (const auto& e : s.ended) {
        if (named(e)) return Target::ended;
    }
    return fail("{}", kRequestedNotActive);
}

std::uint64_t now_ms(const recording_pause::PauseOptions& o) {
    const std::int64_t ms = o.clock->unix_ms_now();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool process_is_running(std::uint32_t pid) {
    struct stat st {};
    return ::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0;
}

Status set_recording_paused(RecordingProcessStore& store, const std::optional<std::string>& id, bool paused,
                            const EventSink& events, const recording_pause::PauseOptions& options) {
    TRY(store.state().with([&](RecordingProcessState& s) -> Status {
        const Target t = TRY(find(s, id, true));
        if (t == Target::ended) return {};
        if (t != Target::active) return fail("{}", kPauseBeforeCapture);
        ActiveRecording& a = *s.active;
        RecordingStatusSnapshot& snap = a.snapshot;
        if (snap.status != S::recording && snap.status != S::paused)
            return fail("{}", paused ? kPauseBeforeCapture : kNotPaused);
        if ((snap.status == S::paused) == paused) return {};
        if (!snap.pid) return fail("{}", kNoProcessId);
        if (!process_is_running(*snap.pid)) return fail("Recording {} process is no longer running", a.recording_id);
        // Store lock first, then the pause lock: nothing takes them the other way round.
        const std::uint64_t at = TRY(recording_pause::set_paused(a.stop_file, paused, options));
        if (paused) {
            if (snap.capture_started_at_unix_ms && at > *snap.capture_started_at_unix_ms)
                snap.capture_elapsed_ms += at - *snap.capture_started_at_unix_ms;
            snap.capture_started_at_unix_ms.reset();
            snap.status = S::paused;
            a.paused_at_ms = at;
        } else {
            snap.status = S::recording;
            snap.capture_started_at_unix_ms = at;
            a.paused_at_ms.reset();
        }
        if (events) events(kStatusEvent, status_event(paused ? S::paused : S::recording, a.recording_id));
        return {};
    }));
    return {};
}

Status send_recording_control(RecordingProcessStore& store, const std::optional<std::string>& id, bool cancel,
                              const EventSink& events) {
    TRY(store.state().with([&](RecordingProcessState& s) -> Status {
        const Target t = TRY(find(s, id, false));
        if (t == Target::none || t == Target::ended) return {};
        if (t == Target::reservation) {
            s.reservation->early = cancel ? EarlyControl::cancel : EarlyControl::stop;
            return {};
        }
        ActiveRecording& a = *s.active;
        a.snapshot.stop_requested = true;
        if (cancel) TRY(recording_upload_job::cancel(a.take_dir));
        const auto before = a.snapshot.status;
        apply_lifecycle_status(a.snapshot, cancel ? S::canceled : S::finishing, now_ms({}));
        if (a.snapshot.status != before && events)
            events(kStatusEvent, status_event(cancel ? S::canceled : S::finishing, a.recording_id));
        if (a.control) a.control->send(cancel ? ProcessControl::cancel : ProcessControl::stop);
        return {};
    }));
    return {};
}

}  // namespace

Status pause_recording(RecordingProcessStore& store, const std::optional<std::string>& id, const EventSink& events,
                       const recording_pause::PauseOptions& options) {
    return set_recording_paused(store, id, true, events, options);
}
Status resume_recording(RecordingProcessStore& store, const std::optional<std::string>& id, const EventSink& events,
                        const recording_pause::PauseOptions& options) {
    return set_recording_paused(store, id, false, events, options);
}
Status stop_recording(RecordingProcessStore& store, const std::optional<std::string>& id, const EventSink& events) {
    return send_recording_control(store, id, false, events);
}
Status cancel_recording(RecordingProcessStore& store, const std::optional<std::string>& id, const EventSink& events) {
    return send_recording_control(store, id, true, events);
}

}  // namespace quillo::desktop::recording_process
