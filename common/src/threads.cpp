/*
 * Starts named threads and tells how many processors may be used. start_thread() wraps the body so
 * that the new thread first takes its name, and an exception ends in a diagnostic line instead of
 * ending the process. The full name is kept per thread in t_name, while the kernel gets the form
 * shortened by os_thread_name().
 */
#include "quillo/common/threads.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "quillo/common/diagnostic.h"

namespace quillo {
namespace {

thread_local std::string t_name;

std::string describe_current_exception() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

std::string os_thread_name(std::string_view name) {
    constexpr std::size_t kMax = 15;  // the kernel's limit, without the terminating zero
    if (name.size() <= kMax) return std::string(name);
    // With 14 ASCII letters and then a two-byte character, name[15] is a continuation byte, so cut
    // goes back to 14 and the whole character is dropped.
    std::size_t cut = kMax;
    // Do not split a UTF-8 sequence: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
    t_name = std::string(name);
    ::pthread_setname_np(::pthread_self(), os_thread_name(name).c_str());
}

const std::string& current_thread_name() { return t_name; }

int usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors the thread's affinity mask allows: 2 when it is pinned to 2 of 8. The
    // fallback below may report 0 for unknown, hence the minimum of 1.
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

Result<NamedThread> start_thread(std::string name, std::function<void(std::stop_token)> body) {
    NamedThread t;
    t.name_ = name;
    try {
        t.thread_ = std::jthread([name = std::move(name), body = std::move(body)](std::stop_token stop) {
            try {
                set_current_thread_name(name);
                body(std::move(stop));
            } catch (...) {
                native_diagnostic::write_line("Thread {} failed: {}", name, describe_current_exception());
            }
        });
    } catch (const std::system_error& e) {
        return fail("Could not start thread {}: {}", t.name_, e.what());
    }
    return t;
}

Result<NamedThread> start_thread(std::string name, std::function<void()> body) {
    return start_thread(std::move(name), std::function<void(std::stop_token)>(
                                             [body = std::move(body)](std::stop_token) { body(); }));
}

}  // namespace quillo
