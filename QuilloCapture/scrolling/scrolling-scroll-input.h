// The scrolling input sent while a scrolling capture runs (wheel steps and the keys that scroll),
// and what it says about a frame pair: how many steps the content may have moved between two
// frames, and, once a few unambiguous shifts are known, how many rows one step of each kind moves.
// Content draws a step a little after the event (the program has to redraw, the stream has to
// catch the picture), so a step sent within `lag` of a frame may or may not show in it.
//
// The session's input thread notes steps; the stitcher reads them from its own thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ScreenPlatform.h"

namespace quillo::capture {

// Each kind moves content by a size of its own: a wheel step, an arrow key's line, a page key's
// page (Page Up/Down, Space), a jump to an end (Home/End) of no fixed size.
enum class ScrollInputKind : std::uint8_t { wheel, lineKey, pageKey, jumpKey };
inline constexpr int kScrollInputKinds = 4;
using ScrollTotals = std::array<int, kScrollInputKinds>;  // steps of each kind

struct ScrollStepRange {
    int fewest = 0;  // steps surely shown in the new frame and not in the reference
    int most = 0;    // steps that may be shown
    ScrollInputKind kind = ScrollInputKind::wheel;
    bool mixed = false;  // steps of several kinds: no one size predicts the shift
};

// The rectangles (global points) where a wheel step scrolls the captured content: the region and
// the window under it. Empty: anywhere.
struct ScrollInputAreas {
    std::vector<Rect> rects;
    bool contains(double x, double y) const;
};

// The region, and the front-most window on screen under its centre that is neither a panel nor
// desktop nor one of the program's own (ownWindow: the controls and frame over the region).
ScrollInputAreas scrollInputAreas(const ShareableContent& content, const Rect& region,
                                  const std::function<bool(const ShareableWindow&)>& ownWindow);

struct ScrollInput {
    int steps = 0;  // > 0 towards the end of the content
    ScrollInputKind kind = ScrollInputKind::wheel;
};
// What a tap event scrolls: wheel steps with the pointer over the areas, and scrolling keys.
std::optional<ScrollInput> scrollInputOf(const PointerEvent& event, const ScrollInputAreas& areas);

class ScrollInputLog {
public:
    explicit ScrollInputLog(std::int64_t lagNs = 120'000'000) : lagNs_(lagNs) {}

    // steps > 0: towards the end of the content (the content moves up); CLOCK_MONOTONIC ns.
    void note(std::int64_t atNs, int steps, ScrollInputKind kind = ScrollInputKind::wheel);
    bool empty() const;
    // The steps between a reference frame shown at fromNs and a frame shown at toNs; nothing when
    // no step was sent within lag of that span.
    std::optional<ScrollStepRange> between(std::int64_t fromNs, std::int64_t toNs) const;
    // Every step sent before atNs, by kind, when none was sent within lag of it (the frame shows
    // them all).
    std::optional<ScrollTotals> settledTotal(std::int64_t atNs) const;

private:
    struct Step {
        std::int64_t atNs;
        int steps;
        ScrollInputKind kind;
    };
    int sum(std::int64_t fromNs, std::int64_t toNs) const;  // steps sent in [fromNs, toNs)

    std::int64_t lagNs_;
    mutable std::mutex mutex_;
    std::vector<Step> steps_;
};

// Rows per step of each kind, learnt from the content's position at frames that show every step
// sent (no step in flight), counting only positions reached by shifts told apart from every other.
class ScrollStepEstimate {
public:
    // A frame accepted at position with settledSteps (ScrollInputLog::settledTotal). Only a move
    // made by one kind of step alone teaches that kind's size.
    void learn(int position, const ScrollTotals& settledSteps);
    // A pair placed with shift while the steps of range were in flight: the step size lies between
    // shift / most and shift / fewest.
    void learnPair(int shift, const ScrollStepRange& range);
    // A frame could not be placed: positions from here on are not comparable with the base.
    void forgetBase() { base_.reset(); }
    // Rows per step of the range's kind; nothing until a few were seen, for jumps and for mixed steps.
    std::optional<double> rowsPerStep(const ScrollStepRange& range) const;
    std::optional<double> rowsPerStep(ScrollInputKind kind) const;
    // The shift fits the steps of the range at the learnt size.
    bool fits(int shift, const ScrollStepRange& range) const;

private:
    struct Mark {
        int position;
        ScrollTotals steps;
    };
    struct Size {
        std::optional<double> rowsPerStep;
        double atLeast = 0, atMost = 1e9;  // bounds from pairs
    };
    std::optional<Mark> base_;
    std::array<Size, kScrollInputKinds> sizes_;
};

}  // namespace quillo::capture
