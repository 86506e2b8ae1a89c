// What local search asks of the capture program (run as "quillo-screenshot", a child per call):
// the text of an image, and an image put on the clipboard. Also the text clipboard, which the
// desktop program serves itself.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/result.h"

namespace quillo::desktop::screenshot {

namespace fs = std::filesystem;

inline constexpr std::string_view kRecognitionStopped = "Screenshot text recognition was stopped.";
inline constexpr std::string_view kRecognitionTimedOut = "Screenshot text recognition timed out.";
inline constexpr std::string_view kNoTextExtracted = "Could not extract text from screenshot.";
inline constexpr std::string_view kClipboardFailed = "Could not copy screenshot image to clipboard.";

class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;
    // The recognised text ("" when there is none); fails at once when stop is set.
    virtual Result<std::string> extract_text(const fs::path& image, const std::atomic<bool>& stop) = 0;
};

class ImageClipboard {
public:
    virtual ~ImageClipboard() = default;
    virtual Status copy_image(const fs::path& png) = 0;
};

class TextClipboard {
public:
    virtual ~TextClipboard() = default;
    virtual Status copy_text(const std::string& text) = 0;
};

struct CaptureProgramOptions {
    // quillo-screenshot beside the running program by default.
    fs::path program;
    // Started in place of the program with the program's path as first argument (tests start
    // it through a stand-in parent, as the capture program only answers the desktop program).
    std::optional<fs::path> launcher;
    std::chrono::milliseconds recognition_limit{60'000};
    std::chrono::milliseconds clipboard_limit{30'000};
};

// The capture program beside the running executable.
fs::path bundled_capture_program();

class CaptureProgram final : public TextRecognizer, public ImageClipboard {
public:
    explicit CaptureProgram(CaptureProgramOptions options = {});
    Result<std::string> extract_text(const fs::path& image, const std::atomic<bool>& stop) override;
    Status copy_image(const fs::path& png) override;

private:
    CaptureProgramOptions options_;
};

// Reads the one-line answer of recognize-text: its member "text".
Result<std::string> parse_recognition_output(std::string_view out);

// The CLIPBOARD selection of the X display held by a thread of this program until another
// client takes it; DISPLAY must name the display.
class X11TextClipboard final : public TextClipboard {
public:
    Status copy_text(const std::string& text) override;
};

}  // namespace quillo::desktop::screenshot
