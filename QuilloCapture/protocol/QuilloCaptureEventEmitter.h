// Everything machine-readable on the capture program's standard output: result records,
// lifecycle event lines, legacy status lines and the recording page URL.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/CLI.h"
#include "quillo/common/clock.h"
#include "quillo/common/result.h"

namespace quillo::capture {

// The buffered standard output. Result and human-readable lines go in without a flush; event
// and status lines are written whole and flushed under the lock, so lines from the entry and
// from recorder threads never interleave.
class CaptureOutput {
public:
    explicit CaptureOutput(std::FILE* file) : file_(file) {}
    // Standard output of the process.
    static CaptureOutput& standard();

    // text, then a line feed; buffered.
    void print(std::string_view text);
    // text and a line feed, then a flush, as one locked sequence. Write errors are ignored.
    void writeLine(std::string_view text);
    void flush();

private:
    std::FILE* file_;
    std::mutex mutex_;
};

struct ScreenCapturePermissionJSON {
    bool preflightGranted = false;
    nlohmann::json toJSON() const;
};

struct QuilloCaptureEventError {
    std::string code;
    std::string message;
    std::string type;
    std::string domain;
    long nsCode = 0;

    // The record of err under the given code; the message is cut to 2000 user-perceived characters.
    static QuilloCaptureEventError make(std::string code, const Error& err);
    nlohmann::json toJSON() const;
};

// The optional parts of one lifecycle event.
struct LifecycleEventFields {
    std::optional<std::string> recordingId;
    std::optional<std::string> pageUrl;
    std::optional<ScreenCapturePermissionJSON> permission;
    std::optional<QuilloCaptureEventError> error;
    std::optional<std::string> stage;
    std::optional<std::string> state;
    std::optional<std::int64_t> checkedObjectCount;
};

// The result-line encoder: compact, sorted keys, plain "/", finite numbers only.
Result<std::string> encodeScreenCaptureJSON(const nlohmann::json& record);

// Text cut to at most maxCharacters user-perceived characters (grapheme clusters).
std::string truncateCharacters(std::string_view text, std::size_t maxCharacters);

class QuilloCaptureEventEmitter {
public:
    QuilloCaptureEventEmitter(CaptureOutput& output, const Clock& clock) : output_(output), clock_(clock) {}
    // Standard output and the system clock.
    static QuilloCaptureEventEmitter& standard();

    CaptureOutput& output() { return output_; }

    // Writes one event line; an event that cannot be encoded is dropped silently.
    void emit(std::string_view kind, const LifecycleEventFields& fields = {});
    void writeLine(std::string_view text) { output_.writeLine(text); }
    // "QUILLO_RECORDING_STATUS=<word>".
    void emitLegacyStatus(std::string_view word);
    // "upload_pending" for a passing network failure, else "failed"; each with its status line.
    void emitUploadFailure(const Error& err, const std::optional<std::string>& recordingId,
                           const std::optional<std::string>& pageUrl);

    // The event's timestamp text for a wall time: 2026-01-01T00:00:00.000Z.
    static std::string timestampText(WallTime t);

    static std::optional<std::string> trimmedNonEmpty(const std::optional<std::string>& text);
    // <base>/recordings/<trimmed id>; none without an id.
    static std::optional<std::string> recordingPageURL(std::string_view apiBaseURL,
                                                       const std::optional<std::string>& recordingId);
    static std::optional<std::string> recordingPageURL(const RecordOptions& options);
    static std::optional<std::string> recordingId(const RecordOptions& options);
    static std::string errorCode(const Error& err, const std::optional<ScreenCapturePermissionJSON>& permission,
                                 std::string_view fallback);
    // Transfer failures that pass by themselves (time-outs, lost connections, name look-ups).
    static bool isTransientNetworkError(const Error& err);

private:
    CaptureOutput& output_;
    const Clock& clock_;
};

}  // namespace quillo::capture
