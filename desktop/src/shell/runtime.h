// The asynchronous task runtime: a pool for async work and a separate pool for blocking work
// (files, processes, network, credential store). Task bodies never let an exception escape.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "quillo/common/result.h"

namespace quillo::shell {

class TaskRuntime {
public:
    virtual ~TaskRuntime() = default;
    // Runs fn on the async pool; what names the task in the log line of a task that fails.
    virtual void spawn(std::string_view what, std::function<void()> fn) = 0;
    // Runs fn on the blocking pool.
    virtual void spawn_blocking(std::string_view what, std::function<void()> fn) = 0;
    // Waits for queued and running tasks, then refuses new ones.
    virtual void shutdown() = 0;
};

// Boost.Asio thread pools.
std::unique_ptr<TaskRuntime> make_thread_pool_runtime(std::size_t async_threads = 2, std::size_t blocking_threads = 4);

// Runs every task at once on the calling thread: for tests that want the effect, not the thread.
std::unique_ptr<TaskRuntime> make_inline_runtime();

// Runs fn on the blocking pool and waits at most `limit` for its result. A task that has not
// answered by then (or that the runtime refused, or that threw) gives "{what} did not complete."
// while the task itself runs on to its end.
template <class T>
Result<T> run_blocking(TaskRuntime& runtime, std::string_view what, std::function<Result<T>()> fn,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    runtime.spawn_blocking(what, [promise, fn = std::move(fn)] { promise->set_value(fn()); });
    auto not_done = [&] { return fail("{} did not complete.", what); };
    if (future.wait_for(limit) != std::future_status::ready) return not_done();
    try {
        return future.get();
    } catch (...) {
        return not_done();
    }
}

}  // namespace quillo::shell
