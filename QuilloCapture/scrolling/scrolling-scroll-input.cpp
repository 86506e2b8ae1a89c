/*
 * Turns pointer and key events into signed scroll steps, logs them with their times, and relates
 * them to the shifts found between frames. scrollInputOf yields the steps, ScrollInputLog keeps
 * them, and its between and settledTotal answer for a pair of frames or for a single one.
 * ScrollStepEstimate learns rows per step from those answers and the placed positions, and fits
 * then checks a shift against them. The log guards its list with a mutex; the estimate has no
 * lock, so its calls must not run concurrently.
 */
#include "scrolling/scrolling-scroll-input.h"

#include <algorithm>
#include <cmath>

namespace quillo::capture {

bool ScrollInputAreas::contains(double x, double y) const {
    return rects.empty() || std::any_of(rects.begin(), rects.end(), [&](const Rect& r) { return r.contains(x, y); });
}

ScrollInputAreas scrollInputAreas(const ShareableContent& content, const Rect& region,
                                  const std::function<bool(const ShareableWindow&)>& ownWindow) {
    ScrollInputAreas areas{{region}};
    const double cx = region.x + region.width / 2, cy = region.y + region.height / 2;
    // Takes the first window that qualifies and stops, so the result relies on content.windows
    // being ordered front to back.
    for (const ShareableWindow& w : content.windows)
        if (w.onScreen && (w.layer == kLayerNormal || w.layer == kLayerFloating) && w.frame.contains(cx, cy) &&
            !(ownWindow && ownWindow(w))) {
            areas.rects.push_back(w.frame);
            break;
        }
    return areas;
}

std::optional<ScrollInput> scrollInputOf(const PointerEvent& event, const ScrollInputAreas& areas) {
    switch (event.kind) {
        case PointerEvent::Kind::scroll:
            // A step over another window scrolls that window, not the captured content.
            if (event.scrollDeltaY == 0 || !areas.contains(event.x, event.y)) return std::nullopt;
            // A step down moves the content up: a positive shift.
            return ScrollInput{event.scrollDeltaY < 0 ? 1 : -1, ScrollInputKind::wheel};
        // The pointer's position does not tell which window a key goes to, so keys skip the areas
        // test.
        case PointerEvent::Kind::scrollKey:
            switch (event.key) {
                case ScrollKey::lineDown: return ScrollInput{1, ScrollInputKind::lineKey};
                case ScrollKey::lineUp: return ScrollInput{-1, ScrollInputKind::lineKey};
                case ScrollKey::pageDown: return ScrollInput{1, ScrollInputKind::pageKey};
                case ScrollKey::pageUp: return ScrollInput{-1, ScrollInputKind::pageKey};
                case ScrollKey::end: return ScrollInput{1, ScrollInputKind::jumpKey};
                case ScrollKey::home: return ScrollInput{-1, ScrollInputKind::jumpKey};
                case ScrollKey::none: return std::nullopt;
            }
            return std::nullopt;
        default: return std::nullopt;
    }
}

void ScrollInputLog::note(std::int64_t atNs, int steps, ScrollInputKind kind) {
    if (steps == 0) return;
    std::lock_guard lock(mutex_);
    steps_.push_back({atNs, steps, kind});
}

bool ScrollInputLog::empty() const {
    std::lock_guard lock(mutex_);
    return steps_.empty();
}

// Takes no lock: between calls it with mutex_ held, and a std::mutex must not be locked twice by
// one thread.
int ScrollInputLog::sum(std::int64_t fromNs, std::int64_t toNs) const {
    int n = 0;
    for (const Step& s : steps_)
        if (s.atNs >= fromNs && s.atNs < toNs) n += s.steps;
    return n;
}

std::optional<ScrollStepRange> ScrollInputLog::between(std::int64_t fromNs, std::int64_t toNs) const {
    std::lock_guard lock(mutex_);
    std::optional<ScrollInputKind> kind;
    bool mixed = false;
    for (const Step& s : steps_)
        if (s.atNs >= fromNs - lagNs_ && s.atNs < toNs) {
            mixed = mixed || (kind && *kind != s.kind);
            kind = s.kind;
        }
    if (!kind) return std::nullopt;
    // Steps sent just before the reference may show only in the new frame; steps sent just before
    // the new frame may not show yet.
    const int surely = sum(fromNs, toNs - lagNs_);
    // With a lag of 120 ms, a reference at 1000 ms, a frame at 1300 ms and single steps down at
    // 900, 1100 and 1250 ms, surely is 1 and maybe is 3.
    const int maybe = sum(fromNs - lagNs_, toNs);
    return ScrollStepRange{std::min(surely, maybe), std::max(surely, maybe), *kind, mixed};
}

std::optional<ScrollTotals> ScrollInputLog::settledTotal(std::int64_t atNs) const {
    std::lock_guard lock(mutex_);
    ScrollTotals total{};
    for (const Step& s : steps_) {
        if (s.atNs >= atNs) continue;
        // With a lag of 120 ms and atNs at 1000 ms, a step at 870 ms counts, one at 900 ms makes
        // the total unknown, and one at 1000 ms is left out.
        if (s.atNs >= atNs - lagNs_) return std::nullopt;
        total[static_cast<int>(s.kind)] += s.steps;
    }
    return total;
}

void ScrollStepEstimate::learn(int position, const ScrollTotals& settledSteps) {
    if (!base_) {
        base_ = Mark{position, settledSteps};
        return;
    }
    // Counts the kinds whose totals changed since the base; `kind` identifies the cause only when
    // exactly one did. A base at row 100 after 2 wheel steps and a new position of 340 after 5
    // give 240 / 3 = 80 rows per step.
    int moved = 0, kind = 0;
    for (int k = 0; k < kScrollInputKinds; ++k)
        if (settledSteps[k] != base_->steps[k]) ++moved, kind = k;
    const int steps = settledSteps[kind] - base_->steps[kind], rows = position - base_->position;
    // Steps that moved nothing (the content's end) or against the movement say nothing of the size;
    // nor do jumps, or steps of several kinds together.
    if (moved == 1 && kind != static_cast<int>(ScrollInputKind::jumpKey) && rows != 0 && (steps > 0) == (rows > 0))
        sizes_[kind].rowsPerStep = static_cast<double>(rows) / static_cast<double>(steps);
    if (moved != 0) base_ = Mark{position, settledSteps};
}

void ScrollStepEstimate::learnPair(int shift, const ScrollStepRange& range) {
    if (range.mixed || range.kind == ScrollInputKind::jumpKey) return;
    if (shift == 0 || range.most == 0 || (shift > 0) != (range.most > 0) || (range.fewest != 0 && (shift > 0) != (range.fewest > 0)))
        return;
    Size& size = sizes_[static_cast<int>(range.kind)];
    const double rows = std::abs(shift);
    const double low = rows / std::abs(range.most);
    const double high = range.fewest != 0 ? rows / std::abs(range.fewest) : 1e9;
    if (low > size.atMost * 1.05 || high < size.atLeast / 1.05) {  // the size changed (another program, zoom)
        size.atLeast = low;
        size.atMost = high;
        return;
    }
    size.atLeast = std::max(size.atLeast, low);
    size.atMost = std::min(size.atMost, high);
}

std::optional<double> ScrollStepEstimate::rowsPerStep(ScrollInputKind kind) const {
    if (kind == ScrollInputKind::jumpKey) return std::nullopt;
    const Size& size = sizes_[static_cast<int>(kind)];
    if (size.rowsPerStep) return size.rowsPerStep;
    // Pairs alone teach the size once they pin it within a tenth.
    if (size.atLeast > 0 && size.atMost <= size.atLeast * 1.1) return (size.atLeast + size.atMost) / 2;
    return std::nullopt;
}

std::optional<double> ScrollStepEstimate::rowsPerStep(const ScrollStepRange& range) const {
    if (range.mixed) return std::nullopt;
    return rowsPerStep(range.kind);
}

bool ScrollStepEstimate::fits(int shift, const ScrollStepRange& range) const {
    const auto step = rowsPerStep(range);
    if (!step) return false;
    // At 40 rows per step and 1 to 3 steps down, the slack is 22 and shifts from 18 to 142 fit.
    const double slack = *step / 2 + 2;
    return shift >= *step * range.fewest - slack && shift <= *step * range.most + slack;
}

}  // namespace quillo::capture
