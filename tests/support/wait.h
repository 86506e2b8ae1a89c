// Polling a condition in tests that watch another process, thread or the X server.
#pragma once

#include <chrono>
#include <thread>

namespace quillo::test {

// True once pred holds, checked every step; after limit, pred's last answer.
template <class P>
bool wait_until(P pred, std::chrono::milliseconds limit, std::chrono::milliseconds step = std::chrono::milliseconds{10}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace quillo::test
