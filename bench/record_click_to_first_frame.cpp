// From the record click on the recorder bar to the capture program's first recorded frame, in the
// real programs under a 1280x720 Xvfb of its own with openbox: the main window's record button and
// "Full screen" on the picker bring the bar up, then five rounds of a click on "Start recording"
// (its moment as the page received it) and the capture program's "recording" lifecycle line (its
// stamp, the same wall clock), which it prints once its stream delivers; "Restart recording" on the
// overlay brings the bar back between rounds. The access check goes to a loopback fake of the web
// API, as a signed-in user's does. Reports each round, the median and its ratio to the 500 ms
// target. Not a test: run it by hand.
//
//     build/bench/record_click_to_first_frame
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/url.h"
#include "support/record_click.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"

using namespace std::chrono_literals;
using nlohmann::json;
namespace test = quillo::test;

namespace {

constexpr double kTargetMs = 500.0;
constexpr int kRounds = 5;

int fail(const std::string& what) {
    std::fprintf(stderr, "record_click_to_first_frame: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main() {
    auto display = test::VirtualDisplay::start({.width = 1280, .height = 720, .window_manager = true, .tray_host = true});
    if (!display) return fail(display.error().message);
    test::TempHome home;
    const std::string origin = QUILLO_PRODUCT_WEB_ORIGIN;
    auto world = test::RecordClickWorld::start(**display, {.pages_program = QUILLO_PAGES_E2E_PROGRAM,
                                                           .product_host = quillo::url::parse(origin)->hostname(),
                                                           .product_origin = origin,
                                                           .root = home.home(),
                                                           .recorder_settings = {{"includeSystemAudio", false}}});
    if (!world) return fail(world.error().message);
    auto& w = **world;
    if (auto opened = w.open_recorder_bar(); !opened) return fail(opened.error().message);

    std::vector<double> rounds;
    std::vector<std::string> seen_ids;
    double last_click = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto clicked = w.press_start(last_click);
        if (!clicked) return fail(clicked.error().message);
        last_click = *clicked;
        std::string id;
        auto framed = w.wait_controls(
            "recording-overlay",
            [&](const json& r) {
                if (!r.contains("firstFrames")) return false;
                for (const auto& [rid, at] : r.at("firstFrames").items()) {
                    if (std::find(seen_ids.begin(), seen_ids.end(), rid) == seen_ids.end()) {
                        id = rid;
                        return true;
                    }
                }
                return false;
            },
            60s);
        if (!framed) return fail(framed.error().message);
        seen_ids.push_back(id);
        const double ms = (*framed)["firstFrames"][id].get<double>() - last_click;
        rounds.push_back(ms);
        std::printf("round %d: %.0f ms (%s)\n", round + 1, ms, id.c_str());
        // The next round starts from a ready bar: restart cancels this take and brings the bar back.
        const bool last = round + 1 == kRounds;
        auto done = [&] {
            auto bar = w.controls("recorder");
            auto overlay = w.controls("recording-overlay");
            if (last) return overlay && overlay->value("status", "") != "recording";
            auto start = bar ? test::RecordClickWorld::button(*bar, "Start recording") : std::nullopt;
            return bar && bar->value("status", "") == "idle" && start && start->enabled;
        };
        if (auto pressed = w.press("recording-overlay", "Quillo Recording Overlay", last ? "Stop recording" : "Restart recording", done);
            !pressed)
            return fail(pressed.error().message);
    }
    std::vector<double> sorted = rounds;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::printf("record click to first frame: median %.0f ms over %d rounds (min %.0f, max %.0f); %.2fx the %.0f ms target\n",
                median, kRounds, sorted.front(), sorted.back(), median / kTargetMs, kTargetMs);
    return 0;
}
