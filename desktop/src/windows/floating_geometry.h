// Where the floating windows go: pure functions over monitor records (physical pixels with a
// scale factor) answering sizes and positions in logical points. The window code only applies
// their answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quillo/common/json.h"
#include "quillo/common/result.h"
#include "shell/types.h"

namespace quillo::desktop::window_management {

// The screen edge the recorder bar sits on.
enum class BarPosition : std::uint8_t { top, right, bottom, left };
bool is_vertical(BarPosition edge);
std::string_view bar_position_name(BarPosition edge);

struct PointF {
    double x = 0, y = 0;
    bool operator==(const PointF&) const = default;
};
struct SizeF {
    double width = 0, height = 0;
    bool operator==(const SizeF&) const = default;
};
struct RectF {
    double x = 0, y = 0, width = 0, height = 0;
    double right() const { return x + width; }
    double bottom() const { return y + height; }
    bool operator==(const RectF&) const = default;
};

// A recording's target as the placement needs it: a display by index, or a rectangle in global
// display points (a region, or a window's frame, with the window's X11 id).
struct RecordingCaptureTarget {
    enum class Kind { display, region, window };
    Kind kind = Kind::display;
    std::uint32_t display_index = 0;
    RectF bounds;
    // The X11 window id of a window target (0 otherwise).
    std::uint32_t window_id = 0;
    bool operator==(const RecordingCaptureTarget&) const = default;
};

// The scale factor when it is a positive finite number, else 1.
double effective_scale(double scale_factor);
// The whole monitor, and its work area (the whole monitor when it reports none), in points.
RectF logical_frame(const shell::Monitor& m);
RectF logical_work_area(const shell::Monitor& m);

// The monitor for a target: a display by its index; a rectangle by the largest overlap with a
// monitor's whole frame, the later monitor winning ties. None when nothing fits.
std::optional<std::size_t> monitor_index_for_target(const std::vector<shell::Monitor>& monitors,
                                                    const RecordingCaptureTarget& target);

inline constexpr double kEdgeMargin = 12;
inline constexpr double kTopMargin = 24;
// A horizontal bar's window: the bar and its 12-point margins (78) and room on the inner side for
// a button's tooltip (which would otherwise be cut by the window's edge).
inline constexpr double kBarWindowHeight = 104;
// A vertical bar's window: the bar and its margins (96) and room on the inner side for a button's
// tooltip, which opens beside the bar.
inline constexpr double kBarTooltipSideRoom = 160;
inline constexpr double kBarWindowWidth = 96 + kBarTooltipSideRoom;
// A recorder window taller than this has its source menu open (320).
inline constexpr double kBarMenuOpenAbove = kBarWindowHeight + 8;

// The recorder bar: kBarWindowWidth x 300 at a side edge; at the top or bottom W - 24 limited to 620..760 (760
// when that is not a positive finite number), kBarWindowHeight high, or 320 with its source menu
// open.
SizeF recorder_bar_size(BarPosition edge, const RectF& work, bool source_menu_open);
// A window of this size against an edge of the work area: 12 points in (24 at the top), centred
// along the edge, centring limited to the margins.
PointF edge_position(BarPosition edge, const RectF& work, SizeF size);
// The recording overlay when it goes by the formula.
SizeF overlay_size(BarPosition edge);

// Pixel rectangles for the overlay taking the bar's place.
struct PixelRect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelRect&) const = default;
};
// Centred on the bar, sharing its bottom edge: 360 x kBarWindowHeight points at the bar's scale (a
// bar taller than kBarMenuOpenAbove has its source menu open and the overlay keeps the closed
// height).
PixelRect overlay_at_bar(const PixelRect& bar, double scale);
// A fit of the overlay that keeps its centre and its top (edge top) or bottom (edge bottom).
PointF overlay_fit_in_place(const PixelRect& outer, double scale, SizeF requested, BarPosition edge);
// The bar grown or shrunk from the same bottom edge, in pixels, saturating.
shell::Point keep_bottom_edge(shell::Point old_position, std::int32_t old_height, std::int32_t new_height);

// The camera bubble: 24 points in from the right and bottom of the work area.
PointF camera_preview_position(const shell::Monitor& m, SizeF logical_size);

// The screenshot actions panel: 176 wide, 160 per card (at most 5) with 10 between and 16 more.
inline constexpr double kActionsPanelWidth = 176;
double actions_panel_height(std::uint32_t cards);
PointF actions_panel_position(const RectF& work, double height);

// The scrolling-capture controls: right of the region, else left of it, else inside its
// bottom-right corner; always inside the work area.
inline constexpr double kControlsWidth = 232;
// The height the controls page lays out (a 258-point panel in its 8-point inset), so that they
// are shown whole before the page asks for its height.
inline constexpr double kControlsInitialHeight = 274;
PointF scrolling_controls_position(const RectF& work, const RectF& region, double height);

// Points to the nearest whole unit the shell takes.
shell::Point to_shell_point(PointF p);
shell::Size to_shell_size(SizeF s);

}  // namespace quillo::desktop::window_management

template <>
struct quillo::json::Decode<quillo::desktop::window_management::BarPosition> {
    static quillo::Result<quillo::desktop::window_management::BarPosition> read(const quillo::json::Value& v);
};
