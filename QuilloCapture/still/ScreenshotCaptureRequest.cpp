/*
 * Turns one line of JSON into a checked screenshot request, in two stages. decode looks at shape
 * only, that is which keys are there and of which type, and fills a WireRequest; its errors carry
 * the path to the bad value. parseScreenshotCaptureRequest then applies the rules on meaning, such
 * as target kind, mode, output path and window ids, and builds the request the capturer uses. Both
 * stages stop at the first error, so a line with several faults reports one.
 */
#include "still/ScreenshotCaptureRequest.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "protocol/StdinLineReader.h"

namespace quillo::capture {

using nlohmann::json;

namespace {

using Decoded = std::expected<void, DecodingError>;

// path leads to the value at fault; key is filled only when a key is missing, where there is no
// value to point to.
DecodingError at(DecodingError::Kind kind, std::vector<std::string> path, std::string key = {}) {
    return DecodingError{kind, std::move(path), std::move(key), ""};
}

// A JSON number as a window id; integral floats count, as the JSON decoder reads them.
std::expected<std::uint32_t, DecodingError> windowId(const json& v, const std::vector<std::string>& path) {
    if (v.is_null()) return std::unexpected(at(DecodingError::Kind::valueNotFound, path));
    if (!v.is_number()) return std::unexpected(at(DecodingError::Kind::typeMismatch, path));
    // A non-negative integer is stored as unsigned, a negative one as signed, so -1 matches
    // neither branch and ends as dataCorrupted. So do 4294967296 and 7.5, while 7.0 becomes 7.
    // Zero passes here and is refused later with a message of its own.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= 4294967295ULL) return static_cast<std::uint32_t>(n);
    } else if (v.is_number_float()) {
        double d = v.get<double>();
        // The range is checked before the cast, because converting a double that does not fit is
        // undefined.
        if (std::trunc(d) == d && d >= 0 && d <= 4294967295.0) return static_cast<std::uint32_t>(d);
    }
    return std::unexpected(at(DecodingError::Kind::dataCorrupted, path));
}

// The request as sent, with right types but unchecked values. An empty mode means the sender left
// it out.
struct WireRequest {
    ScreenshotTargetJSON target;
    std::string output;
    std::vector<std::uint32_t> ids;
    bool applyWatermark = true;
    std::optional<std::string> mode;
    bool copyToClipboard = false;
};

std::expected<WireRequest, DecodingError> decode(const json& j) {
    using K = DecodingError::Kind;
    if (!j.is_object()) return std::unexpected(at(K::typeMismatch, {}));
    WireRequest w;
    // Fetches a required key and tells a missing one from a null one. The pointer leads into j and
    // is valid only as long as j is.
    auto field = [&](const char* key) -> std::expected<const json*, DecodingError> {
        auto it = j.find(key);
        if (it == j.end()) return std::unexpected(at(K::keyNotFound, {}, key));
        if (it->is_null()) return std::unexpected(at(K::valueNotFound, {key}));
        return &*it;
    };

    auto target = field("target");
    if (!target) return std::unexpected(target.error());
    auto t = CLI::decodeScreenshotTargetJSON(**target, {"target"});
    if (!t) return std::unexpected(t.error());
    w.target = *t;

    auto output = field("output");
    if (!output) return std::unexpected(output.error());
    if (!(*output)->is_string()) return std::unexpected(at(K::typeMismatch, {"output"}));
    w.output = (*output)->get<std::string>();

    auto ids = field("includedQuilloWindowIDs");
    if (!ids) return std::unexpected(ids.error());
    if (!(*ids)->is_array()) return std::unexpected(at(K::typeMismatch, {"includedQuilloWindowIDs"}));
    // The position goes into the path, so a bad third entry is reported under Index 2.
    for (std::size_t i = 0; i < (*ids)->size(); ++i) {
        auto id = windowId((**ids)[i], {"includedQuilloWindowIDs", "Index " + std::to_string(i)});
        if (!id) return std::unexpected(id.error());
        w.ids.push_back(*id);
    }

    auto watermark = field("applyWatermark");
    if (!watermark) return std::unexpected(watermark.error());
    if (!(*watermark)->is_boolean()) return std::unexpected(at(K::typeMismatch, {"applyWatermark"}));
    w.applyWatermark = (*watermark)->get<bool>();

    // mode and copyToClipboard are optional: a missing key and a null both keep the default, but a
    // wrong type is still an error.
    if (auto it = j.find("mode"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return std::unexpected(at(K::typeMismatch, {"mode"}));
        w.mode = it->get<std::string>();
    }
    if (auto it = j.find("copyToClipboard"); it != j.end() && !it->is_null()) {
        if (!it->is_boolean()) return std::unexpected(at(K::typeMismatch, {"copyToClipboard"}));
        w.copyToClipboard = it->get<bool>();
    }
    return w;
}

constexpr std::string_view kLabel = "Screenshot capture request";

}  // namespace

namespace CLI {

Result<ScreenshotCaptureRequest> parseScreenshotCaptureRequest(std::string_view line) {
    auto parsed = parseJSONText(line);
    std::expected<WireRequest, DecodingError> wire =
        parsed ? decode(*parsed) : std::expected<WireRequest, DecodingError>(std::unexpected(parsed.error()));
    if (!wire) return fail("Invalid screenshot capture request: {}.", decodingErrorDescription(wire.error()));

    ScreenshotCaptureRequest request;
    // For displayUnderCursor the target stays empty, which the capturer takes as the display under
    // the cursor at capture time.
    if (wire->target.kind != "displayUnderCursor") {
        auto target = TRY(screenshotTarget(wire->target, "Screenshot capture request target"));
        if (!target)
            return fail("{} target kind must be 'region', 'display', or 'displayUnderCursor'.", kLabel);
        request.target = *target;
    }

    if (!wire->mode || *wire->mode == "single") {
        request.mode = ScreenshotCaptureMode::single;
    } else if (*wire->mode == "scrolling") {
        // Display targets and the one under the cursor are refused here, so a scrolling request
        // leaves the parser with a region.
        if (!request.target || !std::holds_alternative<CaptureRegion>(*request.target))
            return fail("{} scrolling mode requires a region target.", kLabel);
        request.mode = ScreenshotCaptureMode::scrolling;
    } else {
        return fail("{} mode must be 'single' or 'scrolling'.", kLabel);
    }

    std::filesystem::path output(wire->output);
    std::string extension = output.filename().extension().string();
    // Only ASCII letters are folded, so the result does not depend on the locale and /tmp/a.PNG
    // passes. A file named just .png has no extension by the path rules and fails below.
    for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (!wire->output.starts_with("/") || extension != ".png")
        return fail("{} output must be an absolute .png path.", kLabel);

    // One zero id rejects the whole request instead of being skipped.
    for (auto id : wire->ids)
        if (id == 0) return fail("{} includedQuilloWindowIDs must be positive UInt32 window IDs.", kLabel);

    // Standardized only after the checks, so those judge the path as the sender wrote it.
    request.outputURL = standardized(output);
    request.includedQuilloWindowIDs = wire->ids;
    request.applyWatermark = wire->applyWatermark;
    request.copyToClipboard = wire->copyToClipboard;
    return request;
}

}  // namespace CLI

// Reads one event and parses it on the caller's thread. The reader stays with the caller, so later
// lines can still be read from it.
Result<ScreenshotCaptureRequest> readScreenshotCaptureRequest(StdinLineReader& reader) {
    auto event = TRY(reader.next());
    switch (event.kind) {
        case StdinLineEvent::Kind::line:
            return CLI::parseScreenshotCaptureRequest(event.line);
        case StdinLineEvent::Kind::closed:
            return fail("Screenshot trigger input closed before capture.");
        case StdinLineEvent::Kind::parentExited:
            return fail("Screenshot trigger parent exited before capture.");
        case StdinLineEvent::Kind::unavailable:
            return fail("Screenshot trigger input became unavailable before capture.");
    }
    // Reached only for a kind outside the four cases above; it is treated as lost input.
    return fail("Screenshot trigger input became unavailable before capture.");
}

}  // namespace quillo::capture
