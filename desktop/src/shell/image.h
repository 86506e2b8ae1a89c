// The shell's image decoder (PNG, JPEG and the other formats gdk-pixbuf reads); needs no display.
#pragma once

#include <cstdint>
#include <span>

#include "quillo/common/result.h"
#include "shell/types.h"

namespace quillo::shell {

// The pixels as RGBA (images without alpha get an opaque one).
Result<Image> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace quillo::shell
