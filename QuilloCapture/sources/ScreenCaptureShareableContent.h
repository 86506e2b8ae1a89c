// Displays, windows and applications as the capture program lists them: the two content
// fetches, the window-list and failure records, and the sources and window listings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/ScreenPlatform.h"
#include "protocol/CLI.h"
#include "protocol/QuilloCaptureEventEmitter.h"
#include "quillo/common/clock.h"
#include "quillo/common/result.h"

namespace quillo::capture {

inline constexpr std::string_view kCoordinateSpace = "screenCaptureKitGlobalDisplayPoints";

namespace ScreenCaptureShareableContent {

// Desktop and off-screen windows included: what recording, stills and `sources` use.
Result<ShareableContent> recordingSources(ScreenPlatform& platform);
// On-screen windows only, desktop windows left out: what the picker may offer.
Result<ShareableContent> pickerWindowCandidates(ScreenPlatform& platform);

}  // namespace ScreenCaptureShareableContent

// Record builders (each gives the JSON object with the record's keys).
nlohmann::json screenCaptureFrameJSON(const Rect& frame);
std::optional<double> screenCaptureDisplayScale(ScreenPlatform& platform, const ShareableDisplay& display);
nlohmann::json screenCaptureDisplayJSON(ScreenPlatform& platform, const ShareableDisplay& display);
nlohmann::json screenCaptureWindowJSON(const ShareableWindow& window);
nlohmann::json screenCaptureEnumerationJSON(ScreenCaptureWindowListScope scope);
nlohmann::json screenCaptureErrorJSON(std::string_view code, const Error& error);

// The window list of fetched content (no error).
nlohmann::json windowListSuccessPayload(ScreenPlatform& platform, const ShareableContent& content,
                                        const WindowListOptions& options, const Clock& clock);
// The window list after a failed fetch.
nlohmann::json windowListFailurePayload(ScreenPlatform& platform, const Error& fetchError,
                                        const WindowListOptions& options, const Clock& clock);

// The record of a window id that is not in content.
nlohmann::json windowResolutionFailurePayload(std::uint32_t windowID, const ShareableContent& content,
                                              const Clock& clock);
// Two lines: the sentence, then "QUILLO_CAPTURE_ERROR_JSON=" and the record.
std::string screenCaptureWindowResolutionFailureMessage(std::uint32_t windowID, const ShareableContent& content,
                                                        const Clock& clock = system_clock());

// `sources`: the screens and the applications with windows, for people.
Status listSources(ScreenPlatform& platform, CaptureOutput& out);
// `windows-json`: one line, success or failure form; fails only when neither encodes.
Status listWindowsJSON(ScreenPlatform& platform, const WindowListOptions& options, CaptureOutput& out,
                       const Clock& clock = system_clock());

}  // namespace quillo::capture
