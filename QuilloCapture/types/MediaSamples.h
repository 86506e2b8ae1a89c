// The samples the recording pipeline hands to its writers: screen frames and mixed audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quillo::capture {

// Packed 32-bit pixels in memory byte order B, G, R, A (X11's usual ZPixmap layout); the
// alpha byte is ignored.
struct PixelBuffer {
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes per row, at least width * 4
    std::vector<std::uint8_t> bytes;
    // Pixels kept by someone else (a capture stream's picture): then bytes stays empty and
    // owner keeps them alive.
    std::shared_ptr<const void> owner;
    const std::uint8_t* external = nullptr;

    const std::uint8_t* data() const { return external ? external : bytes.data(); }
    std::size_t size() const {
        return external ? static_cast<std::size_t>(stride) * static_cast<std::size_t>(height) : bytes.size();
    }

    static std::shared_ptr<const PixelBuffer> viewing(std::shared_ptr<const void> owner, const std::uint8_t* pixels,
                                                      int width, int height, int stride) {
        auto p = std::make_shared<PixelBuffer>();
        p->width = width;
        p->height = height;
        p->stride = stride;
        p->owner = std::move(owner);
        p->external = pixels;
        return p;
    }

    static std::shared_ptr<PixelBuffer> make(int width, int height) {
        auto p = std::make_shared<PixelBuffer>();
        p->width = width;
        p->height = height;
        p->stride = width * 4;
        p->bytes.assign(static_cast<std::size_t>(p->stride) * static_cast<std::size_t>(height), 0);
        return p;
    }
};

// One captured screen frame. The pixels are shared, never copied by the writers.
struct ScreenFrame {
    std::optional<std::int64_t> ptsNs;  // host time (CLOCK_MONOTONIC nanoseconds)
    std::shared_ptr<const PixelBuffer> image;  // null: the sample carries no image
    bool dataReady = true;
    // Frames due before this one that the capture did not take in time.
    std::int64_t missedBefore = 0;
};

// Interleaved 32-bit float samples. The timestamp is recording time for the writer's input.
struct AudioBuffer {
    std::optional<std::int64_t> ptsNs;
    int sampleRate = 48000;
    int channelCount = 2;
    std::vector<float> samples;  // frameCount() * channelCount values
    bool dataReady = true;

    std::int64_t frameCount() const {
        return channelCount > 0 ? static_cast<std::int64_t>(samples.size()) / channelCount : 0;
    }
};

}  // namespace quillo::capture
