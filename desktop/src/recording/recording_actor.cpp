#include "recording/recording_actor.h"

#include <csignal>

#include "quillo/common/clock.h"
#include "quillo/common/diagnostic.h"
#include "quillo/common/paths.h"

namespace quillo::desktop::recording_process {

using namespace std::chrono_literals;
using S = RecordingLifecycleStatus;

std::string last_non_empty_line(const std::vector<std::string>& lines) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view t = paths::trim_white_space(*it);
        if (!t.empty()) return std::string(t);
    }
    return "No error details were printed.";
}

namespace {

std::uint64_t now_ms(const RecordingActorContext& c) {
    const std::int64_t ms = c.pause.clock->unix_ms_now();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void emit(const RecordingActorContext& c, std::string_view event, const nlohmann::json& payload) {
    if (c.events) c.events(event, payload);
}

// Applies a reported status to the active record and announces a change. The event leaves
// under the store lock, so it never trails a control's event about a later status.
void apply(const RecordingActorContext& c, S status) {
    (void)c.store->state().with([&](RecordingProcessState& s) {
        if (!s.active || s.active->recording_id != c.recording_id) return;
        auto before = s.active->snapshot.status;
        apply_lifecycle_status(s.active->snapshot, status, now_ms(c));
        if (s.active->snapshot.status != before) emit(c, kStatusEvent, status_event(status, c.recording_id));
    });
}

}  // namespace

void run_recording_actor(process::Child child, std::shared_ptr<Channel<ProcessControl>> control,
                         std::shared_ptr<Channel<PipeLifecycleEvent>> lifecycle, RecordingActorPipes pipes,
                         RecordingActorContext c) {
    bool stop_written = false;
    bool canceled = false;
    std::optional<std::chrono::steady_clock::time_point> kill_at;
    std::optional<process::ExitStatus> exit;

    for (;;) {
        while (auto request = control->try_receive()) {
            if (*request == ProcessControl::cancel && !canceled) {
                canceled = true;
                // The capture program is not waited for: its take is thrown away.
                (void)child.kill(SIGTERM);
                kill_at = std::chrono::steady_clock::now() + c.cancel_grace;
            }
            if (!stop_written) {
                stop_written = true;
                if (auto s = recording_pause::write_stop_file(c.stop_file, c.pause); !s)
                    emit(c, kLogEvent, log_event(RecordingLogStream::err, s.error().message));
            }
        }
        while (auto event = lifecycle->try_receive()) {
            if (event->kind == PipeLifecycleEvent::Kind::status) {
                apply(c, event->status);
            } else if (event->kind == PipeLifecycleEvent::Kind::page_url) {
                (void)c.store->state().with([&](RecordingProcessState& s) {
                    if (s.active && s.active->recording_id == c.recording_id) s.active->snapshot.recording_page_url = event->text;
                });
                emit(c, kStatusEvent, page_url_event(c.recording_id, event->text));
            }
        }
        auto waited = child.try_wait();
        if (!waited) break;
        if (*waited) {
            exit = **waited;
            break;
        }
        if (kill_at && std::chrono::steady_clock::now() >= *kill_at) (void)child.kill(SIGKILL);
        std::this_thread::sleep_for(c.poll);
    }
    if (!exit && child.running()) {
        auto ended = child.terminate(2000ms);
        if (ended) exit = *ended;
    }

    for (auto* reader : {&pipes.stdout_reader, &pipes.stderr_reader}) {
        if (!reader->shutdown_and_join())
            emit(c, kLogEvent, log_event(RecordingLogStream::err,
                                         "Quillo control: recorder pipe reader did not finish before timeout"));
    }
    // Status lines read after the last poll.
    while (auto event = lifecycle->try_receive()) {
        if (event->kind == PipeLifecycleEvent::Kind::status) apply(c, event->status);
    }
    recording_pause::cleanup(c.stop_file);
    ::unlink(c.stop_file.c_str());

    RecordingStatusSnapshot final_snapshot;
    bool announce = false;
    (void)c.store->state().with([&](RecordingProcessState& s) {
        if (!s.active || s.active->recording_id != c.recording_id) return;
        RecordingStatusSnapshot& snap = s.active->snapshot;
        const S before = snap.status;
        snap.stdout_tail = pipes.stdout_tail ? pipes.stdout_tail->lines() : std::vector<std::string>{};
        snap.stderr_tail = pipes.stderr_tail ? pipes.stderr_tail->lines() : std::vector<std::string>{};
        snap.finished_at_unix_ms = now_ms(c);
        snap.pid.reset();
        if (exit) snap.exit_code = exit->exited() ? exit->code : -1;
        if (canceled || snap.status == S::canceled) {
            apply_lifecycle_status(snap, S::canceled, now_ms(c));
        } else if (exit && exit->success()) {
            apply_lifecycle_status(snap, S::finalized, now_ms(c));
        } else {
            snap.error = last_non_empty_line(snap.stderr_tail);
            if (snap.error->starts_with("error: ")) snap.error->erase(0, 7);
            apply_lifecycle_status(snap, S::failed, now_ms(c));
        }
        // A cancel was announced when it was asked for.
        announce = snap.status != before;
        final_snapshot = snap;
        s.ended.push_back(snap);
        while (s.ended.size() > kEndedKept) s.ended.pop_front();
        s.active.reset();
        s.reservation.reset();
    });
    control->close();
    lifecycle->close();
    if (announce) emit(c, kStatusEvent, status_event(final_snapshot.status, c.recording_id, final_snapshot.error));
    if (c.on_ended) c.on_ended();
}

}  // namespace quillo::desktop::recording_process
