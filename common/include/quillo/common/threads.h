// Named threads whose bodies can never let an exception escape.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "quillo/common/result.h"

namespace quillo {

// A started named thread (a std::jthread). Destroying it requests stop and joins, so bodies
// that run long must poll their stop token (or another cancel flag).
class NamedThread {
public:
    NamedThread() = default;
    NamedThread(NamedThread&&) noexcept = default;
    NamedThread& operator=(NamedThread&&) noexcept = default;
    ~NamedThread() = default;

    const std::string& name() const { return name_; }
    bool joinable() const { return thread_.joinable(); }
    void request_stop() { thread_.request_stop(); }
    void join() { if (thread_.joinable()) thread_.join(); }
    void detach() { if (thread_.joinable()) thread_.detach(); }
    std::thread::id id() const { return thread_.get_id(); }

private:
    friend Result<NamedThread> start_thread(std::string, std::function<void(std::stop_token)>);
    std::string name_;
    std::jthread thread_;
};

// Starts body on a new thread named name ("quillo-..."). The OS name is cut to 15 bytes (at a
// UTF-8 boundary); the full name is what current_thread_name() returns. An exception escaping
// body is caught and logged as "Thread {name} failed: {error}".
Result<NamedThread> start_thread(std::string name, std::function<void(std::stop_token)> body);
Result<NamedThread> start_thread(std::string name, std::function<void()> body);

// Names the calling thread (OS name cut to 15 bytes, full name kept for logs).
void set_current_thread_name(std::string_view name);
// The full name given by start_thread or set_current_thread_name; "" for unnamed threads.
const std::string& current_thread_name();

// The 15-byte OS form of a thread name.
std::string os_thread_name(std::string_view name);

// The processors this process may run on (its affinity mask, as taskset or a container sets
// it), at least 1; hardware_concurrency counts every processor of the machine instead.
int usable_processors();

}  // namespace quillo
