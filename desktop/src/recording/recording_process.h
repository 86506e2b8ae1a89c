// Where the capture program is, and the exact "record" command line the recording start gives
// it: the target's arguments, the text of region numbers, the options of the request.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/result.h"
#include "windows/floating_geometry.h"

namespace quillo::desktop::recording_process {

inline constexpr std::string_view kCaptureProgramName = "quillo-capture";
inline constexpr std::string_view kScreenshotProgramName = "quillo-screenshot";
inline constexpr std::string_view kInvalidMicrophone = "The selected microphone is not valid. Choose it again.";

struct ExecutableDiagnostics {
    bool exists = false;
    bool is_file = false;
    bool executable = false;
    bool operator==(const ExecutableDiagnostics&) const = default;
};
// Links followed; executable when any of the three execute bits is set on a regular file.
ExecutableDiagnostics executable_diagnostics(const std::filesystem::path& path);

// The program file name beside the running executable (or in Contents/Resources when the
// executable sits in Contents/MacOS), checked to exist, be a file and be executable.
// executable: the running program's path; unset: /proc/self/exe.
Result<std::filesystem::path> bundled_capture_helper_path(std::string_view name,
                                                          const std::optional<std::filesystem::path>& executable = std::nullopt);


struct RecordCommand {
    std::filesystem::path stop_file;
    std::filesystem::path take_dir;
    // Set when the take uploads (zoom mode off): the validated base URL and the id.
    std::optional<std::string> upload_base_url;
    std::string recording_id;
    window_management::RecordingCaptureTarget target;
    bool system_audio = false;
    std::optional<std::string> microphone;
    std::optional<std::uint32_t> except_window_id;
    bool zoom_mode = false;
};
// The argument list without the program and without the final "--native-credential-pipe".
std::vector<std::string> record_arguments(const RecordCommand& command);

// At most 512 bytes, not blank, no control character (C0, DEL, C1) anywhere.
Status validate_microphone(std::string_view id);

// Trimmed; empty is none.
std::optional<std::string> normalize_recording_id_arg(const std::optional<std::string>& id);

// "rec_" and 16 letters a to z from the system's random source.
Result<std::string> new_recording_id();
// "stop-{pid}-{unix ns}.signal".
std::string stop_file_name(pid_t pid, std::int64_t unix_ns);

struct DesktopContext {
    std::string recording_command;
    std::string web_url;
};
DesktopContext get_desktop_context();
nlohmann::ordered_json to_json(const DesktopContext& context);

}  // namespace quillo::desktop::recording_process
