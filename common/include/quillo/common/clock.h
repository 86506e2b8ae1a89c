// Time behind an interface: one monotonic host clock for both programs, and wall time.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace quillo {

using Duration = std::chrono::nanoseconds;
// CLOCK_MONOTONIC time (libstdc++'s steady_clock on Linux).
using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Unix time in whole milliseconds, rounded down; 0 for any time before the epoch.
std::int64_t unix_ms(WallTime t);
// Nanoseconds of a monotonic time point since the clock's origin (boot, on Linux).
std::int64_t mono_ns(MonoTime t);

class Clock {
public:
    virtual ~Clock() = default;
    virtual MonoTime now() const = 0;
    virtual WallTime wall_now() const = 0;
    std::int64_t unix_ms_now() const { return unix_ms(wall_now()); }
};

// The real clocks.
class SystemClock final : public Clock {
public:
    MonoTime now() const override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

// The process-wide real clock.
const Clock& system_clock();

// A clock that moves only when told to; both times advance together. Thread-safe.
class ManualClock final : public Clock {
public:
    // Starts at monotonic 1000 s and at wall time 2026-01-01T00:00:00Z unless given.
    ManualClock();
    ManualClock(MonoTime mono, WallTime wall);

    MonoTime now() const override;
    WallTime wall_now() const override;

    void advance(Duration d);
    // Moves wall time only (the user changed the system clock); monotonic time stays.
    void set_wall(WallTime wall);

private:
    mutable std::mutex mutex_;
    MonoTime mono_;
    WallTime wall_;
};

}  // namespace quillo
