// Shared states, one per type, registered once and found again by type for the life of the process.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>

#include <boost/core/demangle.hpp>

#include "quillo/common/result.h"

namespace quillo::shell {

class StateRegistry {
public:
    // Registering a type twice is a programming error; the caller treats it as fatal.
    template <class T>
    Status manage(std::shared_ptr<T> state) {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)), std::move(state));
        if (!inserted) {
            return fail("state of type {} is already registered", boost::core::demangle(typeid(T).name()));
        }
        return {};
    }

    // The registered state, or nullptr when the type was never registered.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return states_.size();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::any> states_;
};

}  // namespace quillo::shell
