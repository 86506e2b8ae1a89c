// The stop stages' time limit: first outcome wins, a late result changes nothing, the message
// names the stage and the whole seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "take/StopTimeout.h"

namespace quillo::capture {
namespace {

using namespace std::chrono_literals;

TEST(StopTimeout, MessageNamesTheStageAndTheWholeSeconds) {
    EXPECT_EQ(stopTimeoutMessage(15, "stopping capture stream"),
              "Stopping capture timed out after 15s at stage: stopping capture stream");
    // The seconds are cut, not rounded: 3.9 gives 3s, where rounding would give 4s.
    EXPECT_EQ(stopTimeoutMessage(3.9, "draining mixed audio"),
              "Stopping capture timed out after 3s at stage: draining mixed audio");
    // A limit below one second still yields a message, showing 0s.
    EXPECT_EQ(stopTimeoutMessage(0.2, "x"), "Stopping capture timed out after 0s at stage: x");
}

// The operation blocks on a promise that the test controls, and the limit runs on a manual clock,
// so 15 seconds pass without real waiting. The call itself blocks until one side wins, hence its
// own thread.
TEST(StopTimeout, AHangingOperationLosesToTheLimitInVirtualTime) {
    ManualClock clock;
    VirtualTimerService timers(clock);
    std::promise<void> release;
    // A shared future can be copied, so the operation holds its own handle to the release signal.
    auto released = release.get_future().share();
    // Atomic because the operation's thread sets it while the test thread polls it.
    std::atomic<bool> lateResultDelivered{false};
    auto outcome = std::async(std::launch::async, [&] {
        return withStopTimeout<int>(
            15, "stopping capture stream",
            [released, &lateResultDelivered]() -> Result<int> {
                released.wait();
                lateResultDelivered = true;
                return 7;
            },
            timers);
    });
    while (timers.pending() == 0) std::this_thread::sleep_for(1ms);
    // The loop above waits until the limit's timer is registered. Advancing earlier could move the
    // clock before the limit starts counting, and 14s + 1s would then not reach it.
    timers.advance(14s);
    // These 20ms are real time, giving a wrongly early result a chance to show up.
    EXPECT_EQ(outcome.wait_for(20ms), std::future_status::timeout) << "not before the limit";
    timers.advance(1s);
    auto result = outcome.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Stopping capture timed out after 15s at stage: stopping capture stream");
    // The operation ends later; its value goes nowhere.
    release.set_value();
    // Polls for up to 200 x 5ms = 1s of real time, and stops as soon as the flag is set.
    for (int i = 0; i < 200 && !lateResultDelivered; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(lateResultDelivered);
}

TEST(StopTimeout, TheOperationsOwnOutcomeWinsWhenItComesFirst) {
    RealTimerService timers("quillo-test-stop");
    auto ok = withStopTimeout<int>(60, "finishing segment writer", [] { return Result<int>(42); }, timers);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 42);
    // Timed from here so that the failing call must return well inside its 60s limit; a failure
    // counts as an outcome just as a value does.
    const auto started = std::chrono::steady_clock::now();
    auto failed = withStopTimeout<void>(
        60, "draining microphone samples", []() -> Status { return fail("The microphone did not stop."); }, timers);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "The microphone did not stop.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "no waiting for the limit";
    // An operation that throws fails the stage with its text.
    auto thrown = withStopTimeout<void>(
        60, "waiting for thumbnail", []() -> Status { throw std::runtime_error("boom"); }, timers);
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message, "boom");
}

TEST(StopTimeout, ARaceIsSettledOnce) {
    StopTimeoutRace<int> race;
    // The first call fixes the result at 1; neither the later error nor the later value 3 may
    // replace it.
    race.settle(1);
    race.settle(std::unexpected(Error("late")));
    race.settle(3);
    auto first = race.firstResult();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 1);
}

}  // namespace
}  // namespace quillo::capture
