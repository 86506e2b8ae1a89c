/*
 * Checks install(), which handles SIGTERM, SIGINT and SIGHUP for as long as the returned watcher
 * lives. A Seen supplies both callbacks and records which signal each was given; the tests raise
 * real signals in their own process and poll those records until they change. Covered are the step
 * from begin_exit to end_now on a second signal, the same step when the time limit runs out, and
 * the return to the default actions.
 */
#include "app/exit_signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <vector>

#include "support/wait.h"

namespace quillo::desktop::exit_signals {
namespace {

using namespace std::chrono_literals;

// The callbacks capture this, so a Seen must outlive the watcher. The tests declare it first, and
// locals are destroyed in reverse order.
struct Seen {
    std::mutex mutex;
    std::vector<int> begun, ended;
    std::chrono::steady_clock::time_point ended_at;
    Options options(std::chrono::milliseconds limit) {
        Options o;
        o.limit = limit;
        o.begin_exit = [this](int s) {
            std::lock_guard lock(mutex);
            begun.push_back(s);
        };
        o.end_now = [this](int s) {
            std::lock_guard lock(mutex);
            ended.push_back(s);
            // Taken inside the callback, so the polling delay of wait_until does not enter the
            // measured time.
            ended_at = std::chrono::steady_clock::now();
        };
        return o;
    }
    std::size_t count(const std::vector<int>& v) {
        std::lock_guard lock(mutex);
        return v.size();
    }
};

// Each of the three signals starts the exit once; the next signal, whichever, ends it at once.
TEST(ExitSignals, TheFirstSignalStartsTheExitAndASecondEndsIt) {
    for (int first : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(first);
        Seen seen;
        auto watcher = install(seen.options(60s));
        ASSERT_TRUE(watcher) << watcher.error().message;
        testing::internal::CaptureStderr();
        ASSERT_EQ(std::raise(first), 0);
        ASSERT_TRUE(test::wait_until([&] { return seen.count(seen.begun) == 1; }, 5s));
        EXPECT_EQ(seen.count(seen.ended), 0u);
        // Raised only after begin_exit was seen: when first is SIGHUP too, two pending signals of
        // the same number could merge into one.
        ASSERT_EQ(std::raise(SIGHUP), 0);
        ASSERT_TRUE(test::wait_until([&] { return seen.count(seen.ended) == 1; }, 5s));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(seen.begun, std::vector<int>{first});
        EXPECT_EQ(seen.ended, std::vector<int>{SIGHUP});
        EXPECT_NE(err.find(std::string("Quillo exit: SIG") + sigabbrev_np(first) + " received; quitting"), std::string::npos)
            << err;
    }
}

// An exit that does not end within the limit is ended, by the first signal, once the limit passed.
TEST(ExitSignals, AnExitThatOutlastsTheLimitIsEndedThen) {
    Seen seen;
    auto watcher = install(seen.options(300ms));
    ASSERT_TRUE(watcher) << watcher.error().message;
    testing::internal::CaptureStderr();
    const auto raised = std::chrono::steady_clock::now();
    ASSERT_EQ(std::raise(SIGTERM), 0);
    ASSERT_TRUE(test::wait_until([&] { return seen.count(seen.ended) == 1; }, 5s));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen.begun, std::vector<int>{SIGTERM});
    EXPECT_EQ(seen.ended, std::vector<int>{SIGTERM});
    // raised was read before the signal went out, so the span covers the whole limit.
    EXPECT_GE(seen.ended_at - raised, 300ms);
    EXPECT_NE(err.find("Quillo exit: the exit did not end within 300 ms; ending now"), std::string::npos) << err;
}

// Once the watcher is gone the signals have their default action again.
TEST(ExitSignals, DroppingTheWatcherPutsTheDefaultHandlersBack) {
    {
        // The inner block ends the watcher's life before the handlers are read below.
        Seen seen;
        auto watcher = install(seen.options(60s));
        ASSERT_TRUE(watcher) << watcher.error().message;
    }
    for (int s : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction now{};
        ASSERT_EQ(::sigaction(s, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << s;
    }
}

}  // namespace
}  // namespace quillo::desktop::exit_signals
