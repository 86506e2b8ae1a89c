// PNG encoding of captured images: 8-bit RGB, rows filtered adaptively, the zlib stream
// compressed in independent strips on several threads and joined into one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ScreenPlatform.h"
#include "quillo/common/result.h"

namespace quillo::capture {

struct PngEncodeOptions {
    // zlib level: 2 keeps a text-heavy screen about as small as common capture tools write it, and
    // compresses it a sixth faster than 3.
    int compressionLevel = 2;
    int threads = 0;           // 0: the processors this process may use (at most 8)
    // For pixels still arriving: each strip waits until its rows are there (see RowsReady).
    RowsReady ready;
    // The plain row filters instead of the vector ones (they write the same bytes).
    bool plainFilters = false;
};

Result<std::string> encodePNG(const PixelView& pixels, const PngEncodeOptions& options = {});
Result<std::string> encodePNG(const Image& image, const PngEncodeOptions& options = {});

// The image of a PNG file (8-bit RGB or RGBA, as encodePNG and common tools write them).
Result<Image> decodePNG(std::string_view data);

}  // namespace quillo::capture
