#include "shell/runtime.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quillo/common/diagnostic.h"
#include "quillo/common/threads.h"

namespace quillo::shell {

namespace {

using namespace std::chrono_literals;

void run_guarded(std::string_view what, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        native_diagnostic::write_line("Task {} failed: {}", what, e.what());
    } catch (...) {
        native_diagnostic::write_line("Task {} failed", what);
    }
}

struct Task {
    std::string what;
    std::function<void()> fn;
};

// A pool whose threads come and go: at least `base` threads serve the queue (threads in a wait
// do not count), a task that finds no idle thread gets a new one while fewer than `cap` serve,
// and a thread beyond the base retires after `keep_alive` without work.
class ElasticPool {
public:
    ElasticPool(std::string name, std::size_t base, std::size_t cap, std::chrono::milliseconds keep_alive)
        : name_(std::move(name)), base_(std::max<std::size_t>(base, 1)), cap_(std::max(cap, base_)),
          keep_alive_(keep_alive) {
        std::lock_guard lock(m_);
        while (serving() < base_ && start_locked()) {
        }
    }
    ~ElasticPool() { stop_and_join(); }

    void post(Task task) {
        std::lock_guard lock(m_);
        if (stopping_) return;
        queue_.push_back(std::move(task));
        if (queue_.size() > idle_ && serving() < cap_) start_locked();
        cv_.notify_one();
    }

    // The calling thread, when it is one of ours, leaves for a wait: another takes its place.
    bool begin_wait(std::string_view what) {
        // A wait inside a wait has already left.
        if (current_pool() != this || in_wait()) return false;
        in_wait() = true;
        {
            std::lock_guard lock(m_);
            ++waiting_;
            if (serving() < base_ || (queue_.size() > idle_ && serving() < cap_)) start_locked();
        }
        set_current_thread_name(fmt::format("quillo-wait-{}", what));
        return true;
    }
    void end_wait() {
        in_wait() = false;
        set_current_thread_name(name_);
        std::lock_guard lock(m_);
        --waiting_;
    }

    // Runs what is queued, lets running tasks end, then joins every thread.
    void stop_and_join() {
        std::unique_lock lock(m_);
        stopping_ = true;
        cv_.notify_all();
        gone_.wait(lock, [&] {
            join_retired_locked();
            return threads_.empty();
        });
    }

private:
    static ElasticPool*& current_pool() {
        thread_local ElasticPool* pool = nullptr;
        return pool;
    }
    static bool& in_wait() {
        thread_local bool waiting = false;
        return waiting;
    }
    // A retired thread stays in threads_ until it is joined, but serves no more: counted, it
    // would let every idle thread retire and keep posts from starting a new one.
    std::size_t serving() const { return threads_.size() - retired_.size() - waiting_; }

    bool start_locked() {
        join_retired_locked();
        try {
            std::thread t([this] { work(); });
            const auto id = t.get_id();
            threads_.emplace(id, std::move(t));
            return true;
        } catch (const std::exception& e) {
            // The queue still runs on the threads there are.
            native_diagnostic::write_line("Could not start a {} thread: {}", name_, e.what());
            return false;
        }
    }
    // A retired thread's last step was under this lock: joining it here waits only for its exit.
    void join_retired_locked() {
        for (auto id : retired_) {
            auto it = threads_.find(id);
            if (it == threads_.end()) continue;
            it->second.join();
            threads_.erase(it);
        }
        retired_.clear();
    }

    void work() {
        current_pool() = this;
        set_current_thread_name(name_);
        std::unique_lock lock(m_);
        for (;;) {
            if (!queue_.empty()) {
                Task task = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                run_guarded(task.what, task.fn);
                task = {};
                lock.lock();
                continue;
            }
            if (stopping_) break;
            ++idle_;
            const bool woken = cv_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woken && serving() > base_) break;
        }
        retired_.push_back(std::this_thread::get_id());
        gone_.notify_all();
    }

    const std::string name_;
    const std::size_t base_, cap_;
    const std::chrono::milliseconds keep_alive_;
    std::mutex m_;
    std::condition_variable cv_, gone_;
    std::deque<Task> queue_;
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread::id> retired_;
    std::size_t idle_ = 0, waiting_ = 0;
    bool stopping_ = false;
};

// The async pool never grows on a post (its workers only run), only for its workers' waits; the
// blocking pool grows for every job that finds no idle thread.
constexpr std::size_t kBlockingCap = 512;

class PoolRuntime final : public TaskRuntime {
public:
    PoolRuntime(std::size_t async_threads, std::size_t blocking_threads, std::chrono::milliseconds keep_alive)
        : async_("quillo-async", async_threads, async_threads, keep_alive),
          blocking_("quillo-blocking", blocking_threads, kBlockingCap, keep_alive) {}
    ~PoolRuntime() override { shutdown(); }

    void spawn(std::string_view what, std::function<void()> fn) override { post(async_, what, std::move(fn)); }
    void spawn_blocking(std::string_view what, std::function<void()> fn) override {
        post(blocking_, what, std::move(fn));
    }
    void shutdown() override {
        if (stopped_.exchange(true)) return;
        async_.stop_and_join();
        blocking_.stop_and_join();
    }

protected:
    bool begin_wait(std::string_view what) override { return async_.begin_wait(what); }
    void end_wait() override { async_.end_wait(); }

private:
    void post(ElasticPool& pool, std::string_view what, std::function<void()> fn) {
        if (stopped_.load()) return;
        pool.post(Task{std::string(what), std::move(fn)});
    }

    std::atomic<bool> stopped_{false};
    ElasticPool async_;
    ElasticPool blocking_;
};

class InlineRuntime final : public TaskRuntime {
public:
    void spawn(std::string_view what, std::function<void()> fn) override { run_guarded(what, fn); }
    void spawn_blocking(std::string_view what, std::function<void()> fn) override { run_guarded(what, fn); }
    void shutdown() override {}
};

}  // namespace

std::unique_ptr<TaskRuntime> make_thread_pool_runtime(std::size_t async_threads, std::size_t blocking_threads,
                                                      std::chrono::milliseconds keep_alive) {
    return std::make_unique<PoolRuntime>(async_threads, blocking_threads, keep_alive);
}

std::unique_ptr<TaskRuntime> make_inline_runtime() { return std::make_unique<InlineRuntime>(); }

}  // namespace quillo::shell
