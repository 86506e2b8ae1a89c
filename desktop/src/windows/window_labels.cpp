/*
 * Answers from one fixed table what kind, panel class and HUD flag a window label has, and parses
 * JSON window options into shell::WindowConfig values. The label queries go through
 * find_window_label, so they agree on exact labels and on the screenshot editor prefix. The
 * embedded options text is handed out unparsed, and parse_window_configs reads text of that shape.
 * Table and text both state the labels and sizes of the reclaimable windows, so a change to one
 * has to be made in the other.
 */
#include "windows/window_labels.h"

#include <array>

#include "quillo/common/json.h"

namespace quillo::desktop::window_management {

namespace {

using enum WindowKind;
using enum PanelClass;

// The prefix row must stay last, because find_window_label returns kLabels.back() for screenshot
// editors. Lower the array size when removing a row: otherwise a blank row fills the end and
// becomes back().
constexpr std::array<WindowLabel, 12> kLabels = {{
    {"main", fixed, 1040, 720, 900, 620, none, false},
    {"capture-picker", fixed, 1040, 720, 320, 240, capture_picker, true},
    {"recorder", fixed, 760, 104, 620, 70, none, true},
    {"recording-overlay", fixed, 360, 104, 70, 70, none, true},
    {"screenshot-actions", fixed, 176, 176, 176, 176, screenshot_actions, true},
    {"scrolling-capture-frame", fixed, 1040, 720, 320, 240, none, true},
    {"scrolling-capture-controls", fixed, 232, 274, 0, 0, screenshot_actions, true},
    {"recorder-camera", reclaimable, 160, 160, 120, 120, none, true},
    {"capture-bounds", reclaimable, 1040, 720, 320, 240, none, true},
    {"menu-bar-popover", reclaimable, 360, 472, 360, 472, none, true},
    {"zoom-editor", editor, 0, 0, 0, 0, none, false},
    {"screenshot-editor-", editor, 0, 0, 0, 0, none, false},
}};

// Window options of the three reclaimable windows, in the application framework's keys.
constexpr std::string_view kReclaimableConfigs = R"([
{"label":"recorder-camera","title":"Quillo Camera Preview","url":"index.html?window=recorder-camera","width":160,"height":160,"minWidth":120,"minHeight":120,"resizable":false,"fullscreen":false,"alwaysOnTop":true,"skipTaskbar":true,"decorations":false,"transparent":true,"backgroundColor":"#00000000","center":false,"focus":false,"hiddenTitle":true,"acceptFirstMouse":true,"backgroundThrottling":"throttle","visible":false,"visibleOnAllWorkspaces":true,"shadow":false},
{"label":"capture-bounds","title":"Quillo Capture Bounds","url":"index.html?window=capture-bounds","width":1040,"height":720,"minWidth":320,"minHeight":240,"resizable":false,"fullscreen":false,"alwaysOnTop":true,"skipTaskbar":true,"decorations":false,"transparent":true,"backgroundColor":"#00000000","center":false,"focus":false,"hiddenTitle":true,"acceptFirstMouse":false,"backgroundThrottling":"throttle","visible":false,"visibleOnAllWorkspaces":true,"shadow":false},
{"label":"menu-bar-popover","title":"Quillo Menu","url":"index.html?window=menu-bar-popover","width":360,"height":472,"minWidth":360,"minHeight":472,"resizable":false,"fullscreen":false,"alwaysOnTop":true,"skipTaskbar":true,"decorations":false,"transparent":true,"backgroundColor":"#00000000","center":false,"focus":true,"hiddenTitle":true,"acceptFirstMouse":true,"backgroundThrottling":"throttle","visible":false,"visibleOnAllWorkspaces":true,"shadow":false}
])";

