// The editor's reads of take and export files: sizes and byte ranges, confined to the two roots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/result.h"

namespace quillo::desktop::zoom {

inline constexpr std::uint64_t kReadRangeCap = 67'108'864;

// Null when the file does not exist in an existing folder of a root.
Result<std::optional<std::uint64_t>> zoom_file_size(std::string_view path);
// Up to len bytes from offset; fewer at the end of the file, none beyond it.
Result<std::vector<std::uint8_t>> zoom_read_range(std::string_view path, std::uint64_t offset, std::uint64_t len);

}  // namespace quillo::desktop::zoom
