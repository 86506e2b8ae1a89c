/*
 * Keeps rows in one heap block that grows as frames are appended and is either handed over by
 * release or freed by the destructor. The append and assign methods call reserve before they
 * write, so a failed allocation returns an error with the existing rows intact. Growth may move
 * the block, so a row pointer must not be kept across a call that adds rows.
 */
#include "scrolling/scrolling-pixel-rows.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "scrolling/scrolling-stitch-error.h"

namespace quillo::capture {

PixelRows::PixelRows(std::size_t bytesPerRow, RowReallocator reallocate)
    : bytesPerRow_(bytesPerRow), reallocate_(std::move(reallocate)) {
    if (!reallocate_) reallocate_ = [](void* p, std::size_t n) { return std::realloc(p, n); };
}

PixelRows::~PixelRows() { std::free(storage_); }

PixelRows::PixelRows(PixelRows&& other) noexcept
    : bytesPerRow_(other.bytesPerRow_),
      reallocate_(std::move(other.reallocate_)),
      storage_(std::exchange(other.storage_, nullptr)),
      rowCount_(std::exchange(other.rowCount_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PixelRows& PixelRows::operator=(PixelRows&& other) noexcept {
    if (this != &other) {
        std::free(storage_);
        bytesPerRow_ = other.bytesPerRow_;
        reallocate_ = std::move(other.reallocate_);
        storage_ = std::exchange(other.storage_, nullptr);
        rowCount_ = std::exchange(other.rowCount_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

Status PixelRows::reserve(int n) {
    if (n <= capacity_) return {};
    // Geometric growth keeps appends amortised over a long capture.
    const long long doubled = 2LL * capacity_;
    // At least doubles, with a floor of 64 rows: from capacity 64, a request for 65 rows gives 128
    // and one for 200 gives 200.
    const long long wanted = std::max({doubled, static_cast<long long>(n), 64LL});
    if (wanted > std::numeric_limits<int>::max() ||
        static_cast<unsigned long long>(wanted) > std::numeric_limits<std::size_t>::max() / std::max<std::size_t>(bytesPerRow_, 1))
        return std::unexpected(scrollingOutOfMemory());
    const std::size_t bytes = static_cast<std::size_t>(wanted) * bytesPerRow_;
    // A size of 0 is raised to 1, since realloc with 0 may free the block and return null, which
    // would read as a failure.
    void* grown = reallocate_(storage_, bytes == 0 ? 1 : bytes);
    if (!grown) return std::unexpected(scrollingOutOfMemory());
    storage_ = static_cast<std::uint8_t*>(grown);
    capacity_ = static_cast<int>(wanted);
    return {};
}

Status PixelRows::appendFrame(const ScrollingFramePixels& frame, int from, int to) {
    if (to <= from) return {};
    TRY(reserve(rowCount_ + (to - from)));
    const std::size_t copied = std::min(bytesPerRow_, frame.bytesPerRow);
    for (int r = from; r < to; ++r) std::memcpy(row(rowCount_++), frame.row(r), copied);
    return {};
}

Status PixelRows::appendRows(const PixelRows& other, int from, int count) {
    if (count <= 0) return {};
    TRY(reserve(rowCount_ + count));
    // One copy covers all the rows, which needs both buffers to have the same bytesPerRow.
    std::memcpy(row(rowCount_), other.row(from), static_cast<std::size_t>(count) * bytesPerRow_);
    rowCount_ += count;
    return {};
}

Status PixelRows::assignFrame(const ScrollingFramePixels& frame, int from, int to) {
    // Reserving first keeps the old rows if memory runs out; the reserve inside appendFrame then
    // finds the room already there. An empty range just clears the rows.
    TRY(reserve(std::max(to - from, 0)));
    rowCount_ = 0;
    return appendFrame(frame, from, to);
}

void PixelRows::truncate(int rows) { rowCount_ = std::clamp(rows, 0, rowCount_); }

std::uint8_t* PixelRows::release() {
    rowCount_ = 0;
    capacity_ = 0;
    return std::exchange(storage_, nullptr);
}

}  // namespace quillo::capture
