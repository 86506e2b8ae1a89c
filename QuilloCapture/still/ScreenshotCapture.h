// The `screenshot` command: one still of a display or region, cropped, watermarked and written
// as PNG, in request mode (the request line arrives on standard input) or option mode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "entry/CaptureServices.h"
#include "platform/ScreenPlatform.h"
#include "protocol/StdinLineReader.h"
#include "quillo/common/clock.h"
#include "quillo/common/timer.h"
#include "sources/CaptureSourceResolver.h"
#include "still/ClipboardImage.h"
#include "still/PngEncoder.h"
#include "still/ScreenshotCaptureRequest.h"

namespace quillo::capture {

// What the scrolling capture does with a scrolling request (the session lives elsewhere).
using ScrollingHandOff = std::function<Status(const ShareableContent& content, const ScreenshotCaptureRequest& request,
                                              StdinLineReader& commands)>;

struct ScreenshotCapturerSettings {
    // Take stills as the first frame of a stream instead of one grab.
    bool useFirstFrameStream = false;
    double firstFrameTimeoutSeconds = 8.0;
    PngEncodeOptions png;
};

class StillScreenshotCapturer final : public ScreenshotCapturer {
public:
    StillScreenshotCapturer(ScreenPlatform& platform, ResolverEnvironment env, ScreenshotCapturerSettings settings = {});

    Result<std::optional<ScreenshotMetadataJSON>> capture(const ScreenshotOptions& options) override;

    // Test seams: where the request line comes from, the clock, the timers, scrolling.
    std::function<StdinLineReader()> makeReader = [] { return StdinLineReader(); };
    const Clock* clock = &system_clock();
    TimerService* timers = nullptr;
    ScrollingHandOff scrolling;
    // Starts a clipboard owner before the request arrives (it connects while the capture runs);
    // the capture hands it the PNG when the request asks for a copy. Unset: no copies.
    std::function<Result<PutPNGOnClipboard>()> prepareClipboard;

    // Parts the scrolling capture shares.
    static Status writePNG(const Image& image, const std::filesystem::path& path, const PngEncodeOptions& png = {});
    static Status writePNG(const PixelView& pixels, const std::filesystem::path& path, const PngEncodeOptions& png = {});
    static Result<std::int64_t> fileSize(const std::filesystem::path& path);
    static GrabRequest grabRequest(const PreparedCaptureSource& source);
    bool cachedContentIsCurrent(const ShareableContent& content, const std::vector<std::uint32_t>& includedQuilloWindowIDs,
                                const std::set<std::int32_t>& quilloProcessIDsAtFetch);

private:
    Result<std::optional<ScreenshotMetadataJSON>> captureOnRequest();
    Result<ScreenshotMetadataJSON> captureTarget(const ShareableContent& content, const std::optional<ScreenshotTarget>& target,
                                                 const std::vector<std::uint32_t>& included, bool applyWatermark,
                                                 const std::filesystem::path& output,
                                                 std::optional<std::uint64_t> requestNanoseconds,
                                                 const PutPNGOnClipboard* copy = nullptr,
                                                 const std::function<bool()>& stillCurrent = {});
    // The PNG for path (checked to be no folder, its folder made), and its writing.
    static Result<std::string> encodeFor(const PixelView& pixels, const std::filesystem::path& path,
                                         const PngEncodeOptions& png);
    static Status writeEncoded(const std::string& encoded, const std::filesystem::path& path);
    // The two halves of cachedContentIsCurrent: no new desktop program, and the same displays
    // with our kept windows among the content's.
    bool sameQuilloProcesses(const std::set<std::int32_t>& quilloProcessIDsAtFetch);
    bool cachedLayoutIsCurrent(const ShareableContent& content, const std::vector<std::uint32_t>& includedQuilloWindowIDs);
    Result<Image> captureImage(const PreparedCaptureSource& source);
    void warmUp(const ShareableContent& content);

    ScreenPlatform& platform_;
    ResolverEnvironment env_;
    ScreenshotCapturerSettings settings_;
};

// The image's pixels inside rect (whole pixels); none when rect leaves the image.
std::optional<Image> cropImage(const Image& image, const Rect& rect);

}  // namespace quillo::capture
