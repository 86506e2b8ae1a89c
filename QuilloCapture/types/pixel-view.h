// A view of 32-bit pixels (bytes B, G, R, X) in rows `bytesPerRow` apart, owned elsewhere: a grab,
// a frame handed to the stitcher, an image. It does not own the pixels.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillo::capture {

struct PixelView {
    const std::uint8_t* base = nullptr;
    std::size_t bytesPerRow = 0;
    int width = 0;
    int height = 0;
    // Rows held in bands of `bandRows` rows each instead of one block (a grab read in pieces, each
    // left where it arrived): row r lies in bands[(firstRow + r) / bandRows], `leftBytes` in.
    const std::uint8_t* const* bands = nullptr;
    int bandRows = 0;
    int firstRow = 0;
    std::size_t leftBytes = 0;

    const std::uint8_t* row(int r) const {
        if (!bands) return base + static_cast<std::size_t>(r) * bytesPerRow;
        const int at = firstRow + r;
        return bands[at / bandRows] + static_cast<std::size_t>(at % bandRows) * bytesPerRow + leftBytes;
    }
    bool hasPixels() const { return base || bands; }
    // The w x h pixels at (x, y) of this view; the caller keeps them inside it.
    PixelView part(int x, int y, int w, int h) const {
        PixelView v = *this;
        v.width = w;
        v.height = h;
        if (bands) {
            v.firstRow += y;
            v.leftBytes += static_cast<std::size_t>(x) * 4;
        } else {
            v.base = row(y) + static_cast<std::size_t>(x) * 4;
        }
        return v;
    }
};

}  // namespace quillo::capture
