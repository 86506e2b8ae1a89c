/*
 * Computes sizes and positions for the recorder bar, its overlay, the camera bubble, the
 * screenshot panel and the scrolling controls. Monitor records in pixels are first divided by
 * their scale into points, and the placement functions then work from the resulting work area. The
 * overlay and bottom-edge helpers instead take pixel rectangles of a window already on screen.
 * Nothing here keeps state, so each answer depends on the arguments alone.
 */
#include "windows/floating_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillo::desktop::window_management {

namespace {

// Indexed by the numeric value of BarPosition, so the order must match the enum's; the decoder at
// the end of the file accepts the same four names.
constexpr std::string_view kEdgeNames[] = {"top", "right", "bottom", "left"};

// Callers add in 64 bits and narrow here, so a sum past the 32-bit range stops at its limit
// instead of overflowing.
std::int32_t saturate(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// The origin is divided as well as the size: a monitor at x 3840 with scale 2 starts at 1920
// points.
RectF divide(shell::Point p, shell::Size s, double scale) {
    return {p.x / scale, p.y / scale, s.width / scale, s.height / scale};
}

}  // namespace

bool is_vertical(BarPosition edge) { return edge == BarPosition::right || edge == BarPosition::left; }

std::string_view bar_position_name(BarPosition edge) { return kEdgeNames[static_cast<int>(edge)]; }

double effective_scale(double scale_factor) {
    return std::isfinite(scale_factor) && scale_factor > 0 ? scale_factor : 1.0;
}

RectF logical_frame(const shell::Monitor& m) { return divide(m.position, m.size, effective_scale(m.scale_factor)); }

RectF logical_work_area(const shell::Monitor& m) {
    if (m.work_size.width <= 0 || m.work_size.height <= 0) return logical_frame(m);
    return divide(m.work_position, m.work_size, effective_scale(m.scale_factor));
}

std::optional<std::size_t> monitor_index_for_target(const std::vector<shell::Monitor>& monitors,
                                                    const RecordingCaptureTarget& target) {
    if (target.kind == RecordingCaptureTarget::Kind::display) {
        // An index past the list, such as a display since unplugged, gives no monitor rather than
        // a fallback.
        if (target.display_index < monitors.size()) return target.display_index;
        return std::nullopt;
    }
    const RectF& t = target.bounds;
    std::optional<std::size_t> best;
    double best_area = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const RectF f = logical_frame(monitors[i]);
        // Without the floor at 0, a monitor apart from the target on both axes would multiply two
        // negative lengths into a positive area.
        const double w = std::max(0.0, std::min(t.right(), f.right()) - std::max(t.x, f.x));
        const double h = std::max(0.0, std::min(t.bottom(), f.bottom()) - std::max(t.y, f.y));
        const double area = w * h;
        if (area <= 0) continue;
        // Equal areas: the later monitor wins.
        if (!best || area >= best_area) {
            best = i;
            best_area = area;
        }
    }
    return best;
}

SizeF recorder_bar_size(BarPosition edge, const RectF& work, bool source_menu_open) {
    if (is_vertical(edge)) return {kBarWindowWidth, 300};
    const double room = work.width - 24;
    // Work widths of 1920, 700 and 600 give 760, 676 and 620.
    const double w = std::isfinite(room) && room > 0 ? std::clamp(room, 620.0, 760.0) : 760.0;
    return {w, source_menu_open ? 320.0 : kBarWindowHeight};
}

PointF edge_position(BarPosition edge, const RectF& work, SizeF size) {
    const double lx = work.x + kEdgeMargin;
    // Never left of lx, even when the window is wider than the work area: std::clamp below needs
    // its lower bound not to exceed its upper one. The floor in by serves cy in the same way.
    const double rx = std::max(work.right() - size.width - kEdgeMargin, lx);
    const double cx = std::clamp(work.x + std::max((work.width - size.width) / 2, 0.0), lx, rx);
    const double by = std::max(work.bottom() - size.height - kEdgeMargin, work.y + kEdgeMargin);
    const double ty = std::min(work.y + kTopMargin, by);
    const double cy = std::clamp(work.y + std::max((work.height - size.height) / 2, 0.0), work.y + kEdgeMargin, by);
    switch (edge) {
        case BarPosition::top: return {cx, ty};
        case BarPosition::right: return {rx, cy};
        case BarPosition::bottom: return {cx, by};
        case BarPosition::left: return {lx, cy};
    }
    return {cx, by};
}

SizeF overlay_size(BarPosition edge) { return is_vertical(edge) ? SizeF{kBarWindowWidth, 248} : SizeF{360, kBarWindowHeight}; }

