// The asynchronous task runtime: a pool for async work and a separate pool for blocking work
// (files, processes, network, credential store, dialogs). Task bodies never let an exception
// escape.
//
// No command holds a shared thread while it waits. Command bodies are plain functions that call
// run_blocking where they wait; the runtime makes that wait cheap for everyone else:
// - The async pool keeps its workers serving. A worker that enters a wait (run_blocking, or any
//   code under a Waiting scope) leaves the pool for the wait: the pool puts another thread in its
//   place at once (a spare one when there is one) and the waiting thread, renamed
//   "quillo-wait-{task}", becomes the command's own until the wait ends. So the async workers
//   never wait, however many commands wait and for however long.
// - The blocking pool grows: a job that finds no idle thread gets a new one (up to a high cap),
//   so a dialog left open or a 2 GiB upload never queues a list refresh behind it.
// - Threads beyond each pool's base count retire after a while without work.
// Continuations (stackful coroutines resumed on any worker) would free even the waiting thread,
// but command bodies hold locks and thread-bound state across a wait (the sign-in's key exchange
// holds the pending-attempt lock across its Secret Service write), which a body resumed on
// another thread would break. The
// hand-off keeps them sound, and bench/command_waits_bench.cpp measures its price: a light
// command's p95 with eight long waits in flight against its idle p95.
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
#include "quillo/common/timer.h"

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

    // The calling thread waits while this lives. On an async worker the pool replaces the
    // worker for the wait; elsewhere it changes nothing.
    class Waiting {
    public:
        Waiting(TaskRuntime& runtime, std::string_view what) : runtime_(&runtime), left_(runtime.begin_wait(what)) {}
        ~Waiting() {
            if (left_) runtime_->end_wait();
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        TaskRuntime* runtime_;
        bool left_;
    };

protected:
    // Whether the calling thread left an async pool for a wait (then end_wait follows).
    virtual bool begin_wait(std::string_view) { return false; }
    virtual void end_wait() {}
};

// Thread pools: async_threads workers always serving, blocking_threads kept for blocking work;
// threads beyond those retire after keep_alive without work.
std::unique_ptr<TaskRuntime> make_thread_pool_runtime(std::size_t async_threads = 2, std::size_t blocking_threads = 4,
                                                      std::chrono::milliseconds keep_alive = std::chrono::seconds{30});

// Runs every task at once on the calling thread: for tests that want the effect, not the thread.
std::unique_ptr<TaskRuntime> make_inline_runtime();

// Runs fn on the blocking pool and waits for its result, at most `limit` when one is given (a
// body that bounds its own waits may go without); the wait holds no async worker. When no result
// comes, because the limit passed, fn threw or a stopping pool dropped it, the answer is
// failed(cause); a task that overran runs on to its end and its result is dropped. With timers,
// the limit runs on their clock (tests pass virtual time), starting before fn does.
template <class T>
Result<T> run_blocking(TaskRuntime& runtime, std::string_view what, std::function<Result<T>()> fn,
                       std::optional<std::chrono::milliseconds> limit,
                       const std::function<std::string(std::string_view cause)>& failed,
                       TimerService* timers = nullptr) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    // The first of the task's end and the limit's timer answers.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto overran = std::make_shared<std::atomic<bool>>(false);
    std::optional<TimerId> timer;
    if (limit && timers) {
        timer = timers->schedule_after(*limit, [promise, answered, overran] {
            if (answered->exchange(true)) return;
            overran->store(true);
            promise->set_value(fail(std::string()));
        });
    }
    runtime.spawn_blocking(what, [promise, answered, fn = std::move(fn)]() mutable {
        try {
            auto r = fn();
            if (!answered->exchange(true)) promise->set_value(std::move(r));
        } catch (...) {
            if (!answered->exchange(true)) promise->set_exception(std::current_exception());
        }
    });
    TaskRuntime::Waiting waiting(runtime, what);
    try {
        if (limit && !timers && future.wait_for(*limit) != std::future_status::ready) {
            return fail(failed("it did not finish in time"));
        }
        future.wait();
        if (timer) timers->cancel(*timer);
        if (overran->load()) return fail(failed("it did not finish in time"));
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
