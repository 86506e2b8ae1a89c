/*
 * Supervises one recording program from launch to exit and settles the recording's final status. A
 * single polling loop takes in status events read from the program's pipes, obeys stop and cancel
 * requests, enforces time limits and escalates from SIGTERM to SIGKILL. When the program exits, or
 * waiting on it fails, the loop hands over to a completion step that joins the pipe readers, picks
 * the final status, stores the terminal snapshot and cleans up files. Status changes hold the
 * store's status_order lock until their event is out, so events leave in the order the changes
 * were made; the store lock is always taken inside it. The free functions at the top signal or
 * identify a process by pid alone.
 */
#include "recording/recording_actor.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "quillo/common/clock.h"
#include "quillo/common/diagnostic.h"
#include "quillo/common/paths.h"
#include "quillo/common/utf8.h"
#include "recording/recording_maintenance.h"
#include "recording/recording_process.h"

namespace quillo::desktop::recording_process {

using namespace std::chrono_literals;
using S = RecordingLifecycleStatus;
using Mono = std::chrono::steady_clock::time_point;

// Returns the line as written, less a trailing carriage return, not trimmed: "a\r\n b\n\n" gives "
// b". Text with only blank lines gives kNoErrorDetails.
std::string last_non_empty_line(std::string_view text) {
    std::optional<std::string_view> last;
    while (!text.empty() || last) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!paths::trim_white_space(line).empty()) last = line;
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return last ? std::string(*last) : std::string(kNoErrorDetails);
}

namespace {

Status signal_group_or_pid(std::uint32_t pid, int sig) {
    // kill with pid 0 would signal the caller's own process group, so 0 is answered as "no such
    // process" before any call.
    if (pid == 0) return fail("{}", errno_text(ESRCH));
    // The start puts the program in a group of its own; a process that leads none gets the
    // signal alone.
    if (::kill(-static_cast<pid_t>(pid), sig) == 0) return {};
    // Only ESRCH leads to the single-process attempt; another error, such as missing permission,
    // is reported as it is. If this second call fails too, the message comes from its errno.
    if (errno == ESRCH && ::kill(static_cast<pid_t>(pid), sig) == 0) return {};
    return fail("{}", errno_text());
}

}  // namespace

// Success here and below means the signal was accepted, not that the process has ended.
Status soft_terminate_pid(std::uint32_t pid) { return signal_group_or_pid(pid, SIGTERM); }
Status hard_kill_pid(std::uint32_t pid) { return signal_group_or_pid(pid, SIGKILL); }

// Compares only the file name of the running executable, so its directory doesn't matter. A
// process that is gone or whose link can't be read counts as no match.
bool pid_is_capture_sidecar(std::uint32_t pid) {
    std::string target(4096, '\0');
    const std::string link = fmt::format("/proc/{}/exe", pid);
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n <= 0) return false;
    // readlink writes no terminator and returns the length, so the buffer is cut to it; otherwise
    // trailing zero bytes would spoil the name comparison.
    target.resize(static_cast<std::size_t>(n));
    return std::filesystem::path(utf8::encode(utf8::decode_lossy(target))).filename() == kCaptureProgramName;
}

namespace {

class Actor {
public:
    Actor(process::Child& child, RecordingActorContext& c) : child_(child), c_(c) {}

    void run(Channel<ProcessControl>& control, Channel<PipeLifecycleEvent>& lifecycle, RecordingActorPipes& pipes) {
        started_at_ = now();
        for (;;) {
            // Events come before requests and limits, so a "recording" line that is already queued
            // counts before the start limit is tested in the same pass.
            drain(lifecycle);
            while (auto request = control.try_receive()) handle_control(*request);
            // Limits rest once SIGTERM has been tried; from then on only the hard-kill timer
            // matters, and a timeout can't fire twice.
            if (!soft_terminated_at_) check_limits();
            if (soft_terminated_at_ && !hard_killed_ && now() - *soft_terminated_at_ >= c_.limits.hard_kill) {
                if (auto s = child_.kill(SIGKILL); s) log_out("Quillo control: sent hard kill to recorder");
                else log_err(fmt::format("Quillo control: hard kill failed: {}", s.error().message));
                // Set even when the kill failed, so SIGKILL is tried once and not on every poll.
                hard_killed_ = true;
            }
            auto waited = child_.try_wait();
            // Three outcomes: an error ends the loop with wait_error_, an empty value means the
            // program still runs, and a value is its exit status.
            if (!waited) {
                wait_error_ = fmt::format("Recording command failed to wait: {}", waited.error().message);
                break;
            }
            if (*waited) {
                exit_ = **waited;
                break;
            }
            std::this_thread::sleep_for(c_.poll);
        }
        complete(lifecycle, pipes);
    }

private:
    Mono now() const { return c_.pause.clock->now(); }
    void log_out(std::string_view line) { emit_log(c_.events, RecordingLogStream::out, line); }
    void log_err(std::string_view line) { emit_log(c_.events, RecordingLogStream::err, line); }

