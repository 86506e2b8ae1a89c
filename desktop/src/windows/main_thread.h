// Native window work runs on the main thread: at once when already there, otherwise queued on the
// event loop and waited for with a limit. A step that misses the limit still runs later; its
// answer is dropped.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quillo/common/result.h"
#include "shell/application.h"

namespace quillo::desktop::window_management {

// Runs step (a copyable callable answering a Result) on the main thread. Without an answer within
// limit it fails with timeout_text, by default "Timed out waiting for {wait_label}.". The step
// must own what it uses: after a time-out it runs when the caller is gone.
template <class F>
auto on_main_thread(shell::Application& app, std::string_view wait_label, F step,
                    std::chrono::milliseconds limit = shell::kMainThreadLimit, std::string_view timeout_text = {})
    -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (app.backend().is_main_thread()) return step();
    auto slot = std::make_shared<std::optional<R>>();
    auto ran = app.on_main_thread([slot, step = std::move(step)]() mutable { slot->emplace(step()); }, limit,
                                  wait_label);
    if (ran && *slot) return std::move(**slot);
    if (!timeout_text.empty()) return R(fail(std::string(timeout_text)));
    return R(fail("Timed out waiting for {}.", wait_label));
}

}  // namespace quillo::desktop::window_management
