// The program's window labels: which windows live for the whole run, which are built on demand
// and reclaimed when idle, their sizes, their panel kind and whether they float as heads-up panels.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/result.h"
#include "shell/types.h"

namespace quillo::desktop::window_management {

enum class WindowKind { fixed, reclaimable, editor };
// The panel kinds with their own key rules (none: an ordinary window).
enum class PanelClass { none, capture_picker, screenshot_actions };

struct WindowLabel {
    std::string_view label;
    WindowKind kind;
    int width, height, min_width, min_height;  // 0: set by the creator
    PanelClass panel;
    bool hud;
};

inline constexpr std::string_view kScreenshotEditorPrefix = "screenshot-editor-";

// Every fixed label and the "zoom-editor"; image editors match by prefix.
std::span<const WindowLabel> window_labels();
// The row of a label (an image editor's label gives the editors' row), or none.
std::optional<WindowLabel> find_window_label(std::string_view label);

bool is_reclaimable(std::string_view label);
bool is_hud_label(std::string_view label);
bool is_screenshot_editor(std::string_view label);
PanelClass panel_class_for(std::string_view label);
// The runtime name of a panel kind ("QuilloCapturePickerPanel"), "" for none.
std::string_view panel_class_name(PanelClass panel);

// The built-in configuration of the reclaimable windows, as text; parsed each time one is built.
std::string_view reclaimable_window_config_text();
// Reads a configuration list; errors carry the reader's text.
Result<std::vector<shell::WindowConfig>> parse_window_configs(std::string_view text);

}  // namespace quillo::desktop::window_management
