// Growable buffers of BGRA pixel rows for the stitched image, and the image handed out at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

#include "quillo/common/result.h"
#include "types/pixel-view.h"

namespace quillo::capture {

// A frame as the stitcher reads it.
using ScrollingFramePixels = PixelView;

// realloc-shaped hook for the row buffers (tests inject failures through it). Whatever it returns
// must be releasable with std::free, because finished images free their memory that way.
using RowReallocator = std::function<void*(void*, std::size_t)>;

struct FreeDeleter {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};

// An image in memory: rows `bytesPerRow` apart, 32-bit pixels, bytes B, G, R, A. The alpha byte is
// whatever the frames carried and has no meaning; encoders treat the pixels as opaque.
struct StitchedImage {
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
    std::unique_ptr<std::uint8_t, FreeDeleter> pixels;

    const std::uint8_t* row(int r) const { return pixels.get() + static_cast<std::size_t>(r) * bytesPerRow; }
};

class PixelRows {
public:
    PixelRows(std::size_t bytesPerRow, RowReallocator reallocate);
    ~PixelRows();
    PixelRows(PixelRows&& other) noexcept;
    PixelRows& operator=(PixelRows&& other) noexcept;
    PixelRows(const PixelRows&) = delete;
    PixelRows& operator=(const PixelRows&) = delete;

    std::size_t bytesPerRow() const { return bytesPerRow_; }
    int rowCount() const { return rowCount_; }
    int capacity() const { return capacity_; }
    bool hasStorage() const { return storage_ != nullptr; }

    std::uint8_t* row(int r) { return storage_ + static_cast<std::size_t>(r) * bytesPerRow_; }
    const std::uint8_t* row(int r) const { return storage_ + static_cast<std::size_t>(r) * bytesPerRow_; }

    // Makes room for n rows; on failure the buffer is left as it was.
    Status reserve(int n);
    // Appends rows [from, to) of a frame.
    Status appendFrame(const ScrollingFramePixels& frame, int from, int to);
    // Appends `count` rows of another buffer starting at its row `from`.
    Status appendRows(const PixelRows& other, int from, int count);
    // Replaces the content with rows [from, to) of a frame.
    Status assignFrame(const ScrollingFramePixels& frame, int from, int to);
    void truncate(int rows);
    // Takes the storage out; the buffer is left empty with no storage.
    std::uint8_t* release();

private:
    std::size_t bytesPerRow_;
    RowReallocator reallocate_;
    std::uint8_t* storage_ = nullptr;
    int rowCount_ = 0;
    int capacity_ = 0;
};

}  // namespace quillo::capture
