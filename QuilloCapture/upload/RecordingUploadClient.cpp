/*
 * Sends a recorded take to the recordings web API and to signed storage URLs, both while the take
 * is still being written and after it ends. A run creates the remote recording first, may start a
 * thread that looks for finished segments in passes, then stops that thread before the final
 * upload sends the rest and posts the completion. Both phases go through the same client code and
 * share one run state, whose uploaded and pending key sets carry over what has already been sent.
 * Cancelling reaches the work in two ways: a token held in memory, and a marker read through the
 * job store. A batch runs its transfers on threads of its own, but the run state is updated from
 * the thread that called the batch.
 */
#include "upload/RecordingUploadClient.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "take/RecordingRecoveryFileAccess.h"
#include "upload/recording-upload-job.h"

namespace quillo::capture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Carries a code as well as a message, so that callers can tell a cancelled upload from a failed
// one.
Error cancellationError() {
    return Error(std::string(kRecordingUploadCanceledCode), std::string(kRecordingUploadCanceledMessage));
}

// A callback gets the line without a newline; standard output gets one added.
void printTo(const std::function<void(const std::string&)>& printLine, const std::string& line) {
    if (printLine) {
        printLine(line);
        return;
    }
    // The newline is joined on first so that the line goes out in one stdio call and lines from
    // two threads do not mix. The flush matters when standard output is a pipe, which is otherwise
    // buffered in blocks.
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class RealSleeper final : public UploadSleeper {
public:
    // The two results have opposite senses: waitFor() is true when cancelled, sleep() is true when
    // the whole time passed.
    bool sleep(std::chrono::nanoseconds d, const UploadCancelToken& token) override { return !token.waitFor(d); }
};

}  // namespace

// ---- cancellation ------------------------------------------------------------------------------

void UploadCancelToken::cancel() {
    {
        // The flag is atomic, yet it must be set under the mutex. Otherwise a waiter that has just
        // found it false but is not yet blocked would miss the notification and sleep for its full
        // time.
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    changed_.notify_all();
}

// The predicate is tested before blocking and after each wake, so a token cancelled earlier
// returns true at once and a spurious wake goes back to waiting for the time left.
bool UploadCancelToken::waitFor(std::chrono::nanoseconds d) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, d, [&] { return cancelled_.load(); });
}

UploadSleeper& UploadSleeper::real() {
    // Holds no state, so one instance serves every run; it is built on first use.
    static RealSleeper sleeper;
    return sleeper;
}

// ---- run state ---------------------------------------------------------------------------------

std::string segmentFileName(std::int64_t number) { return fmt::format("segment_{:03d}.m4s", number); }

// The getters return copies, so a caller keeps a consistent snapshot after the lock is released
// while another thread goes on changing the state.
std::optional<CreateRecordingResponse> RecordingUploadRunState::preparedCreateResponse() const {
    std::lock_guard lock(mutex_);
    return preparedCreateResponse_;
}

void RecordingUploadRunState::setPreparedCreateResponse(const CreateRecordingResponse& response) {
    std::lock_guard lock(mutex_);
    preparedCreateResponse_ = response;
}

UploadedKeySet RecordingUploadRunState::uploadedObjectKeys() const {
    std::lock_guard lock(mutex_);
    return uploadedObjectKeys_;
}

UploadedKeySet RecordingUploadRunState::pendingSegmentObjectKeys() const {
    std::lock_guard lock(mutex_);
    return pendingSegmentObjectKeys_;
}

std::int64_t RecordingUploadRunState::nextVideoSegmentIndex() const {
    std::lock_guard lock(mutex_);
    return nextVideoSegmentIndex_;
}

std::int64_t RecordingUploadRunState::nextAudioSegmentIndex() const {
    std::lock_guard lock(mutex_);
    return nextAudioSegmentIndex_;
}

// Both sets change under one lock, so no reader finds the key in neither. A key that was never
// pending, such as one that is not a segment, is just added to the uploaded set.
void RecordingUploadRunState::markUploaded(const std::string& key) {
    std::lock_guard lock(mutex_);
    uploadedObjectKeys_.insert(key);
    pendingSegmentObjectKeys_.erase(key);
}

