// The capture program's command line: commands, their options records and the parser.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quillo/common/result.h"

namespace quillo::capture {

// A rectangle in global display points.
struct CaptureRegion {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const CaptureRegion&) const = default;
};

struct DisplayTarget {
    std::int64_t index = 0;
    bool operator==(const DisplayTarget&) const = default;
};

// An explicit display (index as listed by `sources`) or a region.
using ScreenshotTarget = std::variant<DisplayTarget, CaptureRegion>;

enum class ScreenCaptureWindowListScope { visible, all };

struct WindowListOptions {
    ScreenCaptureWindowListScope scope = ScreenCaptureWindowListScope::visible;
    bool includeEnumeration = false;
    bool operator==(const WindowListOptions&) const = default;
};

enum class ScreenshotDisplayStrategy { cursor };

struct ScreenshotOptions {
    std::optional<std::filesystem::path> outputURL;
    bool stdoutJSON = false;
    std::optional<ScreenshotDisplayStrategy> displayStrategy;
    std::optional<ScreenshotTarget> target;
    bool awaitCaptureRequest = false;
    std::optional<std::vector<std::uint32_t>> includedQuilloWindowIDs;
    bool copyImage = false;
    bool openOutput = false;
    bool revealOutput = false;
    bool applyWatermark = true;
    bool operator==(const ScreenshotOptions&) const = default;
};

struct ClipboardImageOptions {
    std::optional<std::filesystem::path> pathURL;
    bool operator==(const ClipboardImageOptions&) const = default;
};

struct TextRecognitionOptions {
    std::optional<std::filesystem::path> pathURL;
    bool operator==(const TextRecognitionOptions&) const = default;
};

struct VideoFrameExtractionOptions {
    std::filesystem::path recordingDirectory;
    std::filesystem::path outputDirectory;
    bool operator==(const VideoFrameExtractionOptions&) const = default;
};

struct RecordingUploadOptions {
    // Never from the command line: filled from the credential frame.
    std::optional<std::string> accessKey;
    std::string apiBaseURL;
    double backgroundUploadThresholdSeconds = 3.0;
    std::optional<std::string> recordingId;
    bool operator==(const RecordingUploadOptions&) const = default;
};

struct UploadRecordingOptions {
    std::filesystem::path outputDirectory;
    RecordingUploadOptions upload;
    bool operator==(const UploadRecordingOptions&) const = default;
};

struct RecordOptions {
    std::int64_t displayIndex = 0;
    double durationSeconds = 5.0;
    bool recordUntilStopped = false;
    std::filesystem::path outputDirectory;
    std::int64_t framesPerSecond = 30;
    double segmentSeconds = 4.0;
    bool includeCursor = true;
    bool recordEvents = false;
    bool captureSystemAudio = false;
    std::optional<std::string> microphoneDeviceID;
    bool overwrite = false;
    std::optional<std::filesystem::path> stopFileURL;
    std::optional<RecordingUploadOptions> upload;
    std::optional<CaptureRegion> captureRegion;
    std::optional<std::uint32_t> captureWindowId;
    std::optional<std::uint32_t> exceptWindowId;
    bool stdoutJSON = false;
    bool revealOutput = false;

    // The defaults, with the output folder ".quillo-runs/capture-<local time>" (relative).
    // Reads the clock and nothing else.
    static RecordOptions defaults(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
    // "capture-" followed by the local time as yyyyMMdd-HHmmss.
    static std::string timestampedDirectoryName(std::chrono::system_clock::time_point now);
    bool operator==(const RecordOptions&) const = default;
};

struct RecoverCommand {
    std::filesystem::path directory;
    bool operator==(const RecoverCommand&) const = default;
};
struct HelpCommand {
    bool operator==(const HelpCommand&) const = default;
};
struct SourcesCommand {
    bool operator==(const SourcesCommand&) const = default;
};
struct PermissionJSONCommand {
    bool operator==(const PermissionJSONCommand&) const = default;
};

// One case per command, in the order of the command table.
using Command = std::variant<WindowListOptions, ScreenshotOptions, ClipboardImageOptions,
                             TextRecognitionOptions, VideoFrameExtractionOptions, RecordOptions,
                             UploadRecordingOptions, RecoverCommand, HelpCommand, SourcesCommand,
                             PermissionJSONCommand>;

// "windows-json", "screenshot", ... (the canonical command word).
std::string_view commandName(const Command& command);

// What the parser reads of its surroundings; from the process unless a test says otherwise.
struct ParseEnvironment {
    std::filesystem::path currentDirectory;
    // $HOME; empty when unset (a leading "~" then stays as typed).
    std::string home;
    std::chrono::system_clock::time_point now;

    static ParseEnvironment fromProcess();
};

// Build settings the command line and the usage text name.
std::string_view localDevelopmentWebOrigin();
std::string_view productWebOrigin();
// The API origin of record --upload without --api-base-url.
std::string_view defaultUploadWebOrigin();

// A JSON decoding failure, kept apart by kind so each caller can word it.
struct DecodingError {
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };
    Kind kind = Kind::dataCorrupted;
    // Keys from the top down; array positions as "Index N".
    std::vector<std::string> codingPath;
    // The missing key (keyNotFound).
    std::string key;
    // The decoder's own text (dataCorrupted).
    std::string debugDescription;
};

// The screenshot target object as sent ("--target-json" and the request line's "target").
struct ScreenshotTargetJSON {
    std::string kind;
    std::optional<std::int64_t> index;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> width;
    std::optional<double> height;
};

namespace CLI {

// Decodes a target object found at codingPath ("kind" required; the index from "index", else
// "displayIndex", else "display_index", the first present and not null).
std::expected<ScreenshotTargetJSON, DecodingError> decodeScreenshotTargetJSON(
    const nlohmann::json& value, const std::vector<std::string>& codingPath);

// Parses text as one JSON value; a failure is a dataCorrupted error with an empty path.
std::expected<nlohmann::json, DecodingError> parseJSONText(std::string_view text);

// The short text of a decoding failure ("wrong type for target.x", "missing applyWatermark").
std::string decodingErrorDescription(const DecodingError& error);

// Converts a decoded target; none when the kind is neither "region" nor "display".
// label starts every message ("--target-json region requires x, y, width, and height.").
Result<std::optional<ScreenshotTarget>> screenshotTarget(const ScreenshotTargetJSON& target,
                                                         std::string_view label);

// Standardizes a path lexically: "." and ".." go away, repeated and trailing separators too.
std::filesystem::path standardized(const std::filesystem::path& path);

// The argument list without the program path and without "--native-credential-pipe".
Result<Command> parse(const std::vector<std::string>& arguments, const ParseEnvironment& env);
Result<Command> parse(const std::vector<std::string>& arguments);

// The help text, without its final line break.
const std::string& usageText();

// Text without leading and trailing white space and line breaks (Unicode).
std::string trimmed(std::string_view text);

// Rule A: "~" expanded, made absolute against the current directory, standardized.
std::filesystem::path fileURL(std::string_view path, const ParseEnvironment& env);

// A URL whose scheme is exactly http or https. Plain http is taken only for a loopback host,
// since the access key travels to this origin.
Status checkAPIBaseURL(std::string_view text);

}  // namespace CLI

}  // namespace quillo::capture
