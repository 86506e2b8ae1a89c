/*
 * Takes one recording from parsed options to a finished take on disk, and forwards the two source
 * listings. RecordRun builds the pipeline, starts the streams, polls in a wait loop, then hands
 * the loop's result to a staged stop and to finalize. Samples arrive on one serial queue shared by
 * both streams, while the run's own thread does the polling and stopping. The first failure is
 * kept in stopError_ rather than returned at once, so media already captured still gets its
 * playlists and manifest. Stop stages run under time limits and capture shared pointers, because a
 * stage may outlive its limit.
 */
#include "recording/ScreenSegmentRecorder.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quillo/common/serial_queue.h"
#include "quillo/common/threads.h"
#include "recording/RecordingCaptureStream.h"
#include "recording/ScreenCaptureOutput.h"
#include "recording/audio-mixer.h"
#include "recording/microphone-capture.h"
#include "recording/window-camera-compositor.h"
#include "sources/ScreenCaptureShareableContent.h"
#include "still/ScreenshotCapture.h"
#include "take/OutputPlan.h"
#include "take/RecordingArtifactWriter.h"
#include "take/ThumbnailWriter.h"
#include "take/recording-file.h"
#include "take/recording-timeline.h"
#include "types/CaptureErrors.h"

namespace quillo::capture {

namespace fs = std::filesystem;

std::string durationText(double seconds) {
    std::string text = fmt::format("{}", seconds);
    // A whole value such as 5 can format as "5" and becomes "5.0", while "0.5" already has its
    // point. The "e" keeps exponent forms unchanged and the "n" does the same for "inf" and "nan".
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

namespace {

// The two ids must differ: ScreenCaptureOutput tells camera frames from target frames by comparing
// the stream id.
constexpr int kMainStream = 0;
constexpr int kCameraStream = 1;
constexpr int kAudioSampleRate = 48000;
constexpr int kAudioChannels = 2;
constexpr std::int32_t kHostTimescale = 1'000'000'000;

// Turns a factory's unique_ptr into shared ownership, so that stop stages and callbacks can hold
// the object too. A null pointer stays null, which is how an absent compositor passes through.
template <class T>
std::shared_ptr<T> shared(std::unique_ptr<T> p) {
    return std::shared_ptr<T>(std::move(p));
}

// One call of record: the pipeline it builds and the stop state it carries.
class RecordRun {
public:
    RecordRun(const RecorderEnvironment& env, const RecordOptions& options, QuilloCaptureEventEmitter& emitter)
        : env_(env), o_(options), emitter_(emitter), out_(emitter.output()), screen_(*env.screen) {
        if (env.timers) {
            timers_ = env.timers;
        } else {
            // timers_ is a plain pointer in both cases; ownTimers_ only keeps the fallback service
            // alive for as long as this run.
            ownTimers_ = std::make_unique<RealTimerService>("quillo-capture-stop");
            timers_ = ownTimers_.get();
        }
    }
    // The anchor thread uses this object's mutex and flag, so it is joined before anything is torn
    // down. Destroying a std::thread that is still joinable would also end the process.
    ~RecordRun() {
        cancelAnchorTask();
        exitCleanup();
    }

    Result<RecordingMetadataJSON> run();

private:
    const RecorderSettings& settings() const { return env_.settings; }
    const StopStageLimits& limits() const { return env_.settings.limits; }
    void print(const std::string& line) { out_.print(line); }
    void emit(std::string_view kind) { emitter_.emit(kind, ids_); }
    void emitStarting(std::string_view stage, bool granted);

    Result<PreparedCaptureSource> resolveSource(const ShareableContent& content);
    FrameStreamConfiguration mainConfiguration() const;
    std::vector<AudioMixerSource> audioSources() const;
    bool audioRequested() const { return o_.captureSystemAudio || o_.microphoneDeviceID.has_value(); }
    void printAnnouncement();

    Status waitUntilDurationElapsedOrStopRequested();
    Result<double> elapsedRecordingSeconds(std::int64_t loopStart);
    bool stopFileExists() const;

    void emitStoppingCaptureIfNeeded();
    Status stopStreams();
    void removeStreamOutputs();
    Status microphoneStage();
    Status mixedAudioStage();
    void stopSequence(Status waited);
    Result<RecordingMetadataJSON> finalize();

    void startAnchorTask();
    void cancelAnchorTask();
    void exitCleanup();

    std::int64_t hostNow() const { return mono_ns(env_.hostClock->now()); }

    // The environment, options and emitter are borrowed and must outlive the run; record keeps the
    // run on its stack, inside their lifetime.
    const RecorderEnvironment& env_;
    const RecordOptions& o_;
    QuilloCaptureEventEmitter& emitter_;
    CaptureOutput& out_;
    ScreenPlatform& screen_;
    std::unique_ptr<RealTimerService> ownTimers_;
    TimerService* timers_ = nullptr;
    LifecycleEventFields ids_;

    PreparedCaptureSource source_;
    OutputPlan plan_;
    std::shared_ptr<WindowCameraCompositor> compositor_;
    std::shared_ptr<RecordingTimeline> timeline_;
    std::shared_ptr<InputEventRecorder> events_;
    std::shared_ptr<SegmentedMP4Writer> writer_;
    std::shared_ptr<AudioMixer> mixer_;
    std::shared_ptr<MicrophoneCapture> microphone_;
    std::shared_ptr<ThumbnailWriter> thumbnail_;
    std::shared_ptr<ScreenCaptureOutput> output_;
    std::shared_ptr<SerialQueue> samples_;
    std::shared_ptr<RecordingCaptureStream> mainStream_;
    std::shared_ptr<RecordingCaptureStream> cameraStream_;

    // Stop state.
    std::optional<std::int64_t> stopTime_;
    // Holds only streams whose start succeeded, in start order, and is emptied once a stop has
    // been tried on each.
    std::vector<std::shared_ptr<RecordingCaptureStream>> startedStreams_;
    // Each flag is set after its attach call and cleared on removal, so removeStreamOutputs can be
    // called repeatedly and on a half-built pipeline.
    bool screenOutputAttached_ = false;
    bool audioOutputAttached_ = false;
    bool cameraOutputAttached_ = false;
    // Set before the microphone stage runs, not after it succeeds. A stage that timed out is
    // therefore not followed by a second stop call, without a limit, in exitCleanup.
    bool microphoneStopAttempted_ = false;
    bool stoppingCaptureEmitted_ = false;
    // The first failure of the recording or its stop. Later ones don't replace it, and finalize
    // turns it into the final error after the files are written.
    std::optional<Error> stopError_;
    bool microphoneStageFailed_ = false;
    bool cleanedUp_ = false;

    // The event clock's anchor task.
    std::thread anchor_;
    std::mutex anchorMutex_;
    std::condition_variable anchorCv_;
    bool anchorCancelled_ = false;
};

void RecordRun::emitStarting(std::string_view stage, bool granted) {
    // Works on a copy, so the stage and permission fields don't leak into later events that send
    // ids_.
    LifecycleEventFields fields = ids_;
    fields.stage = QuilloCaptureEventEmitter::trimmedNonEmpty(std::string(stage));
    fields.permission = ScreenCapturePermissionJSON{granted};
    emitter_.emit("capture_starting", fields);
}

// A window id wins over a region, and a region over the display index. The excluded window is
// passed on only for regions and displays.
Result<PreparedCaptureSource> RecordRun::resolveSource(const ShareableContent& content) {
    if (o_.captureWindowId) return CaptureSourceResolver::windowSource(*o_.captureWindowId, content, env_.resolver);
    if (o_.captureRegion)
        return CaptureSourceResolver::regionSource(*o_.captureRegion, content, o_.exceptWindowId, {}, env_.resolver);
    return CaptureSourceResolver::displaySource(o_.displayIndex, content, o_.exceptWindowId, {}, env_.resolver);
}

FrameStreamConfiguration RecordRun::mainConfiguration() const {
    FrameStreamConfiguration c;
    c.grab = StillScreenshotCapturer::grabRequest(source_);
    // The rate is raised to at least 1 before dividing: 25 gives 0.04 s between frames, while 0 or
    // a negative rate gives 1 s instead of an infinite or negative interval.
    c.minimumFrameIntervalSeconds = 1.0 / static_cast<double>(std::max<std::int64_t>(1, o_.framesPerSecond));
    c.queueDepth = 3;
    c.showsCursor = o_.includeCursor;
    // Only a single-window source gets an explicit output size here; for other sources the
    // configuration's defaults stay.
    if (source_.filter.singleWindow) {
        c.outputWidth = source_.width;
        c.outputHeight = source_.height;
    }
    return c;
}

// An empty list means no audio was requested, and run then builds no mixer.
std::vector<AudioMixerSource> RecordRun::audioSources() const {
    std::vector<AudioMixerSource> sources;
    if (o_.captureSystemAudio) sources.push_back(AudioMixerSource::system);
    if (o_.microphoneDeviceID) sources.push_back(AudioMixerSource::microphone);
    return sources;
}

void RecordRun::printAnnouncement() {
    if (o_.recordUntilStopped)
        print("Recording " + source_.description + " until stopped");
    else
        print("Recording " + source_.description + " for " + durationText(o_.durationSeconds) + "s");
    print("Output: " + plan_.root.string());
    print(fmt::format("Video: H.264 fMP4, {}x{}, {} fps, ~{}s segments", source_.width, source_.height,
                      o_.framesPerSecond, durationText(o_.segmentSeconds)));
    auto sources = audioSources();
    if (sources.empty()) {
        print("Audio: none");
    } else {
        std::string names;
        for (auto s : sources) names += (names.empty() ? "" : " + ") + std::string(audioMixerSourceName(s));
        print(fmt::format("Audio: AAC {}, {} Hz, {} channels", names, kAudioSampleRate, kAudioChannels));
    }
    if (o_.stopFileURL) print("Stop file: " + o_.stopFileURL->string());
}

// Builds the pipeline in dependency order and returns at the first failure. Before writer_ exists
// such a return has no pipeline to undo; afterwards the destructor detaches the outputs, stops the
// microphone and cancels the writer.
Result<RecordingMetadataJSON> RecordRun::run() {
    ids_.recordingId = QuilloCaptureEventEmitter::recordingId(o_);
    ids_.pageUrl = QuilloCaptureEventEmitter::recordingPageURL(o_);
    const auto denied = [] {
        return std::unexpected(lifecycleError(kScreenPermissionDenied, std::string(kScreenPermissionDeniedMessage)));
    };

    const bool granted = screen_.preflight();
    // Sent before the permission is acted on, so a denied run still reports its starting stage,
    // with granted false.
    emitStarting("shareable_content", granted);
    if (!granted) return denied();
    ShareableContent content = TRY(ScreenCaptureShareableContent::recordingSources(screen_));
    source_ = TRY(resolveSource(content));
    compositor_ = shared(TRY(WindowCameraCompositor::prepare(content, o_, source_, screen_)));
    // Comes after the source is resolved, so a bad window, region or display is reported before
    // the output directory is handled.
    plan_ = TRY(OutputPlan::prepare(o_.outputDirectory, o_.overwrite));
    RecordingTimeline::Options timelineOptions;
    timelineOptions.clock = env_.hostClock;
    // The same timeline goes to the event recorder, writer, mixer and sample output, which keeps
    // their times on one scale.
    timeline_ = shared(TRY(RecordingTimeline::create(o_.stopFileURL, timelineOptions)));
    if (o_.recordEvents) {
        CaptureGeometry geometry =
            TRY(CaptureSourceResolver::resolveGeometry(content, o_, source_.width, source_.height, env_.resolver));
        InputEventRecorder::Options eventOptions = settings().events;
        if (!eventOptions.warn) eventOptions.warn = env_.warn;
        events_ = std::make_shared<InputEventRecorder>(plan_.eventsURL, geometry, timeline_, o_.captureWindowId, screen_,
                                                       eventOptions);
    }
    const FrameStreamConfiguration configuration = mainConfiguration();

    // Not through this run: a stage left running past its limit may still print after it ended.
    auto printLine = [out = &out_](const std::string& line) { out->print(line); };
    SegmentedMP4Writer::Config writerConfig;
    writerConfig.plan = plan_;
    writerConfig.width = source_.width;
    writerConfig.height = source_.height;
    writerConfig.framesPerSecond = o_.framesPerSecond;
    writerConfig.segmentSeconds = o_.segmentSeconds;
    writerConfig.includeAudio = audioRequested();
    writerConfig.audioSampleRate = kAudioSampleRate;
    writerConfig.audioChannelCount = kAudioChannels;
    writerConfig.timeline = timeline_;
    writerConfig.x264Preset = settings().x264Preset;
    writerConfig.encoderThreads = settings().encoderThreads;
    writerConfig.printLine = printLine;
    writer_ = shared(TRY(SegmentedMP4Writer::create(std::move(writerConfig))));
    // From here on every way out runs exitCleanup (the destructor).

    if (auto sources = audioSources(); !sources.empty()) {
        AudioMixer::Options mixerOptions;
        mixerOptions.printLine = printLine;
        // Held weakly so that a mixer still finishing in an overrun stage doesn't keep the writer
        // alive. Buffers that arrive after the writer is gone are dropped.
        std::weak_ptr<SegmentedMP4Writer> writer = writer_;
        mixer_ = shared(TRY(AudioMixer::create(
            sources, kAudioSampleRate, timeline_,
            [writer](const AudioBuffer& buffer) {
                if (auto w = writer.lock()) w->appendAudioSampleBuffer(buffer);
            },
            mixerOptions)));
    }
    // Access is checked before the device is opened. A microphone request always puts a source in
    // the list above, so the mixer exists here.
    if (o_.microphoneDeviceID && mixer_) {
        TRY(MicrophoneCapture::requireAccess());
        microphone_ = shared(TRY(MicrophoneCapture::create(*o_.microphoneDeviceID, mixer_, *env_.audio)));
    }
    thumbnail_ = std::make_shared<ThumbnailWriter>(plan_.thumbnailURL, printLine);
    // The mixer, compositor and event recorder may each be null, depending on the options.
    output_ = std::make_shared<ScreenCaptureOutput>(writer_, thumbnail_, mixer_, compositor_, timeline_, events_,
                                                    *env_.hostClock, printLine);

    // Both streams deliver on this one queue, so their samples are handled one at a time, and a
    // block queued at the stop runs after the samples already waiting.
    samples_ = shared(TRY(SerialQueue::create("quillo.capture.samples")));
    mainStream_ = TRY(RecordingCaptureStream::create(kMainStream, screen_, configuration, samples_, output_));
    if (o_.captureSystemAudio) TRY(mainStream_->captureSystemAudio(*env_.audio));
    if (compositor_) {
        auto frames = TRY(compositor_->makeStream());
        cameraStream_ = RecordingCaptureStream::wrapping(kCameraStream, std::move(frames), samples_, output_);
        // Must happen before any stream starts: the id is stored without a lock and read on the
        // sample queue.
        output_->setCameraStreamID(kCameraStream);
    }

    mainStream_->attachScreen();
    screenOutputAttached_ = true;
    if (cameraStream_) {
        cameraStream_->attachScreen();
        cameraOutputAttached_ = true;
    }
    if (o_.captureSystemAudio) {
        mainStream_->attachAudio();
        audioOutputAttached_ = true;
    }

    printAnnouncement();
    // Permission is asked again because it may have been withdrawn while the pipeline was built. A
    // refusal here goes through the destructor's cleanup.
    const bool stillGranted = screen_.preflight();
    emitStarting("stream_start", stillGranted);
    if (!stillGranted) return denied();
    if (microphone_) TRY(microphone_->start());

    // The camera starts before the main stream, and a missing camera is skipped. If a start fails,
    // the streams already running are stopped and the start error is returned, whatever that stop
    // reports.
    for (const auto& stream : {cameraStream_, mainStream_}) {
        if (!stream) continue;
        if (auto started = stream->start(); !started) {
            (void)stopStreams();
            return std::unexpected(started.error());
        }
        startedStreams_.push_back(stream);
    }

    // Sent only once every stream has started, so a listener never sees "recording" for a run that
    // failed to start.
    emit("recording");
    emitter_.emitLegacyStatus("recording");
    if (events_) {
        events_->start();
        startAnchorTask();
    }

    stoppingCaptureEmitted_ = false;
    // The wait's result, good or bad, goes into the stop sequence instead of being returned, so a
    // capture that broke midway is still finalized.
    stopSequence(waitUntilDurationElapsedOrStopRequested());
    return finalize();
}

// ---- wait loop -------------------------------------------------------------------------------

bool RecordRun::stopFileExists() const {
    // The error_code overload doesn't throw. A path that can't be checked counts as absent, and
    // the loop simply looks again on its next pass.
    std::error_code ec;
    return o_.stopFileURL && fs::exists(*o_.stopFileURL, ec);
}

Result<double> RecordRun::elapsedRecordingSeconds(std::int64_t loopStart) {
    auto snapshot = timeline_->snapshot();
    if (!snapshot) {
        // The timeline's own failure says more than the general message, so it is preferred when
        // there is one.
        if (auto failure = timeline_->failure()) return std::unexpected(*failure);
        return fail("Could not read the recording clock.");
    }
    // Both ends are mapped through the same snapshot, so a timeline change between two reads can't
    // skew the difference. A difference of 2,500,000,000 ns gives 2.5 s, and a negative one is
    // reported as 0.
    auto now = snapshot->recordingTime(snapshot->observedHostTime, false);
    auto start = snapshot->recordingTime(loopStart, false);
    if (!now || !start) return fail("Could not read the recording clock.");
    double elapsed = static_cast<double>(*now - *start) / 1e9;
    return elapsed >= 0 ? elapsed : 0.0;
}

// Returns success when the duration is reached or the stop file appears, and an error when the
// capture, timeline or microphone fails. It runs on the run's own thread and stops nothing itself.
Status RecordRun::waitUntilDurationElapsedOrStopRequested() {
    const auto pass = std::chrono::duration<double>(settings().waitPollSeconds);
    auto stopSeen = [&] {
        print("Stop file detected; finishing recording");
        LifecycleEventFields fields;
        fields.recordingId = QuilloCaptureEventEmitter::trimmedNonEmpty(ids_.recordingId);
        fields.pageUrl = QuilloCaptureEventEmitter::trimmedNonEmpty(ids_.pageUrl);
        emitter_.emit("stop_seen", fields);
    };
    auto staticFrame = [&] {
        // Offered on each pass with the current host time, but not once the capture's end is being
        // fixed, so that no late frame is added.
        if (!output_->isStopping()) writer_->appendStaticVideoFrame(hostNow());
    };
    auto microphoneCheck = [&]() -> Status {
        if (microphone_)
            if (auto failure = microphone_->failure()) return fail("The microphone stopped: " + *failure);
        return {};
    };
    const std::int64_t loopStart = hostNow();

    if (o_.recordUntilStopped) {
        if (!o_.stopFileURL) return fail("--until-stopped requires --stop-file.");
        for (;;) {
            // The stop file is looked for before the failure checks here, so a file that is
            // already present ends the wait normally.
            if (stopFileExists()) {
                stopSeen();
                return {};
            }
            TRY(output_->throwIfStoppedWithError());
            staticFrame();
            TRY(microphoneCheck());
            // The value is dropped; the call is made only to notice a broken timeline, since this
            // mode has no duration to compare with.
            TRY(elapsedRecordingSeconds(loopStart));
            std::this_thread::sleep_for(pass);
        }
    }
    for (;;) {
        TRY(output_->throwIfStoppedWithError());
        staticFrame();
        const double elapsed = TRY(elapsedRecordingSeconds(loopStart));
        // Checked before the stop file, so when both are due in the same pass the recording ends
        // on its duration and no stop_seen event is sent.
        if (elapsed >= o_.durationSeconds) return {};
        if (stopFileExists()) {
            stopSeen();
            return {};
        }
        TRY(microphoneCheck());
        const double remaining = o_.durationSeconds - elapsed;
        // Also ends the wait for a NaN duration, for which the comparison above is false on every
        // pass.
        if (!(remaining > 0)) return {};
        // The last sleep is shortened so the duration isn't overrun by a full pass: with 5 s
        // asked, 4.95 s elapsed and a 0.2 s pass, it sleeps 0.05 s.
        std::this_thread::sleep_for(std::min(pass, std::chrono::duration<double>(remaining)));
    }
}

// ---- staged stop -----------------------------------------------------------------------------

void RecordRun::emitStoppingCaptureIfNeeded() {
    // Both the normal path and recovery call this, and the flag keeps it to one event per run.
    if (stoppingCaptureEmitted_) return;
    stoppingCaptureEmitted_ = true;
    LifecycleEventFields fields;
    fields.recordingId = QuilloCaptureEventEmitter::trimmedNonEmpty(ids_.recordingId);
    fields.pageUrl = QuilloCaptureEventEmitter::trimmedNonEmpty(ids_.pageUrl);
    emitter_.emit("stopping_capture", fields);
}

// Fixes the end time first, then stops the streams. A second call is cheap: a known end time skips
// the drain and the emptied list leaves nothing to stop. If the first call found no end time, the
// drain is tried again.
Status RecordRun::stopStreams() {
    std::optional<Error> first;
    if (!stopTime_) {
        // The stage captures these copies rather than this, since it can still be running after
        // its limit has passed and the run is gone.
        auto output = output_;
        auto samples = samples_;
        auto drained = withStopTimeout<std::int64_t>(
            limits().screenDrain, "draining screen samples",
            [output, samples]() -> Result<std::int64_t> {
                auto outcome = std::make_shared<std::optional<Result<std::int64_t>>>();
                // Queued behind every sample already waiting: this is what drains them.
                if (!samples->sync([output, outcome] { *outcome = output->beginStopping(); }) || !*outcome)
                    return fail("Could not read the capture stop time.");
                return **outcome;
            },
            *timers_);
        if (drained) {
            stopTime_ = *drained;
        } else {
            // Without a drained end time, the take ends where the last written frame ends: a frame
            // at 10,000,000,000 ns lasting 40,000,000 ns gives 10,040,000,000. The drain error is
            // still returned, and with no frame written stopTime_ stays empty.
            if (auto last = writer_->lastMappedVideoTime()) stopTime_ = *last + writer_->frameDurationNs();
            first = drained.error();
        }
    }
    // Streams stop in reverse start order, main before camera. One that fails or times out doesn't
    // keep the next from being stopped, and only the first error is kept.
    for (auto it = startedStreams_.rbegin(); it != startedStreams_.rend(); ++it) {
        auto stream = *it;
        auto stopped = withStopTimeout<void>(
            limits().streamStop, "stopping capture stream", [stream] { return stream->stop(); }, *timers_);
        if (!stopped && !first) first = stopped.error();
    }
    startedStreams_.clear();
    if (first) return std::unexpected(*first);
    return {};
}

void RecordRun::removeStreamOutputs() {
    if (cameraOutputAttached_) {
        if (cameraStream_) cameraStream_->removeScreen();
        cameraOutputAttached_ = false;
    }
    if (audioOutputAttached_) {
        if (mainStream_) mainStream_->removeAudio();
        audioOutputAttached_ = false;
    }
    if (screenOutputAttached_) {
        if (mainStream_) mainStream_->removeScreen();
        screenOutputAttached_ = false;
    }
}

// The stage body always succeeds, even without a microphone, so an error can only come from the
// timeout wrapper.
Status RecordRun::microphoneStage() {
    auto microphone = microphone_;
    return withStopTimeout<void>(
        limits().microphone, "draining microphone samples",
        [microphone]() -> Status {
            if (microphone) microphone->stop();
            return {};
        },
        *timers_);
}

// Runs after the microphone stage, so that microphone samples have had their chance to reach the
// mixer before it finishes.
Status RecordRun::mixedAudioStage() {
    auto mixer = mixer_;
    return withStopTimeout<void>(
        limits().mixedAudio, "draining mixed audio",
        [mixer]() -> Status {
            if (mixer) mixer->finish();
            return {};
        },
        *timers_);
}

// The normal path runs stage by stage until one fails, then recovery does what remains. If a
// stream stop times out, recovery detaches the outputs and runs the microphone stage that was
// skipped. If the microphone stage itself timed out, it isn't repeated. A failed wait goes
// straight to recovery.
void RecordRun::stopSequence(Status waited) {
    bool recovery = !waited;
    if (!waited) stopError_ = waited.error();
    if (!recovery) {
        if (auto failed = output_->throwIfStoppedWithError(); !failed) {
            stopError_ = failed.error();
            recovery = true;
        }
    }
    if (!recovery) {
        emitStoppingCaptureIfNeeded();
        print("Quillo stop: stopping capture stream");
        if (auto stopped = stopStreams(); !stopped) {
            stopError_ = stopped.error();
            recovery = true;
        }
    }
    if (!recovery) {
        removeStreamOutputs();
        microphoneStopAttempted_ = true;
        if (auto drained = microphoneStage(); !drained) {
            stopError_ = drained.error();
            microphoneStageFailed_ = true;
            recovery = true;
        }
    }
    if (recovery) {
        emitStoppingCaptureIfNeeded();
        print("Quillo stop: stopping capture stream");
        (void)stopStreams();
        removeStreamOutputs();
        if (!microphoneStageFailed_) {
            microphoneStopAttempted_ = true;
            (void)microphoneStage();
        }
    }
    emit("stopped");
    emitter_.emitLegacyStatus("stopped");
    // The mixer is finished on both paths, and its error counts only if nothing failed earlier.
    if (auto mixed = mixedAudioStage(); !mixed && !stopError_) stopError_ = mixed.error();
}

// ---- finalisation ----------------------------------------------------------------------------

void RecordRun::startAnchorTask() {
    auto writer = writer_;
    auto events = events_;
    const auto poll = std::chrono::duration<double>(settings().anchorPollSeconds);
    anchor_ = std::thread([this, writer, events, poll] {
        set_current_thread_name("quillo.capture.event-clock");
        std::unique_lock lock(anchorMutex_);
        while (!anchorCancelled_) {
            auto pts = writer->firstSamplePTS();
            // Both times must be known, as the anchor ties one to the other. Until then the thread
            // sleeps and looks again.
            auto host = writer->firstSampleHostTimeNs();
            if (pts && host) {
                // Released first, so cancelAnchorTask can take the mutex without waiting for the
                // event recorder.
                lock.unlock();
                events->setClockAnchor(*pts, kHostTimescale, *host);
                return;
            }
            anchorCv_.wait_for(lock, poll);
        }
    });
}

void RecordRun::cancelAnchorTask() {
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the thread's
        // check and its wait. The call also works when the thread was never started or has been
        // joined.
        std::lock_guard lock(anchorMutex_);
        anchorCancelled_ = true;
    }
    anchorCv_.notify_all();
    if (anchor_.joinable()) anchor_.join();
}

void RecordRun::exitCleanup() {
    // Without a writer there is nothing to undo, and the flag limits the cleanup to one pass. A
    // successful run gets here too, so cancel is also called on a writer that has already
    // finished.
    if (cleanedUp_ || !writer_) return;
    cleanedUp_ = true;
    removeStreamOutputs();
    if (!microphoneStopAttempted_ && microphone_) microphone_->stop();
    writer_->cancel();
}

Result<RecordingMetadataJSON> RecordRun::finalize() {
    if (!stopError_ && microphone_)
        if (auto failure = microphone_->failure()) stopError_ = cliError("The microphone stopped: " + *failure);
    // Joined before the anchor is set below, so the thread and this method never set it at the
    // same time.
    cancelAnchorTask();
    if (events_) {
        auto pts = writer_->firstSamplePTS();
        auto host = writer_->firstSampleHostTimeNs();
        // Covers a recording so short that the thread had not yet seen the first frame. Otherwise
        // the anchor is set again from the same writer values.
        if (pts && host) events_->setClockAnchor(*pts, kHostTimescale, *host);
        events_->stop(true);
        print("Events: " + plan_.eventsURL.string());
    }
    // The writer needs an end time to finish at. Returning here leaves the take to the destructor,
    // which cancels the writer; the events have already been stopped.
    if (!stopTime_) return fail("The screen capture did not stop successfully.");

    emit("finalizing");
    print("Quillo stop: finishing segment writer");
    auto writer = writer_;
    auto finishHook = settings().finishWriter;
    const std::int64_t at = *stopTime_;
    auto finished = withStopTimeout<CapturedTracks>(
        limits().writerFinish, "finishing segment writer",
        [writer, finishHook, at]() -> Result<CapturedTracks> {
            return finishHook ? finishHook(*writer, at) : writer->finish(at);
        },
        *timers_);
    CapturedTracks tracks;
    std::optional<Error> finishError;
    if (finished) {
        tracks = std::move(*finished);
    } else {
        // When finishing fails or times out, an empty marker file is left in the take and the
        // tracks the writer can still recover are used. Only a failed recovery ends the method
        // here.
        finishError = finished.error();
        (void)writeRecordingData("", plan_.root / ".capture-interrupted");
        tracks = TRY(writer_->recoverableTracks({finishError->message}));
    }

    std::vector<std::string> warnings = tracks.warnings;
    if (!stopError_ && finishError) stopError_ = finishError;
    if (stopError_) warnings.push_back(stopError_->message);
    // Skipped after a failed finish, whose message is already listed and which this check could
    // report again through the writer.
    if (!finishError) {
        if (auto failed = output_->throwIfStoppedWithError(); !failed) {
            warnings.push_back(failed.error().message);
            if (!stopError_) stopError_ = failed.error();
        }
    }
    // The same failure can arrive by two routes, such as stopError_ and the output check. The set
    // keeps one copy of each text and sorts them.
    std::set<std::string> unique(warnings.begin(), warnings.end());
    tracks.warnings.assign(unique.begin(), unique.end());

    print("Quillo stop: writing playlists and manifest");
    RecordingArtifactWriter artifacts{plan_, kAudioSampleRate, kAudioChannels};
    const std::string videoKey = writer_->initSegmentKey().value_or(kVideoInitSegmentKey);
    std::optional<std::string> audioKey;
    if (audioRequested()) audioKey = writer_->audioInitSegmentKey().value_or(kAudioInitSegmentKey);
    // The media's own size: the encoder keeps even sides.
    const int width = writer_->encodedWidth(), height = writer_->encodedHeight();
    // Written even when stopError_ is set, so an interrupted recording still leaves playlists and
    // a manifest beside its media.
    TRY(artifacts.writePlaylists(videoKey, audioKey, tracks, width, height, o_));
    TRY(artifacts.writeManifest(videoKey, audioKey, tracks, width, height, o_, source_.description,
                                env_.hostClock->wall_now()));

    print("Quillo stop: waiting for thumbnail");
    auto thumbnail = thumbnail_;
    const double thumbnailLimit = limits().thumbnail;
    auto waited = withStopTimeout<void>(
        thumbnailLimit, "waiting for thumbnail",
        [thumbnail, thumbnailLimit]() -> Status {
            // The stage's own limit decides; this wait only ends the thread eventually.
            thumbnail->wait(std::chrono::milliseconds(static_cast<std::int64_t>((thumbnailLimit + 1) * 1000)));
            return {};
        },
        *timers_);
    // A late thumbnail is only printed as a warning; it doesn't join the track warnings, so it
    // can't make the recording fail.
    if (!waited) print("warning: " + waited.error().message);

    for (const auto& w : tracks.warnings) print("warning: " + w);
    // Comes after all files are written: the caller gets an error, but its text names the folder
    // where the media was saved.
    if (stopError_)
        return fail("Captured media was saved locally at " + plan_.root.string() + ". Recording stopped: " +
                    stopError_->message);
    // Warnings without a stop error also fail the recording, so "completed" is sent only for a
    // take with neither.
    if (!tracks.warnings.empty()) {
        std::string joined;
        for (const auto& w : tracks.warnings) joined += (joined.empty() ? "" : " ") + w;
        return fail("Captured media was saved locally at " + plan_.root.string() + ". " + joined);
    }

    if (!audioRequested())
        print(fmt::format("Captured {} segment(s)", tracks.video.size()));
    else
        print(fmt::format("Captured {} video segment(s), {} audio segment(s)", tracks.video.size(), tracks.audio.size()));
    print("Playlist: " + plan_.playlistURL.string());
    print("Manifest: " + plan_.manifestURL.string());
    std::error_code ec;
    // Looked up on disk because the wait may have timed out or no thumbnail been written; the
    // record below leaves the path out in that case.
    if (fs::exists(plan_.thumbnailURL, ec)) print("Thumbnail: " + plan_.thumbnailURL.string());
    emit("completed");

    RecordingMetadataJSON meta;
    meta.path = plan_.root;
    nlohmann::json r;
    r["path"] = plan_.root.string();
    r["playlistPath"] = plan_.playlistURL.string();
    r["manifestPath"] = plan_.manifestURL.string();
    if (fs::exists(plan_.thumbnailURL, ec)) r["thumbnailPath"] = plan_.thumbnailURL.string();
    // This is the source's size, whereas the playlists and manifest carry the encoded size, which
    // can be different when a side is odd.
    r["width"] = source_.width;
    r["height"] = source_.height;
    r["framesPerSecond"] = o_.framesPerSecond;
    r["videoSegmentCount"] = tracks.video.size();
    r["audioSegmentCount"] = tracks.audio.size();
    r["includesSystemAudio"] = o_.captureSystemAudio;
    r["requestedSystemAudio"] = o_.captureSystemAudio;
    // Tells what was captured, while the two fields above repeat what was asked for.
    r["includesAudioSegments"] = !tracks.audio.empty();
    r["sourceDescription"] = source_.description;
    meta.record = std::move(r);
    return meta;
}

}  // namespace

SegmentRecorder::SegmentRecorder(RecorderEnvironment environment) : env_(std::move(environment)) {
    // Fills the resolver's platform only if the caller left it empty, so a separate one can still
    // be supplied.
    if (!env_.resolver.platform) env_.resolver.platform = env_.screen;
}

Status SegmentRecorder::listSources(CaptureOutput& out) { return capture::listSources(*env_.screen, out); }

Status SegmentRecorder::listWindowsJSON(const WindowListOptions& options, CaptureOutput& out) {
    return capture::listWindowsJSON(*env_.screen, options, out);
}

Result<RecordingMetadataJSON> SegmentRecorder::record(const RecordOptions& options, QuilloCaptureEventEmitter& emitter) {
    // Every segment opens and closes an encoder, on threads of its own, whose frames take
    // megabytes each. With glibc's sliding threshold those land in the thread arenas once the
    // first one is freed, and the arenas keep them: a moving take grew by some 4 MiB a second,
    // past 300 MiB. A fixed threshold maps each such block on its own and hands it back when
    // freed (a moving take stays near 200 MiB, at the same CPU time).
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // Lives on this stack frame, so its cleanup runs on every return, after the result has been
    // built. The allocator setting above is process-wide and stays in force afterwards.
    RecordRun run(env_, options, emitter);
    return run.run();
}

}  // namespace quillo::capture
