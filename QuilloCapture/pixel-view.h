// A view of 32-bit pixels (bytes B, G, R, X) in rows `bytesPerRow` apart, owned elsewhere: a grab
// in shared memory, a frame handed to the stitcher, an image. It does not own the pixels.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillo::capture {

struct PixelView {
    const std::uint8_t* base = nullptr;
    std::size_t bytesPerRow = 0;
    int width = 0;
    int height = 0;

    const std::uint8_t* row(int r) const { return base + static_cast<std::size_t>(r) * bytesPerRow; }
};

}  // namespace quillo::capture
