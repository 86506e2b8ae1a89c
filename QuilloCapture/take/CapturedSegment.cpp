#include "take/CapturedSegment.h"

#include <fmt/format.h>

namespace quillo::capture {

std::string mediaSegmentKey(const std::string& track, int index) {
    return fmt::format("segments/{}/segment_{:03d}.m4s", track, index);
}

}  // namespace quillo::capture
