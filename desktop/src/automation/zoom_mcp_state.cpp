/*
 * Keeps two things for threads that wait on the page, each under its own mutex: whether a page is
 * ready, and which slot belongs to which request id. register_request hands out a slot to wait on;
 * take removes it from the table for whoever brings the answer to deliver, and forget removes and
 * closes it. State changes under the lock, and waiters are notified after it is released.
 */
#include "automation/zoom_mcp_state.h"

namespace quillo::desktop::zoom_mcp {

void AnswerSlot::deliver(PageAnswer answer) {
    {
        std::lock_guard lock(mutex_);
        // The first answer wins; a second one, or one after close, is dropped.
        if (answer_ || closed_) return;
        answer_ = std::move(answer);
    }
    cv_.notify_all();
}

void AnswerSlot::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

AnswerSlot::Wait AnswerSlot::wait(std::chrono::milliseconds limit, PageAnswer& out) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return answer_.has_value() || closed_; })) return Wait::timed_out;
    // The answer is tested before closed_, so one delivered just before close still arrives.
    if (!answer_) return Wait::closed;
    out = std::move(*answer_);
    return Wait::answered;
}

void ZoomMcpState::report_ready(bool ready, const std::optional<std::string>& instance) {
    {
        std::lock_guard lock(ready_mutex_);
        if (ready) {
            ready_ = true;
            instance_ = instance;
        } else if (!instance || !instance_ || *instance == *instance_) {
            ready_ = false;
            instance_.reset();
        }
    }
    ready_cv_.notify_all();
}

void ZoomMcpState::reset_ready() {
    {
        std::lock_guard lock(ready_mutex_);
        ready_ = false;
        instance_.reset();
    }
    ready_cv_.notify_all();
}

bool ZoomMcpState::ready() const {
    std::lock_guard lock(ready_mutex_);
    return ready_;
}

bool ZoomMcpState::wait_ready(std::chrono::milliseconds limit) {
    std::unique_lock lock(ready_mutex_);
    return ready_cv_.wait_for(lock, limit, [&] { return ready_; });
}

std::shared_ptr<AnswerSlot> ZoomMcpState::register_request(const std::string& id) {
    auto slot = std::make_shared<AnswerSlot>();
    std::shared_ptr<AnswerSlot> old;
    {
        std::lock_guard lock(pending_mutex_);
        auto& entry = pending_[id];
        old = std::exchange(entry, slot);
    }
    // Reusing an id wakes the earlier waiter with closed, so it need not sit out its limit.
    if (old) old->close();
    return slot;
}

std::shared_ptr<AnswerSlot> ZoomMcpState::take(const std::string& id) {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return nullptr;
    auto slot = std::move(it->second);
    pending_.erase(it);
    return slot;
}

void ZoomMcpState::forget(const std::string& id) {
    if (auto slot = take(id)) slot->close();
}

std::size_t ZoomMcpState::pending_count() const {
    std::lock_guard lock(pending_mutex_);
    return pending_.size();
}

}  // namespace quillo::desktop::zoom_mcp
