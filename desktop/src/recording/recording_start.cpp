/*
 * Starts a recording: checks the request, reserves the single recording slot, clears the screen,
 * spawns the capture program, connects its pipes and hands everything to an actor on its own
 * thread. The store carries the handover, first as a reservation and then as the active recording,
 * so a stop or cancel has a place to land at each stage. Each stage of the start has its own way
 * back, which undoes what has been set up by then. The rest stops recordings when the app exits,
 * keeps the context for the recording shortcut and decodes the page requests.
 */
#include "recording/recording_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "account/api_transport.h"
#include "quillo/build_settings.h"
#include "quillo/common/diagnostic.h"
#include "quillo/common/threads.h"
#include "recording/recording_actor.h"
#include "recording/recording_pipe_reader.h"
#include "recording/recording_process.h"
#include "recording/recording_upload_job.h"
#include "windows/camera_preview.h"
#include "windows/capture_services.h"
#include "windows/macos_window.h"
#include "windows/recording_windows.h"
#include "windows/reopen_gates.h"
#include "windows/window_management.h"

namespace quillo::desktop::recording_process {

namespace fs = std::filesystem;
namespace wm = window_management;
using namespace std::chrono_literals;
using S = RecordingLifecycleStatus;

nlohmann::ordered_json to_json(const StartRecordingResult& r) {
    nlohmann::ordered_json o;
    o["clientRequestId"] = r.client_request_id ? nlohmann::ordered_json(*r.client_request_id) : nullptr;
    o["recordingId"] = r.recording_id;
    o["pid"] = r.pid;
    o["status"] = status_word(r.status);
    o["recordingPageUrl"] = r.recording_page_url;
    return o;
}

// Falls back to default settings when the app has none registered, so callers can use the result
// without a null check.
std::shared_ptr<RecordingStartSettings> start_settings(const shell::Application& app) {
    if (auto s = app.state<RecordingStartSettings>()) return s;
    return std::make_shared<RecordingStartSettings>();
}

// Check, lookup and reservation happen in one with() call, so two starts at once cannot both get
// the slot. The result tells the caller whether a stop or cancel for this client request id came
// first.
Result<EarlyControl> reserve_recording_start(RecordingProcessStore& store, PendingRecordingStart pending) {
    return store.state().with([&](RecordingProcessState& s) -> Result<EarlyControl> {
        const auto now = std::chrono::steady_clock::now();
        // Expired entries go before the lookup, so a control 60 seconds old cannot hit a start
        // that uses the same id.
        std::erase_if(s.early_controls, [&](const auto& e) { return now - e.second.recorded_at >= 60s; });
        // An active recording blocks a start even when its capture is over, for example while it
        // uploads. The refusal comes before the lookup below, so a refused start does not use up a
        // waiting control.
        if (s.active || s.reservation) return fail("{}", kAlreadyRunning);
        if (pending.client_request_id) {
            if (auto it = s.early_controls.find(*pending.client_request_id); it != s.early_controls.end()) {
                pending.early = it->second.control == ProcessControl::cancel ? EarlyControl::cancel : EarlyControl::stop;
                s.early_controls.erase(it);
            }
        }
        // Read before pending is moved into the slot.
        EarlyControl early = pending.early;
        s.reservation = std::move(pending);
        return early;
    });
}

// Swaps the reservation for the active recording in one with() call, so status queries find the
// recording in one place or the other with no gap between. The returned control is the one the
// reservation holds at this moment, which can be newer than the one reserve_recording_start
// returned: the exit cleanup sets it in between.
Result<EarlyControl> install_active_recording(RecordingProcessStore& store, ActiveRecording active) {
    return store.state().with([&](RecordingProcessState& s) -> Result<EarlyControl> {
        if (s.active) {
            s.reservation.reset();
            return fail("{}", kAlreadyRunning);
        }
        EarlyControl early = EarlyControl::none;
        if (s.reservation) {
            // A reservation with another recording id belongs to another start and is left in
            // place.
            if (s.reservation->recording_id != active.recording_id) return fail("{}", kReservationChanged);
            early = s.reservation->early;
            s.reservation.reset();
        }
        // The snapshot goes in already finishing or canceled, so the first query after the install
        // shows it. On a fresh start no capture stretch is open, so the time passed here adds
        // nothing to the elapsed time.
        if (early != EarlyControl::none) {
            active.snapshot.stop_requested = true;
            const std::int64_t ms = system_clock().unix_ms_now();
            apply_lifecycle_status(active.snapshot, early == EarlyControl::stop ? S::finishing : S::canceled,
                                   ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
        }
        s.active = std::move(active);
        return early;
    });
}

void clear_recording_start_reservation(shell::Application& app, RecordingProcessStore& store) {
    (void)store.state().with([](RecordingProcessState& s) { s.reservation.reset(); });
    // Comes after with() has returned, so the window code does not run under the state's lock.
    wm::schedule_swept_image_editor_restore(app);
}

// Asks first, then forces: SIGTERM, a wait of up to grace, then SIGKILL if the program is still
// there or the wait itself failed. The caller is held for at most about grace plus five seconds.
void terminate_child_after_startup_failure(process::Child& child, std::chrono::milliseconds grace) {
    if (!child.running()) return;
    (void)child.kill(SIGTERM);
    auto ended = child.wait_for(grace);
    if (!ended || !*ended) {
        (void)child.kill(SIGKILL);
        (void)child.wait_for(5000ms);
    }
}

void run_stale_runtime_cleanup(const fs::path& take, const RecordingStartSettings& settings) {
    recording_storage::sweep_recording_storage(take, settings.storage);
    // One day back. A signal file exactly 86,400 seconds old stays, an older one goes.
    const auto cutoff = settings.pause.clock->wall_now() - std::chrono::seconds(86'400);
    std::error_code ec;
    for (fs::directory_iterator it(recording_pause::control_dir_path(settings.env), ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".signal") continue;
        struct stat st {};
        // lstat looks at the entry itself, so a symbolic link is judged by its own age, and unlink
        // then removes the link and not its target. An entry that is gone by now is skipped.
        if (::lstat(p.c_str(), &st) != 0) continue;
        const auto mtime = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (mtime < cutoff) ::unlink(p.c_str());
    }
}

namespace {

// Shows the camera bubble and polls for its window number, since the window may not be mapped at
// once. The first try is immediate and the waits double from 16 ms; together they come to 496 ms,
// for which the calling thread is blocked.
Result<std::uint32_t> camera_burn_in_window_id(shell::Application& app) {
    TRY(wm::show_camera_preview_window(app));
    for (auto wait : {0ms, 16ms, 32ms, 64ms, 128ms, 256ms}) {
        std::this_thread::sleep_for(wait);
        if (!wm::window_exists(app, "recorder-camera")) continue;
        auto number = macos_window::window_number(app, "recorder-camera");
        // The shell's window is ours by construction; an unmapped one has no number yet.
        if (number && *number != 0) return *number;
    }
    return fail("{}", kCameraWindowMissing);
}

// The picker of a recording goes away for the capture; one up for a screenshot stays.
Status hide_recording_picker_for_capture_start(shell::Application& app) {
    if (!wm::window_exists(app, "capture-picker") || !wm::window_is_visible(app, "capture-picker")) return {};
    return wm::hide_window(app, "capture-picker");
}

// A refused start leaves no empty take folder behind: the storage sweep keeps such folders.
void remove_if_empty(const fs::path& take) { ::rmdir(take.c_str()); }

std::string word(bool b) { return b ? "true" : "false"; }

}  // namespace

// The way back depends on how far the start has come. Before the take folder exists a plain
// failure is enough; then refuse removes the empty folder, undo_reservation also frees the slot
// and brings the windows back, startup_failed first ends the program, and failed_after_readers
// also joins the reader threads. A new step has to use the one that fits its place.
Result<StartRecordingResult> start_recording_process(shell::Application& app,
                                                     const std::shared_ptr<RecordingProcessStore>& store,
                                                     const wm::RecordingCaptureTarget& target,
                                                     const RecordingRequest& request,
                                                     const RecordingStartSettings& settings) {
    const Clock& clock = *settings.pause.clock;
    EventSink events = app_event_sink(app);

    // 1-4: the request.
    std::string base = std::string(paths::trim_white_space(request.api_base_url.value_or("")));
    // A missing or blank address means the product's own origin, which passes through the same
    // validation as one from the request.
    if (base.empty()) base = std::string(build_settings::product_web_origin);
    base = TRY(api_transport::validate_credentialed_api_base_url(base));
    std::optional<std::string> key =
        TRY(settings.resolve_key(request.access_key ? std::optional<std::string_view>(*request.access_key) : std::nullopt));
    if (request.microphone) TRY(validate_microphone(*request.microphone));
    // Used only for redacting the log lines. A blank key leaves it empty, so the redactor gets no
    // blank text to look for.
    std::optional<std::string> trimmed_key;
    if (key && !paths::trim_white_space(*key).empty()) trimmed_key = std::string(paths::trim_white_space(*key));

    // 5-6: the program, the names.
    const fs::path helper = TRY(bundled_capture_helper_path(kCaptureProgramName, settings.executable));
    // Only reported in the log line after the install; nothing here is refused because of it.
    const ExecutableDiagnostics diag = executable_diagnostics(helper);
    const std::string recording_id = TRY(new_recording_id());
    std::optional<std::string> client_id;
    if (request.client_request_id) {
        // The trimmed id is the one that early controls are looked up by and status queries
        // compare with. A blank one counts as no id.
        std::string_view t = paths::trim_white_space(*request.client_request_id);
        if (!t.empty()) client_id = std::string(t);
    }

    // 7-9: the control folder, the stop file's name, the take folder.
    auto control = recording_pause::ensure_control_dir(settings.env);
    if (!control) return fail("Could not create desktop control directory: {}", control.error().message);
    // The process id and the nanoseconds since the epoch go into the stop file's name, to keep the
    // files of different starts apart. A clock before the epoch would give a negative number and
    // is refused.
    const auto since_epoch = clock.wall_now().time_since_epoch();
    if (since_epoch.count() < 0) return fail("System clock is before Unix epoch: {}", since_epoch.count());
    const fs::path stop_file =
        *control / stop_file_name(::getpid(), std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    const fs::path take = TRY(recording_storage::take_dir(recording_id, settings.storage));
    {
        std::error_code ec;
        fs::create_directories(take, ec);
        if (ec) return fail("Could not create recording output directory: {}", ec.message());
    }
    // From here a refusal takes the still-empty take folder with it.
    auto refuse = [&](Error e) -> Result<StartRecordingResult> {
        // rmdir removes only an empty folder, so a take that already holds files stays.
        remove_if_empty(take);
        return std::unexpected(std::move(e));
    };

    // 10: the stale-runtime sweep, on its own thread.
    if (settings.run_temp_cleanup) {
        // Take and settings are copied into the thread, which is detached and can outlive this
        // call. If the thread cannot be started the cleanup is skipped and the recording goes on.
        if (auto t = start_thread(std::string(kTempCleanupThreadName),
                                  [take, settings] { run_stale_runtime_cleanup(take, settings); }))
            t->detach();
    }

    // 11-12.
    const std::string page_url = fmt::format("{}/recordings/{}", base, recording_id);
    const std::int64_t started = clock.unix_ms_now();
    if (started < 0) return refuse(Error(fmt::format("System clock is before Unix epoch: {}", started)));
    const bool zoom = request.zoom_mode.value_or(false);
    // Zoom mode needs no key: it gets no upload credential, and the program gets no upload
    // address.
    if (!zoom && !key) return refuse(Error(std::string(kUploadNeedsKey)));
    std::optional<recording_upload_job::UploadCredential> credential;
    if (!zoom) credential = recording_upload_job::UploadCredential{base, *key};

    // 13: the reservation.
    RecordingStatusSnapshot snapshot;
    snapshot.client_request_id = client_id;
    snapshot.recording_id = recording_id;
    snapshot.recording_page_url = page_url;
    snapshot.started_at_unix_ms = static_cast<std::uint64_t>(started);
    snapshot.camera = request.camera.value_or(false);
    snapshot.camera_device_id = request.camera_device_id;
    snapshot.zoom_mode = zoom;
    // The slot is taken before any window is touched, so a start that loses to another one leaves
    // the screen as it was. From here status queries can find this recording.
    auto early = reserve_recording_start(
        *store, PendingRecordingStart{snapshot, recording_id, stop_file, take, client_id, EarlyControl::none});
    if (!early) return refuse(early.error());

    // 14-16: the chrome and picker away, the camera bubble, the upload job.
    const wm::RecordingChromeVisibility chrome = wm::hide_recording_capture_chrome_for_recording_start(app);
    // Undoes everything up to the spawn. The stop file is removed as well, since an early control
    // or the exit cleanup may have written it.
    auto undo_reservation = [&](Error e) -> Result<StartRecordingResult> {
        // The slot first: the bar refuses to show while a start holds it.
        clear_recording_start_reservation(app, *store);
        wm::restore_recording_capture_chrome_after_failed_recording_start(app, target, chrome);
        ::unlink(stop_file.c_str());
        return refuse(std::move(e));
    };
    if (auto s = hide_recording_picker_for_capture_start(app); !s) return undo_reservation(s.error());
    std::optional<std::uint32_t> camera_window;
    if (snapshot.camera) {
        auto id = camera_burn_in_window_id(app);
        if (!id) return undo_reservation(id.error());
        camera_window = *id;
    }
    // The job has to exist before the early control is handled, because an early cancel is
    // recorded on it.
    if (auto s = recording_upload_job::create(take, recording_id, credential, clock); !s)
        return undo_reservation(s.error());

    // 17: a stop or cancel that came before the start.
    if (*early != EarlyControl::none) {
        if (*early == EarlyControl::cancel) {
            if (auto s = recording_upload_job::cancel(take); !s) {
                clear_recording_start_reservation(app, *store);
                return fail("{}", s.error().message);
            }
        }
        // Written before the spawn, so the program finds the stop file in place from the
        // beginning. A failed write is only logged, as the control also reaches the actor through
        // its channel after the install.
        if (auto s = recording_pause::write_stop_file(stop_file, settings.pause); !s)
            emit_log(events, RecordingLogStream::err, s.error().message);
        emit_status(events, recording_status_for_lifecycle(recording_id, *early == EarlyControl::stop ? S::finishing : S::canceled));
    }

    // 18-19: the process.
    RecordCommand command;
    command.stop_file = stop_file;
    command.take_dir = take;
    if (!zoom) command.upload_base_url = base;
    command.recording_id = recording_id;
    command.target = target;
    command.system_audio = request.system_audio.value_or(false);
    command.microphone = request.microphone;
    // Empty when the recording has no camera.
    command.except_window_id = camera_window;
    command.zoom_mode = zoom;
    process::SpawnOptions spawn;
    spawn.args = record_arguments(command);
    // The key is not put into the command. It is handed over by authorize once the program runs,
    // and this flag belongs to that step.
    spawn.args.push_back("--native-credential-pipe");
    // With a launcher, the launcher becomes the program and the helper's path its first argument:
    // the arguments a, b become helper, a, b.
    if (settings.launcher) {
        spawn.program = settings.launcher->string();
        spawn.args.insert(spawn.args.begin(), helper.string());
    } else {
        spawn.program = helper.string();
    }
    spawn.stdin_mode = process::Stream::pipe;
    spawn.stdout_mode = process::Stream::pipe;
    spawn.stderr_mode = process::Stream::pipe;
    spawn.env = process::Environment::inherit_all();
    // The program inherits the app's environment, but a key set there is not passed on by that
    // way.
    spawn.env.unset("QUILLO_DESKTOP_ACCESS_KEY");
    // A group of its own: a cancel's or a time limit's signal reaches what the program started.
    spawn.new_process_group = true;
    auto child = process::spawn(spawn);
    // Ends the program before the rest is undone, so it is not left running while its stop file
    // and take folder are removed.
    auto startup_failed = [&](Error e) -> Result<StartRecordingResult> {
        if (child) terminate_child_after_startup_failure(*child, settings.terminate_grace);
        return undo_reservation(std::move(e));
    };
    if (!child)
        return undo_reservation(Error(fmt::format("Failed to start embedded recorder at {}: {}", helper.string(),
                                                  child.error().message)));

    // 20-21: the credential frame, the output pipes.
    auto lease = settings.authorize(*child, key ? std::optional<std::string_view>(*key) : std::nullopt);
    if (!lease) return startup_failed(lease.error());
    // Ownership of the pipe ends moves out of child here. On an early return they close by
    // themselves; otherwise each goes to its reader.
    UniqueFd out = std::move(child->stdout_pipe());
    UniqueFd err = std::move(child->stderr_pipe());
    if (!out) return startup_failed(Error("Embedded recorder did not expose stdout."));
    if (!err) return startup_failed(Error("Embedded recorder did not expose stderr."));
    if (auto s = configure_pipe_nonblocking(out.get(), RecordingLogStream::out); !s) return startup_failed(s.error());
    if (auto s = configure_pipe_nonblocking(err.get(), RecordingLogStream::err); !s) return startup_failed(s.error());

    // 22-23: channels, tails, readers.
    auto control_channel = std::make_shared<Channel<ProcessControl>>();
    auto lifecycle = std::make_shared<Channel<PipeLifecycleEvent>>();
    RecordingActorPipes pipes;
    pipes.stdout_tail = new_shared_capped_log_lines();
    pipes.stderr_tail = new_shared_capped_log_lines();
    // Each stream gets its own redactor, while both readers share the lifecycle channel. The tail
    // is the same object that the active recording holds, so status queries see new lines as they
    // arrive.
    auto reader = [&](UniqueFd fd, RecordingLogStream stream, std::shared_ptr<CappedLogLines> tail) {
        PipeLineContext c;
        c.stream = stream;
        c.recording_id = recording_id;
        c.lifecycle = lifecycle;
        c.tail = std::move(tail);
        c.redactor = SecretRedactor(trimmed_key);
        c.events = events;
        return spawn_pipe_reader(std::move(fd), std::move(c));
    };
    auto out_reader = reader(std::move(out), RecordingLogStream::out, pipes.stdout_tail);
    if (!out_reader) return startup_failed(out_reader.error());
    auto err_reader = reader(std::move(err), RecordingLogStream::err, pipes.stderr_tail);
    // The first reader is already running here, so startup_failed is not enough. The program is
    // ended first and the reader joined after it, before the reservation is undone.
    if (!err_reader) {
        terminate_child_after_startup_failure(*child, settings.terminate_grace);
        out_reader->shutdown_and_join();
        return undo_reservation(err_reader.error());
    }
    pipes.stdout_reader = std::move(*out_reader);
    pipes.stderr_reader = std::move(*err_reader);

    // 24-25: the install.
    const pid_t pid = child->pid();
    ActiveRecording active;
    active.snapshot = snapshot;
    // The pid is the one thing the active snapshot adds to the reserved one, which was made before
    // the program existed.
    active.snapshot.pid = static_cast<std::uint32_t>(pid);
    active.control = control_channel;
    active.recording_id = recording_id;
    active.stop_file = stop_file;
    active.take_dir = take;
    active.stdout_tail = pipes.stdout_tail;
    active.stderr_tail = pipes.stderr_tail;
    // Leaves the reservation alone: when another recording is active the install has already
    // cleared it, and when the ids differ it belongs to another start.
    auto failed_after_readers = [&](Error e) -> Result<StartRecordingResult> {
        terminate_child_after_startup_failure(*child, settings.terminate_grace);
        pipes.stdout_reader.shutdown_and_join();
        pipes.stderr_reader.shutdown_and_join();
        ::unlink(stop_file.c_str());
        wm::restore_recording_capture_chrome_after_failed_recording_start(app, target, chrome);
        return std::unexpected(std::move(e));
    };
    auto installed = install_active_recording(*store, std::move(active));
    if (!installed) return failed_after_readers(installed.error());
    // The actor does not run yet, but the channel queues what is sent. The same holds for a stop
    // or cancel that arrives between the install and the start of the thread.
    if (*installed == EarlyControl::stop) control_channel->send(ProcessControl::stop);
    if (*installed == EarlyControl::cancel) control_channel->send(ProcessControl::cancel);

    // 26-27: what the pages hear.
    emit_status(events, recording_status_for_lifecycle(recording_id, S::starting));
    emit_status(events, page_url_status(recording_id, page_url));
    emit_log(events, RecordingLogStream::out, "Quillo control: starting desktop recorder");
    emit_log(events, RecordingLogStream::out,
             fmt::format("Quillo control: spawned recorder pid={} path_exists={} path_is_file={} "
                         "path_executable={} started_at_unix_ms={}",
                         pid, word(diag.exists), word(diag.is_file), word(diag.executable), started));
    emit_log(events, RecordingLogStream::out, fmt::format("Recording page: {}", page_url));

    // 28: the actor, which keeps the lease until the supervision ends.
    RecordingActorContext context;
    context.events = events;
    context.recording_id = recording_id;
    context.stop_file = stop_file;
    context.take_dir = take;
    context.store = store;
    context.credential = credential;
    context.pause = settings.pause;
    context.storage = settings.storage;
    context.poll = settings.actor_poll;
    context.limits = settings.limits;
    context.delete_remote = settings.delete_remote;
    context.on_ended = [] { recording_storage::installed_video_search().refresh_local_videos(); };
    // The thread gets shared holders instead of the objects themselves, so that the catch below
    // can still reach the program and its readers when the thread cannot be created.
    auto child_holder = std::make_shared<process::Child>(std::move(*child));
    auto pipes_holder = std::make_shared<RecordingActorPipes>(std::move(pipes));
    auto lease_holder = std::make_shared<desktop_credentials::HelperCredentialLease>(std::move(*lease));
    try {
        std::thread([child_holder, control_channel, lifecycle, pipes_holder, lease_holder, context]() mutable {
            // An exception that left the thread's function would end the whole app, so both
            // handlers stop it here.
            try {
                run_recording_actor(std::move(*child_holder), control_channel, lifecycle, std::move(*pipes_holder),
                                    std::move(context));
            } catch (const std::exception& e) {
                native_diagnostic::write_line("Recording actor failed: {}", e.what());
            } catch (...) {
            }
            // The lease ends with the supervision, which closes the program's credential pipe.
            lease_holder.reset();
        }).detach();
    } catch (const std::system_error& e) {
        (void)store->state().with([&](RecordingProcessState& s) { s.active.reset(); });
        // No actor will run, so this path frees the active slot above and does the actor's closing
        // work itself: end the program, then join both readers.
        process::Child& c = *child_holder;
        terminate_child_after_startup_failure(c, settings.terminate_grace);
        pipes_holder->stdout_reader.shutdown_and_join();
        pipes_holder->stderr_reader.shutdown_and_join();
        ::unlink(stop_file.c_str());
        return fail("Could not start the recording supervision: {}", e.what());
    }

    return StartRecordingResult{client_id, recording_id, static_cast<std::uint32_t>(pid), S::starting, page_url};
}

// Asks for a stop and returns without waiting for the program to end. A start still under way gets
// the stop in its reservation too, so the install passes it on to the actor.
void cleanup_active_recording_for_app_exit(shell::Application& app) {
    auto store = app.state<RecordingProcessStore>();
    if (!store) return;
    auto stops = store->state().with([](RecordingProcessState& s) {
        std::vector<fs::path> files;
        if (s.active) files.push_back(s.active->stop_file);
        if (s.reservation) {
            s.reservation->early = EarlyControl::stop;
            files.push_back(s.reservation->stop_file);
        }
        return files;
    });
    if (!stops) return;
    // The paths were collected under the state's lock, but the files are written outside it, so
    // slow disk work holds up no status query. A failed write is logged and the next file is still
    // tried.
    for (const auto& f : *stops) {
        if (auto w = recording_pause::write_stop_file(f, start_settings(app)->pause); !w)
            native_diagnostic::write_line("Could not stop the recording at exit: {}", w.error().message);
    }
}

// Runs as one with() call on the context, so a reader there does not see half an update; the key
// is resolved inside it too.
Status set_recording_shortcut_context(RecordingShortcutContextStore& store,
                                      const RecordingShortcutContextRequest& request,
                                      const RecordingStartSettings& settings) {
    return store.state().with([&](RecordingShortcutContext& c) -> Status {
        c.access_key = TRY(settings.resolve_key(request.access_key ? std::optional<std::string_view>(*request.access_key)
                                                                   : std::nullopt));
        std::optional<std::string> base;
        if (request.api_base_url && !paths::trim_white_space(*request.api_base_url).empty())
            base = TRY(api_transport::validate_credentialed_api_base_url(*request.api_base_url));
        // A missing or blank address replaces an earlier one with none, it does not keep it.
        c.api_base_url = base;
        c.system_audio = request.system_audio;
        return {};
    });
}

}  // namespace quillo::desktop::recording_process

namespace rp = quillo::desktop::recording_process;

// Every field is optional, and the first one that cannot be read ends the decoding with its error.
// Defaults are filled in later by start_recording_process, which takes a missing systemAudio,
// camera or zoomMode as false.
quillo::Result<rp::RecordingRequest> quillo::json::Decode<rp::RecordingRequest>::read(const quillo::json::Value& v) {
    auto o = TRY(v.object("struct RecordingRequest"));
    rp::RecordingRequest r;
    r.client_request_id = TRY(o.optional<std::string>("clientRequestId"));
    r.access_key = TRY(o.optional<std::string>("accessKey"));
    r.api_base_url = TRY(o.optional<std::string>("apiBaseUrl"));
    r.system_audio = TRY(o.optional<bool>("systemAudio"));
    r.microphone = TRY(o.optional<std::string>("microphone"));
    r.camera = TRY(o.optional<bool>("camera"));
    r.camera_device_id = TRY(o.optional<std::string>("cameraDeviceId"));
    r.zoom_mode = TRY(o.optional<bool>("zoomMode"));
    return r;
}

// Reads only the three fields that set_recording_shortcut_context stores, and stops at the first
// error like the decoder above.
quillo::Result<rp::RecordingShortcutContextRequest> quillo::json::Decode<rp::RecordingShortcutContextRequest>::read(
    const quillo::json::Value& v) {
    auto o = TRY(v.object("struct RecordingShortcutContextRequest"));
    rp::RecordingShortcutContextRequest r;
    r.access_key = TRY(o.optional<std::string>("accessKey"));
    r.api_base_url = TRY(o.optional<std::string>("apiBaseUrl"));
    r.system_audio = TRY(o.optional<bool>("systemAudio"));
    return r;
}
