#include "scrolling/scrolling-scroll-input.h"

#include <algorithm>
#include <cmath>

namespace quillo::capture {

void ScrollInputLog::note(std::int64_t atNs, int steps) {
    if (steps == 0) return;
    std::lock_guard lock(mutex_);
    steps_.push_back({atNs, steps});
}

bool ScrollInputLog::empty() const {
    std::lock_guard lock(mutex_);
    return steps_.empty();
}

int ScrollInputLog::sum(std::int64_t fromNs, std::int64_t toNs) const {
    int n = 0;
    for (const Step& s : steps_)
        if (s.atNs >= fromNs && s.atNs < toNs) n += s.steps;
    return n;
}

std::optional<ScrollStepRange> ScrollInputLog::between(std::int64_t fromNs, std::int64_t toNs) const {
    std::lock_guard lock(mutex_);
    const bool any = std::any_of(steps_.begin(), steps_.end(),
                                 [&](const Step& s) { return s.atNs >= fromNs - lagNs_ && s.atNs < toNs; });
    if (!any) return std::nullopt;
    // Steps sent just before the reference may show only in the new frame; steps sent just before
    // the new frame may not show yet.
    const int surely = sum(fromNs, toNs - lagNs_);
    const int maybe = sum(fromNs - lagNs_, toNs);
    return ScrollStepRange{std::min(surely, maybe), std::max(surely, maybe)};
}

std::optional<int> ScrollInputLog::settledTotal(std::int64_t atNs) const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const Step& s : steps_) {
        if (s.atNs >= atNs) continue;
        if (s.atNs >= atNs - lagNs_) return std::nullopt;
        total += s.steps;
    }
    return total;
}

void ScrollStepEstimate::learn(int position, int settledSteps) {
    if (!base_) {
        base_ = Mark{position, settledSteps};
        return;
    }
    const int steps = settledSteps - base_->steps, rows = position - base_->position;
    // Steps that moved nothing (the content's end) or against the movement say nothing of the size.
    if (steps != 0 && rows != 0 && (steps > 0) == (rows > 0))
        rowsPerStep_ = static_cast<double>(rows) / static_cast<double>(steps);
    if (steps != 0) base_ = Mark{position, settledSteps};
}

void ScrollStepEstimate::learnPair(int shift, const ScrollStepRange& range) {
    if (shift == 0 || range.most == 0 || (shift > 0) != (range.most > 0) || (range.fewest != 0 && (shift > 0) != (range.fewest > 0)))
        return;
    const double rows = std::abs(shift);
    const double low = rows / std::abs(range.most);
    const double high = range.fewest != 0 ? rows / std::abs(range.fewest) : 1e9;
    if (low > atMost_ * 1.05 || high < atLeast_ / 1.05) {  // the size changed (another program, zoom)
        atLeast_ = low;
        atMost_ = high;
        return;
    }
    atLeast_ = std::max(atLeast_, low);
    atMost_ = std::min(atMost_, high);
}

std::optional<double> ScrollStepEstimate::rowsPerStep() const {
    if (rowsPerStep_) return rowsPerStep_;
    // Pairs alone teach the size once they pin it within a tenth.
    if (atLeast_ > 0 && atMost_ <= atLeast_ * 1.1) return (atLeast_ + atMost_) / 2;
    return std::nullopt;
}

bool ScrollStepEstimate::fits(int shift, const ScrollStepRange& range) const {
    const auto step = rowsPerStep();
    if (!step) return false;
    const double slack = *step / 2 + 2;
    return shift >= *step * range.fewest - slack && shift <= *step * range.most + slack;
}

}  // namespace quillo::capture
