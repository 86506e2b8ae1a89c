#include "shell/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>

#include "quillo/common/diagnostic.h"

namespace quillo::shell {

namespace {

void run_guarded(std::string_view what, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        native_diagnostic::write_line("Task {} failed: {}", what, e.what());
    } catch (...) {
        native_diagnostic::write_line("Task {} failed", what);
    }
}

class PoolRuntime final : public TaskRuntime {
public:
    PoolRuntime(std::size_t async_threads, std::size_t blocking_threads)
        : async_(async_threads), blocking_(blocking_threads) {}
    ~PoolRuntime() override { shutdown(); }

    void spawn(std::string_view what, std::function<void()> fn) override { post(async_, what, std::move(fn)); }
    void spawn_blocking(std::string_view what, std::function<void()> fn) override {
        post(blocking_, what, std::move(fn));
    }
    void shutdown() override {
        if (stopped_.exchange(true)) return;
        async_.join();
        blocking_.join();
    }

private:
    void post(boost::asio::thread_pool& pool, std::string_view what, std::function<void()> fn) {
        if (stopped_.load()) return;
        boost::asio::post(pool, [name = std::string(what), fn = std::move(fn)] { run_guarded(name, fn); });
    }

    std::atomic<bool> stopped_{false};
    boost::asio::thread_pool async_;
    boost::asio::thread_pool blocking_;
};

class InlineRuntime final : public TaskRuntime {
public:
    void spawn(std::string_view what, std::function<void()> fn) override { run_guarded(what, fn); }
    void spawn_blocking(std::string_view what, std::function<void()> fn) override { run_guarded(what, fn); }
    void shutdown() override {}
};

}  // namespace

std::unique_ptr<TaskRuntime> make_thread_pool_runtime(std::size_t async_threads, std::size_t blocking_threads) {
    return std::make_unique<PoolRuntime>(async_threads, blocking_threads);
}

std::unique_ptr<TaskRuntime> make_inline_runtime() { return std::make_unique<InlineRuntime>(); }

}  // namespace quillo::shell
