// The asynchronous task runtime: a pool for async work and a separate pool for blocking work
// (files, processes, network, credential store). Task bodies never let an exception escape.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace quillo::shell