// Only the label is required. A missing title becomes empty, a missing url "index.html", and other
// absent options keep the defaults of WindowConfig. Keys not read here, such as "fullscreen", have
// no effect on the result.
Result<shell::WindowConfig> read_config(const json::Value& v) {
    auto o = TRY(v.object("struct WindowConfig"));
    shell::WindowConfig c;
    c.label = TRY(o.required<std::string>("label"));
    c.title = TRY(o.optional<std::string>("title")).value_or("");
    c.url = TRY(o.optional<std::string>("url")).value_or("index.html");
    // Reads a double and cuts off the fraction, so 160.9 gives 160. An absent key leaves out
    // untouched; an error is passed up by the TRY around each call.
    auto number = [&](std::string_view key, int& out) -> Status {
        if (auto n = TRY(o.optional<double>(key))) out = static_cast<int>(*n);
        return {};
    };
    TRY(number("width", c.width));
    TRY(number("height", c.height));
    TRY(number("minWidth", c.min_width));
    TRY(number("minHeight", c.min_height));
    auto flag = [&](std::string_view key, bool& out) -> Status {
        if (auto b = TRY(o.optional<bool>(key))) out = *b;
        return {};
    };
    TRY(flag("resizable", c.resizable));
    TRY(flag("alwaysOnTop", c.always_on_top));
    TRY(flag("skipTaskbar", c.skip_taskbar));
    TRY(flag("decorations", c.decorations));
    TRY(flag("transparent", c.transparent));
    TRY(flag("center", c.center));
    TRY(flag("focus", c.focus));
    TRY(flag("hiddenTitle", c.hidden_title));
    TRY(flag("acceptFirstMouse", c.accept_first_mouse));
    TRY(flag("visible", c.visible));
    TRY(flag("visibleOnAllWorkspaces", c.visible_on_all_workspaces));
    TRY(flag("shadow", c.shadow));
    // Only "disabled" turns throttling off; "throttle" or another string turns it on, and an
    // absent key keeps the default.
    if (auto t = TRY(o.optional<std::string>("backgroundThrottling"))) c.background_throttling = *t != "disabled";
    // The camera bubble is the one page that opens the camera.
    c.media_capture = c.label == "recorder-camera";
    return c;
}

}  // namespace

// The span points into a static table, so it stays valid for the whole run.
std::span<const WindowLabel> window_labels() { return kLabels; }

bool is_screenshot_editor(std::string_view label) { return label.starts_with(kScreenshotEditorPrefix); }

std::optional<WindowLabel> find_window_label(std::string_view label) {
    // Editor labels carry a suffix and would not equal a row, so the prefix is tested first. The
    // returned row holds the prefix as its label, not the label asked for.
    if (is_screenshot_editor(label)) return kLabels.back();
    for (const auto& row : kLabels) {
        if (row.label == label) return row;
    }
    return std::nullopt;
}

// False for unknown labels too: "recorder-camera" gives true, "recorder" is fixed and gives false.
bool is_reclaimable(std::string_view label) {
    auto row = find_window_label(label);
    return row && row->kind == WindowKind::reclaimable;
}

bool is_hud_label(std::string_view label) {
    auto row = find_window_label(label);
    return row && row->hud;
}

// An unknown label and a known one without a panel both give none; use find_window_label to tell
// them apart.
PanelClass panel_class_for(std::string_view label) {
    auto row = find_window_label(label);
    return row ? row->panel : PanelClass::none;
}

// Empty when there is no panel class, so callers should test for that before using the name.
std::string_view panel_class_name(PanelClass panel) {
    switch (panel) {
        case PanelClass::capture_picker: return "QuilloCapturePickerPanel";
        case PanelClass::screenshot_actions: return "QuilloScreenshotActionsPanel";
        case PanelClass::none: break;
    }
    return "";
}

std::string_view reclaimable_window_config_text() { return kReclaimableConfigs; }

// Expects an array of objects at the top level, as in the embedded text. Malformed JSON returns
// the parser's error before an item is read.
Result<std::vector<shell::WindowConfig>> parse_window_configs(std::string_view text) {
    auto doc = TRY(json::parse(text));
    return doc.items([](const json::Value& v) { return read_config(v); });
}

}  // namespace quillo::desktop::window_management
