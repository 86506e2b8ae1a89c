// Local video upload: the user picks a video file, the product web API creates a recording for it
// and plans its parts, the parts go to signed storage one after another with a heartbeat beside
// them, and the API is asked to finish the recording. Given an existing recording id only the
// finishing step runs again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/media_upload.h"
#include "quillo/common/json.h"
#include "quillo/common/result.h"
#include "recording/recording_maintenance.h"

namespace quillo::desktop::video_upload {

inline constexpr std::string_view kProgressEvent = "video-upload-progress";
inline constexpr std::string_view kProgressType = "VideoUploadProgress";
inline constexpr std::string_view kPickerPrompt = "Choose a video to upload";
inline constexpr std::uint64_t kMaxVideoBytes = 2'147'483'648ull;
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::string_view kCreatePath = "/api/recordings/video";
inline constexpr std::string_view kCreateLabel = "Video upload creation";
inline constexpr std::string_view kHeartbeatLabel = "Video upload heartbeat";
inline constexpr std::string_view kCompleteLabel = "Video upload completion";
inline constexpr std::string_view kPartLabel = "Video upload";
inline constexpr std::string_view kChooseVideoFile = "Choose a video file.";
inline constexpr std::string_view kEmptyVideo = "The selected video is empty.";
inline constexpr std::string_view kTooLarge = "Videos must be 2 GiB or smaller.";
inline constexpr std::string_view kInvalidName = "The selected video has an invalid file name.";
inline constexpr std::string_view kNameTooLong = "The selected video file name is too long.";
inline constexpr std::string_view kUnsupportedType = "Choose an MP4, MOV, M4V, WebM, MKV, or AVI video.";
inline constexpr std::string_view kPickerInvalidPath = "Video picker returned an invalid file path.";
inline constexpr std::string_view kPickerEmptyPath = "Video picker returned an empty file path.";

struct VideoUploadRequest {
    std::string api_base_url;
    std::optional<std::string> access_key;
    std::optional<std::string> recording_id;
};

struct VideoUploadResult {
    enum class Kind { cancelled, uploaded, pending };
    Kind kind = Kind::cancelled;
    std::string recording_id;
    std::string message;
    bool operator==(const VideoUploadResult&) const = default;
};
// {"kind"} / {"kind", "recordingId"} / {"kind", "recordingId", "message"}.
nlohmann::ordered_json to_json(const VideoUploadResult& result);

enum class VideoUploadPhase { uploading, processing };
struct VideoUploadProgress {
    VideoUploadPhase phase = VideoUploadPhase::uploading;
    std::uint8_t percent = 0;
    bool operator==(const VideoUploadProgress&) const = default;
};
// {"phase", "percent"} in that order.
nlohmann::ordered_json to_json(const VideoUploadProgress& progress);

// The checked file: its size, final name and content type.
struct CheckedVideo {
    std::uint64_t bytes = 0;
    std::string file_name;
    std::string content_type;
};
// The content type of a name's extension (compared lower-cased), or none.
std::optional<std::string> content_type_for(std::string_view file_name);
// The file checks of the job, in their order, with their sentences.
Result<CheckedVideo> check_video_file(const std::filesystem::path& path);
// The create request body: compact, keys in alphabetical order.
std::string create_request_body(const CheckedVideo& video);

// floor((offset + floor(bytes * percent / 100)) * 100 / total), 100 when past a byte's range.
std::uint8_t overall_percent(std::uint64_t part_offset, std::uint64_t part_bytes, std::uint32_t percent,
                             std::uint64_t total);

// What the job depends on; the command fills in the chooser and the progress event.
struct VideoUploadSettings {
    // The file chooser: the chosen path, none when closed, or an error (the error code
    // "file_chooser_unavailable" when it could not be opened at all).
    std::function<Result<std::optional<std::string>>()> choose_file;
    // Receives every progress value to send to the pages.
    std::function<void(const VideoUploadProgress&)> progress;
    std::function<Result<std::optional<std::string>>(std::optional<std::string_view>)> resolve_key;
    recording_maintenance::RemoteRecordingDelete delete_remote = recording_maintenance::default_remote_recording_delete();
    std::chrono::milliseconds heartbeat_every{60'000};
    std::uint32_t heartbeat_timeout_secs = 20;
    // Waits after a part's first and second failed attempt (the media upload's defaults when unset).
    std::optional<std::vector<std::chrono::milliseconds>> part_retry_waits;
};

// The part stage: "uploading" 0, then the parts in plan order with the heartbeat thread beside
// them, then "uploading" 100 on success; the percentages sent through settings.progress rise
// strictly (a value the parts already reached is never sent again, the closing 100 included).
// Nothing, or the first failing part's error.
Status upload_video_parts(const std::string& api_base_url, const std::optional<std::string>& key,
                          const std::string& recording_id, const std::filesystem::path& file,
                          const std::vector<media_upload::UploadPart>& parts, std::uint64_t total,
                          const VideoUploadSettings& settings);

// The whole job of one request (on a blocking thread).
Result<VideoUploadResult> upload_video_process(const VideoUploadRequest& request, const VideoUploadSettings& settings);

}  // namespace quillo::desktop::video_upload

template <>
struct quillo::json::Decode<quillo::desktop::video_upload::VideoUploadRequest> {
    static quillo::Result<quillo::desktop::video_upload::VideoUploadRequest> read(const quillo::json::Value& v);
};
