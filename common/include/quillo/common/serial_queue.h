// A serial work queue on one named thread: work runs one item at a time, in submission order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quillo/common/result.h"

namespace quillo {

class SerialQueue {
public:
    // Starts the queue's thread, named name.
    static Result<std::unique_ptr<SerialQueue>> create(std::string name);
    // Drops the work not yet started and joins the thread after the running item.
    ~SerialQueue();
    // The same, while the object stays; later work is refused.
    void shutdown();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Queues fn; false once the queue is shutting down. Exceptions from fn are caught and logged.
    bool async(std::function<void()> fn);
    // Runs fn after everything queued before it and waits for it; runs it directly when called
    // from the queue's own thread. False when the queue shut down before fn ran.
    bool sync(const std::function<void()>& fn);
    // Whether the calling thread is the queue's.
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
    std::size_t pending() const;
    const std::string& name() const { return name_; }

private:
    explicit SerialQueue(std::string name) : name_(std::move(name)) {}
    void run();

    std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> items_;
    bool closing_ = false;
    std::thread thread_;
};

}  // namespace quillo
