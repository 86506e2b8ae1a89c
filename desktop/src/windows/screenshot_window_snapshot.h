// The program's own windows that were visible when a capture began: they stay where they are and
// may appear in the image.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quillo::desktop::window_management {

struct ScreenshotWindowSnapshot {
    std::optional<std::uint32_t> main_window_number;
    std::optional<std::uint32_t> zoom_editor_window_number;
    std::vector<std::uint32_t> screenshot_editor_window_numbers;

    // Main, then the zoom editor, then the editors in order: the windows the capture program may show.
    std::vector<std::uint32_t> window_ids() const {
        std::vector<std::uint32_t> out;
        if (main_window_number) out.push_back(*main_window_number);
        if (zoom_editor_window_number) out.push_back(*zoom_editor_window_number);
        out.insert(out.end(), screenshot_editor_window_numbers.begin(), screenshot_editor_window_numbers.end());
        return out;
    }
    bool operator==(const ScreenshotWindowSnapshot&) const = default;
};

}  // namespace quillo::desktop::window_management
