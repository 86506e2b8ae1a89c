// Reading manifest.json back: every required key with its JSON type, optional keys absent or
// null, unknown keys ignored.
#pragma once

#include <string_view>

#include "quillo/common/result.h"
#include "take/Manifest.h"

namespace quillo::capture {

Result<MediaManifest> decodeMediaManifest(std::string_view text);

}  // namespace quillo::capture
