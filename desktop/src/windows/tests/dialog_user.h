// Answers the desktop's dialogs under a virtual display as a user would, with xdotool.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/virtual_display.h"

namespace quillo::desktop::testing {

// Waits for the mapped window titled title, focuses it and runs each xdotool command in turn;
// false when no such window showed within 20 s.
inline bool answer_dialog(test::VirtualDisplay& display, const std::string& title,
                          const std::vector<std::vector<std::string>>& commands) {
    using namespace std::chrono_literals;
    std::optional<unsigned long> id;
    for (auto until = std::chrono::steady_clock::now() + 20s; !id && std::chrono::steady_clock::now() < until;) {
        if (auto w = display.windows_titled(title); w && w->count(title) && display.is_mapped(w->at(title)).value_or(false))
            id = w->at(title);
        else std::this_thread::sleep_for(50ms);
    }
    if (!id) return false;
    std::this_thread::sleep_for(300ms);
    (void)display.run_client("xdotool", {"windowactivate", "--sync", std::to_string(*id)});
    for (const auto& c : commands) (void)display.run_client("xdotool", c);
    return true;
}

}  // namespace quillo::desktop::testing
