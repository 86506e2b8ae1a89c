// What automation requests share: the zoom editor page's readiness and the table that pairs each
// request sent to the page with the tool call waiting for its answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace quillo::desktop::zoom_mcp {

// The page's answer: a value, or the page's error message.
struct PageAnswer {
    std::variant<nlohmann::json, std::string> outcome;
};

// A one-shot answer slot; the waiting call owns it.
class AnswerSlot {
public:
    enum class Wait { answered, closed, timed_out };
    void deliver(PageAnswer answer);
    void close();
    Wait wait(std::chrono::milliseconds limit, PageAnswer& out);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<PageAnswer> answer_;
    bool closed_ = false;
};

class ZoomMcpState {
public:
    // A report of the page. A page instance that is not the current one cannot take readiness
    // away from the current page (a late "not ready" of a page that was replaced).
    void report_ready(bool ready, const std::optional<std::string>& instance);
    // The window was created or destroyed: whatever page reported before is gone.
    void reset_ready();
    bool ready() const;
    // Until ready, at most limit; whether it became ready.
    bool wait_ready(std::chrono::milliseconds limit);

    std::shared_ptr<AnswerSlot> register_request(const std::string& id);
    std::shared_ptr<AnswerSlot> take(const std::string& id);
    void forget(const std::string& id);
    std::size_t pending_count() const;

private:
    mutable std::mutex ready_mutex_;
    std::condition_variable ready_cv_;
    bool ready_ = false;
    std::optional<std::string> instance_;

    mutable std::mutex pending_mutex_;
    std::map<std::string, std::shared_ptr<AnswerSlot>> pending_;
};

}  // namespace quillo::desktop::zoom_mcp
