/*
 * Runs queued functions one at a time, in the order they were added, on a thread that the queue
 * owns. async() appends under mutex_ and wakes run(), which takes an item out under the lock but
 * calls it with the lock released, so an item may itself call async(). sync() wraps its function
 * in such an item and waits for it. shutdown() sets closing_, after which queued items are dropped
 * and new ones refused.
 */
#include "quillo/common/serial_queue.h"

#include <system_error>

#include "quillo/common/threads.h"
#include "quillo/common/timer.h"

namespace quillo {

Result<std::unique_ptr<SerialQueue>> SerialQueue::create(std::string name) {
    std::unique_ptr<SerialQueue> queue(new SerialQueue(std::move(name)));
    try {
        // The thread captures a raw pointer, so the queue must already be at its final heap
        // address here.
        queue->thread_ = std::thread([q = queue.get()] { q->run(); });
    } catch (const std::system_error& e) {
        return fail("Could not start thread {}: {}", queue->name_, e.what());
    }
    return queue;
}

SerialQueue::~SerialQueue() { shutdown(); }

void SerialQueue::shutdown() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        items_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        if (isCurrent())
            thread_.detach();
        else
            thread_.join();
    }
}

void SerialQueue::run() {
    set_current_thread_name(name_);
    for (;;) {
        std::function<void()> item;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return closing_ || !items_.empty(); });
            if (closing_) return;
            item = std::move(items_.front());
            items_.pop_front();
        }
        run_guarded(name_, item);
    }
}

bool SerialQueue::async(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (closing_) return false;
        items_.push_back(std::move(fn));
    }
    wake_.notify_one();
    return true;
}

bool SerialQueue::sync(const std::function<void()>& fn) {
    // Waiting here from within an item would block the only thread able to run fn.
    if (isCurrent()) {
        run_guarded(name_, fn);
        return true;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool started = false;
        bool ran = false;
    };
    auto done = std::make_shared<Done>();
    // fn is copied: a shutdown may end this wait while a just-taken item is about to run.
    bool queued = async([done, fn, name = name_] {
        {
            std::lock_guard lock(done->mutex);
            done->started = true;
        }
        run_guarded(name, fn);
        std::lock_guard lock(done->mutex);
        done->ran = true;
        done->cv.notify_all();
    });
    if (!queued) return false;
    std::unique_lock lock(done->mutex);
    // A shutdown drops the item unless it already runs; a running item always ends (the
    // queue's destructor joins its thread after it).
    for (;;) {
        // A dropped item never signals cv, so the wait ends every 50 ms to look at closing_.
        if (done->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done->ran; })) return true;
        if (done->started) continue;
        std::lock_guard state(mutex_);
        if (closing_) return false;
    }
}

// The item now running is not counted, since run() removes it before the call.
std::size_t SerialQueue::pending() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace quillo
