// The durable whole-file write used for every take file the capture program writes.
#pragma once

#include <filesystem>
#include <string_view>

#include "quillo/common/result.h"

namespace quillo::capture {

// Replaces the file in one step, then synchronises it and its folder to disk. After the
// replacement succeeded the new content is in place even when a later synchronisation fails.
Status writeRecordingData(std::string_view bytes, const std::filesystem::path& to);

}  // namespace quillo::capture
