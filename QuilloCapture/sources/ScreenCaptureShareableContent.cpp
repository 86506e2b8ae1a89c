/*
 * Turns fetched displays, windows and applications into JSON records and a plain text listing. For
 * the JSON listing, the scope picks one of two fetches, a payload builder assembles the record
 * from the small per-display and per-window builders, and the encoded text is printed. A failed
 * fetch yields a record with the same lists, left empty, plus an error. The builders keep no state
 * of their own: what changes between calls comes from the platform, content, options and clock
 * passed in.
 */
#include "sources/ScreenCaptureShareableContent.h"

#include <algorithm>
#include <cmath>

#include "types/CaptureErrors.h"

namespace quillo::capture {

using nlohmann::json;

namespace ScreenCaptureShareableContent {

Result<ShareableContent> recordingSources(ScreenPlatform& platform) {
    return platform.fetchContent(ContentFetchFlags{false, false});
}

Result<ShareableContent> pickerWindowCandidates(ScreenPlatform& platform) {
    return platform.fetchContent(ContentFetchFlags{true, true});
}

}  // namespace ScreenCaptureShareableContent

namespace {

// JSON has no infinity or NaN, and nlohmann::json would write them as null, so such a coordinate
// becomes 0 and the field stays a number.
double finiteOrZero(double v) { return std::isfinite(v) ? v : 0.0; }

// A granted preflight wins even when the fetch failed. Without it, only a failed fetch counts as
// denial: false with content gives "unknown", false with a failure gives "denied".
// preflightGranted carries the bare answer beside that judgement.
json permissionJSON(bool granted, bool failed) {
    return json{{"screenRecording", granted ? "granted" : (failed ? "denied" : "unknown")},
                {"preflightGranted", granted}};
}

json header(const Clock& clock) {
    return json{{"schemaVersion", 1},
                {"coordinateSpace", std::string(kCoordinateSpace)},
                {"generatedAt", QuilloCaptureEventEmitter::timestampText(clock.wall_now())}};
}

}  // namespace

json screenCaptureFrameJSON(const Rect& frame) {
    return json{{"x", finiteOrZero(frame.x)},
                {"y", finiteOrZero(frame.y)},
                {"width", finiteOrZero(frame.width)},
                {"height", finiteOrZero(frame.height)}};
}

// No value when the platform has no pixel size or neither axis gives a positive, finite ratio.
// 3024x1964 pixels over 1512x982 points give 2.0 on both axes.
std::optional<double> screenCaptureDisplayScale(ScreenPlatform& platform, const ShareableDisplay& display) {
    auto pixels = platform.displayPixelSize(display.displayID);
    if (!pixels) return std::nullopt;
    // An empty or NaN frame size fails the > 0 test, so the reported width or height stands in for
    // that axis alone.
    double pointWidth = display.frame.width > 0 ? display.frame.width : static_cast<double>(display.width);
    double pointHeight = display.frame.height > 0 ? display.frame.height : static_cast<double>(display.height);
    double h = pointWidth > 0 ? pixels->first / pointWidth : 0;
    double v = pointHeight > 0 ? pixels->second / pointHeight : 0;
    // An axis without a point size counts as 0, so taking the larger ratio lets the other axis
    // decide.
    double scale = std::max(h, v);
    if (scale > 0 && std::isfinite(scale)) return scale;
    return std::nullopt;
}

json screenCaptureDisplayJSON(ScreenPlatform& platform, const ShareableDisplay& display) {
    json j{{"id", display.displayID},
           {"frame", screenCaptureFrameJSON(display.frame)},
           {"width", display.width},
           {"height", display.height}};
    if (auto scale = screenCaptureDisplayScale(platform, display)) j["scale"] = *scale;
    return j;
}

json screenCaptureWindowJSON(const ShareableWindow& window) {
    json j{{"windowID", window.windowID}, {"frame", screenCaptureFrameJSON(window.frame)}};
    // A title of blanks only is treated like no title: the key is left out and no empty string is
    // written.
    if (window.title) {
        std::string title = CLI::trimmed(*window.title);
        if (!title.empty()) j["title"] = title;
    }
    if (const auto& app = window.owningApplication)
        j["owningApplication"] = json{{"name", app->name}, {"bundleID", app->bundleID}, {"pid", app->pid}};
    return j;
}

// Both flags move together because the two fetches set theirs together; keep this in step with the
// flags passed to fetchContent.
json screenCaptureEnumerationJSON(ScreenCaptureWindowListScope scope) {
    bool visible = scope == ScreenCaptureWindowListScope::visible;
    return json{{"excludingDesktopWindows", visible}, {"onScreenWindowsOnly", visible}};
}

json screenCaptureErrorJSON(std::string_view code, const Error& error) {
    ErrorIdentity id = errorIdentity(error);
    return json{{"code", std::string(code)},
                {"message", error.message},
                {"type", id.type},
                {"domain", id.domain},
                {"nsCode", id.code}};
}

json windowListSuccessPayload(ScreenPlatform& platform, const ShareableContent& content,
                              const WindowListOptions& options, const Clock& clock) {
    json j = header(clock);
    j["permission"] = permissionJSON(platform.preflight(), false);
    if (options.includeEnumeration) j["enumeration"] = screenCaptureEnumerationJSON(options.scope);
    json displays = json::array();
    for (const auto& d : content.displays) displays.push_back(screenCaptureDisplayJSON(platform, d));
    json windows = json::array();
    for (const auto& w : content.windows) windows.push_back(screenCaptureWindowJSON(w));
    j["displays"] = std::move(displays);
    j["windows"] = std::move(windows);
    return j;
}

json windowListFailurePayload(ScreenPlatform& platform, const Error& fetchError, const WindowListOptions& options,
                              const Clock& clock) {
    json j = header(clock);
    j["permission"] = permissionJSON(platform.preflight(), true);
    if (options.includeEnumeration) j["enumeration"] = screenCaptureEnumerationJSON(options.scope);
    j["displays"] = json::array();
    j["windows"] = json::array();
    j["error"] = screenCaptureErrorJSON("sckEnumerationFailed", fetchError);
    return j;
}

json windowResolutionFailurePayload(std::uint32_t windowID, const ShareableContent& content, const Clock& clock) {
    constexpr std::size_t kMaxCandidates = 50;
    json j = header(clock);
    j["code"] = "sckWindowIDNotFound";
    j["selectedWindow"] = json{{"windowID", windowID}};
    j["enumeration"] = screenCaptureEnumerationJSON(ScreenCaptureWindowListScope::all);
    json candidates = json::array();
    for (std::size_t i = 0; i < content.windows.size() && i < kMaxCandidates; ++i)
        candidates.push_back(screenCaptureWindowJSON(content.windows[i]));
    // The count covers the whole content, not just the listed part: 51 windows give 50 candidates,
    // candidateCount 51 and truncated true.
    j["candidateCount"] = content.windows.size();
    j["truncated"] = candidates.size() < content.windows.size();
    j["candidateWindows"] = std::move(candidates);
    return j;
}

std::string screenCaptureWindowResolutionFailureMessage(std::uint32_t windowID, const ShareableContent& content,
                                                        const Clock& clock) {
    std::string text = fmt::format(
        "No capturable ScreenCaptureKit window with id {}. Try selecting the window again.\n", windowID);
    auto encoded = encodeScreenCaptureJSON(windowResolutionFailurePayload(windowID, content, clock));
    // If encoding fails, a hand-written record with the code and the id keeps the second line
    // parseable; a number needs no escaping. The doubled braces are how fmt prints a single one.
    if (encoded)
        text += "QUILLO_CAPTURE_ERROR_JSON=" + *encoded;
    else
        text += fmt::format("QUILLO_CAPTURE_ERROR_JSON={{\"code\":\"sckWindowIDNotFound\",\"selectedWindow\":{{\"windowID\":{}}}}}",
                            windowID);
    return text;
}

Status listSources(ScreenPlatform& platform, CaptureOutput& out) {
    // A fetch error returns here, before anything is printed, so no half listing appears.
    ShareableContent content = TRY(ScreenCaptureShareableContent::recordingSources(platform));
    if (content.displays.empty()) {
        out.print("Screens: none");
    } else {
        out.print("Screens:");
        for (std::size_t i = 0; i < content.displays.size(); ++i) {
            const auto& d = content.displays[i];
            // The zero-based index is the one displaySource takes; the Display number beside it is
            // one higher.
            out.print(fmt::format("  screen:{} -> Display {} ({}x{}) id={}", i, i + 1, d.width, d.height, d.displayID));
        }
    }
    std::vector<RunningApplication> apps;
    for (const auto& a : content.applications)
        if (!a.name.empty() && !a.bundleID.empty()) apps.push_back(a);
    // Names compare byte by byte, so "Zed" comes before "alpha"; equal names keep the order of the
    // fetch.
    std::stable_sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    if (!apps.empty()) {
        out.print("");
        out.print("Applications with windows:");
        for (const auto& a : apps) {
            out.print("  " + a.name);
            out.print("    App ID: " + a.bundleID);
        }
    }
    return {};
}

Status listWindowsJSON(ScreenPlatform& platform, const WindowListOptions& options, CaptureOutput& out,
                       const Clock& clock) {
    auto content = options.scope == ScreenCaptureWindowListScope::all
                       ? ScreenCaptureShareableContent::recordingSources(platform)
                       : ScreenCaptureShareableContent::pickerWindowCandidates(platform);
    if (content) {
        auto encoded = encodeScreenCaptureJSON(windowListSuccessPayload(platform, *content, options, clock));
        if (encoded) {
            out.print(*encoded);
            return {};
        }
        // An encoding failure replaces the content with its error, so both kinds of failure leave
        // through the one record below.
        content = std::unexpected(encoded.error());
    }
    // Success means that a record was printed, not that the fetch worked: callers must look for
    // the error key to tell the two apart.
    auto failure = TRY(encodeScreenCaptureJSON(windowListFailurePayload(platform, content.error(), options, clock)));
    out.print(failure);
    return {};
}

}  // namespace quillo::capture
