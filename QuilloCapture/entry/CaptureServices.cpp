/*
 * Turns command results into the JSON records that the entry prints.
 */
#include "entry/CaptureServices.h"

namespace quillo::capture {

nlohmann::json ScreenshotMetadataJSON::toJSON() const {
    nlohmann::json j{{"path", path.string()}, {"width", width},         {"height", height},
                     {"byteSize", byteSize},  {"format", format},       {"captureKind", captureKind}};
    // Optional values are added only when set, so a reader sees a missing key and not null.
    if (pixelsAfterRequestMs) j["pixelsAfterRequestMs"] = *pixelsAfterRequestMs;
    if (copiedToClipboard) j["copiedToClipboard"] = *copiedToClipboard;
    if (clipboardError) j["clipboardError"] = *clipboardError;
    return j;
}

nlohmann::json TextRecognitionResult::toJSON() const { return nlohmann::json{{"text", text}}; }

nlohmann::json VideoFrameExtractionResult::toJSON() const {
    // Made an array explicitly: a default json value is null, so a result without frames would
    // otherwise print null instead of [].
    nlohmann::json frameList = nlohmann::json::array();
    for (const auto& f : frames) frameList.push_back({{"timestampSeconds", f.timestampSeconds}, {"fileName", f.fileName}});
    return nlohmann::json{{"durationSeconds", durationSeconds}, {"frames", frameList}};
}

}  // namespace quillo::capture
