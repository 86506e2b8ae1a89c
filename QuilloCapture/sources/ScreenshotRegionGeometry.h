// The pixel geometry of a still region: whole-point capture rectangle, its pixel size and the
// exact crop inside it.
#pragma once

#include "platform/ScreenPlatform.h"

namespace quillo::capture {

struct ScreenshotRegionGeometry {
    Rect captureRect;
    int pixelWidth = 1;
    int pixelHeight = 1;
    Rect pixelCropRect;

    // region in display-local points, scale in pixels per point.
    ScreenshotRegionGeometry(const Rect& region, double scale);
};

// Nearest whole number, halves away from zero.
double roundHalfAway(double v);

}  // namespace quillo::capture
