/*
 * Finds PulseAudio inputs and records from them, stamping delivered buffers with the host time of
 * their first sample. Each lookup or opened input gets a private connection with its own loop
 * thread, and code outside that thread holds the loop's lock while it touches the context or a
 * stream. Lookups start an asynchronous operation, let a callback fill a result struct and poll
 * until it is done. A started input drains the server's queue in its read callback and calls the
 * handlers on the loop thread. Stopping detaches the callbacks, joins that thread and is final.
 */
#include "platform/pulse/PulseAudioPlatform.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "quillo/common/clock.h"
#include "quillo/common/threads.h"

namespace quillo::capture {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string contextError(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

// One threaded main loop with a connected context. Everything touching the context or its
// streams runs with the loop locked (or on the loop's own thread).
class PulseSession {
public:
    PulseSession() = default;
    PulseSession(const PulseSession&) = delete;
    PulseSession& operator=(const PulseSession&) = delete;

    // The thread is stopped first, so the context can then be taken down without the lock. The
    // loop is freed last because the context was built on its API. After stopLoop() started_ is
    // false, so the thread is not stopped twice.
    ~PulseSession() {
        if (loop_ && started_) pa_threaded_mainloop_stop(loop_);
        if (context_) {
            // Disconnecting changes the context's state, which would otherwise call back into
            // whoever registered last.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    // On an early return the unique_ptr destroys the half-built session, and the destructor copes
    // with whichever of loop, context and thread exist by then.
    static Result<std::unique_ptr<PulseSession>> connect(const PulseAudioPlatform::Options& options,
                                                         const std::string& threadName) {
        auto session = std::make_unique<PulseSession>();
        session->timeLimit_ = options.timeLimit;
        session->loop_ = pa_threaded_mainloop_new();
        if (!session->loop_) return fail("Could not create the sound server connection.");
        if (!threadName.empty()) pa_threaded_mainloop_set_name(session->loop_, os_thread_name(threadName).c_str());
        session->context_ = pa_context_new(pa_threaded_mainloop_get_api(session->loop_), options.applicationName.c_str());
        if (!session->context_) return fail("Could not create the sound server connection.");
        // This only begins connecting; the outcome shows up later as a state change. With
        // autospawn off, a server that is not running makes the connection fail instead of being
        // launched.
        if (pa_context_connect(session->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return fail("Could not connect to the sound server: {}", contextError(session->context_));
        }
        // Until here no second thread exists, so the calls above need no lock. From here on they
        // would.
        if (pa_threaded_mainloop_start(session->loop_) < 0) return fail("Could not start the sound server connection.");
        session->started_ = true;
        Locked locked(*session);
        pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
        // The wait ends on READY or on a failed state. If neither comes within the limit, settled
        // stays false and the message says "timed out", since the context then has no error of its
        // own to report.
        bool settled = session->waitLocked([&] {
            state = pa_context_get_state(session->context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (state != PA_CONTEXT_READY) {
            std::string why = settled ? contextError(session->context_) : "timed out";
            return fail("Could not connect to the sound server: {}", why);
        }
        return session;
    }

    // Holds the loop's lock for a scope. Declare it after the session's unique_ptr, so that it
    // unlocks before the session is destroyed. The lock is recursive, but waitLocked() releases
    // one level only: with two held, the loop thread could not run and the wait would time out.
    struct Locked {
        PulseSession& session;
        explicit Locked(PulseSession& s) : session(s) { pa_threaded_mainloop_lock(session.loop_); }
        ~Locked() { pa_threaded_mainloop_unlock(session.loop_); }
    };

    // With the loop locked: waits until ready() holds, at most the time limit. The loop runs
    // while we sleep between looks.
    bool waitLocked(const std::function<bool()>& ready) {
        const auto deadline = SteadyClock::now() + timeLimit_;
        while (!ready()) {
            // Checked after ready(), so the condition is looked at once even with a limit of zero.
            if (SteadyClock::now() >= deadline) return false;
            // The callbacks that make ready() true run on the loop thread and need this lock, so
            // sleeping with it held would block the very event awaited.
            pa_threaded_mainloop_unlock(loop_);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            pa_threaded_mainloop_lock(loop_);
        }
        return true;
    }

    // Runs an operation to its end (with the loop locked); false when it failed or timed out.
    bool completeLocked(pa_operation* operation, const std::function<bool()>& done) {
        // PulseAudio returns null when it refuses a request outright, so there is nothing to wait
        // for.
        if (!operation) return false;
        // Watching the operation's state as well ends the wait early when it finishes or is
        // cancelled without setting the flag, for example because the connection dropped.
        bool finished = waitLocked([&] { return done() || pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        // Callers hand the callback pointers to their own local variables. Cancelling keeps a late
        // reply from writing to them after the caller has returned.
        if (!finished) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return finished && done();
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // Stops the loop's thread; afterwards no callback runs. Not from the loop's own thread.
    void stopLoop() {
        // Stopping joins the thread, so the thread itself must not do it. The caller must also
        // have released the lock, or the loop could not finish its current round and the join
        // would hang.
        if (loop_ && started_ && !pa_threaded_mainloop_in_thread(loop_)) {
            pa_threaded_mainloop_stop(loop_);
            started_ = false;
        }
    }

private:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool started_ = false;
    std::chrono::milliseconds timeLimit_{5000};
};

struct ServerInfo {
    bool done = false;
    std::string defaultSink;
    std::string defaultSource;
};

struct SourceLookup {
    bool done = false;
    std::optional<AudioInputDevice> device;
};

struct SinkLookup {
    bool done = false;
    std::optional<AudioInputDevice> monitor;
};

// Call with the loop locked. A name the server leaves unset comes back as an empty string, which
// callers take as "no default".
Result<ServerInfo> serverInfo(PulseSession& session) {
    ServerInfo info;
    auto* op = pa_context_get_server_info(
        session.context(),
        [](pa_context*, const pa_server_info* i, void* data) {
            auto* out = static_cast<ServerInfo*>(data);
            if (i) {
                // The server's struct is valid only during the callback, so the names are copied
                // out.
                out->defaultSink = i->default_sink_name ? i->default_sink_name : "";
                out->defaultSource = i->default_source_name ? i->default_source_name : "";
            }
            out->done = true;
        },
        &info);
    if (!session.completeLocked(op, [&] { return info.done; })) {
        return fail("Could not read the sound server's defaults: {}", contextError(session.context()));
    }
    return info;
}

// Call with the loop locked. An unknown name is a success holding an empty optional; an error
// means that the server could not be asked.
Result<std::optional<AudioInputDevice>> sourceByName(PulseSession& session, const std::string& name) {
    SourceLookup lookup;
    auto* op = pa_context_get_source_info_by_name(
        session.context(), name.c_str(),
        [](pa_context*, const pa_source_info* i, int eol, void* data) {
            auto* out = static_cast<SourceLookup*>(data);
            // The callback runs once for the source found and once more with eol set. A negative
            // eol reports a failed lookup, such as an unknown name, and also ends it, leaving
            // device empty.
            if (eol != 0) {
                out->done = true;
                return;
            }
            if (i) {
                // The name becomes the id used to open the source, and the description is what
                // people see. A source that belongs to no sink has an invalid monitor index, so it
                // counts as a real input.
                out->device = AudioInputDevice{i->name ? i->name : "", i->description ? i->description : "",
                                               i->monitor_of_sink != PA_INVALID_INDEX};
            }
        },
        &lookup);
    if (!session.completeLocked(op, [&] { return lookup.done; })) {
        if (lookup.done || pa_context_errno(session.context()) == PA_ERR_NOENTITY) return std::optional<AudioInputDevice>{};
        return fail("Could not look up the audio input {}: {}", name, contextError(session.context()));
    }
    return lookup.device;
}

class PulseInputStream final : public AudioInputStream {
public:
    PulseInputStream(std::unique_ptr<PulseSession> session, AudioInputDevice device, AudioInputHandlers handlers,
                     const PulseAudioPlatform::Options& options)
        : session_(std::move(session)), device_(std::move(device)), handlers_(std::move(handlers)), options_(options) {}

    // stop() has joined the loop thread before the stream is released. The session is a member and
    // goes afterwards, so the context outlives the stream.
    ~PulseInputStream() override {
        stop();
        if (stream_) {
            PulseSession::Locked locked(*session_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
    }

    // Must succeed before start(), which uses stream_ unchecked. The callbacks receive this
    // object's address, so it must not move afterwards. They stay quiet at first: the stream and
    // context state callbacks return while running_ is false.
    Status create() {
        PulseSession::Locked locked(*session_);
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
        stream_ = pa_stream_new(session_->context(), "Quillo recording", &spec, nullptr);
        if (!stream_) {
            return fail_code("input_refused", fmt::format("The sound server refused a stream of {}: {}", device_.id,
                                                          contextError(session_->context())));
        }
        pa_stream_set_read_callback(stream_, &PulseInputStream::onRead, this);
        pa_stream_set_state_callback(stream_, &PulseInputStream::onStreamState, this);
        pa_context_set_state_callback(session_->context(), &PulseInputStream::onContextState, this);
        pa_context_set_subscribe_callback(session_->context(), &PulseInputStream::onSubscribe, this);
        return {};
    }

    // Has two waits, for the stream to become ready and for its first timing report, each with the
    // full limit: at 5000 ms it can take about 10 seconds. Calling it on a running input does
    // nothing.
    Status start() override {
        PulseSession::Locked locked(*session_);
        if (stopped_) return fail("The audio input was stopped.");
        if (running_) return {};
        // Subscribed before the stream connects, so removal events are already requested when
        // recording begins. Giving up the reference does not cancel the request.
        pa_operation* sub = pa_context_subscribe(session_->context(), PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr);
        if (sub) pa_operation_unref(sub);

        pa_buffer_attr attr;
        // All bits set is PulseAudio's mark for "server's choice", so fragsize is the only field
        // really asked for. With a 10 ms fragment it is 480 frames of 8 bytes, 3840 bytes.
        std::memset(&attr, 0xff, sizeof attr);
        const pa_sample_spec requested{PA_SAMPLE_FLOAT32NE, 48000, 2};
        attr.fragsize = static_cast<std::uint32_t>(
            pa_usec_to_bytes(static_cast<pa_usec_t>(options_.fragment.count()) * 1000, &requested));
        // The source's own rate and channels: the mixer converts. A stream that loses its
        // source is ended rather than moved, so a lost microphone is noticed.
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
            PA_STREAM_FIX_RATE | PA_STREAM_FIX_CHANNELS | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, device_.id.c_str(), &attr, flags) < 0) {
            return fail("The audio input {} did not start: {}", device_.id, contextError(session_->context()));
        }
        pa_stream_state_t state = PA_STREAM_UNCONNECTED;
        bool settled = session_->waitLocked([&] {
            state = pa_stream_get_state(stream_);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        if (state != PA_STREAM_READY) {
            return fail("The audio input {} did not start: {}", device_.id,
                        settled ? contextError(session_->context()) : "timed out");
        }
        const pa_sample_spec* actual = pa_stream_get_sample_spec(stream_);
        // The server may have replaced the requested rate and channels. Until these are set
        // onRead() leaves the data queued, and its time arithmetic later counts that backlog.
        rate_ = static_cast<int>(actual->rate);
        channels_ = actual->channels;
        sourceIndex_ = pa_stream_get_device_index(stream_);
        // From here the state callbacks report failures to the handlers; earlier ones are returned
        // by this method. The next wait releases the lock, so samples can be delivered before
        // start() returns.
        running_ = true;

        // The clock: the first timing report of the stream.
        bool timed = false;
        auto* op = pa_stream_update_timing_info(
            stream_, [](pa_stream*, int success, void* data) { *static_cast<bool*>(data) = success != 0; }, &timed);
        // The result is not checked because a missing timing report does not stop the recording;
        // it only leaves hasClock_ false.
        session_->completeLocked(op, [&] { return timed; });
        hasClock_ = timed && pa_stream_get_timing_info(stream_) != nullptr;
        return {};
    }

    bool isRunning() const override { return running_; }
    bool hasClock() const override { return hasClock_; }
    const AudioInputDevice& device() const override { return device_; }

    // The inner scope releases the lock before stopLoop() joins the thread, which needs that lock
    // to finish. The input cannot be started again, since its loop is gone.
    void stop() override {
        {
            PulseSession::Locked locked(*session_);
            if (stopped_) return;
            stopped_ = true;
            running_ = false;
            if (stream_) {
                // Detached before disconnecting, so that ending the stream ourselves is not
                // reported as a failure.
                pa_stream_set_read_callback(stream_, nullptr, nullptr);
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
            }
            pa_context_set_state_callback(session_->context(), nullptr, nullptr);
            pa_context_set_subscribe_callback(session_->context(), nullptr, nullptr);
        }
        // Joins the delivery thread: a handler already running has returned.
        session_->stopLoop();
    }

private:
    // Runs on the loop thread, with its lock held. It empties the whole queue, working out a start
    // time for each fragment from one reading of the clock.
    static void onRead(pa_stream* s, std::size_t, void* data) {
        auto* self = static_cast<PulseInputStream*>(data);
        // Guards the divisions below against a stream whose format is not known yet.
        if (self->rate_ <= 0 || self->channels_ <= 0) return;
        const std::int64_t now = mono_ns(SteadyClock::now());
        const std::int64_t bytesPerFrame = static_cast<std::int64_t>(self->channels_) * sizeof(float);
        // Everything readable now was captured before now: its newest sample just arrived,
        // the first one lies the queued duration earlier, plus the time it spent in the
        // device and in transport. A monitor's samples are what the output plays right now.
        std::int64_t queuedFrames = static_cast<std::int64_t>(pa_stream_readable_size(s)) / bytesPerFrame;
        std::int64_t inDeviceNs = 0;
        if (const pa_timing_info* timing = pa_stream_get_timing_info(s)) {
            inDeviceNs = static_cast<std::int64_t>(timing->transport_usec) * 1000;
            if (!self->device_.isMonitor) inDeviceNs += static_cast<std::int64_t>(timing->source_usec) * 1000;
        }
        while (!self->stopped_ && pa_stream_readable_size(s) > 0) {
            const void* bytes = nullptr;
            std::size_t size = 0;
            // A size of zero means that the queue is empty, and then there is nothing to drop.
            if (pa_stream_peek(s, &bytes, &size) < 0 || size == 0) break;
            // With 960 frames queued at 48000 Hz the first fragment began 20 ms before now, less
            // the device and transport time. After a 480-frame fragment is taken off, the next one
            // comes out 10 ms before now.
            const std::int64_t first = now - inDeviceNs - queuedFrames * 1'000'000'000 / self->rate_;
            if (bytes) self->deliver(static_cast<const float*>(bytes), size, first);  // null: a hole, skipped
            // Holes are subtracted too, so the fragments behind them keep their right times.
            queuedFrames -= static_cast<std::int64_t>(size) / bytesPerFrame;
            // Releases the fragment's memory, which is why deliver() copies the samples first. A
            // hole must be dropped as well, or the next peek would return it again.
            pa_stream_drop(s);
        }
    }

    // size is in bytes. At two channels 3840 bytes are 960 interleaved samples, or 480 frames, and
    // at 48000 Hz the next fragment is then expected 10 ms after this one's stamp.
    void deliver(const float* samples, std::size_t size, std::int64_t measuredFirstNs) {
        if (!handlers_.samples) return;
        AudioBuffer buffer;
        buffer.sampleRate = rate_;
        buffer.channelCount = channels_;
        buffer.samples.assign(samples, samples + size / sizeof(float));
        std::optional<std::int64_t> hostTime = smoothed(measuredFirstNs);
        expectedNext_ = *hostTime + buffer.frameCount() * 1'000'000'000 / rate_;
        buffer.ptsNs = hostTime;
        try {
            handlers_.samples(buffer, hostTime);
        } catch (...) {
            // A handler must not take the server connection down with it.
        }
    }

    // A single latency reading wobbles from fragment to fragment, by tens of milliseconds
    // when a source delivers in bursts. Stamps follow on from the previous fragment and move
    // toward the measurement in small steps (well inside the mixer's snap), so drift is
    // tracked without jitter; a large difference (a hole, a stall) is taken as it is.
    std::int64_t smoothed(std::int64_t measured) {
        if (!expectedNext_) return measured;
        const std::int64_t error = measured - *expectedNext_;
        if (std::llabs(error) > kResyncNs) return measured;
        // If the measurement is 6.4 ms ahead, the stamp moves by 0.1 ms. The largest step, just
        // below the resync limit, is about 3.9 ms.
        return *expectedNext_ + error / 64;
    }

    // Can be reached from the source's removal event and from the stream's end, in either order;
    // the flag lets the handler hear of it once.
    void reportDisconnected() {
        if (disconnectReported_ || stopped_) return;
        disconnectReported_ = true;
        running_ = false;
        try {
            if (handlers_.disconnected) handlers_.disconnected();
        } catch (...) {
        }
    }

    void reportError(const std::string& message) {
        if (stopped_) return;
        // Clearing running_ makes the stream and context state callbacks ignore what follows from
        // the same failure.
        running_ = false;
        try {
            if (handlers_.runtimeError) handlers_.runtimeError(message);
        } catch (...) {
        }
    }

    static void onStreamState(pa_stream* s, void* data) {
        auto* self = static_cast<PulseInputStream*>(data);
        // Skips the changes seen while start() is still waiting, and those that follow a loss
        // already reported.
        if (!self->running_) return;
        pa_stream_state_t state = pa_stream_get_state(s);
        if (PA_STREAM_IS_GOOD(state)) return;
        const int error = pa_context_errno(self->session_->context());
        // The stream may not move, so the server ends it when its source goes away.
        if (error == PA_ERR_KILLED || error == PA_ERR_NOENTITY || self->disconnectReported_) {
            self->reportDisconnected();
        } else {
            self->reportError(pa_strerror(error));
        }
    }

    static void onContextState(pa_context* c, void* data) {
        auto* self = static_cast<PulseInputStream*>(data);
        if (!self->running_ || PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) return;
        self->reportError("The sound server connection was lost: " + contextError(c));
    }

    // The event packs two values into one number: 0x21 is facility 1, a source, with kind 0x20,
    // removed. Events for other sources fail the index test.
    static void onSubscribe(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
        auto* self = static_cast<PulseInputStream*>(data);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_REMOVE &&
            index == self->sourceIndex_) {
            self->reportDisconnected();
        }
    }

    std::unique_ptr<PulseSession> session_;
    AudioInputDevice device_;
    AudioInputHandlers handlers_;
    PulseAudioPlatform::Options options_;
    pa_stream* stream_ = nullptr;
    // Written with the loop locked or on its thread.
    std::atomic<bool> running_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> hasClock_{false};
    // Touched only by callbacks on the loop thread, so it need not be atomic.
    bool disconnectReported_ = false;
    int rate_ = 0;
    int channels_ = 0;
    // Matches no real source until start() fills it in.
    std::uint32_t sourceIndex_ = PA_INVALID_INDEX;
    std::optional<std::int64_t> expectedNext_;  // host time where the next fragment should start
    static constexpr std::int64_t kResyncNs = 250'000'000;
};

}  // namespace

// Connects just for this lookup. The word "default" is resolved to the source's real name first,
// so the returned id stays with that source even if the default changes later.
Result<std::optional<AudioInputDevice>> PulseAudioPlatform::findInput(std::string_view deviceID) {
    auto session = TRY(PulseSession::connect(options_, ""));
    PulseSession::Locked locked(*session);
    std::string name(deviceID);
    if (name == "default") {
        auto info = TRY(serverInfo(*session));
        if (info.defaultSource.empty()) return std::optional<AudioInputDevice>{};
        name = info.defaultSource;
    }
    return sourceByName(*session, name);
}

// The result's id is the monitor source's name, which openInput() can record from, while its
// display name is the output's description.
Result<AudioInputDevice> PulseAudioPlatform::systemAudioInput() {
    auto session = TRY(PulseSession::connect(options_, ""));
    PulseSession::Locked locked(*session);
    auto info = TRY(serverInfo(*session));
    if (info.defaultSink.empty()) return fail("The sound server has no default output.");
    SinkLookup lookup;
    auto* op = pa_context_get_sink_info_by_name(
        session->context(), info.defaultSink.c_str(),
        [](pa_context*, const pa_sink_info* i, int eol, void* data) {
            auto* out = static_cast<SinkLookup*>(data);
            if (eol != 0) {
                out->done = true;
                return;
            }
            if (i && i->monitor_source_name) {
                out->monitor = AudioInputDevice{i->monitor_source_name, i->description ? i->description : "", true};
            }
        },
        &lookup);
    if (!session->completeLocked(op, [&] { return lookup.done; }) || !lookup.monitor) {
        return fail("The default output {} has no monitor to record.", info.defaultSink);
    }
    return *lookup.monitor;
}

// The returned input is connected but silent until its start() is called. If create() fails, the
// stream and its connection are destroyed on return.
Result<std::unique_ptr<AudioInputStream>> PulseAudioPlatform::openInput(const AudioInputDevice& device,
                                                                        AudioInputHandlers handlers,
                                                                        std::string threadName) {
    auto session = TRY(PulseSession::connect(options_, threadName));
    auto stream = std::make_unique<PulseInputStream>(std::move(session), device, std::move(handlers), options_);
    TRY(stream->create());
    return std::unique_ptr<AudioInputStream>(std::move(stream));
}

}  // namespace quillo::capture
