/*
 * Turns a display index, a region or a window ID into a PreparedCaptureSource, which holds the
 * filter, the pixel size, the scale and a label. It works on the ShareableContent snapshot the
 * caller passes in, so an index or ID has meaning only against that same snapshot. Display and
 * region sources share one filter builder, which shuts out the applications recognised as Quillo's
 * and then names the windows to let back in; a window source filters on its single window instead.
 * Platform access, process identity and warnings come through ResolverEnvironment, and bad input
 * comes back as an error in the Result. Geometry resolution repeats the same lookups to give the
 * captured area in global coordinates.
 */
#include "sources/CaptureSourceResolver.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "protocol/screen-capture-process-lock.h"
#include "protocol/warn.h"
#include "sources/ScreenCaptureShareableContent.h"
#include "types/CaptureErrors.h"

#ifndef QUILLO_DESKTOP_BUNDLE_ID
// Applies only when the build sets no ID of its own. It is compared exactly, case included, with
// the bundleID of listed applications.
#define QUILLO_DESKTOP_BUNDLE_ID "app.quillo.desktop"
#endif

namespace quillo::capture {

// Keeps a plain pointer to the platform without owning it, so the platform must outlive the
// returned environment and its copies.
ResolverEnvironment ResolverEnvironment::process(ScreenPlatform& platform) {
    ResolverEnvironment env;
    env.platform = &platform;
    env.ownProcessID = static_cast<std::int32_t>(::getpid());
    env.ownBundleIdentifier = std::string(captureBundleIdentifier());
    env.warn = [](std::string_view text) { capture::warn(text); };
    return env;
}

namespace CaptureSourceResolver {

namespace {

// Folds ASCII letters only, independent of the locale; other bytes, such as those of UTF-8
// sequences, pass through unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Quillo's applications are excluded whole, and exceptingWindows then lists single windows that
// stay visible despite that. An ID that is both the excepted window and an included one is listed
// twice. For `included`, nullopt would admit every eligible Quillo window, while an empty set
// admits none.
CaptureFilter displayFilter(const ShareableDisplay& display, const ShareableContent& content,
                            std::optional<std::uint32_t> exceptWindowId,
                            const std::optional<std::set<std::uint32_t>>& included, const ResolverEnvironment& env) {
    CaptureFilter filter;
    filter.display = display;
    filter.excludedApplications = quilloApplicationExclusions(content, env);
    for (const auto& w : burnInWindows(exceptWindowId, content, env)) filter.exceptingWindows.push_back(w.windowID);
    for (const auto& w : screenshotWindows(content, included, env)) filter.exceptingWindows.push_back(w.windowID);
    return filter;
}

// Callers pass the result on as an engaged optional, so an empty ID list becomes an empty set and
// lets no Quillo window in, rather than lifting the ID limit.
std::set<std::uint32_t> idSet(const std::vector<std::uint32_t>& ids) { return {ids.begin(), ids.end()}; }

Error noDisplay(std::int64_t index) {
    return cliError(fmt::format("No display at index {}. Run `quillo-capture sources`.", index));
}

// The size here is in points and rounded for the label only; the capture size is worked out
// separately from the unrounded region.
std::string regionDescription(const CaptureRegion& region) {
    return fmt::format("region:{}x{}pt", static_cast<long long>(roundHalfAway(region.width)),
                       static_cast<long long>(roundHalfAway(region.height)));
}

Rect toRect(const CaptureRegion& r) { return Rect{r.x, r.y, r.width, r.height}; }

// The pointer refers into content.windows, so it holds only while that vector is alive and
// unchanged. The first window with the ID wins.
const ShareableWindow* findWindow(std::uint32_t id, const ShareableContent& content) {
    for (const auto& w : content.windows)
        if (w.windowID == id) return &w;
    return nullptr;
}

Error windowNotFound(std::uint32_t id, const ShareableContent& content) {
    return lifecycleError(kWindowNotFound, screenCaptureWindowResolutionFailureMessage(id, content));
}

// A window that overlaps no display has no scale to take and gets 1.0.
double windowScale(const ShareableWindow& window, const ShareableContent& content, const ResolverEnvironment& env) {
    auto index = displayContainingLargestIntersection(window.frame, content.displays);
    return index ? displayScale(content.displays[*index], env) : 1.0;
}

}  // namespace

const std::set<std::string>& quilloDesktopBundleIdentifiers() {
    static const std::set<std::string> ids{QUILLO_DESKTOP_BUNDLE_ID};
    return ids;
}

const std::set<std::string>& quilloDesktopApplicationNames() {
    static const std::set<std::string> names{"Quillo", "Quillo Desktop"};
    return names;
}

std::set<std::int32_t> runningQuilloProcessIDs(const ResolverEnvironment& env) {
    if (!env.platform) return {};
    return env.platform->runningProcessIDs("quillo-desktop");
}

// One match on process ID, bundle ID or name is enough. Names are compared whole but without
// regard to ASCII case, so "QUILLO" matches and "Quillo Helper" does not.
bool isQuilloApplication(const RunningApplication& app, const ResolverEnvironment& env) {
    // A pid of 0 counts as unknown and never matches by process.
    if (app.pid != 0 && app.pid == env.ownProcessID) return true;
    // Without the empty check, an environment lacking an identifier would claim every application
    // that reports no bundle ID.
    if (!env.ownBundleIdentifier.empty() && app.bundleID == env.ownBundleIdentifier) return true;
    if (quilloDesktopBundleIdentifiers().contains(app.bundleID)) return true;
    std::string name = lower(app.name);
    for (const auto& n : quilloDesktopApplicationNames())
        if (lower(n) == name) return true;
    return false;
}

// Window owners are added to the listed applications, so a Quillo process that appears only as the
// owner of a window is still excluded. Entries are reduced to one per pid; the application list
// comes first, so its entry is the one kept.
std::vector<RunningApplication> quilloApplicationExclusions(const ShareableContent& content, const ResolverEnvironment& env) {
    std::vector<RunningApplication> candidates = content.applications;
    for (const auto& w : content.windows)
        if (w.owningApplication) candidates.push_back(*w.owningApplication);
    std::vector<RunningApplication> out;
    std::set<std::int32_t> seen;
    for (const auto& c : candidates) {
        if (!isQuilloApplication(c, env)) continue;
        if (!seen.insert(c.pid).second) continue;
        out.push_back(c);
    }
    return out;
}

// Returns at most one window. An ID that is not in the snapshot only causes a warning and an empty
// result, so the capture goes on; the owner of the window is not checked here.
std::vector<ShareableWindow> burnInWindows(std::optional<std::uint32_t> exceptWindowId, const ShareableContent& content,
                                           const ResolverEnvironment& env) {
    if (!exceptWindowId) return {};
    if (const auto* w = findWindow(*exceptWindowId, content)) return {*w};
    if (env.warn)
        env.warn(fmt::format("Window {} from --except-window-id is not in the capturable window list; recording without it.",
                             *exceptWindowId));
    return {};
}

// Picks Quillo's own windows that can really be seen: normal layer, on screen, with a finite frame
// that meets some display. With allowedIDs unset no ID limit applies, but the other conditions
// still do, so naming an ID does not force a hidden window in.
std::vector<ShareableWindow> screenshotWindows(const ShareableContent& content,
                                               const std::optional<std::set<std::uint32_t>>& allowedIDs,
                                               const ResolverEnvironment& env) {
    std::vector<ShareableWindow> out;
    for (const auto& w : content.windows) {
        if (allowedIDs && !allowedIDs->contains(w.windowID)) continue;
        if (!w.owningApplication || !isQuilloApplication(*w.owningApplication, env)) continue;
        if (w.layer != kLayerNormal || !w.onScreen) continue;
        // Written as negated comparisons so that a NaN size fails as well; a side of exactly 0.001
        // is also dropped.
        if (!w.frame.allFinite() || !(w.frame.width > 0.001) || !(w.frame.height > 0.001)) continue;
        bool onDisplay = std::any_of(content.displays.begin(), content.displays.end(),
                                     [&](const ShareableDisplay& d) { return d.frame.intersects(w.frame); });
        if (!onDisplay) continue;
        out.push_back(w);
    }
    return out;
}

// Yields nothing when the foreground process is unknown or is not a Quillo application, since the
// candidates are already limited to Quillo's windows.
std::vector<std::uint32_t> screenshotWindowIDs(const ShareableContent& content, std::optional<std::int32_t> foregroundProcessID,
                                               const ResolverEnvironment& env) {
    if (!foregroundProcessID) return {};
    std::vector<std::uint32_t> out;
    for (const auto& w : screenshotWindows(content, std::nullopt, env))
        if (w.owningApplication->pid == *foregroundProcessID) out.push_back(w.windowID);
    return out;
}

// The index is the position in content.displays. The size is taken from the display entry as it
// stands, without multiplying by the scale, and sourceRect is left unset because the whole display
// is meant.
Result<PreparedCaptureSource> displaySource(std::int64_t displayIndex, const ShareableContent& content,
                                            std::optional<std::uint32_t> exceptWindowId,
                                            const std::vector<std::uint32_t>& includedQuilloWindowIDs,
                                            const ResolverEnvironment& env) {
    if (displayIndex < 0 || static_cast<std::size_t>(displayIndex) >= content.displays.size())
        return std::unexpected(noDisplay(displayIndex));
    const auto& display = content.displays[static_cast<std::size_t>(displayIndex)];
    PreparedCaptureSource source;
    source.filter = displayFilter(display, content, exceptWindowId, idSet(includedQuilloWindowIDs), env);
    // The lower bound of 2 is applied in 64 bits before narrowing, so a display reporting width 0
    // gives 2.
    source.width = static_cast<int>(std::max<std::int64_t>(2, display.width));
    source.height = static_cast<int>(std::max<std::int64_t>(2, display.height));
    source.description = fmt::format("screen:{}", displayIndex);
    source.scale = displayScale(display, env);
    return source;
}

// Finds the one display that holds the whole region, and otherwise picks the error that fits. With
// a display covering x 0 to 1920, a region from 1900 to 2000 sticks out by 80: if nothing adjoins,
// it "extends outside display 0"; if a second display starts at 1920, it "spans multiple
// displays". A region without area overlaps nothing and gets the first error.
Result<std::size_t> displayContainingRegion(const Rect& region, const std::vector<ShareableDisplay>& displays) {
    constexpr double kTolerance = 0.001;
    std::vector<std::size_t> overlapping;
    for (std::size_t i = 0; i < displays.size(); ++i) {
        auto overlap = displays[i].frame.intersection(region);
        if (!overlap || overlap->isEmpty()) continue;
        if (overlap->width * overlap->height > kTolerance) overlapping.push_back(i);
    }
    // Containment is tested before the overlaps are counted, so a region that fits inside one
    // display is accepted even where another display, such as a mirrored one, covers the same
    // area. The lowest index wins.
    for (std::size_t i : overlapping) {
        const Rect& f = displays[i].frame;
        if (region.minX() >= f.minX() - kTolerance && region.minY() >= f.minY() - kTolerance &&
            region.maxX() <= f.maxX() + kTolerance && region.maxY() <= f.maxY() + kTolerance)
            return i;
    }
    if (overlapping.empty()) return std::unexpected(cliError("Selected region did not overlap a capturable display."));
    if (overlapping.size() == 1)
        return std::unexpected(cliError(fmt::format(
            "Selected region extends outside display {}. Capture regions must fit within a single display and are not clipped.",
            overlapping.front())));
    return std::unexpected(cliError("Selected region spans multiple displays. Capture regions must fit within a single display."));
}

// A window may straddle displays, so the largest shared area decides: 70 columns on one and 30 on
// the next picks the first. The strict comparison gives ties to the lower index, and merely
// touching an edge has area 0 and selects nothing.
std::optional<std::size_t> displayContainingLargestIntersection(const Rect& rect, const std::vector<ShareableDisplay>& displays) {
    std::optional<std::size_t> best;
    double bestArea = 0;
    for (std::size_t i = 0; i < displays.size(); ++i) {
        auto overlap = displays[i].frame.intersection(rect);
        double area = overlap ? overlap->width * overlap->height : 0;
        if (area > bestArea) {
            bestArea = area;
            best = i;
        }
    }
    return best;
}

// Falls back to 1.0, one pixel per point, when there is no platform or it cannot tell the scale.
double displayScale(const ShareableDisplay& display, const ResolverEnvironment& env) {
    if (!env.platform) return 1.0;
    auto scale = screenCaptureDisplayScale(*env.platform, display);
    return scale ? *scale : 1.0;
}

// Scales points to pixels, rounds halves away from zero and keeps each side between 2 and
// 1,000,000,000. For example 333 points at 1.5 is 499.5 and becomes 500.
std::pair<int, int> pixelSize(double width, double height, double scale) {
    auto one = [](double v) {
        double r = roundHalfAway(v);
        // NaN and infinity end up here too, so an infinite size gives the minimum and not the cap.
        if (!std::isfinite(r) || r < 3) return 2;
        // Capped before the cast, because converting a double beyond the range of int is undefined
        // behaviour.
        if (r > 1e9) return 1'000'000'000;
        return static_cast<int>(r);
    };
    return {one(width * scale), one(height * scale)};
}

Result<PreparedCaptureSource> regionSource(const CaptureRegion& region, const ShareableContent& content,
                                           std::optional<std::uint32_t> exceptWindowId,
                                           const std::vector<std::uint32_t>& includedQuilloWindowIDs,
                                           const ResolverEnvironment& env) {
    const Rect r = toRect(region);
    std::size_t index = TRY(displayContainingRegion(r, content.displays));
    const auto& display = content.displays[index];
    PreparedCaptureSource source;
    // The region arrives in global points while sourceRect is relative to its display, still in
    // points. On a display starting at x 1920, a region at x 2000 gets a local x of 80; with
    // 300x200 points at scale 2, the pixel size is 600x400.
    source.sourceRect = Rect{r.x - display.frame.minX(), r.y - display.frame.minY(), r.width, r.height};
    source.filter = displayFilter(display, content, exceptWindowId, idSet(includedQuilloWindowIDs), env);
    source.scale = displayScale(display, env);
    std::tie(source.width, source.height) = pixelSize(r.width, r.height, source.scale);
    source.description = regionDescription(region);
    return source;
}

// The label is the owner's name, or "window" without one, followed by the title unless that is
// blank after trimming.
Result<PreparedCaptureSource> windowSource(std::uint32_t windowId, const ShareableContent& content,
                                           const ResolverEnvironment& env) {
    const auto* window = findWindow(windowId, content);
    if (!window) return std::unexpected(windowNotFound(windowId, content));
    std::string label = window->owningApplication ? window->owningApplication->name : "window";
    if (window->title) {
        std::string title = CLI::trimmed(*window->title);
        if (!title.empty()) label += " " + title;
    }
    PreparedCaptureSource source;
    source.filter.singleWindow = windowId;
    // windowScale makes the same choice of display, so the filter's display and the scale agree. A
    // window on no display leaves the filter's display unset but still resolves.
    auto index = displayContainingLargestIntersection(window->frame, content.displays);
    if (index) source.filter.display = content.displays[*index];
    source.scale = windowScale(*window, content, env);
    std::tie(source.width, source.height) = pixelSize(window->frame.width, window->frame.height, source.scale);
    source.description = fmt::format("window:{} {}", windowId, label);
    return source;
}

// Returns the source together with a crop rectangle in pixels. Unlike regionSource, the size and
// sourceRect come from ScreenshotRegionGeometry, so the three values must be used together and not
// mixed with pixelSize results.
Result<std::pair<PreparedCaptureSource, Rect>> resolveScreenshotRegion(const ShareableContent& content,
                                                                        const CaptureRegion& region,
                                                                        const std::vector<std::uint32_t>& includedQuilloWindowIDs,
                                                                        const ResolverEnvironment& env) {
    const Rect r = toRect(region);
    std::size_t index = TRY(displayContainingRegion(r, content.displays));
    const auto& display = content.displays[index];
    PreparedCaptureSource source;
    source.filter = displayFilter(display, content, std::nullopt, idSet(includedQuilloWindowIDs), env);
    // displayContainingRegion tolerates an overshoot of 0.001 points; the intersection trims it,
    // so a right edge at 1920.0005 on a display ending at 1920 becomes 1920. It must run before
    // the shift to local coordinates, as both rectangles are global here.
    Rect local = r.intersection(display.frame).value_or(Rect{r.x, r.y, 0, 0});
    local.x -= display.frame.minX();
    local.y -= display.frame.minY();
    source.scale = displayScale(display, env);
    ScreenshotRegionGeometry geometry(local, source.scale);
    source.width = geometry.pixelWidth;
    source.height = geometry.pixelHeight;
    source.description = regionDescription(region);
    source.sourceRect = geometry.captureRect;
    return std::make_pair(std::move(source), geometry.pixelCropRect);
}

// An unknown pointer position is treated as 0,0, which selects the display holding the global
// origin, and fails only if there is none.
Result<std::int64_t> displayIndexUnderCursor(const ShareableContent& content, const ResolverEnvironment& env) {
    auto point = env.platform ? env.platform->pointerLocation() : std::nullopt;
    auto [px, py] = point.value_or(std::make_pair(0.0, 0.0));
    for (std::size_t i = 0; i < content.displays.size(); ++i)
        if (content.displays[i].frame.contains(px, py)) return static_cast<std::int64_t>(i);
    return std::unexpected(cliError(
        "Could not resolve the display under the cursor. Run `quillo-capture sources` and retry with --display <index>."));
}

// A window takes precedence over a region, and the display index counts only when neither is set.
// The pixel sizes are handed through as given; only the frame and the scale are looked up.
Result<CaptureGeometry> resolveGeometry(const ShareableContent& content, const RecordOptions& options,
                                        int capturePixelWidth, int capturePixelHeight, const ResolverEnvironment& env) {
    CaptureGeometry geometry;
    geometry.capturePixelWidth = capturePixelWidth;
    geometry.capturePixelHeight = capturePixelHeight;
    if (options.captureWindowId) {
        const auto* window = findWindow(*options.captureWindowId, content);
        if (!window) return std::unexpected(windowNotFound(*options.captureWindowId, content));
        geometry.globalFrame = window->frame;
        geometry.pointScale = windowScale(*window, content, env);
    } else if (!options.captureRegion) {
        if (options.displayIndex < 0 || static_cast<std::size_t>(options.displayIndex) >= content.displays.size())
            return std::unexpected(noDisplay(options.displayIndex));
        const auto& display = content.displays[static_cast<std::size_t>(options.displayIndex)];
        geometry.globalFrame = display.frame;
        geometry.pointScale = displayScale(display, env);
    } else {
        const Rect r = toRect(*options.captureRegion);
        std::size_t index = TRY(displayContainingRegion(r, content.displays));
        // The frame stays in global coordinates, unlike the display-relative sourceRect that
        // regionSource makes from the same region.
        geometry.globalFrame = r;
        geometry.pointScale = displayScale(content.displays[index], env);
    }
    return geometry;
}

}  // namespace CaptureSourceResolver

}  // namespace quillo::capture
