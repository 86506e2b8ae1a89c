/*
 * Tests the clocks and the two timer services. The virtual timer tests share a fixture in which
 * advancing the service moves a manual clock and runs callbacks on the way, so order and times can
 * be compared exactly through a log of names and milliseconds. The real timer tests use a live
 * thread, so they guard shared data with a mutex or atomics and wait with generous limits instead
 * of expecting exact times.
 */
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillo/common/clock.h"
#include "quillo/common/threads.h"
#include "quillo/common/timer.h"

namespace {

using namespace std::chrono_literals;
using quillo::ManualClock;
using quillo::VirtualTimerService;
using quillo::WallTime;

TEST(Clock, UnixMillisecondsRoundDownAndClampBeforeTheEpoch) {
    struct Case {
        std::chrono::microseconds since_epoch;
        std::int64_t ms;
    };
    // Part milliseconds are dropped, so 1999us gives 1, and times before the epoch give 0 instead
    // of a negative count: -1500us is 0, not -2.
    const Case cases[] = {
        {0us, 0},           {999us, 0},      {1000us, 1},        {1999us, 1},
        {-1us, 0},          {-1500us, 0},    {-86400000000us, 0},
        {1767225600123456us, 1767225600123},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quillo::unix_ms(WallTime(std::chrono::duration_cast<WallTime::duration>(c.since_epoch))), c.ms)
            << c.since_epoch.count();
}

TEST(Clock, SystemClockIsMonotonicAndNearWallTime) {
    const auto& c = quillo::system_clock();
    auto a = c.now();
    auto b = c.now();
    // Two quick readings may be equal, so only going backwards counts as a failure.
    EXPECT_LE(a, b);
    auto wall = c.unix_ms_now();
    EXPECT_GT(wall, 1'600'000'000'000);
}

TEST(Clock, ManualClockMovesBothTimesTogetherAndWallAlone) {
    ManualClock c;
    auto mono = c.now();
    auto wall = c.unix_ms_now();
    c.advance(1500ms);
    EXPECT_EQ(c.now() - mono, 1500ms);
    EXPECT_EQ(c.unix_ms_now() - wall, 1500);
    c.set_wall(WallTime(std::chrono::seconds(10)));
    EXPECT_EQ(c.unix_ms_now(), 10'000);
    EXPECT_EQ(c.now() - mono, 1500ms) << "a wall-clock change leaves monotonic time alone";
}

class VirtualTimers : public ::testing::Test {
protected:
    ManualClock clock;
    // The service is built on clock, so clock has to be declared first.
    VirtualTimerService timers{clock};
    std::vector<std::string> log;
    quillo::MonoTime start = clock.now();

    // Makes a callback that logs its name and the time since start at which it runs, not the time
    // it was scheduled: "a@10" means the clock stood at 10 ms during the call.
    auto at(const std::string& name) {
        return [this, name] { log.push_back(fmt::format("{}@{}", name, (clock.now() - start) / 1ms)); };
    }
};

TEST_F(VirtualTimers, RunInDueOrderWithTheClockAtEachDueTime) {
    timers.schedule_after(30ms, at("c"));
    timers.schedule_after(10ms, at("a"));
    timers.schedule_after(20ms, at("b1"));
    timers.schedule_after(20ms, at("b2"));  // same due time: scheduling order
    timers.schedule_after(50ms, at("late"));
    EXPECT_EQ(timers.advance(40ms), 4u);
    EXPECT_EQ(log, (std::vector<std::string>{"a@10", "b1@20", "b2@20", "c@30"}));
    // The last callback ran at 30 ms, yet the clock still goes on to the end of the window.
    EXPECT_EQ(clock.now() - start, 40ms);
    EXPECT_EQ(timers.pending(), 1u);
    EXPECT_EQ(*timers.next_due(), start + 50ms);
}

TEST_F(VirtualTimers, CallbacksScheduledInsideTheWindowRunInTheSameAdvance) {
    timers.schedule_after(10ms, [&] {
        at("first")();
        timers.schedule_after(5ms, at("nested"));    // due at 15, inside the window
        timers.schedule_after(100ms, at("outside"));  // due at 110
        timers.schedule_after(0ms, at("now"));        // due at 10, after first
    });
    timers.schedule_after(12ms, at("other"));
    // "nested" is scheduled during the advance but must still take its place by due time, after
    // "other" at 12. Only "outside", due at 110, remains pending.
    timers.advance(20ms);
    EXPECT_EQ(log, (std::vector<std::string>{"first@10", "now@10", "other@12", "nested@15"}));
    EXPECT_EQ(timers.pending(), 1u);
}

TEST_F(VirtualTimers, RepeatingTimersKeepTheirGridAndCanCancelThemselves) {
    int runs = 0;
    quillo::TimerId id = 0;
    // The callback holds id by reference, because its value is known only once schedule_every
    // returns. It can't run before that, since virtual timers wait for advance.
    id = timers.schedule_every(100ms, [&] {
        at("tick")();
        if (++runs == 3) {
            // cancel returns false during the timer's own run but still ends the repetition: the
            // log stops at 300 although the clock goes on to 1000.
            EXPECT_FALSE(timers.cancel(id)) << "running, so not pending";
        }
    });
    timers.advance(1000ms);
    EXPECT_EQ(log, (std::vector<std::string>{"tick@100", "tick@200", "tick@300"}));
    EXPECT_EQ(timers.pending(), 0u);
}

TEST_F(VirtualTimers, CancelStopsAPendingTimer) {
    auto a = timers.schedule_after(10ms, at("a"));
    timers.schedule_after(20ms, at("b"));
    EXPECT_TRUE(timers.cancel(a));
    EXPECT_FALSE(timers.cancel(a));
    EXPECT_FALSE(timers.cancel(12345));
    timers.advance(30ms);
    EXPECT_EQ(log, (std::vector<std::string>{"b@20"}));
}

TEST_F(VirtualTimers, AThrowingCallbackDoesNotStopTheOthers) {
    timers.schedule_after(1ms, [] { throw std::runtime_error("boom"); });
    timers.schedule_after(2ms, at("after"));
    EXPECT_NO_THROW(timers.advance(5ms));
    EXPECT_EQ(log, (std::vector<std::string>{"after@2"}));
}

TEST_F(VirtualTimers, NothingRunsBeforeItsTime) {
    timers.schedule_after(10ms, at("a"));
    timers.advance(9ms);
    EXPECT_TRUE(log.empty());
    // At 9 ms the timer is still one short of due, so an explicit run must find nothing and return
    // 0.
    EXPECT_EQ(timers.run_due(), 0u);
    timers.advance(1ms);
    EXPECT_EQ(log, (std::vector<std::string>{"a@10"}));
}

// A few checks in real time: the service thread, its name and its protection.

TEST(RealTimers, FireOnTheNamedThreadAndSurviveExceptions) {
    // The name is longer than the 15 characters Linux keeps for a thread, so getting it back whole
    // shows that it is not read from the kernel's copy.
    quillo::RealTimerService timers("quillo-timer-test-long-name");
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;
    // This throws on the service thread before the 20 ms timer is due, so that timer fires only if
    // the thread outlives the exception.
    timers.schedule_after(1ms, [] { throw std::runtime_error("boom"); });
    timers.schedule_after(20ms, [&] {
        std::lock_guard l(m);
        seen.push_back(quillo::current_thread_name());
        cv.notify_all();
    });
    auto cancelled = timers.schedule_after(5ms, [&] {
        std::lock_guard l(m);
        seen.push_back("cancelled one ran");
    });
    EXPECT_TRUE(timers.cancel(cancelled));
    std::unique_lock l(m);
    // The predicate covers a callback that finished before the wait began, when its notification
    // would have gone unheard.
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return !seen.empty(); }));
    EXPECT_EQ(seen, (std::vector<std::string>{"quillo-timer-test-long-name"}));
}

TEST(RealTimers, RepeatingTimerRunsUntilCancelledAndStopDropsTheRest) {
    auto timers = std::make_unique<quillo::RealTimerService>();
    std::atomic<int> ticks{0};
    auto id = timers->schedule_every(5ms, [&] { ++ticks; });
    std::atomic<bool> late_ran{false};
    timers->schedule_after(10s, [&] { late_ran = true; });
    // Bounds the polling loop, so a timer that never fires fails the check below instead of
    // hanging the test.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (ticks < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_GE(ticks.load(), 3);
    timers->cancel(id);
    timers.reset();  // joins without waiting for the 10 s timer
    EXPECT_FALSE(late_ran);
}

}  // namespace
