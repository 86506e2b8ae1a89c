// The asynchronous task runtime: a pool for async work and a separate pool for blocking work
// (files, processes, network, credential store). Task bodies never let an exception escape.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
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

// Runs fn on the blocking pool and waits for its result, at most `limit` when one is given (a
// body that bounds its own waits may go without). When no result comes, because the limit passed,
// fn threw or a stopping pool dropped it, the answer is failed(cause); a task that overran runs on
// to its end and its result is dropped.
template <class T>
Result<T> run_blocking(TaskRuntime& runtime, std::string_view what, std::function<Result<T>()> fn,
                       std::optional<std::chrono::milliseconds> limit,
                       const std::function<std::string(std::string_view cause)>& failed) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    runtime.spawn_blocking(what, [promise, fn = std::move(fn)]() mutable {
        try {
            promise->set_value(fn());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    try {
        if (limit && future.wait_for(*limit) != std::future_status::ready) {
            return fail(failed("it did not finish in time"));
        }
        return future.get();
    } catch (const std::exception& e) {
        return fail(failed(e.what()));
    } catch (...) {
        return fail(failed("the task ended abnormally"));
    }
}

// The same with one answer for every failure: "{what} did not complete.".
template <class T>
Result<T> run_blocking(TaskRuntime& runtime, std::string_view what, std::function<Result<T>()> fn,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const std::string text = fmt::format("{} did not complete.", what);
    return run_blocking<T>(runtime, what, std::move(fn), limit, [&](std::string_view) { return text; });
}

}  // namespace quillo::shell