    // Runs fn on the active record of this recording under the store lock; false when there is
    // none (or the state is unreadable).
    template <class F>
    bool with_active(F&& fn) {
        // fn runs with the store lock held, so it must not enter the store again; callers send
        // their events after this returns.
        auto r = c_.store->state().with([&](RecordingProcessState& s) {
            if (!s.active || s.active->recording_id != c_.recording_id) return false;
            fn(*s.active);
            return true;
        });
        return r && *r;
    }

    std::uint64_t now_ms(const RecordingStatusSnapshot& s) const { return snapshot_now_ms(s, *c_.pause.clock); }

    void drain(Channel<PipeLifecycleEvent>& lifecycle) {
        while (auto e = lifecycle.try_receive()) {
            // A pipe read failure is only logged; it changes no status and doesn't end the
            // recording.
            if (e->kind == PipeLifecycleEvent::Kind::read_failed) {
                log_err(fmt::format("Failed to read {}: {}", stream_word(e->stream), e->text));
                continue;
            }
            const RecordingStatus& status = e->status;
            if (status.recording_id != c_.recording_id) continue;
            // Taken anew for each event and held until its emit_status, so another status change
            // can't slip its event in between.
            std::lock_guard order(c_.store->status_order());
            bool changed = false;
            with_active([&](ActiveRecording& a) {
                RecordingStatusSnapshot& snap = a.snapshot;
                // An event without a status carries only the page URL and leaves the lifecycle as
                // it is.
                if (!status.status) {
                    snap.recording_page_url = status.url;
                    changed = true;
                    return;
                }
                // A bare "failed" keeps the coded error a lifecycle line gave before it.
                if (*status.status == S::failed && status.error) snap.error = status.error;
                changed = apply_lifecycle_status(snap, *status.status, now_ms(snap));
            });
            if (changed) emit_status(c_.events, status);
        }
    }

    void write_stop_file() {
        // A failed write is only logged, since the stop limits in check_limits still end a program
        // that never sees the file.
        if (auto s = recording_pause::write_stop_file(c_.stop_file, c_.pause); !s) log_err(s.error().message);
    }

    void soft_terminate() {
        if (auto s = child_.kill(SIGTERM); s) log_out("Quillo control: sent SIGTERM to recorder");
        else log_err(fmt::format("Quillo control: SIGTERM failed: {}", s.error().message));
        // Recorded even when the signal failed, so the hard-kill timer starts either way.
        soft_terminated_at_ = now();
    }

    void handle_control(ProcessControl control) {
        // Only the first request sets the time and writes the file, so repeated stops can't push
        // the deadline back. A cancel after a stop still goes on to the SIGTERM below.
        if (!stop_sent_) {
            stop_requested_at_ = now();
            write_stop_file();
        }
        // Moves the snapshot to the control's status when allowed; its event after the lock.
        auto move_to = [&](S target, auto allowed) {
            std::lock_guard order(c_.store->status_order());
            bool changed = false;
            with_active([&](ActiveRecording& a) {
                RecordingStatusSnapshot& snap = a.snapshot;
                if (!allowed(snap.status)) return;
                close_capture_interval(snap, now_ms(snap));
                snap.status = target;
                snap.stop_requested = true;
                changed = true;
            });
            if (changed) emit_status(c_.events, recording_status_for_lifecycle(c_.recording_id, target));
        };
        if (control == ProcessControl::stop) {
            // The program drains and finishes by itself once it sees the stop file.
            move_to(S::finishing, [](S s) { return s == S::starting || s == S::recording || s == S::paused; });
        } else {
            // Cancel may also replace a failed or finishing status; only an already canceled one
            // stays untouched and sends no second event.
            move_to(S::canceled, [](S s) { return s != S::canceled; });
            // If a timeout has already sent SIGTERM, a cancel neither repeats it nor restarts the
            // hard-kill timer.
            if (!soft_terminated_at_) soft_terminate();
            cancel_requested_ = true;
        }
        stop_sent_ = true;
    }

    void fail_active(std::string_view message) {
        std::lock_guard order(c_.store->status_order());
        with_active([&](ActiveRecording& a) {
            RecordingStatusSnapshot& snap = a.snapshot;
            // The message replaces an earlier error even when the status is already failed or
            // canceled and so stays as it is.
            snap.error = std::string(message);
            if (snap.status != S::failed && snap.status != S::canceled) {
                close_capture_interval(snap, now_ms(snap));
                snap.status = S::failed;
            }
        });
        RecordingStatus failed = recording_status_for_lifecycle(c_.recording_id, S::failed);
        failed.error = std::string(message);
        emit_status(c_.events, failed);
    }

