// The request line a waiting screenshot process reads from standard input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/CLI.h"
#include "quillo/common/result.h"

namespace quillo::capture {

class StdinLineReader;

enum class ScreenshotCaptureMode { single, scrolling };

struct ScreenshotCaptureRequest {
    // None: the display under the pointer at capture time.
    std::optional<ScreenshotTarget> target;
    std::filesystem::path outputURL;
    std::vector<std::uint32_t> includedQuilloWindowIDs;
    bool applyWatermark = true;
    ScreenshotCaptureMode mode = ScreenshotCaptureMode::single;
    // The PNG also goes on the clipboard as soon as it is encoded.
    bool copyToClipboard = false;
    bool operator==(const ScreenshotCaptureRequest&) const = default;
};

namespace CLI {

// Decodes and checks one request line (its bytes, a trailing line break allowed).
Result<ScreenshotCaptureRequest> parseScreenshotCaptureRequest(std::string_view line);

}  // namespace CLI

// Waits on the reader for the request line and decodes it; the reader keeps whatever arrived
// after the line for the scrolling capture's control lines.
Result<ScreenshotCaptureRequest> readScreenshotCaptureRequest(StdinLineReader& reader);

}  // namespace quillo::capture
