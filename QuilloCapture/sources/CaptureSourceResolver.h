// What a capture captures: display, region or window sources with the filter that keeps the
// product's own windows out, their pixel sizes and the geometry pointer events need.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ScreenPlatform.h"
#include "protocol/CLI.h"
#include "quillo/common/result.h"
#include "sources/ScreenshotRegionGeometry.h"

namespace quillo::capture {

struct PreparedCaptureSource {
    CaptureFilter filter;
    int width = 0;
    int height = 0;
    std::string description;
    // Display-relative points; regions only.
    std::optional<Rect> sourceRect;
    // Pixels per point of the source.
    double scale = 1.0;
};

struct CaptureGeometry {
    Rect globalFrame;
    double pointScale = 1.0;
    int capturePixelWidth = 0;
    int capturePixelHeight = 0;
};

// Who we are and what the resolver reads of the system.
struct ResolverEnvironment {
    ScreenPlatform* platform = nullptr;
    std::int32_t ownProcessID = 0;
    std::string ownBundleIdentifier;
    std::function<void(std::string_view)> warn;

    // This process, the capture program's identifier and warnings on standard error.
    static ResolverEnvironment process(ScreenPlatform& platform);
};

namespace CaptureSourceResolver {

// The desktop program's identifier (a build setting) and the product's application names.
const std::set<std::string>& quilloDesktopBundleIdentifiers();
const std::set<std::string>& quilloDesktopApplicationNames();

std::set<std::int32_t> runningQuilloProcessIDs(const ResolverEnvironment& env);
bool isQuilloApplication(const RunningApplication& app, const ResolverEnvironment& env);
std::vector<RunningApplication> quilloApplicationExclusions(const ShareableContent& content, const ResolverEnvironment& env);
std::vector<ShareableWindow> burnInWindows(std::optional<std::uint32_t> exceptWindowId, const ShareableContent& content,
                                           const ResolverEnvironment& env);
std::vector<ShareableWindow> screenshotWindows(const ShareableContent& content,
                                               const std::optional<std::set<std::uint32_t>>& allowedIDs,
                                               const ResolverEnvironment& env);
std::vector<std::uint32_t> screenshotWindowIDs(const ShareableContent& content, std::optional<std::int32_t> foregroundProcessID,
                                               const ResolverEnvironment& env);

Result<PreparedCaptureSource> displaySource(std::int64_t displayIndex, const ShareableContent& content,
                                            std::optional<std::uint32_t> exceptWindowId,
                                            const std::vector<std::uint32_t>& includedQuilloWindowIDs,
                                            const ResolverEnvironment& env);
Result<PreparedCaptureSource> regionSource(const CaptureRegion& region, const ShareableContent& content,
                                           std::optional<std::uint32_t> exceptWindowId,
                                           const std::vector<std::uint32_t>& includedQuilloWindowIDs,
                                           const ResolverEnvironment& env);
Result<PreparedCaptureSource> windowSource(std::uint32_t windowId, const ShareableContent& content,
                                           const ResolverEnvironment& env);
// The source and the pixel crop rectangle inside its image.
Result<std::pair<PreparedCaptureSource, Rect>> resolveScreenshotRegion(const ShareableContent& content,
                                                                        const CaptureRegion& region,
                                                                        const std::vector<std::uint32_t>& includedQuilloWindowIDs,
                                                                        const ResolverEnvironment& env);
Result<std::int64_t> displayIndexUnderCursor(const ShareableContent& content, const ResolverEnvironment& env);

// Index of the display that holds region whole.
Result<std::size_t> displayContainingRegion(const Rect& region, const std::vector<ShareableDisplay>& displays);
std::optional<std::size_t> displayContainingLargestIntersection(const Rect& rect, const std::vector<ShareableDisplay>& displays);
double displayScale(const ShareableDisplay& display, const ResolverEnvironment& env);
std::pair<int, int> pixelSize(double width, double height, double scale);

Result<CaptureGeometry> resolveGeometry(const ShareableContent& content, const RecordOptions& options,
                                        int capturePixelWidth, int capturePixelHeight, const ResolverEnvironment& env);

}  // namespace CaptureSourceResolver

}  // namespace quillo::capture
