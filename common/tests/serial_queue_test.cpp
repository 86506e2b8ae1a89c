/*
 * Checks that a SerialQueue runs its items one after another on a named thread, and that shutdown
 * lets the running item finish, drops the waiting ones and frees a caller blocked in sync. The
 * items capture locals by reference, so a test must wait for them before those locals go out of
 * scope.
 */
#include "quillo/common/serial_queue.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillo/common/threads.h"

namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsInOrderOnItsThreadAndSyncWaitsForWhatCameBefore) {
    auto queue = quillo::SerialQueue::create("quillo.test.samples");
    ASSERT_TRUE(queue) << queue.error().message;
    std::vector<int> order;
    std::string name;
    for (int i = 0; i < 50; ++i)
        (*queue)->async([&, i] {
            // Holds up the first item so that the others pile up and sync has something to wait
            // for.
            if (i == 0) std::this_thread::sleep_for(20ms);
            order.push_back(i);
        });
    ASSERT_TRUE((*queue)->sync([&] {
        order.push_back(-1);
        name = quillo::current_thread_name();
    }));
    // Safe to read without a lock, since sync returned after the last write.
    ASSERT_EQ(order.size(), 51u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(order.back(), -1);
    EXPECT_EQ(name, "quillo.test.samples");

    // From the queue itself, sync runs directly instead of waiting for itself.
    std::promise<bool> inner;
    (*queue)->async([&] {
        bool ran = false;
        (*queue)->sync([&] { ran = true; });
        inner.set_value(ran && (*queue)->isCurrent());
    });
    EXPECT_TRUE(inner.get_future().get());
    // A throwing item does not end the queue.
    (*queue)->async([] { throw std::runtime_error("boom"); });
    bool after = false;
    EXPECT_TRUE((*queue)->sync([&] { after = true; }));
    EXPECT_TRUE(after);
}

TEST(SerialQueue, ShutdownDropsWaitingWorkAndReleasesAWaiter) {
    auto created = quillo::SerialQueue::create("quillo.test.stop");
    ASSERT_TRUE(created);
    std::unique_ptr<quillo::SerialQueue> queue = std::move(*created);
    std::promise<void> entered;
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    queue->async([&] {
        entered.set_value();
        while (!release) std::this_thread::sleep_for(1ms);
        ++ran;
    });
    entered.get_future().wait();
    for (int i = 0; i < 5; ++i) queue->async([&] { ++ran; });
    // Five async items and this one make the six pending items awaited next; the running item is
    // no longer counted.
    auto waiter = std::async(std::launch::async, [&] { return queue->sync([&] { ++ran; }); });
    while (queue->pending() < 6) std::this_thread::sleep_for(1ms);
    // Needs its own thread, since shutdown waits for the running item, which in turn waits for
    // release.
    std::thread destroyer([&] { queue->shutdown(); });
    // Gives shutdown time to take effect before the running item ends; otherwise the queue could
    // start the next one.
    std::this_thread::sleep_for(30ms);
    release = true;
    destroyer.join();
    EXPECT_FALSE(waiter.get()) << "its item was dropped";
    EXPECT_EQ(ran.load(), 1) << "only the running item finished";
    EXPECT_FALSE(queue->async([&] { ++ran; }));
}

}  // namespace
