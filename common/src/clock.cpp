/*
 * Turns time points into plain integers and supplies two clocks: one shared system clock, and a
 * manual one whose monotonic and wall times change only by call, both under one mutex.
 */
#include "quillo/common/clock.h"

namespace quillo {

std::int64_t unix_ms(WallTime t) {
    auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Times before 1970 become 0: half a millisecond before it floors to -1, which is then
    // clamped.
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::int64_t mono_ns(MonoTime t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

ManualClock::ManualClock()
    : ManualClock(MonoTime(std::chrono::seconds(1000)),
                  WallTime(std::chrono::seconds(1767225600))) {}  // 2026-01-01T00:00:00Z

ManualClock::ManualClock(MonoTime mono, WallTime wall) : mono_(mono), wall_(wall) {}

MonoTime ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return mono_;
}

WallTime ManualClock::wall_now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

void ManualClock::advance(Duration d) {
    std::lock_guard lock(mutex_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

// Leaves the monotonic time alone, so a wall clock jump does not disturb delays measured on it.
void ManualClock::set_wall(WallTime wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
}

}  // namespace quillo
