/*
 * Words the time-out error with its limit cut to whole seconds: 2.9 gives 2s, infinity or NaN 0s.
 */
#include "take/StopTimeout.h"

#include <cmath>

#include <fmt/format.h>

namespace quillo::capture {

std::string stopTimeoutMessage(double seconds, std::string_view stage) {
    const double whole = std::isfinite(seconds) ? std::trunc(seconds) : 0;
    return fmt::format("Stopping capture timed out after {}s at stage: {}", static_cast<long long>(whole), stage);
}

}  // namespace quillo::capture
