// The capture program in two parts. The program file itself serves the commands a screenshot
// needs (stills, scrolling captures, listings, permission, clipboard, help) and starts quickly,
// because it loads only the X11 and image libraries. Text recognition, frame extraction,
// recording, upload and recovery, with FFmpeg, Tesseract, PulseAudio and libcurl behind them,
// live in a shared module beside it that only those commands load.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/fd.h"
#include "quillo/common/result.h"

namespace quillo::capture {

// The module's file name, looked for beside the running program.
inline constexpr std::string_view kMediaModuleFileName = "quillo-capture-media.so";
// The one function the module exports: the whole capture program's entry.
inline constexpr std::string_view kMediaModuleEntry = "quillo_capture_media_main";

// Whether a command (the first argument after the cleaning of the entry) runs in the module.
bool runsInMediaModule(const std::vector<std::string>& arguments);

// The module beside the resolved path of this program.
std::filesystem::path mediaModulePath();

// The module opened for running: a regular file, not a symbolic link, owned by this user or root
// and writable by nobody else (it is code this program runs).
Result<UniqueFd> openMediaModule(const std::filesystem::path& path);

// Loads the module (only from this program's folder, checked as above) and runs its entry with the process's arguments; returns its exit status.
// A module that cannot be loaded ends the command with an error line and status 1.
int runMediaModule(int argc, char** argv);

}  // namespace quillo::capture