    void check_limits() {
        std::optional<S> status;
        // Only the status is copied out, because fail_active takes status_order and the store lock
        // itself.
        with_active([&](ActiveRecording& a) { status = a.snapshot.status; });
        if (!status) return;
        const Mono t = now();
        if (*status == S::starting && !stop_sent_ && t - started_at_ >= c_.limits.start) {
            fail_active(kStartTimeout);
            write_stop_file();
            stop_requested_at_ = t;
            soft_terminate();
            // Marks the stop as done, so a later request doesn't write the file again or move
            // stop_requested_at_.
            stop_sent_ = true;
        } else if (stop_requested_at_ && (*status == S::recording || *status == S::finishing)) {
            // Counted from the first request, not from the last status change: with a limit of 10
            // s and a stop at 5 s, the poll at 14 s passes and one at 15 s fails the recording.
            if (t - *stop_requested_at_ >= c_.limits.stop) {
                fail_active(kStopTimeout);
                soft_terminate();
            }
        } else if (stop_requested_at_ && t - *stop_requested_at_ >= c_.limits.post_stop) {
            // Covers a stop requested in other states, such as uploadpending, where the move to
            // finishing is refused and a separate limit applies.
            fail_active(kPostStopTimeout);
            soft_terminate();
        }
    }

    // Puts newlines between lines but none at the end; leading empty lines vanish, so {"", "a",
    // "b"} gives "a\nb".
    static std::string joined(const std::vector<std::string>& lines) {
        std::string out;
        for (const auto& l : lines) {
            if (!out.empty()) out += '\n';
            out += l;
        }
        return out;
    }

