// Where the floating windows go, as tables over monitor records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "windows/floating_geometry.h"

namespace quillo::desktop::window_management {
namespace {

using Kind = RecordingCaptureTarget::Kind;

// Position and size are in physical pixels. The work area is left zero, which logical_work_area
// takes as "none given" and answers with the frame instead.
shell::Monitor monitor(int x, int y, int w, int h, double scale = 1.0) {
    return shell::Monitor{"m", {x, y}, {w, h}, scale, {}, {}};
}
// The monitor comes in by value, so the caller's copy keeps its own work area. The rectangle is in
// physical pixels like the frame: at scale 2 a top of 50 becomes 25 points.
shell::Monitor with_work(shell::Monitor m, int x, int y, int w, int h) {
    m.work_position = {x, y};
    m.work_size = {w, h};
    return m;
}

// One row of the bar table; want joins the position from edge_position and the size from
// recorder_bar_size in one rectangle, in points.
struct BarCase {
    const char* name;
    BarPosition edge;
    RectF work;
    bool menu_open;
    RectF want;
};

class RecorderBarPlacement : public ::testing::TestWithParam<BarCase> {};

// The size is computed first and passed on to edge_position, so a wrong size also shows up as a
// wrong position.
TEST_P(RecorderBarPlacement, SizeAndPositionFollowTheEdgeAndTheWorkArea) {
    const auto& c = GetParam();
    const SizeF size = recorder_bar_size(c.edge, c.work, c.menu_open);
    const PointF at = edge_position(c.edge, c.work, size);
    EXPECT_EQ((RectF{at.x, at.y, size.width, size.height}), c.want);
}

// The bar is 760 wide at most and keeps 12 points to each side: 700 - 24 = 676. It does not go
// below 620, so in a 600 wide area starting at 100 centring gives 90, raised to the left limit
// 112. At the bottom y is 900 - 104 - 12 = 784, or 900 - 320 - 12 = 568 with the menu open. The 80
// high area would give 100 + 80 - 104 - 12 = 64, above its own top, so the top margin 112 wins.
INSTANTIATE_TEST_SUITE_P(
    Edges, RecorderBarPlacement,
    ::testing::Values(
        BarCase{"Wide", BarPosition::bottom, {0, 0, 1440, 900}, false, {340, 784, 760, 104}},
        BarCase{"Narrow700", BarPosition::bottom, {0, 0, 700, 900}, false, {12, 784, 676, 104}},
        BarCase{"Narrow600RaisedToTheLeftLimit", BarPosition::bottom, {100, 0, 600, 900}, false, {112, 784, 620, 104}},
        BarCase{"TopIs24Below", BarPosition::top, {0, 25, 1440, 875}, false, {340, 49, 760, 104}},
        BarCase{"MenuOpenGrowsUpwards", BarPosition::bottom, {0, 0, 1440, 900}, true, {340, 568, 760, 320}},
        BarCase{"RightCentred", BarPosition::right, {0, 0, 1440, 900}, false, {1172, 300, 256, 300}},
        BarCase{"LeftCentred", BarPosition::left, {1920, 0, 1920, 1080}, false, {1932, 390, 256, 300}},
        BarCase{"ShortWorkAreaPutsTheBarAtTheTopMargin", BarPosition::bottom, {0, 100, 1440, 80}, false, {340, 112, 760, 104}},
        BarCase{"InfiniteWidthTakes760", BarPosition::bottom, {0, 0, std::numeric_limits<double>::infinity(), 900}, false,
                {std::numeric_limits<double>::infinity(), 784, 760, 104}}),
    [](const auto& info) { return std::string(info.param.name); });

// want is an index into the monitor list, or nullopt when the target picks no monitor.
struct MonitorCase {
    const char* name;
    RecordingCaptureTarget target;
    std::optional<std::size_t> want;
};

class TargetMonitor : public ::testing::TestWithParam<MonitorCase> {};

// Targets are in points, monitor records in pixels, so the right monitor spans 1920 to 3360 for
// the overlap and not 3840 to 6720.
TEST_P(TargetMonitor, PicksByIndexOrLargestOverlapLaterOnTies) {
    // Left 1920 wide at scale 1, right 2880 physical at scale 2 (1440 points) beside it.
    const std::vector<shell::Monitor> monitors = {monitor(0, 0, 1920, 1080), monitor(3840, 0, 2880, 1800, 2.0)};
    EXPECT_EQ(monitor_index_for_target(monitors, GetParam().target), GetParam().want);
}

// A display target is looked up by index and gets nullopt past the end; regions and windows go by
// overlap. From 1800 to 2000, 120 points lie left and 80 right, so index 0 wins; from 1820 to 2020
// it is 100 each and the later monitor wins. An empty region overlaps nothing, even inside a
// monitor.
INSTANTIATE_TEST_SUITE_P(
    Targets, TargetMonitor,
    ::testing::Values(MonitorCase{"DisplayIndex", {Kind::display, 1, {}}, 1},
                      MonitorCase{"IndexBeyondTheList", {Kind::display, 2, {}}, std::nullopt},
                      MonitorCase{"StraddlingMostlyLeft", {Kind::region, 0, {1800, 0, 200, 100}}, 0},
                      MonitorCase{"StraddlingMostlyRight", {Kind::window, 0, {1900, 0, 200, 100}}, 1},
                      MonitorCase{"EqualOverlapGoesToTheLater", {Kind::region, 0, {1820, 0, 200, 100}}, 1},
                      MonitorCase{"NoOverlap", {Kind::region, 0, {-500, -500, 100, 100}}, std::nullopt},
                      MonitorCase{"EmptyRegion", {Kind::region, 0, {10, 10, 0, 0}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Scale 2 turns the top 50 into 25 and the height 1750 into 875. A NaN scale counts as 1, so the
// pixel values come back undivided.
TEST(FloatingGeometry, WorkAreasAreDividedByTheEffectiveScale) {
    auto m = with_work(monitor(0, 0, 2880, 1800, 2.0), 0, 50, 2880, 1750);
    EXPECT_EQ(logical_work_area(m), (RectF{0, 25, 1440, 875}));
    m.scale_factor = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(logical_work_area(m), (RectF{0, 50, 2880, 1750}));
    EXPECT_EQ(logical_work_area(monitor(10, 20, 30, 40)), (RectF{10, 20, 30, 40})) << "no work area: the frame";
}

// Bar and overlay are both in physical pixels; the scale only converts the overlay's own size,
// which is kept in points.
struct OverlayCase {
    const char* name;
    PixelRect bar;
    double scale;
    PixelRect want;
};

class OverlayAtBar : public ::testing::TestWithParam<OverlayCase> {};

TEST_P(OverlayAtBar, CentredOnTheBarSharingItsBottomEdge) {
    EXPECT_EQ(overlay_at_bar(GetParam().bar, GetParam().scale), GetParam().want);
}

// Closed: x is 340 + (760 - 360) / 2 = 540. With the menu open the bottom edge is still 568 + 320
// = 888, and 888 - 104 gives the same y of 784. At scale 2 the 360 points become 720 pixels. A 78
// high bar yields a 78 high overlay. In the last row the bottom edge would overflow int32, so it
// stops at the maximum before the height is taken off.
INSTANTIATE_TEST_SUITE_P(
    Bars, OverlayAtBar,
    ::testing::Values(OverlayCase{"Closed", {340, 784, 760, 104}, 1.0, {540, 784, 360, 104}},
                      OverlayCase{"MenuOpenKeepsTheClosedHeight", {340, 568, 760, 320}, 1.0, {540, 784, 360, 104}},
                      OverlayCase{"Scale2", {680, 1568, 1520, 208}, 2.0, {1080, 1568, 720, 208}},
                      OverlayCase{"BadScaleCountsAsOne", {0, 0, 360, 78}, 0.0, {0, 0, 360, 78}},
                      OverlayCase{"Saturates", {0, std::numeric_limits<std::int32_t>::max() - 10, 760, 78}, 1.0,
                                  {200, std::numeric_limits<std::int32_t>::max() - 78, 360, 78}}),
    [](const auto& info) { return std::string(info.param.name); });

// With no bar to copy from, the overlay is sized by edge and placed like the bar: on the left x is
// 12 and y is (900 - 248) / 2 = 326.
TEST(FloatingGeometry, OverlayByFormulaAndFitInPlace) {
    EXPECT_EQ(overlay_size(BarPosition::bottom), (SizeF{360, 104}));
    const SizeF side = overlay_size(BarPosition::left);
    EXPECT_EQ(side, (SizeF{256, 248}));
    EXPECT_EQ(edge_position(BarPosition::left, {0, 0, 1440, 900}, side), (PointF{12, 326}));
    // Same centre; same bottom edge at the bottom, same top at the top.
    EXPECT_EQ(overlay_fit_in_place({100, 200, 360, 78}, 1.0, {300, 60}, BarPosition::bottom), (PointF{130, 218}));
    EXPECT_EQ(overlay_fit_in_place({100, 200, 360, 78}, 1.0, {300, 60}, BarPosition::top), (PointF{130, 200}));
    // The same window in pixels at scale 2: the centre is 100 + 180 = 280, less half of 300 gives
    // 130, and the bottom edge 278 less 60 gives 218, again in points.
    EXPECT_EQ(overlay_fit_in_place({200, 400, 720, 156}, 2.0, {300, 60}, BarPosition::bottom), (PointF{130, 218}));
}

// The arguments are the position, the old height and the new one: 500 + 78 - 320 = 258. Swapping
// the heights leads back to 500, so opening and closing does not make a window drift. A bottom
// edge beyond int32 is held at the maximum first.
TEST(FloatingGeometry, KeepingTheBottomEdgeSaturates) {
    EXPECT_EQ(keep_bottom_edge({10, 500}, 78, 320), (shell::Point{10, 258}));
    EXPECT_EQ(keep_bottom_edge({10, 258}, 320, 78), (shell::Point{10, 500}));
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(keep_bottom_edge({0, kMax - 5}, 78, 10), (shell::Point{0, kMax - 10}));
}

// The corner is that of the work area, not of the monitor: 1440 - 160 - 24 = 1256 and 875 - 160 -
// 24 = 691.
TEST(FloatingGeometry, CameraBubbleSits24PointsInsideTheWorkAreasCorner) {
    const auto m = with_work(monitor(0, 0, 2880, 1800, 2.0), 0, 50, 2880, 1700);  // ends at (1440, 875)
    EXPECT_EQ(camera_preview_position(m, {160, 160}), (PointF{1256, 691}));
}

struct PanelCase {
    std::uint32_t cards;
    double height;
    PointF at;
};

class ActionsPanel : public ::testing::TestWithParam<PanelCase> {};

// The position is computed from the expected height, so a wrong height does not also fail the
// position check.
TEST_P(ActionsPanel, HeightPerCardAndTheCorner) {
    const RectF work{0, 0, 1440, 900};
    EXPECT_EQ(actions_panel_height(GetParam().cards), GetParam().height);
    EXPECT_EQ(actions_panel_position(work, GetParam().height), GetParam().at);
}

// One card takes 176 and each further one 170, so two take 346 and five 856. No cards count as one
// and seven as five. The panel stands 12 from the right edge and 24 from the bottom: 1440 - 176 -
// 12 = 1252 and 900 - 346 - 24 = 530.
INSTANTIATE_TEST_SUITE_P(Cards, ActionsPanel,
                         ::testing::Values(PanelCase{0, 176, {1252, 700}}, PanelCase{1, 176, {1252, 700}},
                                           PanelCase{2, 346, {1252, 530}}, PanelCase{5, 856, {1252, 20}},
                                           PanelCase{7, 856, {1252, 20}}));

// Both coordinates would fall before the work area's origin (x would be 100 + 150 - 176 - 12 =
// 62), so the panel starts at the origin and runs over the far edges.
TEST(FloatingGeometry, ActionsPanelStaysInsideASmallWorkArea) {
    EXPECT_EQ(actions_panel_position({100, 50, 150, 300}, 856), (PointF{100, 50}));
}

struct ControlsCase {
    const char* name;
    RectF region;
    PointF want;
};

class ScrollingControls : public ::testing::TestWithParam<ControlsCase> {};

// The controls are 264 high here; their width of 232 is not passed in. With the gap of 12 a side
// needs 244 free points.
TEST_P(ScrollingControls, RightOfTheRegionElseLeftElseInsideItsCorner) {
    EXPECT_EQ(scrolling_controls_position({0, 0, 1440, 900}, GetParam().region, 264), GetParam().want);
}

// A right edge at 1197 needs 1441 of the 1440 points, so the controls go left to 300 - 244 = 56.
// With no room on either side they sit 12 inside the region's bottom right corner: 1300 - 232 - 12
// = 1056 and 800 - 264 - 12 = 524. Afterwards y is held inside the work area, which turns 800 into
// 900 - 264 = 636.
INSTANTIATE_TEST_SUITE_P(
    Regions, ScrollingControls,
    ::testing::Values(ControlsCase{"RightJustFits", {100, 100, 1096, 500}, {1208, 100}},  // 1196 + 244 = 1440
                      ControlsCase{"OnePointTooWideGoesLeft", {300, 100, 897, 500}, {56, 100}},
                      ControlsCase{"LeftJustFits", {244, 100, 1000, 500}, {0, 100}},
                      ControlsCase{"NeitherSideGoesInsideTheCorner", {200, 100, 1100, 700}, {1056, 524}},
                      ControlsCase{"TopClampedIntoTheWorkArea", {100, 800, 200, 50}, {312, 636}},
                      ControlsCase{"CornerClampedIntoTheWorkArea", {0, 0, 1440, 100}, {1196, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// An edge is read from a bare string or from an object with that name as its key and null as its
// value.
TEST(FloatingGeometry, BarPositionReadsItsFourNamesAndTheUnitObjectForm) {
    for (auto [text, want] : {std::pair{"\"top\"", BarPosition::top}, {"\"left\"", BarPosition::left},
                              {"{\"right\": null}", BarPosition::right}}) {
        auto v = json::parse(text);
        ASSERT_TRUE(v);
        auto edge = json::Decode<BarPosition>::read(*v);
        ASSERT_TRUE(edge) << text;
        EXPECT_EQ(*edge, want);
    }
    auto bad = json::Decode<BarPosition>::read(*json::parse("\"diagonal\""));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("unknown variant `diagonal`, expected one of `top`, `right`, `bottom`, `left`"),
              std::string::npos)
        << bad.error().message;
    // Names are matched with their case, so a capital letter is enough to be refused.
    EXPECT_FALSE(json::Decode<BarPosition>::read(*json::parse("\"Top\"")));
}

}  // namespace
}  // namespace quillo::desktop::window_management
