// One mutex per shared state. An exception escaping while the lock is held poisons the state,
// after which every access reports the state's "... is unavailable." sentence.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "quillo/common/result.h"

namespace quillo {

template <class T>
class Guarded {
public:
    // unavailable: the sentence reported once poisoned, e.g. "Analytics state is unavailable."
    template <class... A>
    explicit Guarded(std::string unavailable, A&&... init)
        : unavailable_(std::move(unavailable)), value_(std::forward<A>(init)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs fn(T&) under the lock. A Result returned by fn is passed through; any other value is
    // wrapped. Exceptions never leave: they poison the state and become its unavailable error.
    template <class F>
    auto with(F&& fn) -> decltype(auto) {
        using R = std::invoke_result_t<F, T&>;
        using Out = std::conditional_t<is_result<R>::value, R, Result<R>>;
        std::lock_guard lock(mutex_);
        if (poisoned_.load(std::memory_order_acquire)) return Out(fail(unavailable_));
        try {
            if constexpr (is_result<R>::value) {
                return Out(fn(value_));
            } else if constexpr (std::is_void_v<R>) {
                fn(value_);
                return Out();
            } else {
                return Out(fn(value_));
            }
        } catch (...) {
            poisoned_.store(true, std::memory_order_release);
            return Out(fail(unavailable_));
        }
    }

    template <class F>
    auto with(F&& fn) const -> decltype(auto) {
        return const_cast<Guarded*>(this)->with([&](T& v) { return fn(static_cast<const T&>(v)); });
    }

    // A copy of the value, or the unavailable error.
    Result<T> snapshot() const {
        return with([](const T& v) { return v; });
    }

    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
    const std::string& unavailable_message() const { return unavailable_; }

    // Test hook: behave as though a holder had failed while holding the lock.
    void poison_for_test() {
        std::lock_guard lock(mutex_);
        poisoned_.store(true, std::memory_order_release);
    }

private:
    template <class R>
    struct is_result : std::false_type {};
    template <class V>
    struct is_result<std::expected<V, Error>> : std::true_type {};

    std::string unavailable_;
    mutable std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace quillo
