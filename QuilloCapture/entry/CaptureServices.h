// What the entry calls in the capture program's other subsystems: stills, clipboard, text,
// frames, listings, the recorder, the take's upload job, the upload and recovery. Each
// subsystem implements its interface; the entry only sequences them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/CLI.h"
#include "protocol/QuilloCaptureEventEmitter.h"
#include "quillo/common/result.h"

namespace quillo::capture {

// ---- records the entry reads -----------------------------------------------------------------

struct ScreenshotMetadataJSON {
    std::filesystem::path path;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t byteSize = 0;
    std::string format = "png";
    std::string captureKind;
    std::optional<double> pixelsAfterRequestMs;
    // Set when the request asked for a copy: whether the PNG is on the clipboard, or why not.
    std::optional<bool> copiedToClipboard;
    std::optional<std::string> clipboardError;
    nlohmann::json toJSON() const;
};

struct ClipboardImageResult {
    std::filesystem::path path;
    std::int64_t byteSize = 0;
};

struct TextRecognitionResult {
    std::string text;
    nlohmann::json toJSON() const;
};

struct VideoFrame {
    double timestampSeconds = 0;
    std::string fileName;
};

struct VideoFrameExtractionResult {
    double durationSeconds = 0;
    std::vector<VideoFrame> frames;
    nlohmann::json toJSON() const;
};

// The summary of a finished take: its folder, and the whole record as it is printed.
struct RecordingMetadataJSON {
    std::filesystem::path path;
    nlohmann::json record;
};

struct RecordingUploadResult {
    std::int64_t checkedObjectCount = 0;
    std::string recordingId;
    std::string state;
};

enum class RecordingUploadJobState { prepared, recording, ready, uploading, completed, canceled, failed };

struct RecordingUploadJob {
    std::string recordingId;
    RecordingUploadJobState state = RecordingUploadJobState::prepared;
};

// ---- services --------------------------------------------------------------------------------

class ScreenCapturePreflight {
public:
    virtual ~ScreenCapturePreflight() = default;
    // Whether the screen can be captured now (on X11: the display opens).
    virtual bool granted() = 0;
};

class ScreenshotCapturer {
public:
    virtual ~ScreenshotCapturer() = default;
    // The still's metadata, or none after a scrolling capture (which wrote its own lines).
    // With options.awaitCaptureRequest, the request comes from standard input through
    // readScreenshotCaptureRequest (ScreenshotCaptureRequest.h) and its errors end the command.
    // No output path: "screenshot requires --output <png>."; a failed preflight: the lifecycle
    // error "screen_permission_denied".
    virtual Result<std::optional<ScreenshotMetadataJSON>> capture(const ScreenshotOptions& options) = 0;
};

class ClipboardImageWriter {
public:
    virtual ~ClipboardImageWriter() = default;
    virtual Result<ClipboardImageResult> write(const ClipboardImageOptions& options) = 0;
};

class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;
    virtual Result<TextRecognitionResult> recognize(const TextRecognitionOptions& options) = 0;
};

class VideoFrameExtractor {
public:
    virtual ~VideoFrameExtractor() = default;
    virtual Result<VideoFrameExtractionResult> extract(const VideoFrameExtractionOptions& options) = 0;
};

class ScreenSegmentRecorder {
public:
    virtual ~ScreenSegmentRecorder() = default;
    // Prints the "Screens:" block (and the applications) on out.
    virtual Status listSources(CaptureOutput& out) = 0;
    // Prints one window-list line (success or failure form) on out; fails only when even the
    // failure form cannot be encoded.
    virtual Status listWindowsJSON(const WindowListOptions& options, CaptureOutput& out) = 0;
    // Records the take, emitting the recording's own lifecycle events through emitter.
    virtual Result<RecordingMetadataJSON> record(const RecordOptions& options, QuilloCaptureEventEmitter& emitter) = 0;
};

// The take folder's upload job; holds the folder's ownership lock while it lives.
class RecordingUploadJobStore {
public:
    virtual ~RecordingUploadJobStore() = default;
    virtual Result<RecordingUploadJob> read() = 0;
    virtual Status saveCaptureRequest(const RecordOptions& options) = 0;
    virtual Status setState(RecordingUploadJobState state, const std::optional<std::string>& lastError) = 0;
    virtual Status beginUpload() = 0;
    virtual Status finishRecovery() = 0;
    // The cancellation error once the take's cancel marker exists.
    virtual Status checkCancellation() const = 0;
};

// The upload of one take during and after its recording.
class RecordingUploadRun {
public:
    virtual ~RecordingUploadRun() = default;
    // Creates the remote recording and starts the background segment upload.
    virtual Status start() = 0;
    // Stops the background upload, uploads the rest and completes the recording.
    virtual Result<RecordingUploadResult> complete() = 0;
    // Cancels the background upload and returns once it has ended.
    virtual void cancel() = 0;
};

class RecordingUploadClient {
public:
    virtual ~RecordingUploadClient() = default;
    // Uploads a finished take's remaining objects with a fresh run state and completes it.
    virtual Result<RecordingUploadResult> finishUpload(const std::filesystem::path& takeFolder) = 0;
};

struct JobStoreOpening {
    std::filesystem::path folder;
    std::optional<RecordingUploadOptions> upload;
    bool capturing = false;
    bool recovering = false;
    bool overwrite = false;
};

class RecordingUploadServices {
public:
    virtual ~RecordingUploadServices() = default;
    virtual Result<std::unique_ptr<RecordingUploadJobStore>> openJobStore(const JobStoreOpening& opening) = 0;
    virtual std::unique_ptr<RecordingUploadRun> makeUploadRun(const RecordingUploadOptions& options,
                                                              RecordingUploadJobStore& store,
                                                              const std::filesystem::path& takeFolder) = 0;
    // With a new artifact builder and an HTTP layer of its own (pretty, sorted JSON bodies).
    virtual std::unique_ptr<RecordingUploadClient> makeUploadClient(const RecordingUploadOptions& options,
                                                                    RecordingUploadJobStore& store) = 0;
    // Rebuilds an interrupted take's playlists, manifest and thumbnail.
    virtual Status recover(const std::filesystem::path& takeFolder) = 0;
};

// The set the entry runs with. A missing service makes its commands fail with
// "<command> is not available in this build.".
struct CaptureServices {
    ScreenCapturePreflight* preflight = nullptr;
    ScreenshotCapturer* screenshots = nullptr;
    ClipboardImageWriter* clipboard = nullptr;
    TextRecognizer* textRecognizer = nullptr;
    VideoFrameExtractor* frameExtractor = nullptr;
    ScreenSegmentRecorder* recorder = nullptr;
    RecordingUploadServices* uploads = nullptr;
};

}  // namespace quillo::capture
