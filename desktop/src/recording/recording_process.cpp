/*
 * Prepares what is needed to launch the capture program: its checked path, its argument list, and
 * the names and ids a recording uses. The functions share no state and start nothing themselves.
 * record_arguments passes its values on unchecked, so the microphone id has to go through
 * validate_microphone beforehand.
 */
#include "recording/recording_process.h"

#include <sys/stat.h>

#include <cmath>

#include "quillo/build_settings.h"
#include "windows/capture_services.h"
#include "quillo/common/ids.h"
#include "quillo/common/paths.h"
#include "quillo/common/utf8.h"

namespace quillo::desktop::recording_process {

namespace fs = std::filesystem;
using window_management::RecordingCaptureTarget;

// A failed stat() answers all false, so a path that cannot be reached looks the same as a missing
// one. A directory's execute bits do not count, because executable also requires a regular file.
ExecutableDiagnostics executable_diagnostics(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    const bool file = S_ISREG(st.st_mode);
    return {true, file, file && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0};
}

Result<fs::path> bundled_capture_helper_path(std::string_view name, const std::optional<fs::path>& executable) {
    fs::path self;
    if (executable) {
        self = *executable;
    } else {
        std::error_code ec;
        self = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return fail("Could not resolve the Quillo executable path: {}", ec.message());
    }
    const fs::path folder = self.parent_path();
    // A bare name such as "quillo" has an empty parent and would otherwise lead to a path relative
    // to the working directory.
    if (folder.empty()) return fail("Quillo executable has no parent directory.");
    fs::path candidate = (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents")
                             ? folder.parent_path() / "Resources" / name
                             : folder / name;
    const auto d = executable_diagnostics(candidate);
    // The order matters for the message: a missing path fails all three tests, and a directory the
    // last two.
    if (!d.exists) return fail("Embedded recorder is missing at {}.", candidate.string());
    if (!d.is_file) return fail("Embedded recorder path is not a file at {}.", candidate.string());
    if (!d.executable) return fail("Embedded recorder is not executable at {}.", candidate.string());
    return candidate;
}

// Each option and each value is its own element, so paths with spaces get no quoting.
std::vector<std::string> record_arguments(const RecordCommand& c) {
    std::vector<std::string> args = {"record",   "--until-stopped",    "--stop-file", c.stop_file.string(),
                                     "--output", c.take_dir.string(), "--framerate", "30",
                                     "--segment-duration", "2",      "--overwrite"};
    // Zoom mode keeps the upload options out even when a base URL is set.
    if (!c.zoom_mode && c.upload_base_url) {
        args.insert(args.end(), {"--upload", "--api-base-url", *c.upload_base_url, "--recording-id", c.recording_id,
                                 "--background-upload-threshold", "30"});
    }
    auto [option, value] = window_management::capture_program_source_option(c.target);
    args.insert(args.end(), {std::move(option), std::move(value)});
    if (c.system_audio) args.push_back("--system-audio");
    if (c.microphone) args.insert(args.end(), {"--microphone", *c.microphone});
    if (c.except_window_id) args.insert(args.end(), {"--except-window-id", std::to_string(*c.except_window_id)});
    if (c.zoom_mode) args.insert(args.end(), {"--no-cursor", "--record-events"});
    return args;
}

Status validate_microphone(std::string_view id) {
    // The size is in bytes, not characters: 200 characters of three bytes each make 600 and are
    // refused.
    if (id.size() > 512 || paths::trim_white_space(id).empty()) return fail("{}", kInvalidMicrophone);
    // Tests code points, because the bytes 0x80 to 0x9F also occur inside ordinary letters: "É" is
    // C3 89 in UTF-8 but passes as U+00C9.
    for (char32_t c : utf8::decode_lossy(id)) {
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return fail("{}", kInvalidMicrophone);
    }
    return {};
}

std::optional<std::string> normalize_recording_id_arg(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    std::string_view t = paths::trim_white_space(*id);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

Result<std::string> new_recording_id() { return "rec_" + TRY(ids::random_letters(16)); }

// Process id and time together keep the names of different processes and of successive starts
// apart, as in "stop-42-1000.signal".
std::string stop_file_name(pid_t pid, std::int64_t unix_ns) {
    return fmt::format("stop-{}-{}.signal", static_cast<long long>(pid), unix_ns);
}

DesktopContext get_desktop_context() {
    const std::string web(build_settings::product_web_origin);
    return {fmt::format("quillo-capture record --until-stopped --upload --api-base-url {}", web), web};
}

// ordered_json keeps the keys in the order they are set here; plain nlohmann::json would sort
// them.
nlohmann::ordered_json to_json(const DesktopContext& context) {
    nlohmann::ordered_json o;
    o["recordingCommand"] = context.recording_command;
    o["webUrl"] = context.web_url;
    return o;
}

}  // namespace quillo::desktop::recording_process
