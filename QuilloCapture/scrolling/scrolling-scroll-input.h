// The wheel steps sent while a scrolling capture runs, and what they say about a frame pair: how
// many steps the content may have moved between two frames, and, once a few unambiguous shifts
// are known, how many rows one step moves. Content draws a step a little after the wheel event
// (the program has to redraw, the stream has to catch the picture), so a step sent within `lag`
// of a frame may or may not show in it.
//
// The session's pointer thread notes steps; the stitcher reads them from its own thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace quillo::capture {

struct ScrollStepRange {
    int fewest = 0;  // steps surely shown in the new frame and not in the reference
    int most = 0;    // steps that may be shown
};

class ScrollInputLog {
public:
    explicit ScrollInputLog(std::int64_t lagNs = 120'000'000) : lagNs_(lagNs) {}

    // steps > 0: towards the end of the content (the content moves up); CLOCK_MONOTONIC ns.
    void note(std::int64_t atNs, int steps);
    bool empty() const;
    // The steps between a reference frame shown at fromNs and a frame shown at toNs; nothing when
    // no step was sent within lag of that span.
    std::optional<ScrollStepRange> between(std::int64_t fromNs, std::int64_t toNs) const;
    // Every step sent before atNs, when none was sent within lag of it (the frame shows them all).
    std::optional<int> settledTotal(std::int64_t atNs) const;

private:
    struct Step {
        std::int64_t atNs;
        int steps;
    };
    int sum(std::int64_t fromNs, std::int64_t toNs) const;  // steps sent in [fromNs, toNs)

    std::int64_t lagNs_;
    mutable std::mutex mutex_;
    std::vector<Step> steps_;
};

// Rows per wheel step, learnt from the content's position at frames that show every step sent
// (no step in flight), counting only positions reached by shifts told apart from every other.
class ScrollStepEstimate {
public:
    // A frame accepted at position with settledSteps (ScrollInputLog::settledTotal).
    void learn(int position, int settledSteps);
    // A pair placed with shift while the steps of range were in flight: the step size lies between
    // shift / most and shift / fewest.
    void learnPair(int shift, const ScrollStepRange& range);
    // A frame could not be placed: positions from here on are not comparable with the base.
    void forgetBase() { base_.reset(); }
    // Rows per step; nothing until a few steps were seen.
    std::optional<double> rowsPerStep() const;
    // The shift fits the steps of the range at the learnt size.
    bool fits(int shift, const ScrollStepRange& range) const;

private:
    struct Mark {
        int position;
        int steps;
    };
    std::optional<Mark> base_;
    std::optional<double> rowsPerStep_;
    double atLeast_ = 0, atMost_ = 1e9;  // bounds from pairs
};

}  // namespace quillo::capture