PixelRect overlay_at_bar(const PixelRect& bar, double scale) {
    const double s = effective_scale(scale);
    auto px = [s](double points) { return std::max<std::int32_t>(static_cast<std::int32_t>(std::lround(points * s)), 1); };
    const std::int32_t width = px(360), closed = px(kBarWindowHeight), open = px(kBarMenuOpenAbove);
    // At scale 1 closed is 104 and open is 112: a 320-pixel bar gives an overlay of 104, while a
    // 90-pixel bar keeps its 90.
    const std::int32_t height = bar.height > open ? closed : std::max(bar.height, 1);
    PixelRect out;
    out.width = width;
    out.height = height;
    out.x = saturate(static_cast<std::int64_t>(bar.x) + (static_cast<std::int64_t>(bar.width) - width) / 2);
    // The bottom edge is found first and the height taken off it: a bar at y 700, 320 high, ends
    // at 1020, so a 104-pixel overlay starts at 916.
    out.y = saturate(static_cast<std::int64_t>(saturate(static_cast<std::int64_t>(bar.y) + bar.height)) - height);
    return out;
}

PointF overlay_fit_in_place(const PixelRect& outer, double scale, SizeF requested, BarPosition edge) {
    const double s = effective_scale(scale);
    // Half the width difference keeps the centre: an outer window at x 100, 400 wide, at scale 2
    // is 50 and 200 in points, so a request of 360 starts at 50 - 80 = -30.
    PointF p{outer.x / s + (outer.width / s - requested.width) / 2, outer.y / s};
    if (edge == BarPosition::bottom) p.y += outer.height / s - requested.height;
    return p;
}

shell::Point keep_bottom_edge(shell::Point old_position, std::int32_t old_height, std::int32_t new_height) {
    return {old_position.x, saturate(static_cast<std::int64_t>(saturate(static_cast<std::int64_t>(old_position.y) + old_height)) -
                                     new_height)};
}

PointF camera_preview_position(const shell::Monitor& m, SizeF logical_size) {
    const RectF work = logical_work_area(m);
    return {work.right() - logical_size.width - 24, work.bottom() - logical_size.height - 24};
}

double actions_panel_height(std::uint32_t cards) {
    // Zero cards are sized as one, giving 176; three give 480 + 20 + 16 = 516.
    const double n = std::clamp<std::uint32_t>(cards, 1, 5);
    return 160 * n + 10 * (n - 1) + 16;
}

PointF actions_panel_position(const RectF& work, double height) {
    // A panel larger than the work area is aligned to its left or top edge, so the overflow goes
    // right or down.
    return {std::max(work.right() - kActionsPanelWidth - kEdgeMargin, work.x), std::max(work.bottom() - height - 24, work.y)};
}

PointF scrolling_controls_position(const RectF& work, const RectF& region, double height) {
    // Kept at or above work.x so that the clamps below have ordered bounds when the controls are
    // wider than the work area; max_y does the same for height.
    const double max_x = std::max(work.right() - kControlsWidth, work.x);
    const double max_y = std::max(work.bottom() - height, work.y);
    const double y = std::clamp(region.y, work.y, max_y);
    // With a work area ending at 1920, a region ending at 1600 fits, since 1600 + 12 + 232 = 1844,
    // and x is 1612. A region covering the full width fits neither side and gets x 1676 inside
    // itself.
    if (region.right() + kEdgeMargin + kControlsWidth <= work.right()) return {region.right() + kEdgeMargin, y};
    if (region.x - kEdgeMargin - kControlsWidth >= work.x) return {region.x - kEdgeMargin - kControlsWidth, y};
    return {std::clamp(region.right() - kEdgeMargin - kControlsWidth, work.x, max_x),
            std::clamp(region.bottom() - kEdgeMargin - height, work.y, max_y)};
}

shell::Point to_shell_point(PointF p) {
    // lround takes halves away from zero: 10.5 becomes 11 and -10.5 becomes -11.
    return {static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y))};
}
shell::Size to_shell_size(SizeF s) {
    return {static_cast<int>(std::lround(s.width)), static_cast<int>(std::lround(s.height))};
}

}  // namespace quillo::desktop::window_management

quillo::Result<quillo::desktop::window_management::BarPosition>
quillo::json::Decode<quillo::desktop::window_management::BarPosition>::read(const quillo::json::Value& v) {
    using quillo::desktop::window_management::BarPosition;
    return v.tag<BarPosition>({{"top", BarPosition::top},
                               {"right", BarPosition::right},
                               {"bottom", BarPosition::bottom},
                               {"left", BarPosition::left}});
}
