// The one-line watermark in the bottom-right corner of a screenshot, drawn with Pango/Cairo.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/ScreenPlatform.h"

namespace quillo::capture::ScreenshotWatermark {

// The product's web address.
std::string_view text();

struct Layout {
    int fontSize = 0;
    int margin = 0;
};

// Font size and margin for an image of that size (no fit test).
Layout layoutFor(int width, int height);

// The watermarked image, or the image unchanged when the text does not fit or cannot be drawn.
Image applying(Image image);

// Lower case, letters and digits only (how text recognition finds the watermark line).
std::string normalized(std::string_view text);

}  // namespace quillo::capture::ScreenshotWatermark