    void complete(Channel<PipeLifecycleEvent>& lifecycle, RecordingActorPipes& pipes) {
        // 1: the readers end (the program's exit closed their pipes), their last lines are in.
        bool readers_done = pipes.stdout_reader.shutdown_and_join();
        // The join stands left of && so that the stderr reader is joined even when the stdout one
        // timed out.
        readers_done = pipes.stderr_reader.shutdown_and_join() && readers_done;
        const auto out_tail = pipes.stdout_tail ? pipes.stdout_tail->lines() : std::vector<std::string>{};
        const auto err_tail = pipes.stderr_tail ? pipes.stderr_tail->lines() : std::vector<std::string>{};
        // Drained after the joins, so the program's last status lines reach the snapshot before
        // its status is read as previous.
        drain(lifecycle);
        if (!readers_done) log_err("Quillo control: recorder pipe reader did not finish before timeout");

        // 3: the exit code; a signal counts as -1.
        std::optional<std::int32_t> exit_code;
        if (exit_) exit_code = exit_->exited() ? exit_->code : -1;

        // Stays failed when no active record is found or the state can't be read, so a clean exit
        // without a record doesn't count as finalized.
        S previous = S::failed;
        RecordingStatusSnapshot terminal;
        // The order of the branches is the priority: cancel, then a known error, then
        // uploadpending, then the exit code. A timeout therefore ends as failed even if the
        // program exits with 0 after SIGTERM.
        auto finish = [&](RecordingStatusSnapshot& snap, bool found) {
            // 4-5: the error, the final status.
            std::optional<std::string> error = wait_error_ ? wait_error_ : (found ? snap.error : std::nullopt);
            S final_status;
            if (cancel_requested_ || previous == S::canceled) {
                final_status = S::canceled;
                if (!error)
                    error = hard_killed_ ? "Recording was canceled after hard kill fallback." : "Recording was canceled.";
            } else if (error) {
                final_status = S::failed;
            } else if (previous == S::uploadpending) {
                // Tested before the exit code, so a nonzero exit doesn't turn a pending upload
                // into a failure.
                final_status = S::uploadpending;
            } else if (exit_ && !exit_->success()) {
                final_status = S::failed;
                const std::string err_text = joined(err_tail);
                const std::string detail =
                    paths::trim_white_space(err_text).empty() ? "" : " " + last_non_empty_line(err_text);
                // exit_ is set here, so exit_code holds a value. Exit code 2 with stderr "x\ny"
                // gives "Recording command failed with exit code 2. y".
                error = fmt::format("Recording command failed with exit code {}.{}", *exit_code, detail);
            } else if (previous == S::failed) {
                final_status = S::failed;
            } else if (previous != S::starting) {
                // Reached with exit code 0 and no error, for example from finishing after a normal
                // stop.
                final_status = S::finalized;
            } else if (stop_sent_ || snap.stop_requested) {
                final_status = S::canceled;
            } else {
                final_status = S::failed;
                error = "Recording command exited before capture started.";
            }
            // 6: the terminal snapshot.
            snap.pid.reset();
            close_capture_interval(snap, now_ms(snap));
            if (snap.status != S::canceled) snap.status = final_status;
            snap.exit_code = exit_code;
            snap.error = error;
            snap.stdout_tail = out_tail;
            snap.stderr_tail = err_tail;
            const std::int64_t ms = c_.pause.clock->unix_ms_now();
            // A clock before 1970 gives a negative value, which would wrap to a huge unsigned
            // number, so the time is left empty.
            snap.finished_at_unix_ms = ms < 0 ? std::nullopt : std::optional<std::uint64_t>(ms);
            terminal = snap;
        };
        // Stands in when the active record is missing; its start time is then the moment of
        // completion, or 0 for a negative clock.
        auto fresh = [&] {
            RecordingStatusSnapshot snap;
            snap.recording_id = c_.recording_id;
            const std::int64_t ms = c_.pause.clock->unix_ms_now();
            snap.started_at_unix_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
            return snap;
        };
        std::unique_lock order(c_.store->status_order());
        auto stored = c_.store->state().with([&](RecordingProcessState& s) {
            const bool found = s.active && s.active->recording_id == c_.recording_id;
            if (found) {
                previous = s.active->snapshot.status;
                // Moved out first, because the reset on the next line destroys the record that
                // owns it.
                RecordingStatusSnapshot snap = std::move(s.active->snapshot);
                s.active.reset();
                finish(snap, true);
            } else {
                RecordingStatusSnapshot snap = fresh();
                finish(snap, false);
            }
            s.reservation.reset();
            remember_terminal_snapshot_locked(s, terminal);
        });
        // The lambda above didn't run, but the event, the log and the cleanup below still need a
        // terminal snapshot.
        if (!stored) {
            RecordingStatusSnapshot snap = fresh();
            finish(snap, false);
        }

        // 7: what the pages hear.
        if (terminal.status != previous) emit_status(c_.events, recording_status_for_snapshot(terminal));
        // Released before the file work and the callback, so other status changes don't wait for
        // them.
        order.unlock();
        if (terminal.stop_requested) log_out("Quillo control: finished recording after stop");

        // 8: the stop and pause files, once nothing can read them any more.
        if (!wait_error_) {
            // After a failed wait the program may still be running and reading these files, so
            // they stay.
            recording_pause::cleanup(c_.stop_file);
            ::unlink(c_.stop_file.c_str());
        }
        if (c_.on_ended) c_.on_ended();
        // 10: a canceled take goes, unless someone still holds it.
        if (terminal.status == S::canceled) {
            if (auto s = cleanup_canceled_take(); !s)
                log_err(fmt::format("Canceled recording cleanup will retry: {}", s.error().message));
        }
    }

    // The lock is held until return, so the job is read and the take removed without another lock
    // holder stepping in. An error and a lock held elsewhere both come back as failures, which
    // complete only logs.
    Status cleanup_canceled_take() {
        auto lock = TRY(recording_upload_job::try_lock(c_.take_dir));
        if (!lock) return fail("Canceled recording is still in use.");
        auto job = TRY(recording_upload_job::read(c_.take_dir));
        return recording_maintenance::cleanup_canceled_recording(c_.take_dir, job, c_.credential, c_.storage,
                                                                 c_.delete_remote);
    }

    process::Child& child_;
    RecordingActorContext& c_;
    Mono started_at_{};
    // Time of the first stop or cancel, or of the start timeout; the base for both stop limits.
    std::optional<Mono> stop_requested_at_;
    std::optional<Mono> soft_terminated_at_;
    bool stop_sent_ = false;
    bool cancel_requested_ = false;
    bool hard_killed_ = false;
    // When the loop ends, exactly one of exit_ and wait_error_ is set.
    std::optional<process::ExitStatus> exit_;
    std::optional<std::string> wait_error_;
};

}  // namespace

// Blocks the calling thread until the recording has ended. Child, pipes and context are taken by
// value because the actor keeps only references to them.
void run_recording_actor(process::Child child, std::shared_ptr<Channel<ProcessControl>> control,
                         std::shared_ptr<Channel<PipeLifecycleEvent>> lifecycle, RecordingActorPipes pipes,
                         RecordingActorContext context) {
    Actor(child, context).run(*control, *lifecycle, pipes);
    // 11: later sends find closed channels; the child's streams close with it.
    control->close();
    lifecycle->close();
}

}  // namespace quillo::desktop::recording_process
