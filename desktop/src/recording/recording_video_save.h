// Cloud recording video download: the finished "result.mp4" of a cloud recording is
// saved where the user chooses. The API is asked with the access key and never followed through a
// redirect; an https redirect to signed storage is fetched in a second request without the key.
// The video goes into a private hidden file beside the destination, which is moved into place
// only when the download is whole; a failure never leaves it behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillo/common/json.h"
#include "quillo/common/result.h"

namespace quillo::desktop::recording_video_save {

inline constexpr std::string_view kSavePrompt = "Save recording video";
inline constexpr std::string_view kAssetLabel = "Recording video request";
inline constexpr std::string_view kStorageLabel = "Video download";
inline constexpr std::string_view kNotAFilePath = "Chosen video save location is not a file path.";
inline constexpr std::string_view kUnreadableResponse = "Recording video request returned an unreadable response.";
inline constexpr std::string_view kNotReady = "Recording video isn't ready yet.";
inline constexpr std::string_view kNotAvailable = "Recording video is not available for this recording.";
inline constexpr std::string_view kNoStorageUrl = "Recording video download did not return a storage URL.";
inline constexpr std::string_view kUnsupportedRedirect = "Recording video download was redirected somewhere unsupported.";
inline constexpr std::string_view kEmptyDownload = "Downloaded video file was empty.";

struct RecordingVideoSaveRequest {
    std::optional<std::string> access_key;
    std::string api_base_url;
    std::string recording_id;
};

struct RecordingVideoSaveResult {
    enum class Kind { saved, cancelled };
    Kind kind = Kind::cancelled;
    std::string path;
    bool operator==(const RecordingVideoSaveResult&) const = default;
};
// {"kind": "saved", "path"} or {"kind": "cancelled"}.
nlohmann::ordered_json to_json(const RecordingVideoSaveResult& result);

struct VideoSaveSettings {
    // The save panel: prompt and proposed name; the chosen path, none when closed, or an error.
    std::function<Result<std::optional<std::string>>(std::string_view prompt, std::string_view default_name)>
        choose_destination;
    // Unset: the account subsystem's resolver.
    std::function<Result<std::optional<std::string>>(std::optional<std::string_view>)> resolve_key;
    // A download run ends (curl exit 28) once no byte has moved for this long.
    std::uint32_t inactivity_secs = 900;
    // Names the temporary file; unset: this process's id.
    std::optional<pid_t> process_id;
};

// The base URL (as its check returned it), "/api/recordings/", the encoded id, "/assets/result.mp4".
std::string asset_url(std::string_view api_base_url, std::string_view recording_id);
// "." + the destination's name + "." + the process id + ".download", beside the destination.
std::filesystem::path temporary_path(const std::filesystem::path& destination, pid_t process_id);

// What the asset request's write-out ("%{http_code}\n%{redirect_url}") means: none when the video
// itself came (200), the storage URL to fetch for a redirect, or the sentence that ends the job.
Result<std::optional<std::string>> read_asset_answer(std::string_view curl_output);
// The certificate failure's sentence for a base URL.
std::string certificate_failure(std::string_view api_base_url);

// The two requests into temporary (curl writes there; what it wrote stays on failure).
Status download_recording_video(std::string_view api_base_url, const std::optional<std::string>& key,
                                std::string_view recording_id, const std::filesystem::path& temporary,
                                const VideoSaveSettings& settings = {});

// The whole save job (on a blocking thread).
Result<RecordingVideoSaveResult> save_recording_video_process(const RecordingVideoSaveRequest& request,
                                                              const VideoSaveSettings& settings);

}  // namespace quillo::desktop::recording_video_save

template <>
struct quillo::json::Decode<quillo::desktop::recording_video_save::RecordingVideoSaveRequest> {
    static quillo::Result<quillo::desktop::recording_video_save::RecordingVideoSaveRequest> read(
        const quillo::json::Value& v);
};
