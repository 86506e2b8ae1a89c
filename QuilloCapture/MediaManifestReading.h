// Reading manifest.json back: every required key with its JSON type, optional keys absent or
// null, unknown keys ignored.
#pragma once

#include <string_view>

#include "Manifest.h"
#include "quillo/common/result.h"

namespace quillo::capture {

Result<MediaManifest> decodeMediaManifest(std::string_view text);

}  // namespace quillo::capture
