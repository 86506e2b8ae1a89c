/*
 * Widens a region to whole points, sizes that in pixels and places the region's own pixels inside
 * it.
 */
#include "sources/ScreenshotRegionGeometry.h"

#include <algorithm>
#include <cmath>

namespace quillo::capture {

double roundHalfAway(double v) { return std::round(v); }

ScreenshotRegionGeometry::ScreenshotRegionGeometry(const Rect& region, double scale) {
    double x0 = std::floor(region.minX());
    double y0 = std::floor(region.minY());
    double x1 = std::ceil(region.maxX());
    double y1 = std::ceil(region.maxY());
    captureRect = Rect{x0, y0, x1 - x0, y1 - y0};
    pixelWidth = std::max(1, static_cast<int>(roundHalfAway(captureRect.width * scale)));
    pixelHeight = std::max(1, static_cast<int>(roundHalfAway(captureRect.height * scale)));
    // At least one pixel, so a thin region is not lost; the max above keeps the upper bound from
    // falling below 1.
    int cropW = std::clamp(static_cast<int>(roundHalfAway(region.width * scale)), 1, pixelWidth);
    int cropH = std::clamp(static_cast<int>(roundHalfAway(region.height * scale)), 1, pixelHeight);
    // Offset and width round separately and could overrun: x 10.5 and width 100.5 at scale 1 give
    // offset 1 and width 101 in 101 pixels, so the offset drops to 0.
    int cropX = std::min(static_cast<int>(roundHalfAway((region.minX() - captureRect.minX()) * scale)), pixelWidth - cropW);
    int cropY = std::min(static_cast<int>(roundHalfAway((region.minY() - captureRect.minY()) * scale)), pixelHeight - cropH);
    pixelCropRect = Rect{double(cropX), double(cropY), double(cropW), double(cropH)};
}

}  // namespace quillo::capture
