/*
 * Runs callbacks at set times, once or repeatedly, in real time on a service thread or in virtual
 * time inside advance(). Both services keep a map ordered by due time and then by a sequence
 * number, take the first entry out under the lock and call it with the lock released, so a
 * callback may schedule or cancel timers. A repeating timer goes back into the map after its
 * callback returns, unless it was cancelled meanwhile. run_guarded() keeps an exception in one
 * callback from ending the thread that calls it.
 */
#include "quillo/common/timer.h"

#include <exception>

#include "quillo/common/diagnostic.h"
#include "quillo/common/threads.h"

namespace quillo {

void run_guarded(std::string_view what, const std::function<void()>& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        native_diagnostic::write_line("{} failed: {}", what, e.what());
    } catch (...) {
        native_diagnostic::write_line("{} failed: unknown exception", what);
    }
}

// ---- real time ----

struct RealTimerService::State {
    struct Entry {
        TimerId id;
        // Zero marks a one-shot timer.
        Duration period;
        std::shared_ptr<std::function<void()>> fn;
    };
    std::mutex mutex;
    std::condition_variable wake;
    // The sequence number makes the keys unique, so timers due at the same instant can coexist and
    // run in the order they were queued.
    std::map<std::pair<MonoTime, std::uint64_t>, Entry> queue;
    std::uint64_t next_seq = 0;
    // Starts at 1, so that 0 in running can mean that no callback runs.
    TimerId next_id = 1;
    // The repeating timer whose callback runs now, and whether it was cancelled meanwhile.
    TimerId running = 0;
    bool running_cancelled = false;
    bool stopping = false;
    std::string name;

    void run() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (queue.empty()) {
                wake.wait(lock);
                continue;
            }
            auto it = queue.begin();
            // A copy, because the wait below releases the mutex and cancel() may erase the entry
            // meanwhile.
            MonoTime due = it->first.first;
            if (std::chrono::steady_clock::now() < due) {
                wake.wait_until(lock, due);
                continue;
            }
            Entry e = std::move(it->second);
            queue.erase(it);
            running = e.id;
            running_cancelled = false;
            lock.unlock();
            run_guarded(name, *e.fn);
            lock.lock();
            running = 0;
            if (e.period > Duration::zero() && !running_cancelled && !stopping) {
                // The next run keeps to the period's grid unless the callback overran it.
                MonoTime next = due + e.period;
                // With a period of 100 ms and a due time of 1000, a callback that ends at 1030
                // runs next at 1100; one that ends at 1250 is due again at once, and the grid then
                // counts from 1250.
                auto now = std::chrono::steady_clock::now();
                if (next < now) next = now;
                queue.emplace(std::pair(next, next_seq++), std::move(e));
            }
        }
        queue.clear();
    }

    TimerId add(Duration delay, Duration period, std::function<void()> fn) {
        std::lock_guard lock(mutex);
        TimerId id = next_id++;
        // A stopped service still hands out an id, but the callback is dropped.
        if (stopping) return id;
        if (delay < Duration::zero()) delay = Duration::zero();
        MonoTime due = std::chrono::steady_clock::now() + delay;
        queue.emplace(std::pair(due, next_seq++),
                      Entry{id, period, std::make_shared<std::function<void()>>(std::move(fn))});
        wake.notify_one();
        return id;
    }
};

RealTimerService::RealTimerService(std::string thread_name) : state_(std::make_shared<State>()) {
    state_->name = "Timer on " + thread_name;
    // The thread holds its own reference to the state, so run() can finish after the service
    // object is gone, as when a callback destroys it.
    auto state = state_;
    thread_ = std::thread([state, thread_name] {
        set_current_thread_name(thread_name);
        state->run();
    });
}

RealTimerService::~RealTimerService() { stop(); }

void RealTimerService::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->wake.notify_all();
    }
    if (!thread_.joinable()) return;
    // Stopped from one of its own callbacks: the thread ends by itself once the callback returns.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

TimerId RealTimerService::schedule_after(Duration delay, std::function<void()> fn) {
    return state_->add(delay, Duration::zero(), std::move(fn));
}

TimerId RealTimerService::schedule_every(Duration period, std::function<void()> fn) {
    // A period of zero or less becomes 1 ms, because add() would take zero for a one-shot timer.
    if (period <= Duration::zero()) period = std::chrono::milliseconds(1);
    return state_->add(period, period, std::move(fn));
}

// Returns true only when the entry was still waiting in the map. A callback already running is not
// waited for: it ends on its own, and a repeating one is then not queued again.
bool RealTimerService::cancel(TimerId id) {
    std::lock_guard lock(state_->mutex);
    for (auto it = state_->queue.begin(); it != state_->queue.end(); ++it) {
        if (it->second.id == id) {
            state_->queue.erase(it);
            return true;
        }
    }
    if (state_->running == id && !state_->running_cancelled) {
        state_->running_cancelled = true;
        // Only a repeating timer had anything left to cancel.
        return false;
    }
    return false;
}

// ---- virtual time ----

TimerId VirtualTimerService::add(Duration delay, Duration period, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    TimerId id = next_id_++;
    if (delay < Duration::zero()) delay = Duration::zero();
    queue_.emplace(std::pair(clock_.now() + delay, next_seq_++),
                   Entry{id, period, std::make_shared<std::function<void()>>(std::move(fn))});
    return id;
}

TimerId VirtualTimerService::schedule_after(Duration delay, std::function<void()> fn) {
    return add(delay, Duration::zero(), std::move(fn));
}

TimerId VirtualTimerService::schedule_every(Duration period, std::function<void()> fn) {
    if (period <= Duration::zero()) period = std::chrono::milliseconds(1);
    return add(period, period, std::move(fn));
}

bool VirtualTimerService::cancel(TimerId id) {
    std::lock_guard lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->second.id == id) {
            queue_.erase(it);
            return true;
        }
    }
    if (running_ == id) running_cancelled_ = true;
    return false;
}

std::size_t VirtualTimerService::advance(Duration d) {
    // With a timer every 10 ms, a first advance by 35 ms runs it at 10, 20 and 30 and returns 3.
    // Timers that callbacks add run in the same call if they fall due by end.
    const MonoTime end = clock_.now() + (d < Duration::zero() ? Duration::zero() : d);
    std::size_t ran = 0;
    for (;;) {
        Entry e;
        MonoTime due;
        {
            std::lock_guard lock(mutex_);
            auto it = queue_.begin();
            if (it == queue_.end() || it->first.first > end) break;
            due = it->first.first;
            e = std::move(it->second);
            queue_.erase(it);
            running_ = e.id;
            running_cancelled_ = false;
        }
        // The clock moves before the call, so that a callback sees the time it was due at and not
        // the end of the whole step.
        if (due > clock_.now()) clock_.advance(due - clock_.now());
        run_guarded("Virtual timer", *e.fn);
        ++ran;
        std::lock_guard lock(mutex_);
        running_ = 0;
        if (e.period > Duration::zero() && !running_cancelled_)
            queue_.emplace(std::pair(due + e.period, next_seq_++), std::move(e));
    }
    if (end > clock_.now()) clock_.advance(end - clock_.now());
    return ran;
}

std::size_t VirtualTimerService::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::optional<MonoTime> VirtualTimerService::next_due() const {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.first;
}

}  // namespace quillo
