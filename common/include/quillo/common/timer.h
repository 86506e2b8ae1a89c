// Timers: schedule work after a duration. A real service on one named thread, and a
// virtual-time service that tests drive by hand.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quillo/common/clock.h"

namespace quillo {

using TimerId = std::uint64_t;  // never 0

class TimerService {
public:
    virtual ~TimerService() = default;

    // Runs fn once, delay from now. Exceptions from fn are caught and logged.
    virtual TimerId schedule_after(Duration delay, std::function<void()> fn) = 0;
    // Runs fn every period, the first time one period from now, until cancelled.
    virtual TimerId schedule_every(Duration period, std::function<void()> fn) = 0;
    // True when the timer was pending and will not run again. A callback already running
    // finishes; a repeating timer may cancel itself from its own callback.
    virtual bool cancel(TimerId id) = 0;
    // The clock the service measures its delays on.
    virtual const Clock& clock() const = 0;
};

// Callbacks run one at a time on a thread named thread_name. Destroying the service (or
// stop()) drops pending timers and joins the thread after the running callback returns.
class RealTimerService final : public TimerService {
public:
    explicit RealTimerService(std::string thread_name = "quillo-timer");
    ~RealTimerService() override;

    TimerId schedule_after(Duration delay, std::function<void()> fn) override;
    TimerId schedule_every(Duration period, std::function<void()> fn) override;
    bool cancel(TimerId id) override;
    const Clock& clock() const override { return system_clock(); }
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Time moves only through advance(); callbacks run on the calling thread.
class VirtualTimerService final : public TimerService {
public:
    explicit VirtualTimerService(ManualClock& clock) : clock_(clock) {}

    TimerId schedule_after(Duration delay, std::function<void()> fn) override;
    TimerId schedule_every(Duration period, std::function<void()> fn) override;
    bool cancel(TimerId id) override;
    const Clock& clock() const override { return clock_; }

    // Moves the clock forward by d, running every timer that falls due within the window in
    // order of due time (ties in scheduling order), with the clock set to each one's due time,
    // including timers that callbacks schedule inside the window. Ends with the clock at
    // start + d. Returns the number of callbacks run.
    std::size_t advance(Duration d);
    // Runs what is due now without moving the clock.
    std::size_t run_due() { return advance(Duration::zero()); }
    std::size_t pending() const;
    // Due time of the next pending timer.
    std::optional<MonoTime> next_due() const;

private:
    struct Entry {
        TimerId id = 0;
        Duration period{};  // zero: once
        std::shared_ptr<std::function<void()>> fn;
    };
    TimerId add(Duration delay, Duration period, std::function<void()> fn);

    ManualClock& clock_;
    mutable std::mutex mutex_;
    // (due, sequence) -> entry
    std::map<std::pair<MonoTime, std::uint64_t>, Entry> queue_;
    std::uint64_t next_seq_ = 0;
    TimerId next_id_ = 1;
    TimerId running_ = 0;
    bool running_cancelled_ = false;
};

// Runs fn, catching every exception and logging "{what} failed: {error}" as a diagnostic line.
void run_guarded(std::string_view what, const std::function<void()>& fn) noexcept;

}  // namespace quillo
