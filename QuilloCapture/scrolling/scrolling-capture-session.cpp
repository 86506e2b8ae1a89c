/*
 * Runs a scrolling capture from the request to the PNG. Stream frames, the command reader and the
 * first-frame timer meet in one locked Shared record, and run sleeps on it until an end is set.
 * didOutputFrame keeps the newest frame there and queues a job; the processing queue crops that
 * frame, feeds the stitcher and sends progress at a limited rate. The stitcher and progress fields
 * have no lock, so they belong to that queue until run has put its stopping job through it.
 * captureScrolling adds the region lookup before and the file and closing line after.
 */
#include "scrolling/scrolling-capture-session.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <thread>

#include "quillo/common/base64.h"
#include "quillo/common/json.h"
#include "quillo/common/threads.h"
#include "still/JpegEncoder.h"
#include "still/ScreenshotCapture.h"
#include "still/ScreenshotFirstFrameStream.h"
#include "still/ScreenshotWatermark.h"
#include "types/CaptureErrors.h"

namespace quillo::capture {

namespace {

Duration seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

}  // namespace

// ---- event lines ----

Status ScrollingCaptureOutput::write(const nlohmann::json& event) {
    // An event that cannot be encoded returns its error here, before anything is written.
    out_.writeLine(TRY(encodeScreenCaptureJSON(event)));
    return {};
}

Status ScrollingCaptureOutput::progress(const ScrollingStitchSnapshot& snapshot, std::string_view previewBase64) {
    return write({{"event", "scrollingProgress"},
                  {"width", snapshot.width},
                  {"height", snapshot.height},
                  {"state", scrollingStitchStateName(snapshot.state)},
                  {"preview", previewBase64}});
}

Status ScrollingCaptureOutput::finished(const ScreenshotMetadataJSON& metadata) {
    nlohmann::json line = metadata.toJSON();
    line["event"] = "scrollingFinished";
    line["pixelsAfterRequestMs"] = nullptr;
    return write(line);
}

Status ScrollingCaptureOutput::canceled() { return write({{"event", "scrollingCanceled"}}); }

// ---- the session's threads ----

// Jobs run one at a time, in the order queued, on a thread of their own.
class ScrollingCaptureSession::SerialQueue {
public:
    // The thread starts in the constructor body, when the lock, the job list and closing_ already
    // exist, because loop uses them at once.
    explicit SerialQueue(std::string name) {
        thread_ = std::thread([this, name = std::move(name)] {
            set_current_thread_name(name);
            loop();
        });
    }
    // Runs what is still queued, then ends the thread.
    ~SerialQueue() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        cv_.notify_all();
        // A thread cannot join itself, so the queue must not be destroyed from one of its own
        // jobs.
        thread_.join();
    }

    void async(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_all();
    }

    // Queues job and waits until it has run.
    void sync(const std::function<void()>& job) {
        // These locals live on the caller's stack and the job refers to them, so sync must not
        // return before the job is done. Called from a job on this same queue, it would wait
        // forever.
        std::mutex m;
        std::condition_variable done;
        bool ran = false;
        async([&] {
            run_guarded("Scrolling capture job", job);
            std::lock_guard lock(m);
            ran = true;
            // Notifying with m still held keeps the waiter from returning, and so destroying done,
            // in the middle of this call.
            done.notify_all();
        });
        std::unique_lock lock(m);
        done.wait(lock, [&] { return ran; });
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
                // After the wait an empty list can only mean closing_, so jobs queued before the
                // close still run first.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // The job runs with mutex_ released, so it and other threads can queue more work
            // meanwhile.
            run_guarded("Scrolling capture job", job);
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool closing_ = false;
    std::thread thread_;
};

// What the stream, the command reader and the timers hand over, under one lock. The detached
// command reader holds it, so it stays valid for as long as that thread blocks on its input.
struct ScrollingCaptureSession::Shared {
    // Guards every field below; changed is signalled when an end is set and when the reader
    // returns.
    std::mutex stateLock;
    std::condition_variable changed;
    std::shared_ptr<const Image> latestFrame;
    std::optional<std::int64_t> latestShownAtNs;
    // True from the moment a job is queued until that job takes the frame, so at most one frame
    // job waits at a time.
    bool processingScheduled = false;
    // Set by the first usable frame, even if it is never stitched; the first-frame timer checks
    // it.
    bool receivedFrame = false;
    std::optional<ScrollingCaptureEnd> end;
    bool readerRunning = false;