// The caller must hold mutex_, which is not recursive. next refers to the track's own counter, so
// progress is kept between calls. With next at 3, files 003 and 004 present and 005 absent, two
// keys are added and next ends at 5; a file 006 is not noticed until 005 exists.
Status RecordingUploadRunState::discoverLocked(const fs::path& takeFolder, const std::string& track,
                                               std::int64_t& next, const std::string& objectPrefix) {
    while (true) {
        const std::string name = segmentFileName(next);
        // A failed stat of whatever cause, or a directory of that name, counts as "not there yet":
        // discovery ends without an error and the next call tries the same number again.
        struct stat st {};
        // The writer puts each segment in place whole, so one that exists is complete.
        if (::stat((takeFolder / "segments" / track / name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
        // A failure here leaves next unchanged, since the number moves only after its key has been
        // added.
        auto relative = TRY(normalizeLocalArtifactKey(fmt::format("segments/{}/{}", track, name)));
        pendingSegmentObjectKeys_.insert(fmt::format("{}/{}", objectPrefix, relative));
        ++next;
    }
}

Status RecordingUploadRunState::discoverTrackSegments(const fs::path& takeFolder, const std::string& track,
                                                      const std::string& objectPrefix) {
    std::lock_guard lock(mutex_);
    // The counter is chosen by name: "audio" has its own, and other names advance the video
    // counter.
    return discoverLocked(takeFolder, track, track == "audio" ? nextAudioSegmentIndex_ : nextVideoSegmentIndex_,
                          objectPrefix);
}

// The returned keys stay in the pending set until markUploaded() removes them, so a pass that
// fails gets them again next time. With 30 pending and a limit of 24, the first 24 are returned;
// the other 6 come up once those are marked as sent.
Result<std::vector<std::string>> RecordingUploadRunState::discoverAndTakePending(const fs::path& takeFolder,
                                                                                const std::string& objectPrefix,
                                                                                std::size_t limit) {
    std::lock_guard lock(mutex_);
    TRY(discoverLocked(takeFolder, "video", nextVideoSegmentIndex_, objectPrefix));
    TRY(discoverLocked(takeFolder, "audio", nextAudioSegmentIndex_, objectPrefix));
    std::vector<std::string> keys;
    for (const auto& key : pendingSegmentObjectKeys_) {
        if (keys.size() >= limit) break;
        keys.push_back(key);
    }
    return keys;
}

// ---- client ------------------------------------------------------------------------------------

RecordingUploadWebClient::RecordingUploadWebClient(RecordingUploadOptions options, RecordingUploadJobStore& job,
                                                   UploadArtifactBuilder artifactBuilder,
                                                   RecordingUploadClientSettings settings,
                                                   std::shared_ptr<const UploadCancelToken> token)
    : options_(std::move(options)),
      job_(job),
      artifactBuilder_(std::move(artifactBuilder)),
      settings_(std::move(settings)),
      token_(std::move(token)) {
    // Every request of this client goes over the same connections.
    if (!settings_.http.connections) settings_.http.connections = makeHTTPConnections();
}

void RecordingUploadWebClient::print(const std::string& line) const { printTo(settings_.printLine, line); }

// The token is asked first because it needs no look at the job store. A marker check that fails
// for another reason does not count as a cancellation.
bool RecordingUploadWebClient::cancellationRequested() const {
    if (token_ && token_->isCancelled()) return true;
    auto marker = job_.checkCancellation();
    return !marker && isCancellation(marker.error());
}

// Stricter than cancellationRequested(): an error from the job store is passed on too and stops
// the step about to begin.
Status RecordingUploadWebClient::checkCancellation() const {
    if (token_ && token_->isCancelled()) return std::unexpected(cancellationError());
    return job_.checkCancellation();
}

// Cancelling breaks off a running request, which then fails with an error of its own; that error
// is replaced here so the caller sees the real cause.
Error RecordingUploadWebClient::reported(const Error& err) const {
    return cancellationRequested() ? cancellationError() : err;
}

// The returned object calls back into this client through the captured this, so it must not
// outlive the client. extraStop adds one more reason to stop, such as a failing batch.
RecordingUploadHTTP RecordingUploadWebClient::http(std::function<bool()> extraStop) const {
    RecordingUploadHTTPSettings s = settings_.http;
    s.pollInterval = std::min(s.pollInterval, settings_.pollInterval);
    // The marker is looked at no more often than the poll interval: the transfer loop asks
    // far more often while data flows.
    struct Throttle {
        // Starts at the clock's epoch, so the first question looks at the marker at once.
        std::chrono::steady_clock::time_point next{};
        bool seen = false;
    };
    // Shared because a std::function may be copied; the copies then keep one schedule between
    // them. Each call of http() makes its own, so parallel transfers do not share it.
    auto throttle = std::make_shared<Throttle>();
    auto interval = settings_.pollInterval;
    s.cancelled = [this, throttle, interval, extraStop = std::move(extraStop)] {
        if (extraStop && extraStop()) return true;
        if (token_ && token_->isCancelled()) return true;
        auto now = std::chrono::steady_clock::now();
        // Once seen, the marker is not looked at again and the answer stays true. With an interval
        // of 100 ms, a question 30 ms after a look that found nothing is answered false without
        // touching the job store.
        if (!throttle->seen && now >= throttle->next) {
            auto marker = job_.checkCancellation();
            throttle->seen = !marker && isCancellation(marker.error());
            throttle->next = now + interval;
        }
        return throttle->seen;
    };
    return RecordingUploadHTTP(options_, s);
}

// Cancellation is checked before the kept answer is used, so a cancelled upload stops here even
// when no request is needed.
Result<CreateRecordingResponse> RecordingUploadWebClient::prepareUpload(RecordingUploadRunState& state) const {
    TRY(checkCancellation());
    if (auto kept = state.preparedCreateResponse()) return *kept;
    auto api = http();
    auto answer = api.postJSON<CreateRecordingResponse>(api.endpoint({"api", "recordings"}),
                                                        toJSON(CreateRecordingRequest{options_.recordingId}));
    if (!answer) return std::unexpected(reported(answer.error()));
    // The ID is compared with the one in the stored job, not with the one just sent. An answer is
    // kept only after both checks pass, so a rejected one is requested again on the next call.
    auto job = TRY(job_.read());
    if (job.recordingId != answer->recording.recordingId) return fail("Upload API returned a different recording ID.");
    if (answer->recording.prefix != answer->uploadInstructions.objectPrefix)
        return fail("API returned mismatched recording prefix and uploadInstructions.objectPrefix.");
    state.setPreparedCreateResponse(*answer);
    return *answer;
}

// An error means the status could not be settled; an empty optional means the caller must go on
// and upload.
Result<std::optional<RecordingUploadResult>> RecordingUploadWebClient::readCompletedUpload() const {
    TRY(checkCancellation());
    auto job = TRY(job_.read());
    auto api = http();
    auto status = api.getJSON<ExistingRecordingResponse>(api.endpoint({"api", "recordings", job.recordingId}));
    if (!status) return std::unexpected(reported(status.error()));
    if (!*status) return std::optional<RecordingUploadResult>{};
    const APIRecording& recording = (*status)->recording;
    if (recording.recordingId != job.recordingId) return fail("Recording status returned a different recording ID.");
    // In this state the completion request is still sent, and its answer is the result. The states
    // tested next are returned as they stand, with a count of 0 because no objects were checked
    // here.
    if (recording.state == "uploaded") return std::optional<RecordingUploadResult>(TRY(completeRemoteUpload(job.recordingId)));
    if (recording.state == "finalizing" || recording.state == "finalized" || recording.state == "finalization_failed")
        return std::optional<RecordingUploadResult>(RecordingUploadResult{0, job.recordingId, recording.state});
    return std::optional<RecordingUploadResult>{};
}

Result<RecordingUploadResult> RecordingUploadWebClient::completeRemoteUpload(const std::string& recordingId) const {
    TRY(checkCancellation());
    auto api = http();
    auto answer = api.postJSON<RecordingCompleteResponse>(
        api.endpoint({"api", "recordings", recordingId, "recording-complete"}), toJSON(EmptyRequest{}));
    if (!answer) return std::unexpected(reported(answer.error()));
    if (answer->recording.recordingId != recordingId) return fail("Upload completion returned a different recording ID.");
    return RecordingUploadResult{answer->checkedObjectCount, recordingId, answer->recording.state};
}

Result<RecordingUploadResult> RecordingUploadWebClient::finishUpload(const fs::path& takeFolder,
                                                                     RecordingUploadRunState& state) const {
    // The server is asked only when this run holds no create answer. Once start() has prepared the
    // state, this lookup is skipped.
    if (!state.preparedCreateResponse())
        if (auto done = TRY(readCompletedUpload())) return *done;
    auto prepared = TRY(prepareUpload(state));
    auto artifacts = TRY(artifactBuilder_.buildUploadArtifacts(takeFolder, prepared.recording,
                                                               prepared.uploadInstructions, state.uploadedObjectKeys()));
    // The completion is posted only if every batch succeeded; a failure returns here, with the
    // keys sent so far still marked in state.
    TRY(upload(artifacts, state));
    return completeRemoteUpload(prepared.recording.recordingId);
}

Result<RecordingUploadResult> RecordingUploadWebClient::finishUpload(const fs::path& takeFolder) {
    // An empty state means no key counts as sent and the remote status is looked up first.
    RecordingUploadRunState state;
    return finishUpload(takeFolder, state);
}

Status RecordingUploadWebClient::upload(const std::vector<UploadArtifact>& artifacts,
                                        RecordingUploadRunState& state) const {
    // A batch size of 0 would never advance the loop. With 300 artifacts and a size of 128, the
    // batches hold 128, 128 and 44.
    const std::size_t size = std::max<std::size_t>(1, settings_.batchSize);
    for (std::size_t at = 0; at < artifacts.size(); at += size) {
        std::vector<UploadArtifact> batch(artifacts.begin() + static_cast<std::ptrdiff_t>(at),
                                          artifacts.begin() + static_cast<std::ptrdiff_t>(std::min(artifacts.size(), at + size)));
        TRY(uploadBatch(batch, state));
    }
    return {};
}

namespace {

// Text held in memory gives its byte count. A file is measured through the opened descriptor, so
// the size belongs to the file that was opened even if the path changes meanwhile; anything but a
// regular file is refused.
Result<std::int64_t> contentLength(const UploadArtifact& artifact) {
    if (const auto* data = std::get_if<std::string>(&artifact.body)) return static_cast<std::int64_t>(data->size());
    const auto& file = std::get<UploadArtifact::File>(artifact.body);
    auto fd = TRY(RecordingRecovery::openFile(file.root, file.relativeKey));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("Could not read the upload file size.");
    return static_cast<std::int64_t>(st.st_size);
}

// What the transfers of one batch report back to the batch's thread.
struct BatchResults {
    // Guards done. abort is atomic instead, because the transfers poll it without taking the lock.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::pair<std::string, Status>> done;
    std::atomic<bool> abort{false};
};

}  // namespace

Status RecordingUploadWebClient::uploadBatch(const std::vector<UploadArtifact>& batch,
                                             RecordingUploadRunState& state) const {
    if (token_ && token_->isCancelled()) return std::unexpected(cancellationError());
    auto prepared = TRY(prepareUpload(state));

    UploadURLsRequest request;
    request.expiresIn = 300;
    for (const auto& artifact : batch) {
        // Sizes are taken before any URL is requested, so an unreadable file fails the batch
        // before a transfer starts.
        request.contentLengths[artifact.key] = TRY(contentLength(artifact));
        request.keys.push_back(artifact.key);
    }
    auto api = http();
    auto answer = api.postJSON<UploadURLsResponse>(
        api.endpoint({"api", "recordings", prepared.recording.recordingId, "upload-urls"}), toJSON(request));
    if (!answer) return std::unexpected(reported(answer.error()));

    std::map<std::string, SignedUpload> signedByKey;
    for (auto& upload : answer->uploads) {
        // Answers for keys that were not requested are ignored; a requested key without an answer
        // is reported when its turn comes.
        if (!request.contentLengths.contains(upload.key)) continue;
        // Two URLs for one key leave no way to tell which one the storage expects.
        if (signedByKey.contains(upload.key))
            return fail("API returned more than one signed upload URL for {}.", upload.key);
        signedByKey.emplace(upload.key, std::move(upload));
    }

    auto results = std::make_shared<BatchResults>();
    // Once a thread is in here, errors must go through stop() and not return early: destroying a
    // std::thread that has not been joined ends the program.
    std::vector<std::thread> transfers;
    std::size_t cursor = 0, running = 0;
    std::optional<Error> firstError;

    // Starts the next transfer, if one is left; an exhausted batch is a success that starts
    // nothing. running grows only after the thread exists, so a failed start is never waited for.
    auto enqueueNext = [&]() -> Status {
        if (token_ && token_->isCancelled()) return std::unexpected(cancellationError());
        if (cursor >= batch.size()) return {};
        const UploadArtifact& artifact = batch[cursor++];
        auto found = signedByKey.find(artifact.key);
        if (found == signedByKey.end()) return fail("API did not return a signed upload URL for {}.", artifact.key);
        auto transport = http([results] { return results->abort.load(); });
        try {
            // artifact is captured by reference, which holds because batch outlives the threads
            // joined below.
            transfers.emplace_back([results, transport = std::move(transport), &artifact, signed_ = found->second] {
                Status st;
                // An exception leaving a thread would end the program. Turned into a status, it
                // still reaches the queue, so running can fall to zero.
                try {
                    st = transport.uploadArtifact(artifact, signed_);
                } catch (const std::exception& e) {
                    st = fail(e.what());
                }
                std::lock_guard lock(results->mutex);
                results->done.emplace_back(artifact.key, std::move(st));
                results->arrived.notify_all();
            });
        } catch (const std::system_error& e) {
            return fail("Could not start an upload: {}", e.what());
        }
        ++running;
        return {};
    };
    // Keeps the first error only: the transfers it aborts will fail as well, and their errors
    // would hide the cause.
    auto stop = [&](Error err) {
        if (!firstError) firstError = std::move(err);
        results->abort = true;
    };

    // Fills the slots, at least one even if maxTransfers is 0. With 10 artifacts and 6 slots, six
    // start here and each good end below starts another until all ten have been started.
    for (std::size_t i = 0; i < std::min(batch.size(), std::max<std::size_t>(1, settings_.maxTransfers)); ++i)
        if (auto st = enqueueNext(); !st) {
            stop(st.error());
            break;
        }

    // Runs on after an error until every started transfer has reported, so that those which still
    // succeed are marked as sent.
    while (running > 0) {
        std::unique_lock lock(results->mutex);
        // The timeout wakes the loop even when nothing has finished, so a cancellation is noticed
        // during long transfers.
        results->arrived.wait_for(lock, settings_.pollInterval, [&] { return !results->done.empty(); });
        // The results are moved out and the lock released before printing or starting transfers,
        // so finishing threads are not held up. clear() is needed because a moved-from deque has
        // no specified content.
        auto finished = std::move(results->done);
        results->done.clear();
        lock.unlock();

        if (!firstError && cancellationRequested()) stop(cancellationError());
        for (auto& [key, st] : finished) {
            --running;
            if (st) {
                // A transfer that ended well stays sent, also while the batch is failing.
                state.markUploaded(key);
                print("Uploaded object: " + key);
                if (!firstError)
                    if (auto next = enqueueNext(); !next) stop(next.error());
            } else {
                stop(reported(st.error()));
            }
        }
    }
    // Every transfer has already queued its result, so these joins wait only for the threads to
    // return.
    for (auto& t : transfers) t.join();
    if (firstError) return std::unexpected(*firstError);
    return {};
}

// ---- background run ----------------------------------------------------------------------------

RecordingUploadWebRun::RecordingUploadWebRun(RecordingUploadOptions options, RecordingUploadJobStore& job,
                                             fs::path outputDirectory, RecordingUploadRunSettings settings)
    : options_(std::move(options)),
      job_(job),
      outputDirectory_(std::move(outputDirectory)),
      settings_(std::move(settings)) {
    // The clients of the run (start, background passes, the final upload) share the connections.
    if (!settings_.client.http.connections) settings_.client.http.connections = makeHTTPConnections();
}

// The background thread uses this object through this, so it must have ended before the members go
// away.
RecordingUploadWebRun::~RecordingUploadWebRun() { stopBackgroundTask(); }

void RecordingUploadWebRun::print(const std::string& line) const { printTo(settings_.client.printLine, line); }

// Without a token, the client stops only for the job's cancel marker.
RecordingUploadWebClient RecordingUploadWebRun::client(std::shared_ptr<const UploadCancelToken> token) const {
    return RecordingUploadWebClient(options_, job_, UploadArtifactBuilder{}, settings_.client, std::move(token));
}

bool RecordingUploadWebRun::backgroundTaskRunning() const {
    std::lock_guard lock(taskMutex_);
    return task_.joinable();
}

Status RecordingUploadWebRun::start() {
    TRY(client(nullptr).prepareUpload(*state_));
    print("Quillo upload: recording session ready");
    const double threshold = options_.backgroundUploadThresholdSeconds;
    // Written as a negation so that NaN, like zero and negative values, means no background
    // upload.
    if (!(threshold > 0)) return {};
    auto token = std::make_shared<UploadCancelToken>();
    auto thread = TRY(start_thread("quillo-background-upload", [this, token] { background(token); }));
    // Token and thread are stored under one lock, so stopBackgroundTask() finds both or neither.
    std::lock_guard lock(taskMutex_);
    taskToken_ = token;
    task_ = std::move(thread);
    return {};
}

void RecordingUploadWebRun::background(std::shared_ptr<UploadCancelToken> token) {
    UploadSleeper& sleeper = *settings_.sleeper;
    // A threshold too large for a sleep in nanoseconds waits out the whole recording.
    const double threshold = options_.backgroundUploadThresholdSeconds;
    // Below 1e9 seconds the product stays under 1e18, which fits in 64 bits; a larger value could
    // overflow. A threshold of 2.5 gives 2,500,000,000 ns, and infinity gives 365 days.
    const auto wait = threshold < 1e9 ? std::chrono::nanoseconds(static_cast<std::int64_t>(threshold * 1e9))
                                      : std::chrono::nanoseconds(std::chrono::hours(24 * 365));
    if (!sleeper.sleep(wait, *token)) return;
    auto c = client(token);
    print("Quillo upload: background upload started");
    UploadArtifactBuilder builder;
    while (!token->isCancelled()) {
        // The lambda makes each TRY end just this pass, not the whole background task.
        auto pass = [&]() -> Status {
            auto prepared = TRY(c.prepareUpload(*state_));
            auto uploaded = state_->uploadedObjectKeys();
            auto keys = TRY(state_->discoverAndTakePending(outputDirectory_, prepared.uploadInstructions.objectPrefix,
                                                           settings_.pendingKeysPerPass));
            auto artifacts = TRY(builder.buildBackgroundUploadArtifacts(outputDirectory_, prepared.uploadInstructions,
                                                                        uploaded, keys));
            if (artifacts.empty()) return {};
            TRY(c.upload(artifacts, *state_));
            print(fmt::format("Quillo upload: background uploaded {} object(s)", artifacts.size()));
            return {};
        }();
        if (!pass) {
            // The token is tested as well, because an error caused by cancelling need not carry
            // the cancellation code. Other errors only print a warning; the unsent keys are still
            // pending for the next pass.
            if (isCancellation(pass.error()) || token->isCancelled()) return;
            print("warning: background upload will retry: " + pass.error().message);
        }
        if (!sleeper.sleep(settings_.passPause, *token)) return;
    }
}

// The members are moved out under the lock but joined outside it, so the lock is not held while
// the thread winds down. A second call finds no token to cancel.
void RecordingUploadWebRun::stopBackgroundTask() {
    std::shared_ptr<UploadCancelToken> token;
    NamedThread task;
    {
        std::lock_guard lock(taskMutex_);
        token = std::move(taskToken_);
        task = std::move(task_);
    }
    // Must come before the join, which could otherwise last for the rest of the threshold wait and
    // the passes after it.
    if (token) token->cancel();
    task.join();
}

void RecordingUploadWebRun::cancel() { stopBackgroundTask(); }

Result<RecordingUploadResult> RecordingUploadWebRun::complete() {
    // Comes first so that two uploaders never work on the same keys; what the background thread
    // sent is already marked in state_.
    stopBackgroundTask();
    auto c = client(nullptr);
    TRY(job_.beginUpload());
    auto result = c.finishUpload(outputDirectory_, *state_);
    if (!result) {
        // If the failure cannot be recorded, the job store's error is returned in place of the
        // upload's.
        if (auto st = job_.setState(RecordingUploadJobState::failed, result.error().message); !st)
            return std::unexpected(st.error());
        return std::unexpected(result.error());
    }
    // The upload itself succeeded, but if that cannot be recorded the job is set to failed and the
    // caller gets an error. Should that write fail too, the second error is the one returned.
    if (auto st = job_.setState(RecordingUploadJobState::completed, std::nullopt); !st) {
        if (auto second = job_.setState(RecordingUploadJobState::failed, st.error().message); !second)
            return std::unexpected(second.error());
        return std::unexpected(st.error());
    }
    return result;
}

}  // namespace quillo::capture
