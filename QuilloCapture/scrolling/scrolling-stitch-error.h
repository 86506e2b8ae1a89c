// The two ways the scrolling stitcher can fail; either ends the capture session.
#pragma once

#include <string_view>

#include "quillo/common/result.h"

namespace quillo::capture {

inline constexpr std::string_view kScrollingFrameSizeChangedCode = "frame_size_changed";
inline constexpr std::string_view kScrollingFrameSizeChangedMessage =
    "The scrolling capture frame size changed during the session.";
inline constexpr std::string_view kScrollingOutOfMemoryCode = "out_of_memory";
inline constexpr std::string_view kScrollingOutOfMemoryMessage =
    "Could not allocate memory for the scrolling capture image.";

// ScrollingStitcher::add returns this before it reads a pixel or changes any state, when a frame's
// width or height differs from the size given at construction. Either difference is enough,
// because rows are stitched at one fixed width and positions assume one frame height.
inline Error scrollingFrameSizeChanged() {
    return Error(std::string(kScrollingFrameSizeChangedCode), std::string(kScrollingFrameSizeChangedMessage));
}

inline Error scrollingOutOfMemory() {
    return Error(std::string(kScrollingOutOfMemoryCode), std::string(kScrollingOutOfMemoryMessage));
}

}  // namespace quillo::capture