    void requestEnd(ScrollingCaptureEnd value) {
        {
            std::lock_guard lock(stateLock);
            // With a finish already stored, a later failure is dropped here and run still takes
            // the finish path.
            if (end) return;
            end = std::move(value);
        }
        changed.notify_all();
    }
};

ScrollingCaptureSession::ScrollingCaptureSession(ScreenPlatform& platform, FrameStreamConfiguration configuration,
                                                 Rect pixelCropRect, StdinLineReader commands, CaptureOutput& output,
                                                 ScrollingCaptureSettings settings)
    : platform_(platform),
      configuration_(std::move(configuration)),
      commands_(std::move(commands)),
      output_(output),
      settings_(std::move(settings)),
      shared_(std::make_shared<Shared>()),
      processing_(std::make_unique<SerialQueue>("quillo-scroll-processing")) {
    // Rounding outward keeps partly covered pixels: a region from 100.4 to 300.2 starts at 100 and
    // ends at 301, so it is 201 wide.
    const double x0 = std::floor(pixelCropRect.minX()), y0 = std::floor(pixelCropRect.minY());
    cropRect_ = Rect{x0, y0, std::ceil(pixelCropRect.maxX()) - x0, std::ceil(pixelCropRect.maxY()) - y0};
    if (!settings_.timers) ownTimers_ = std::make_unique<RealTimerService>("quillo-scroll-timers");
}

// Defined here because destroying the queue's unique_ptr needs the full SerialQueue type, which
// the header only declares.
ScrollingCaptureSession::~ScrollingCaptureSession() = default;

TimerService& ScrollingCaptureSession::timers() { return settings_.timers ? *settings_.timers : *ownTimers_; }

void ScrollingCaptureSession::requestEnd(ScrollingCaptureEnd end) { shared_->requestEnd(std::move(end)); }

void ScrollingCaptureSession::didStop(const Error& error) { requestEnd(ScrollingCaptureEnd::failure(error)); }

bool ScrollingCaptureSession::hasEnded() const {
    std::lock_guard lock(shared_->stateLock);
    return shared_->end.has_value();
}

void ScrollingCaptureSession::waitForProcessing() {
    // The queue is serial, so an empty job that has run proves the earlier ones have too. Must not
    // be called from a processing job.
    processing_->sync([] {});
}

bool ScrollingCaptureSession::waitForCommandReader(Duration limit) {
    std::unique_lock lock(shared_->stateLock);
    // Gives false if the reader is still blocked when the limit passes, and true at once if run
    // has not started it.
    return shared_->changed.wait_for(lock, limit, [&] { return !shared_->readerRunning; });
}

ScrollingCaptureEnd ScrollingCaptureSession::readCommand(StdinLineReader& commands) {
    try {
        for (;;) {
            auto event = commands.next();
            if (!event || event->kind != StdinLineEvent::Kind::line) return ScrollingCaptureEnd::cancel();
            auto value = json::parse(event->line);
            // A malformed line, or JSON that is not an object, is skipped and does not end the
            // session.
            if (!value || !value->is_object()) continue;
            const json::Value* command = value->find("command");
            if (!command || !command->is_string()) continue;
            if (command->string_value() == "finish") return ScrollingCaptureEnd::finish();
            if (command->string_value() == "cancel") return ScrollingCaptureEnd::cancel();
        }
    } catch (...) {
        // This runs on a detached thread, where an escaping exception would terminate the process.
        return ScrollingCaptureEnd::cancel();
    }
}

// ---- frames ----

namespace {

std::int64_t monotonicNowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are widened to 64 bits before the multiplication: 5 s and 250 ns give 5000000250.
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

void ScrollingCaptureSession::didOutputFrame(const StreamFrame& frame) {
    if (!frame.image) return;
    const auto status = screenFrameStatus(frame);
    // A frame that carries no status passes; one with a status must be complete or started.
    if (status && *status != FrameStatus::complete && *status != FrameStatus::started) return;
    bool schedule = false;
    {
        std::lock_guard lock(shared_->stateLock);
        shared_->receivedFrame = true;
        // An older frame still waiting is dropped: only the newest picture is worth stitching.
        shared_->latestFrame = frame.image;
        // A frame without a host time is stamped with its arrival time instead.
        shared_->latestShownAtNs = frame.hostTimeNs ? frame.hostTimeNs : std::optional<std::int64_t>(monotonicNowNs());
        // While a job is waiting, a new frame just replaces the stored one: if B and C arrive
        // while A is being stitched, B queues a job and that job finds C. After an end no new job
        // is queued.
        if (!shared_->processingScheduled && !shared_->end) {
            shared_->processingScheduled = true;
            schedule = true;
        }
    }
    // Queued after stateLock is released, so the state lock and the queue's lock are never held
    // together here.
    if (schedule) processing_->async([this] { processLatestFrame(); });
}

void ScrollingCaptureSession::stopWith(const Error& error) {
    // Runs on the processing queue, so jobs behind this one see the flag and return, while
    // requestEnd wakes run.
    stopped_ = true;
    requestEnd(ScrollingCaptureEnd::failure(error));
}

void ScrollingCaptureSession::processLatestFrame() {
    std::shared_ptr<const Image> frame;
    std::optional<std::int64_t> shownAtNs;
    {
        std::lock_guard lock(shared_->stateLock);
        frame = std::move(shared_->latestFrame);
        shownAtNs = shared_->latestShownAtNs;
        shared_->latestFrame.reset();
        // Cleared under the same lock that takes the frame. Cleared later, a frame arriving in
        // between would queue no job and could stay unstitched.
        shared_->processingScheduled = false;
    }
    if (stopped_ || !frame) return;
    auto changed = process(*frame, shownAtNs);
    if (!changed) return stopWith(changed.error());
    // False from the stitcher means no progress line for this frame.
    if (!*changed) return;
    if (auto sent = progressChanged(); !sent) stopWith(sent.error());
}

Result<bool> ScrollingCaptureSession::process(const Image& frame, std::optional<std::int64_t> shownAtNs) {
    // The sign checks come first because a negative height cast to size_t would become a huge
    // number.
    if (frame.width <= 0 || frame.height <= 0 || frame.pixels.size() < frame.stride() * static_cast<std::size_t>(frame.height))
        return fail("ScreenCaptureKit returned an unreadable scrolling capture frame.");
    const double x = cropRect_.x, y = cropRect_.y, w = cropRect_.width, h = cropRect_.height;
    // Written as !(w > 0) so that a NaN size is rejected as well. A crop ending at 301 fails on a
    // frame 300 wide.
    if (!(w > 0) || !(h > 0) || x < 0 || y < 0 || x + w > frame.width || y + h > frame.height)
        return fail("The scrolling capture frame is smaller than the selected region.");
    const int cx = static_cast<int>(x), cy = static_cast<int>(y), cw = static_cast<int>(w), ch = static_cast<int>(h);
    // Created with the first valid frame; the crop never changes, so one stitcher size serves the
    // whole session.
    if (!stitcher_) {
        stitcher_.emplace(cw, ch, settings_.reallocate);
        stitcher_->setScrollInput(scrollInput_);
    }
    // Points at the crop's top left pixel, 4 bytes per pixel, and keeps the full frame's stride to
    // step between rows. With a stride of 7680, x 100 and y 50 start at byte 384400. The view
    // borrows the pixels, which the caller's shared pointer keeps alive during add.
    const ScrollingFramePixels view{frame.pixels.data() + static_cast<std::size_t>(cy) * frame.stride() +
                                        static_cast<std::size_t>(cx) * 4,
                                    frame.stride(), cw, ch};
    return stitcher_->add(view, shownAtNs);
}

// ---- progress ----

Status ScrollingCaptureSession::progressChanged() {
    pixelsChangedSinceSend_ = true;
    const Duration interval = seconds(settings_.progressIntervalSeconds);
    const MonoTime now = timers().clock().now();
    // With a 0.2 s interval and a line sent at 10.00, a change at 10.05 sets a timer for 0.15 s
    // later. Another at 10.10 only leaves the changed flag set, and the line at 10.20 covers both.
    if (!lastSentAt_ || now - *lastSentAt_ >= interval) return sendProgress();
    if (progressPending_) return {};
    progressPending_ = true;
    // The last change is always reported, once the interval since the last line has passed.
    progressTimer_ = timers().schedule_after(*lastSentAt_ + interval - now, [this] {
        // The timer thread only passes the work on, because the stitcher and these fields belong
        // to the processing queue.
        processing_->async([this] {
            progressPending_ = false;
            if (stopped_) return;
            if (auto sent = sendProgress(); !sent) stopWith(sent.error());
        });
    });
    return {};
}

Status ScrollingCaptureSession::sendProgress() {
    if (!stitcher_) return {};
    const ScrollingStitchSnapshot snapshot = stitcher_->snapshot();
    // A delayed job can run just after a frame has already sent the same state; it then writes
    // nothing.
    if (!pixelsChangedSinceSend_ && lastSentSnapshot_ == snapshot) return {};
    auto preview = stitcher_->makePreview(settings_.previewMaxWidth, settings_.previewMaxHeight);
    if (!preview) return fail("Could not render the scrolling capture preview.");
    auto jpeg = encodeJPEG(preview->pixels.get(), preview->width, static_cast<int>(preview->bytesPerRow), preview->height,
                           JpegPixels::bgrx, settings_.previewJpegQuality);
    if (!jpeg) return fail("Could not encode the scrolling capture preview JPEG.");
    // A failed write returns before the fields below change, so the pixels still count as unsent.
    TRY(output_.progress(snapshot, base64::encode(*jpeg)));
    lastSentSnapshot_ = snapshot;
    // Taken after encoding and writing, so the interval runs from the end of one line to the next.
    lastSentAt_ = timers().clock().now();
    pixelsChangedSinceSend_ = false;
    return {};
}

// ---- the run ----

Result<std::optional<StitchedImage>> ScrollingCaptureSession::run() {
    // The first run hands commands_ to the reader thread, so a second one would have nothing to
    // read.
    if (ran_) return fail("The scrolling capture session has already run.");
    ran_ = true;

    // The reader starts before the stream, so that a command sent early is not lost. It blocks on
    // standard input until a command or the end of input; nobody waits for it.
    {
        std::lock_guard lock(shared_->stateLock);
        // Set before the thread exists, so the thread cannot clear it first and
        // waitForCommandReader cannot miss it.
        shared_->readerRunning = true;
    }
    // Captures the shared record and not the session, because the thread may still be blocked on
    // input after the session is destroyed.
    std::thread([shared = shared_, commands = std::move(*commands_)]() mutable {
        set_current_thread_name("quillo-scroll-commands");
        shared->requestEnd(readCommand(commands));
        {
            std::lock_guard lock(shared->stateLock);
            shared->readerRunning = false;
        }
        shared->changed.notify_all();
    }).detach();
    commands_.reset();

    // The wheel steps and scrolling keys the user sends tell the stitcher how far the content
    // should have moved. A display without an input tap only loses that hint.
    std::thread wheelReader;
    // The wheel thread holds a reference to this flag, so it must outlive that thread; joinWheel
    // below sees to it.
    std::atomic<bool> wheelStop{false};
    if (auto tap = platform_.openPointerEventTap(true)) {
        wheelReader = std::thread([tap = std::move(*tap), input = scrollInput_, areas = settings_.scrollInputAreas,
                                   &wheelStop]() mutable {
            set_current_thread_name("quillo-scroll-wheel");
            run_guarded("Scrolling capture wheel reader", [&] {
                while (!wheelStop.load()) {
                    tap->dispatch(100, [&](const PointerEvent& e) {
                        // Events that scrollInputOf does not turn into a step are ignored; the
                        // rest go into the log the stitcher was given.
                        if (auto step = scrollInputOf(e, areas)) input->note(e.hostTimeNs, step->steps, step->kind);
                    });
                }
            });
        });
    }
    // Declared after the thread and the flag, so it is destroyed before them. It covers the early
    // returns below too: destroying a std::thread that is still joinable terminates the process.
    struct JoinWheel {
        std::thread& thread;
        std::atomic<bool>& stop;
        ~JoinWheel() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } joinWheel{wheelReader, wheelStop};

    std::unique_ptr<FrameStream> stream = TRY(platform_.openStream(configuration_));
    FrameStreamCallbacks callbacks;
    callbacks.onFrame = [this](const StreamFrame& frame) { didOutputFrame(frame); };
    callbacks.onStop = [this](const Error& error) { didStop(error); };
    TRY(stream->start(std::move(callbacks)));

    // The timer holds only a weak pointer, so it neither keeps the record alive nor touches the
    // session.
    std::weak_ptr<Shared> weak = shared_;
    const TimerId firstFrameTimer = timers().schedule_after(seconds(settings_.firstFrameTimeoutSeconds), [weak] {
        auto shared = weak.lock();
        if (!shared) return;
        {
            std::lock_guard lock(shared->stateLock);
            if (shared->receivedFrame) return;
        }
        // requestEnd takes stateLock itself, so the lock above has to be released first.
        shared->requestEnd(
            ScrollingCaptureEnd::failure(cliError("Timed out waiting for the first scrolling capture frame.")));
    });

    ScrollingCaptureEnd end;
    {
        std::unique_lock lock(shared_->stateLock);
        // The predicate is tested before sleeping, so an end requested during setup is not missed.
        shared_->changed.wait(lock, [&] { return shared_->end.has_value(); });
        end = *shared_->end;
    }

    (void)stream->stop();
    timers().cancel(firstFrameTimer);
    // Jobs queued before this one have finished when it runs, and none stitches afterwards.
    processing_->sync([this] { stopped_ = true; });
    // A progress timer that fires anyway only queues a job that returns on stopped_.
    if (progressTimer_) timers().cancel(*progressTimer_);

    switch (end.kind) {
        case ScrollingCaptureEnd::Kind::cancel:
            // Cancel is a success with an empty optional, which captureScrolling turns into the
            // canceled line.
            return std::optional<StitchedImage>();
        case ScrollingCaptureEnd::Kind::failure:
            return std::unexpected(end.error);
        case ScrollingCaptureEnd::Kind::finish:
            break;
    }
    const Error noFrame = cliError("Scrolling capture finished before the first frame arrived.");
    // A finish that comes before any reference frame is reported as an error, not as an empty
    // image.
    if (!stitcher_ || !stitcher_->hasReferenceFrame()) return std::unexpected(noFrame);
    auto image = TRY(stitcher_->makeImage());
    if (!image) return std::unexpected(noFrame);
    return std::optional<StitchedImage>(std::move(*image));
}

// ---- the scrolling road ----

namespace {

Image toImage(const StitchedImage& stitched) {
    Image image{stitched.width, stitched.height, {}};
    image.pixels.resize(image.stride() * static_cast<std::size_t>(image.height));
    // Copying row by row lets the two images have different strides; each source row must hold at
    // least image.stride() bytes.
    for (int r = 0; r < image.height; ++r) std::memcpy(image.row(r), stitched.row(r), image.stride());
    return image;
}

}  // namespace

Status captureScrolling(ScreenPlatform& platform, const ResolverEnvironment& env, const ShareableContent& content,
                        const ScreenshotCaptureRequest& request, StdinLineReader& commands, CaptureOutput& output,
                        const ScrollingCaptureSettings& settings, const PngEncodeOptions& png) {
    // A missing target and a target of another kind both end up as null here.
    const auto* region = request.target ? std::get_if<CaptureRegion>(&*request.target) : nullptr;
    if (!region) return fail("Scrolling capture requires a region target.");
    auto [source, crop] =
        TRY(CaptureSourceResolver::resolveScreenshotRegion(content, *region, request.includedQuilloWindowIDs, env));
    FrameStreamConfiguration configuration;
    configuration.grab = StillScreenshotCapturer::grabRequest(source);
    configuration.minimumFrameIntervalSeconds = settings.frameIntervalSeconds;

    ScrollingCaptureOutput events(output);
    std::optional<StitchedImage> stitched;
    {
        ScrollingCaptureSettings sessionSettings = settings;
        // Areas supplied by the caller are kept; only an empty list is filled from the region and
        // the windows.
        if (sessionSettings.scrollInputAreas.rects.empty())
            sessionSettings.scrollInputAreas = scrollInputAreas(
                content, Rect{region->x, region->y, region->width, region->height}, [&](const ShareableWindow& w) {
                    return w.owningApplication && CaptureSourceResolver::isQuilloApplication(*w.owningApplication, env);
                });
        // The inner scope destroys the session, and with it the processing queue, before the PNG
        // work, so no progress line can follow the closing one. The caller's commands are moved
        // from after this.
        ScrollingCaptureSession session(platform, configuration, crop, std::move(commands), output, sessionSettings);
        stitched = TRY(session.run());
    }
    // A canceled capture returns before any file is written.
    if (!stitched) return events.canceled();

    Image image = toImage(*stitched);
    // Frees the stitched pixels early, so a tall capture is not held twice during watermarking and
    // PNG encoding.
    stitched.reset();
    if (request.applyWatermark) image = ScreenshotWatermark::applying(std::move(image));
    TRY(StillScreenshotCapturer::writePNG(image, request.outputURL, png));
    ScreenshotMetadataJSON metadata;
    metadata.path = request.outputURL;
    metadata.width = image.width;
    metadata.height = image.height;
    // Read from the file on disk, so it has to follow writePNG. If either fails, the error returns
    // and no finished line is sent.
    metadata.byteSize = TRY(StillScreenshotCapturer::fileSize(request.outputURL));
    metadata.format = "png";
    metadata.captureKind = "scrolling";
    return events.finished(metadata);
}

}  // namespace quillo::capture
