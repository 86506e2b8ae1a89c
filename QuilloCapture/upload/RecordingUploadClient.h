// The capture program's side of the product web API for recordings: create or find the
// remote recording, signed storage URLs in batches of 128, at most six transfers in flight,
// completion with every returned id checked; and the upload of a take while it is recorded
// (a background pass a second over new complete segments) and after it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "entry/CaptureServices.h"
#include "protocol/CLI.h"
#include "quillo/common/result.h"
#include "quillo/common/threads.h"
#include "upload/RecordingUploadHTTP.h"
#include "upload/RecordingUploadRecords.h"
#include "upload/UploadArtifactBuilder.h"

namespace quillo::capture {

// The cancel flag of one upload task. Sleeps end at once when it is set.
class UploadCancelToken {
public:
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }
    // Waits for d; true when the token was cancelled before d passed.
    bool waitFor(std::chrono::nanoseconds d) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::atomic<bool> cancelled_{false};
};

// How the background upload waits between passes; tests give one in virtual time.
class UploadSleeper {
public:
    virtual ~UploadSleeper() = default;
    // Waits for d unless the token is cancelled first; false when cancelled.
    virtual bool sleep(std::chrono::nanoseconds d, const UploadCancelToken& token) = 0;
    // The real one: waits on the token.
    static UploadSleeper& real();
};

// One upload of a take: the kept create answer, the keys sent in this process, the segment
// keys found while recording and not yet sent, and the next segment numbers to look for.
// Every read and change holds its lock.
class RecordingUploadRunState {
public:
    std::optional<CreateRecordingResponse> preparedCreateResponse() const;
    void setPreparedCreateResponse(const CreateRecordingResponse& response);
    UploadedKeySet uploadedObjectKeys() const;
    UploadedKeySet pendingSegmentObjectKeys() const;
    std::int64_t nextVideoSegmentIndex() const;
    std::int64_t nextAudioSegmentIndex() const;
    // A sent object: its key moves from pending to uploaded.
    void markUploaded(const std::string& key);

    // In one turn: discovery on the video track, then the audio track, then at most limit
    // pending keys in the set's own order.
    Result<std::vector<std::string>> discoverAndTakePending(const std::filesystem::path& takeFolder,
                                                            const std::string& objectPrefix, std::size_t limit);
    // Adds the key of every segment file that exists from the track's next number on, up to
    // the first missing one; the number moves past each key added.
    Status discoverTrackSegments(const std::filesystem::path& takeFolder, const std::string& track,
                                 const std::string& objectPrefix);

private:
    Status discoverLocked(const std::filesystem::path& takeFolder, const std::string& track, std::int64_t& next,
                          const std::string& objectPrefix);

    mutable std::mutex mutex_;
    std::optional<CreateRecordingResponse> preparedCreateResponse_;
    UploadedKeySet uploadedObjectKeys_;
    UploadedKeySet pendingSegmentObjectKeys_;
    std::int64_t nextVideoSegmentIndex_ = 0;
    std::int64_t nextAudioSegmentIndex_ = 0;
};

// "segment_" + the number with at least three digits + ".m4s".
std::string segmentFileName(std::int64_t number);

struct RecordingUploadClientSettings {
    RecordingUploadHTTPSettings http;
    std::size_t batchSize = 128;
    std::size_t maxTransfers = 6;
    // How often a batch looks at its cancel flag and the take's cancel marker.
    std::chrono::milliseconds pollInterval{100};
    // Where "Uploaded object: ..." and the run's lines go (standard output when unset).
    std::function<void(const std::string&)> printLine;
};

class RecordingUploadWebClient final : public RecordingUploadClient {
public:
    // token: the calling task's cancel flag; none for a command that is never cancelled.
    RecordingUploadWebClient(RecordingUploadOptions options, RecordingUploadJobStore& job,
                             UploadArtifactBuilder artifactBuilder = UploadArtifactBuilder(),
                             RecordingUploadClientSettings settings = {},
                             std::shared_ptr<const UploadCancelToken> token = nullptr);

    // Creates the remote recording once per run state and checks its ids and prefix.
    Result<CreateRecordingResponse> prepareUpload(RecordingUploadRunState& state) const;
    // The remote recording's status: completed when "uploaded", reported when being finalised,
    // none when it must be created (404) or uploaded again (any other state).
    Result<std::optional<RecordingUploadResult>> readCompletedUpload() const;
    // Everything not yet sent, then the completion.
    Result<RecordingUploadResult> finishUpload(const std::filesystem::path& takeFolder,
                                               RecordingUploadRunState& state) const;
    // The artifacts in consecutive batches; the first failing batch ends it.
    Status upload(const std::vector<UploadArtifact>& artifacts, RecordingUploadRunState& state) const;
    Status uploadBatch(const std::vector<UploadArtifact>& batch, RecordingUploadRunState& state) const;
    Result<RecordingUploadResult> completeRemoteUpload(const std::string& recordingId) const;

    // RecordingUploadClient: with a new, empty run state.
    Result<RecordingUploadResult> finishUpload(const std::filesystem::path& takeFolder) override;

    // True when the token is cancelled or the take's cancel marker exists.
    bool cancellationRequested() const;

private:
    Status checkCancellation() const;
    // The error to report for err: the cancellation error when the upload was cancelled.
    Error reported(const Error& err) const;
    RecordingUploadHTTP http(std::function<bool()> extraStop = {}) const;
    void print(const std::string& line) const;

    RecordingUploadOptions options_;
    RecordingUploadJobStore& job_;
    UploadArtifactBuilder artifactBuilder_;
    RecordingUploadClientSettings settings_;
    std::shared_ptr<const UploadCancelToken> token_;
};

struct RecordingUploadRunSettings {
    RecordingUploadClientSettings client;
    UploadSleeper* sleeper = &UploadSleeper::real();
    std::chrono::nanoseconds passPause{std::chrono::seconds(1)};
    std::size_t pendingKeysPerPass = 24;
};

// The upload of a take recorded with upload options: the remote recording is created before
// capture starts, finished segments go up while it runs, and the rest after it ends.
class RecordingUploadWebRun final : public RecordingUploadRun {
public:
    RecordingUploadWebRun(RecordingUploadOptions options, RecordingUploadJobStore& job,
                          std::filesystem::path outputDirectory, RecordingUploadRunSettings settings = {});
    ~RecordingUploadWebRun() override;

    Status start() override;
    Result<RecordingUploadResult> complete() override;
    void cancel() override;

    RecordingUploadRunState& state() { return *state_; }
    bool backgroundTaskRunning() const;

private:
    void background(std::shared_ptr<UploadCancelToken> token);
    void stopBackgroundTask();
    RecordingUploadWebClient client(std::shared_ptr<const UploadCancelToken> token) const;
    void print(const std::string& line) const;

    RecordingUploadOptions options_;
    RecordingUploadJobStore& job_;
    std::filesystem::path outputDirectory_;
    RecordingUploadRunSettings settings_;
    std::shared_ptr<RecordingUploadRunState> state_ = std::make_shared<RecordingUploadRunState>();

    mutable std::mutex taskMutex_;
    std::shared_ptr<UploadCancelToken> taskToken_;
    NamedThread task_;
};

}  // namespace quillo::capture
