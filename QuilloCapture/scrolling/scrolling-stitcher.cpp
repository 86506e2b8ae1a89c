/*
 * Joins the frames of a scrolling view into one tall image by finding how far each frame moved
 * against the last accepted one. add() turns a frame into signatures and cell hashes, picks a
 * shift, updates position_ and lets updateFurthestFrame() merge rows when the position is at or
 * past the furthest so far. Rows above the settle line go to canvas_, the rest wait in tail_,
 * which the next merge replaces. What the moving pairs teach about bands, overlays and fixed
 * columns steers later searches and repainting. makeImage() joins both and gives the pixels away,
 * so it comes last.
 */
#include "scrolling/scrolling-stitcher.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "scrolling/scrolling-fixed-columns.h"
#include "scrolling/scrolling-static-bands.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace quillo::capture {

namespace {

inline int absDiff(int a, int b) { return a > b ? a - b : b - a; }

std::uint32_t pixelAt(const std::uint8_t* row, int x) {
    std::uint32_t v;
    std::memcpy(&v, row + 4 * static_cast<std::size_t>(x), 4);
    return v;
}

// Box-filtered downscale of BGRA rows; false when the scaler cannot be set up.
bool scaleRows(const std::uint8_t* src, int srcWidth, int srcRows, std::size_t srcStride, std::uint8_t* dst,
               int dstWidth, int dstRows, std::size_t dstStride) {
    SwsContext* context =
        sws_getContext(srcWidth, srcRows, AV_PIX_FMT_BGRA, dstWidth, dstRows, AV_PIX_FMT_BGRA,
                       SWS_AREA | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    if (!context) return false;
    const std::uint8_t* srcPlanes[4] = {src, nullptr, nullptr, nullptr};
    const int srcStrides[4] = {static_cast<int>(srcStride), 0, 0, 0};
    std::uint8_t* dstPlanes[4] = {dst, nullptr, nullptr, nullptr};
    const int dstStrides[4] = {static_cast<int>(dstStride), 0, 0, 0};
    // sws_scale returns the number of output rows it wrote, so a short count fails just like a
    // missing context.
    const int written = sws_scale(context, srcPlanes, srcStrides, 0, srcRows, dstPlanes, dstStrides);
    sws_freeContext(context);
    return written == dstRows;
}

}  // namespace

std::string_view scrollingStitchStateName(ScrollingStitchState state) {
    switch (state) {
        case ScrollingStitchState::tracking: return "tracking";
        case ScrollingStitchState::lost: return "lost";
        case ScrollingStitchState::limit: return "limit";
    }
    return "tracking";
}

// The height limit keeps the image within 60,000,000 pixels and 30,000 rows: a width of 1920 gives
// 31,250 and so 30,000, a width of 4000 gives 15,000. The width divides here, so it must be above
// zero. The per-cell tables are indexed row * sampleCount_ + column. Until a moving pair reveals
// the bands, the settle line sits at half the height.
ScrollingStitcher::ScrollingStitcher(int width, int height, RowReallocator reallocate)
    : width_(width),
      height_(height),
      sampleCount_(scrollingSampleCount(width)),
      sampleBounds_(scrollingSampleBounds(width, sampleCount_)),
      heightLimit_(std::min(60'000'000 / width, 30'000)),
      canvas_(4 * static_cast<std::size_t>(width), reallocate),
      tail_(4 * static_cast<std::size_t>(width), reallocate),
      settleLine_(height / 2),
      tailBefore_(4 * static_cast<std::size_t>(width), reallocate),
      firstFrame_(4 * static_cast<std::size_t>(width), reallocate) {
    const std::size_t cells = static_cast<std::size_t>(height) * sampleCount_;
    overlayCellScores_.assign(cells, 0.0F);
    overlayCells_.assign(cells, 0);
    overlayRows_.assign(height, 0);
    scrollingRows_.assign(height, 0);
    columnStreaks_.assign(sampleCount_, 0);
    columnFills_.assign(sampleCount_, std::nullopt);
    columnMoved_.assign(sampleCount_, 0);
    filledColumns_.assign(sampleCount_, std::nullopt);
    fillRow_.assign(width, 0);
}

// The height counts the tail although its rows may still be replaced: after a merge it equals the
// furthest position plus one frame height.
ScrollingStitchSnapshot ScrollingStitcher::snapshot() const {
    return {width_, canvas_.rowCount() + tail_.rowCount(), state_};
}

std::vector<int> ScrollingStitcher::filledColumns() const {
    std::vector<int> columns;
    for (int c = 0; c < sampleCount_; ++c)
        if (filledColumns_[c]) columns.push_back(c);
    return columns;
}

std::optional<StitchBands> ScrollingStitcher::knownBands() const { return bands_ ? bands_ : unlockedBands_; }

// ---- frame acceptance ----

Result<bool> ScrollingStitcher::add(const ScrollingFramePixels& frame, std::optional<std::int64_t> shownAtNs) {
    if (frame.width != width_ || frame.height != height_) return std::unexpected(scrollingFrameSizeChanged());
    if (state_ == ScrollingStitchState::limit) return false;
    const int H = height_;

    RowSignatures signature = RowSignatures::build(frame, sampleCount_, sampleBounds_);
    CellHashes hashes;
    CellHashes::build(frame, sampleCount_, sampleBounds_, hashes);
    // The steps between the reference and this frame, and what the frame teaches of their size.
    std::optional<ScrollStepRange> steps;
    std::optional<ScrollTotals> settledSteps;
    if (scrollInput_ && shownAtNs) {
        if (referenceShownAtNs_) steps = scrollInput_->between(*referenceShownAtNs_, *shownAtNs);
        settledSteps = scrollInput_->settledTotal(*shownAtNs);
    }
    int placedShift = 0;
    // Runs on each path that makes this frame the reference. It moves the hashes out, so nothing
    // may use them afterwards, and it reads placedShift and position_, so both must be set before
    // the call.
    auto acceptReference = [&] {
        placedSinceLost_ = true;
        if (steps && placedShift != 0) stepEstimate_.learnPair(placedShift, *steps);
        referenceHashes_ = std::move(hashes);
        referenceShownAtNs_ = shownAtNs;
        if (settledSteps) stepEstimate_.learn(position_, *settledSteps);
    };
    const std::optional<StitchBands> known = knownBands();
    // When the bands cover more than half of the frame, the modes come from the scrolling rows
    // alone, or the bands could outweigh the content. With 1000 rows, a top of 300 and a bottom of
    // 250, the range is 300 up to 750.
    std::vector<std::uint8_t> modes = known && H < 2 * (known->top + known->bottom)
                                          ? signature.columnModes(known->top, H - known->bottom)
                                          : signature.columnModes(0, H);

    if (!reference_) {
        // The merge must come before reference_ is set: updateFurthestFrame() takes a missing
        // reference to mean the first frame and keeps a full copy of it.
        TRY(updateFurthestFrame(frame));
        reference_ = std::move(signature);
        referenceModes_ = std::move(modes);
        acceptReference();
        return true;
    }

    const bool unchanged = isUnchanged(*reference_, signature);
    const Placement hidden = unchanged ? hiddenShift(hashes, steps) : Placement{};
    if (hidden.ambiguous) {
        stepEstimate_.forgetBase();
        placedSinceLost_ = false;
        if (state_ == ScrollingStitchState::lost) return false;
        state_ = ScrollingStitchState::lost;
        return true;
    }
    if (unchanged && !hidden.shift) {
        // Still where the reference was: the steps it shows say how far a step moves.
        if (settledSteps) stepEstimate_.learn(position_, *settledSteps);
        const bool stateChanged = state_ != ScrollingStitchState::tracking;
        state_ = ScrollingStitchState::tracking;
        bool merged = false;
        // A still frame is merged again at the furthest position, so small changes without
        // scrolling refresh the tail. A frame scrolled back from there does not show the end of
        // the image and is left out.
        if (position_ == maximumPosition_) merged = TRY(updateFurthestFrame(frame));
        return stateChanged || merged;
    }

    StitchBands searchBands;
    if (bands_) {
        searchBands = *bands_;
    } else {
        searchBands = staticBands(*reference_, signature, std::nullopt);
        if (unlockedBands_) {
            searchBands.top = std::min(searchBands.top, unlockedBands_->top);
            searchBands.bottom = std::min(searchBands.bottom, unlockedBands_->bottom);
        }
    }

    Placement placed = hidden;
    // No search runs for a hidden shift, so the last search's results are cleared; otherwise its
    // changed rows would be marked as scrolling below.
    if (hidden.shift) {
        pairChangedRows_.assign(H, 0);
        pairMovementShare_ = 0;
    } else {
        ShiftSearch search =
            findShift(*reference_, signature, referenceModes_, modes, searchBands, previousShift_, searchScratch_);
        pairChangedRows_ = std::move(search.changedRows);
        pairMovementShare_ = search.movementShare;
        placed = placeFrame(search, hashes, searchBands, steps);
    }
    // Without a shift, a frame is accepted at shift 0 when its placement is not ambiguous and
    // enough rows are calm, so content that changed in place can become the new reference.
    int shift = 0;
    if (placed.shift) {
        shift = *placed.shift;
    } else if (placed.ambiguous || !lostRuleAccepts(*reference_, signature, searchBands)) {
        // The reference stays, so later frames are still compared with the last accepted one.
        stepEstimate_.forgetBase();
        placedSinceLost_ = false;
        if (state_ == ScrollingStitchState::lost) return false;
        state_ = ScrollingStitchState::lost;
        return true;
    }

    placedShift = shift;
    RowSignatures previous = std::move(*reference_);
    reference_ = std::move(signature);
    referenceModes_ = modes;
    const RowSignatures& current = *reference_;
    // The order matters: bands come first because the later steps read knownBands(),
    // previousShift_ sets the margin of the settle line, and fixed columns are tracked before
    // overlays because updateOverlayCells() leaves out columns with a streak or a fill.
    if (shift != 0) {
        if (!bands_) {
            StitchBands pair = staticBands(previous, current, shift);
            pair = giveFlatRowsBack(pair, previous, current, shift);
            noteMovingPair(pair);
        }
        previousShift_ = shift;
        position_ += shift;
        for (int r = 0; r < H && r < static_cast<int>(pairChangedRows_.size()); ++r)
            if (pairChangedRows_[r]) scrollingRows_[r] = 1;
        trackFixedColumns(previous, current, frame, shift, modes);
        if (knownBands()) updateOverlayCells(previous, current, shift, modes);
        chooseSettleLine();
    }
    acceptReference();

    const bool stateChanged = state_ != ScrollingStitchState::tracking;
    state_ = ScrollingStitchState::tracking;
    if (position_ < maximumPosition_) return stateChanged;  // scrolled back: nothing new to merge
    // position_ + H is the height the image would have after this merge. Past the limit the frame
    // stays unmerged, and the check at the top of add() turns later frames away.
    if (static_cast<long long>(position_) + H > heightLimit_) {
        state_ = ScrollingStitchState::limit;
        return true;
    }

    const int rowsBefore = canvas_.rowCount() + tail_.rowCount();
    if (shift != 0 && !extendedBlocks_.empty()) prepareFillableCells(previous, current, modes);
    Result<bool> merged = updateFurthestFrame(frame);
    // The cell table describes this pair alone, so the flag is dropped right after the merge and
    // before the error return. A later still frame would otherwise be painted from an outdated
    // table.
    fillablePrepared_ = false;
    if (!merged) return std::unexpected(std::move(merged).error());
    return stateChanged || *merged || canvas_.rowCount() + tail_.rowCount() != rowsBefore;
}

// The signature search finds shifts near the truth but can be fooled by content whose lines look
// alike at signature detail. Every shift it liked, those whose whole rows match and those the scroll
// input or the previous shift predict are judged again on exact cells over the whole overlap.
ScrollingStitcher::Placement ScrollingStitcher::placeFrame(const ShiftSearch& search, const CellHashes& frame,
                                                           StitchBands bands,
                                                           const std::optional<ScrollStepRange>& steps) {
    const int maximum = (3 * height_) / 4;
    std::set<int> candidates;
    auto consider = [&](int s) {
        if (s != 0 && std::abs(s) <= maximum) candidates.insert(s);
    };
    for (std::size_t i = 0; i < search.alternatives.size() && i < 16; ++i) consider(search.alternatives[i]);
    for (int s : rowMatchCandidates(referenceHashes_, frame, bands, maximum, 8)) consider(s);
    if (previousShift_ != 0)
        for (int d = -1; d <= 1; ++d) consider(previousShift_ + d);
    // Each step count in the range predicts a shift, with one row of slack for rounding: at 53.3
    // rows a step, two steps give 106.6, so 106, 107 and 108 are tried. A range wider than 32
    // steps predicts too little and is skipped.
    if (const auto step = steps ? stepEstimate_.rowsPerStep(*steps) : std::nullopt;
        step && steps->most - steps->fewest <= 32)
        for (int n = steps->fewest; n <= steps->most; ++n) {
            const int v = static_cast<int>(std::lround(*step * n));
            for (int d = -1; d <= 1; ++d) consider(v + d);
        }

    // Steps sent one way move the content that way once their size has been seen: a shift the other
    // way is no candidate.
    const bool sized = steps && stepEstimate_.rowsPerStep(*steps);
    const bool down = sized && steps->fewest >= 0 && steps->most > 0;
    const bool up = sized && steps->most <= 0 && steps->fewest < 0;
    std::erase_if(candidates, [&](int s) { return (down && s < 0) || (up && s > 0); });
    // Filled columns are left out of the exact scores, since what stays put there would count
    // against the true shift.
    std::vector<std::uint8_t> skip(sampleCount_, 0);
    for (int c = 0; c < sampleCount_; ++c) skip[c] = filledColumns_[c].has_value();
    constexpr int kEvidence = 24;
    std::vector<ExactScore> scores;
    for (int s : candidates)
        if (auto e = exactScore(referenceHashes_, frame, s, bands, skip); e && e->informative >= kEvidence)
            scores.push_back(*e);
    const auto best = std::min_element(scores.begin(), scores.end(), [&](const ExactScore& a, const ExactScore& b) {
        if (a.rate() != b.rate()) return a.rate() < b.rate();
        return std::abs(a.shift - previousShift_) < std::abs(b.shift - previousShift_);
    });
    // Content that does not scroll by whole pixels (scaled, smoothed) matches nowhere exactly; the
    // signatures, which tolerate that, decide. A shift the signatures missed must match almost exactly.
    const double usable = search.shift ? 0.25 : 0.05;
    // No shift has changed cells enough in its overlap to be judged: standing still fits as well,
    // unless the content is of the kind that never matches exactly.
    if (best == scores.end())
        return inexactPairs_ > exactPairs_ ? placeBySignatures(search, steps) : Placement{std::nullopt, true};
    if (best->rate() > usable) {
        // Frames tried while lost say nothing of the content's kind: they failed for want of a match.
        if (placedSinceLost_) ++inexactPairs_;
        // Content that has matched exactly so far and now fits no candidate: the cells that would
        // tell the shift are not in view (repeating rows, a new line entering at the edge).
        if (exactPairs_ > 2 * inexactPairs_ && search.shift) return singleOut(search.alternatives, steps);
        return placeBySignatures(search, steps);
    }
    // Rates between 0.02 and the usable bound place the frame but count for neither kind of
    // content.
    if (best->rate() <= 0.02) ++exactPairs_;

    std::vector<int> alike{best->shift};
    // The slack shrinks as evidence grows: against a best rate of 0, a shift with 40 informative
    // cells may reach 0.05, one with 200 only 0.01. Shifts within one row of the best are not
    // rivals, as they mean nearly the same position.
    auto asGood = [](const ExactScore& e, const ExactScore& than) {
        return e.informative >= kEvidence && e.rate() <= 1.25 * than.rate() + 2.0 / e.informative;
    };
    for (const ExactScore& e : scores)
        if (std::abs(e.shift - best->shift) > 1 && asGood(e, *best)) alike.push_back(e.shift);
    // Bands guessed from this pair alone call content that repeats at the true shift static and
    // hide that shift (a page of like rows scrolled by whole rows): shifts that fit the whole frame
    // as well as the chosen one are alike too.
    if (!bands_ && (bands.top > 0 || bands.bottom > 0))
        if (const auto chosen = exactScore(referenceHashes_, frame, best->shift, StitchBands{}, skip))
            for (int s : rowMatchCandidates(referenceHashes_, frame, StitchBands{}, maximum, 8)) {
                // Shifts against the known scroll direction stay out here as well, or a repeat on
                // the wrong side would make a sure shift ambiguous.
                if (std::abs(s - best->shift) <= 1 || (down && s < 0) || (up && s > 0)) continue;
                if (auto e = exactScore(referenceHashes_, frame, s, StitchBands{}, skip); e && asGood(*e, *chosen))
                    alike.push_back(s);
            }
    if (alike.size() == 1) return {best->shift, false};
    return singleOut(alike, steps);
}

// Tells whether a frame that looks unchanged has in fact moved over repeating content. With a
// known step size, each predicted shift is tested on the hashes: no repeat means the frame stood
// still, one gives the shift, several are ambiguous. At 100 rows a step and one or two steps,
// content repeating every 100 rows fits both 100 and 200, so neither is chosen.
ScrollingStitcher::Placement ScrollingStitcher::hiddenShift(const CellHashes& frame,
                                                            const std::optional<ScrollStepRange>& steps) const {
    const StitchBands bands = knownBands().value_or(StitchBands{});
    const int maximum = (3 * height_) / 4;
    const auto step = steps ? stepEstimate_.rowsPerStep(*steps) : std::nullopt;
    if (step) {
        // Steps surely drawn by now: the content moved unless it is at its end.
        if (steps->fewest == 0 || (steps->fewest > 0) != (steps->most > 0)) return {};
        std::vector<int> repeating;
        for (int n = steps->fewest; n != steps->most + (steps->most > 0 ? 1 : -1); n += steps->most > 0 ? 1 : -1) {
            const int s = static_cast<int>(std::lround(*step * n));
            if (s != 0 && std::abs(s) <= maximum && rowsRepeatAt(referenceHashes_, frame, s, bands))
                repeating.push_back(s);
        }
        if (repeating.empty()) return {};
        if (repeating.size() == 1) return {repeating.front(), false};
        return {std::nullopt, true};
    }
    // Without steps, content that repeats at the last shift may as well have moved by it.
    if (!steps && previousShift_ != 0 && rowsRepeatAt(referenceHashes_, frame, std::abs(previousShift_), bands))
        return {std::nullopt, true};
    return {};
}

// An empty result differs from an ambiguous one: after an empty one add() may still accept the
// frame through lostRuleAccepts(), after an ambiguous one it may not. Once the step size is known,
// the shift must fit the steps and distant rivals go to singleOut(); without it the search's own
// choice stands.
ScrollingStitcher::Placement ScrollingStitcher::placeBySignatures(const ShiftSearch& search,
                                                                  const std::optional<ScrollStepRange>& steps) const {
    if (!search.shift) return {};
    const bool sized = steps && stepEstimate_.rowsPerStep(*steps);
    if (sized && !stepEstimate_.fits(*search.shift, *steps)) return {std::nullopt, true};
    const bool far = std::any_of(search.alternatives.begin(), search.alternatives.end(),
                                 [&](int s) { return std::abs(s - *search.shift) > 1; });
    if (!far || !sized) return {search.shift, false};
    return singleOut(search.alternatives, steps);
}

// With alike {120, 121, 240} and a previous shift of 120 to decide, 120 and 121 fit and 120 is
// returned. If steps decided and allowed all three, the result would be ambiguous, because
// guessing wrong would misplace this frame and those after it.
ScrollingStitcher::Placement ScrollingStitcher::singleOut(const std::vector<int>& alike,
                                                          const std::optional<ScrollStepRange>& steps) const {
    // alike is best first; the first shift that fits wins when every other fitting one is its neighbour.
    auto pick = [&](auto&& fits) -> Placement {
        std::vector<int> fitting;
        for (int s : alike)
            if (fits(s)) fitting.push_back(s);
        if (fitting.empty()) return {std::nullopt, true};
        for (int s : fitting)
            if (std::abs(s - fitting.front()) > 1) return {std::nullopt, true};
        return {fitting.front(), false};
    };
    if (steps && stepEstimate_.rowsPerStep(*steps))
        return pick([&](int s) { return stepEstimate_.fits(s, *steps); });
    // The previous shift predicts the next only from one frame to the next (frames that could not
    // be placed lie between the reference and this one), and only for even scrolling: wheel steps
    // of a size not known yet move the content by varying amounts.
    if (previousShift_ != 0 && placedSinceLost_ && !steps) return pick([&](int s) { return std::abs(s - previousShift_) <= 1; });
    return {std::nullopt, true};
}

// Decides whether a frame without a shift still shows the same place. It counts textured rows and
// wants enough calm ones, at least half of those counted, and little movement: a span of 960 needs
// 20 calm rows, and with 60 counted it needs 30. Once rows in the span are known to scroll, only
// those count, since rows that stay put look calm at any position.
bool ScrollingStitcher::lostRuleAccepts(const RowSignatures& reference, const RowSignatures& frame,
                                        StitchBands b) const {
    const int H = height_;
    const int from = b.top, to = H - b.bottom, span = H - b.bottom - b.top;
    bool anyScrolling = false;
    for (int r = from; r < to; ++r) anyScrolling = anyScrolling || scrollingRows_[r];
    int considered = 0, calm = 0;
    for (int r = from; r < to; ++r) {
        if (anyScrolling && !scrollingRows_[r]) continue;
        if (!reference.textured[r] && !frame.textured[r]) continue;
        ++considered;
        if (!rowChanged(reference, frame, r)) ++calm;
    }
    const int threshold = span < 576 ? 12 : span / 48;
    return calm >= threshold && 10 * calm >= 5 * considered && pairMovementShare_ < 0.3;
}

// Narrows the bands with each moving pair and locks them at the third. The smaller top and bottom
// win: (100, 60) followed by (80, 90) gives (80, 60), because a row that moved once is no header
// or footer. At 1000 rows this puts the settle line at 80 + 860 / 2 = 510, the middle of the
// scrolling area.
void ScrollingStitcher::noteMovingPair(StitchBands b) {
    ++movingPairs_;
    if (unlockedBands_ && b.top >= unlockedBands_->top && b.bottom >= unlockedBands_->bottom) {
        if (movingPairs_ >= 3) bands_ = unlockedBands_;
        return;
    }
    StitchBands next = unlockedBands_ ? StitchBands{std::min(b.top, unlockedBands_->top),
                                                    std::min(b.bottom, unlockedBands_->bottom)}
                                      : b;
    unlockedBands_ = next;
    settleLine_ = next.top + (height_ - next.bottom - next.top) / 2;
    if (movingPairs_ >= 3) bands_ = next;
}

// Finds cells that stay put over moving content, such as a floating button, and remembers them
// with a fading score. It needs known bands. Rows inside the bands get no marks, so their scores
// fade, and columns with a streak or a fill are left to trackFixedColumns().
void ScrollingStitcher::updateOverlayCells(const RowSignatures& reference, const RowSignatures& frame, int s,
                                           const std::vector<std::uint8_t>& modes) {
    const StitchBands b = *knownBands();
    const int H = height_, L = sampleCount_;
    const int top = b.top, end = H - b.bottom;
    std::vector<std::uint8_t>& marked = overlayMarks_;
    marked.assign(static_cast<std::size_t>(H) * L, 0);
    std::vector<std::uint8_t> eligible(L), standsStill(L);
    for (int c = 0; c < L; ++c) eligible[c] = columnStreaks_[c] == 0 && !filledColumns_[c];
    // Rows outer, columns inner: the same walk down each column, in memory order.
    std::vector<int> runStart(L, -1);
    for (int r = top; r < end; ++r) {
        const std::uint8_t* oldRow = reference.rowData(r);
        const std::uint8_t* newRow = frame.rowData(r);
        const bool textured = frame.textured[r];
        // With shift s, new row r shows old row r + s, and old row r moves to new row r - s. A
        // cell counts as an overlay when either place contradicts that scroll; rows outside the
        // scrolling area give null and no evidence.
        const std::uint8_t* scrolledOld = r + s >= top && r + s < end ? reference.rowData(r + s) : nullptr;
        const std::uint8_t* scrolledNew = r - s >= top && r - s < end ? frame.rowData(r - s) : nullptr;
        // Most cells moved or are plain: find the few that stand out and stayed put first.
        for (int c = 0; c < L; ++c)
            standsStill[c] = eligible[c] & (absDiff(oldRow[c], newRow[c]) < 5) & (absDiff(modes[c], newRow[c]) >= 17);
        for (int c = 0; c < L; ++c) {
            if (!eligible[c]) continue;
            if (!standsStill[c]) {
                runStart[c] = -1;
                continue;
            }
            const int a = oldRow[c], v = newRow[c];
            // The cell stands out and stayed put; content scrolling under it would look different.
            const bool candidate = textured && ((scrolledOld && absDiff(scrolledOld[c], v) > 16) ||
                                                (scrolledNew && absDiff(scrolledNew[c], a) > 16));
            if (!candidate) continue;
            marked[static_cast<std::size_t>(r) * L + c] = 1;
            // Fills the gap between two marked cells when all cells between them stood still,
            // which catches inner parts of an overlay that lack evidence of their own. A cell that
            // moved ends the run. At 1000 rows a distance of 333 is filled and 334 is not.
            if (runStart[c] >= 0 && r - runStart[c] <= H / 3)
                for (int m = runStart[c] + 1; m < r; ++m) marked[static_cast<std::size_t>(m) * L + c] = 1;
            runStart[c] = r;
        }
    }
    for (int r = 0; r < H; ++r) {
        const std::size_t at = static_cast<std::size_t>(r) * L;
        float* scores = overlayCellScores_.data() + at;
        const std::uint8_t* marks = marked.data() + at;
        std::uint8_t* cells = overlayCells_.data() + at;
        std::uint8_t any = 0;
        for (int c = 0; c < L; ++c) {
            // Each pair halves the old score and adds 1 for a mark. A single mark gives 1, then
            // 0.5 and 0.25, so at the 0.4 threshold the cell stays an overlay for one unmarked
            // pair; after a long run near 2 it lasts for two.
            const float score = scores[c] * 0.5F + (marks[c] ? 1.0F : 0.0F);
            scores[c] = score;
            const std::uint8_t overlay = score > 0.4F;
            cells[c] = overlay;
            any |= overlay;
        }
        overlayRows_[r] = any;
    }
}

// Keeps overlays out of the rows just above the settle line, because the next merge commits about
// one shift of rows ending there. With a top of 100 and a span of 840 the line may lie from 352 to
// 688, and a previous shift of 120 needs the 120 rows above it clear.
void ScrollingStitcher::chooseSettleLine() {
    const std::optional<StitchBands> b = knownBands();
    if (!b) return;
    const int span = height_ - b->bottom - b->top;
    const int lo = b->top + (3 * span) / 10, hi = b->top + (7 * span) / 10;
    const int margin = std::max(std::abs(previousShift_), 8);
    auto clear = [&](int x) {
        for (int r = std::max(x - margin, 0); r < x; ++r)
            if (overlayRows_[r]) return false;
        return true;
    };
    auto inRange = [&](int x) { return x >= lo && x <= hi; };
    // A line that still works is kept, since moving it up makes the next merge cut canvas rows and
    // take them again.
    if (inRange(settleLine_) && clear(settleLine_)) return;
    const int mid = b->top + span / 2;
    for (int d = 0; d <= hi - lo; ++d) {
        for (int x : {mid - d, mid + d}) {
            if (inRange(x) && clear(x)) {
                settleLine_ = x;
                return;
            }
        }
    }
    if (!inRange(settleLine_)) settleLine_ = mid;
}

// ---- output rows ----

Result<bool> ScrollingStitcher::updateFurthestFrame(const ScrollingFramePixels& frame) {
    const int H = height_;
    const bool firstFrame = !reference_;
    const bool atFurthest = position_ == maximumPosition_;
    // An image row is the position plus the frame row. With a height of 1000, S = 500 and no
    // bands, the first frame commits rows 0 to 499. At position 120 the canvas grows to 620 with
    // frame rows 380 to 499 and the tail takes 500 to 999, 1120 rows in all.
    const int P = position_, M = maximumPosition_, S = settleLine_;
    const StitchBands b = knownBands().value_or(StitchBands{});
    const int C = canvas_.rowCount();

    const int settle = P + S;
    const int keepFrom = P + b.top;
    const int previousSettle = std::min(S + M, C);
    // The cut falls inside the canvas when the settle line has moved up. With 620 rows, the
    // position going from 120 to 220 and the line from 500 to 400, it is 520, and frame rows 300
    // to 399 follow. Rows above this frame's scrolling area are kept, because the frame cannot
    // replace them.
    const int cut = std::min(std::max(std::min(keepFrom, C), previousSettle), settle);
    maximumPosition_ = P;

    if (cut < C) {
        canvas_.truncate(cut);
    } else if (std::min(keepFrom, settle) > C && tail_.hasStorage()) {
        // The previous frame's rows just below its settle line fill down to this frame's top band.
        const int n = std::min(std::min(keepFrom, settle) - C, tail_.rowCount());
        TRY(canvas_.appendRows(tail_, 0, n));
    }
    if (canvas_.rowCount() < settle) {
        const int start = canvas_.rowCount();
        TRY(canvas_.appendFrame(frame, std::max(start - P, 0), S));
        fillFixedColumns(canvas_, start, canvas_.rowCount(), 0, -P);
    }
    if (firstFrame) TRY(firstFrame_.assignFrame(frame, 0, H));

    // The old tail becomes the previous tail; its storage is reused for the new one.
    std::swap(tailBefore_, tail_);
    TRY(tail_.assignFrame(frame, S, H));
    // Rows of the bottom band are not painted, so a footer in the tail keeps its own pixels.
    const int paintedRows = std::max(H - b.bottom - S, 0);
    fillFixedColumns(tail_, 0, paintedRows, P + S, S);

    // Equal row counts mean the settle line did not move. Fills carry over only when the position
    // did not grow either, as the two tails then cover the same image rows.
    if (tailBefore_.rowCount() == tail_.rowCount() && tailBefore_.hasStorage() && tail_.hasStorage()) {
        if (atFurthest && !fillablePrepared_) keepExtendedFills(0, paintedRows, P + S);
        return std::memcmp(tailBefore_.row(0), tail_.row(0),
                           static_cast<std::size_t>(tail_.rowCount()) * tail_.bytesPerRow()) != 0;
    }
    return true;
}

Result<std::optional<StitchedImage>> ScrollingStitcher::makeImage() {
    if (tail_.hasStorage() && tail_.rowCount() > 0) {
        TRY(canvas_.appendRows(tail_, 0, tail_.rowCount()));
        tail_.truncate(0);
    }
    if (canvas_.rowCount() == 0) return std::optional<StitchedImage>{};
    StitchedImage image;
    image.width = width_;
    image.height = canvas_.rowCount();
    image.bytesPerRow = canvas_.bytesPerRow();
    // The image takes over the canvas memory, so the row count and stride are read before
    // release().
    image.pixels.reset(canvas_.release());
    return std::optional<StitchedImage>(std::move(image));
}

// Shows the newest end of the image, scaled to fit the width without enlarging it and cut at
// maxHeight. An image of 1600 by 4000 in a 400 by 600 box has a scale of 0.25, so 600 output rows
// need the last 2400 source rows. With 500 of them in the tail, the tail fills the lowest 125 rows
// and 1900 canvas rows fill the 475 above.
std::optional<StitchedImage> ScrollingStitcher::makePreview(int maxWidth, int maxHeight) const {
    const int total = canvas_.rowCount() + tail_.rowCount();
    if (total == 0 || !canvas_.hasStorage() || maxWidth <= 0 || maxHeight <= 0) return std::nullopt;
    const int pw = std::min(width_, maxWidth);
    const double scale = static_cast<double>(pw) / width_;
    const int ph = std::min(std::max(1, static_cast<int>(std::round(total * scale))), maxHeight);
    const int sourceRows = std::min(static_cast<int>(std::ceil(ph / scale)), total);
    const int tailRows = std::min(sourceRows, tail_.rowCount());
    const int canvasRows = sourceRows - tailRows;
    const int tailOut = canvasRows == 0 ? ph : std::min(static_cast<int>(std::round(scale * tailRows)), ph);
    const int canvasOut = ph - tailOut;

    const std::size_t stride = 4 * static_cast<std::size_t>(pw);
    auto* bytes = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(ph) * stride, 1));
    if (!bytes) return std::nullopt;
    StitchedImage preview;
    preview.width = pw;
    preview.height = ph;
    preview.bytesPerRow = stride;
    // The preview owns the buffer from here, so the early returns after a failed scale free it.
    preview.pixels.reset(bytes);
    if (canvasRows > 0 && canvasOut > 0 &&
        !scaleRows(canvas_.row(canvas_.rowCount() - canvasRows), width_, canvasRows, canvas_.bytesPerRow(), bytes, pw,
                   canvasOut, stride))
        return std::nullopt;
    if (tailRows > 0 && tailOut > 0 &&
        !scaleRows(tail_.row(tail_.rowCount() - tailRows), width_, tailRows, tail_.bytesPerRow(),
                   bytes + static_cast<std::size_t>(canvasOut) * stride, pw, tailOut, stride))
        return std::nullopt;
    return preview;
}

// ---- fixed columns ----

void ScrollingStitcher::trackFixedColumns(const RowSignatures& reference, const RowSignatures& frame,
                                          const ScrollingFramePixels& pixels, int s,
                                          const std::vector<std::uint8_t>& modes) {
    const std::optional<StitchBands> b = knownBands();
    if (!b) return;
    const int H = height_, L = sampleCount_;
    const int top = b->top, end = H - b->bottom;
    // Keeps both r and r + s inside the scrolling area: with a top of 100, an end of 900 and a
    // shift of 120, rows 100 to 779 are compared; with -120, rows 220 to 899.
    const int from = std::max(top, top - s), to = std::min(end, end - s);
    const int span = end - top;
    const int evidence = span >= 160 ? span / 20 : 8;
    std::vector<int> fixed(L, 0), scrolled(L, 0), firstFixed(L, -1), lastFixed(L, -1);
    for (int r = from; r < to; ++r) {
        if (!frame.textured[r]) continue;
        const int mean = frame.means[r];
        const std::uint8_t* newRow = frame.rowData(r);
        const std::uint8_t* sameRow = reference.rowData(r);
        const std::uint8_t* scrolledRow = reference.rowData(r + s);
        for (int c = 0; c < L; ++c) {
            const int v = newRow[c];
            if (absDiff(mean, v) <= 12 || absDiff(modes[c], v) <= 12) continue;
            const int d0 = absDiff(sameRow[c], v), d1 = absDiff(scrolledRow[c], v);
            // A cell votes when just one of the two places matches it; if both match or neither
            // does, it says nothing.
            if (d0 < 5 && d1 > 4) {
                ++fixed[c];
                if (firstFixed[c] < 0) firstFixed[c] = r;
                lastFixed[c] = r;
            } else if (d1 < 5 && d0 > 4) {
                ++scrolled[c];
            }
        }
    }
    for (int c = 0; c < L; ++c) {
        // A span of 800 needs 40 votes. A column counts as fixed with ten times more fixed than
        // scrolled votes, spread over at least half the span. A scrolled pair clears the streak
        // and the colour, and sets columnMoved_, which is not cleared again. Pairs that meet
        // neither test leave the streak as it is.
        if (fixed[c] < 10 * scrolled[c] && scrolled[c] >= evidence) {
            columnStreaks_[c] = 0;
            columnFills_[c].reset();
            columnMoved_[c] = 1;
        } else if (fixed[c] >= evidence && fixed[c] >= 10 * scrolled[c] && (lastFixed[c] - firstFixed[c]) * 2 >= span) {
            ++columnStreaks_[c];
            if (columnStreaks_[c] > 2 && !columnFills_[c]) columnFills_[c] = backgroundColor(c, pixels, top, end);
        }
    }
    updateFilledColumns(pixels, top, end);
}

// Takes the commonest colour in the pixel column through the middle of the sample column. Sorting
// puts equal values side by side, so one pass can count them; an empty range gives 0.
std::uint32_t ScrollingStitcher::backgroundColor(int column, const ScrollingFramePixels& pixels, int from,
                                                 int to) const {
    if (from >= to) return 0;
    const int x = (sampleBounds_[column] + sampleBounds_[column + 1]) / 2;
    std::vector<std::uint32_t> values;
    values.reserve(to - from);
    for (int r = from; r < to; ++r) values.push_back(pixelAt(pixels.row(r), x));
    std::sort(values.begin(), values.end());
    // Longest run of equal values; the lowest value wins a tie.
    std::uint32_t best = values.front();
    std::size_t bestCount = 0;
    for (std::size_t i = 0; i < values.size();) {
        std::size_t j = i;
        while (j < values.size() && values[j] == values[i]) ++j;
        if (j - i > bestCount) {
            bestCount = j - i;
            best = values[i];
        }
        i = j;
    }
    return best;
}

// Combines the core columns, which trackFixedColumns() found fixed, with the extra ones from
// planColumnFills(). Core columns are painted whole and extra ones cell by cell, so they are kept
// apart in fillSpans_ and extendedBlocks_. An extra column already filled keeps its colour.
void ScrollingStitcher::updateFilledColumns(const ScrollingFramePixels& pixels, int from, int to) {
    const int L = sampleCount_;
    std::vector<std::uint8_t> core(L), moved(columnMoved_);
    for (int c = 0; c < L; ++c) core[c] = columnFills_[c].has_value();
    const std::vector<std::uint8_t> plan = planColumnFills(core, moved);

    std::vector<std::optional<std::uint32_t>> work = columnFills_;
    for (int c = 0; c < L; ++c)
        if (plan[c] && !core[c])
            work[c] = filledColumns_[c] ? *filledColumns_[c] : backgroundColor(c, pixels, from, to);

    bool sameSet = true;
    for (int c = 0; c < L; ++c) sameSet = sameSet && work[c].has_value() == filledColumns_[c].has_value();
    if (sameSet) return;

    std::vector<int> newCore, newExtended, coreColumns;
    extendedBlocks_.clear();
    for (int c = 0; c < L; ++c) {
        const bool isNew = work[c] && !filledColumns_[c];
        if (core[c]) {
            coreColumns.push_back(c);
            if (isNew) newCore.push_back(c);
        } else if (work[c]) {
            extendedBlocks_.push_back(c);
            if (isNew) newExtended.push_back(c);
        }
    }
    filledColumns_ = std::move(work);
    fillSpans_ = pixelSpans(coreColumns, sampleBounds_);
    for (int c = 0; c < L; ++c)
        if (filledColumns_[c])
            std::fill(fillRow_.begin() + sampleBounds_[c], fillRow_.begin() + sampleBounds_[c + 1], *filledColumns_[c]);

    // Rows already committed are repainted for the newly filled columns only.
    const auto newSpans = pixelSpans(newCore, sampleBounds_);
    // No frame offset is passed because committed rows come from different frames and the cell
    // table does not apply to them. New extra columns are therefore repainted in the first frame's
    // rows alone.
    fillFixedColumns(canvas_, 0, canvas_.rowCount(), 0, std::nullopt, &newSpans, &newExtended);
}

void ScrollingStitcher::prepareFillableCells(const RowSignatures& reference, const RowSignatures& frame,
                                             const std::vector<std::uint8_t>& modes) {
    const int H = height_, L = sampleCount_;
    fillableCells_.assign(static_cast<std::size_t>(H) * L, 0);
    for (int r = 0; r < H; ++r)
        for (int c : extendedBlocks_) {
            // A cell may be painted when it stayed put (difference below 5) or lies near its
            // column's mode (below 13). Moving content that stands out from the mode fails both
            // tests and survives the fill.
            const int v = frame.at(r, c);
            fillableCells_[static_cast<std::size_t>(r) * L + c] =
                absDiff(reference.at(r, c), v) < 5 || absDiff(modes[c], v) < 13;
        }
    fillablePrepared_ = true;
}

// Above this image row the fixed columns show the first frame's pixels, so a sidebar appears once
// at the top. The bottom band is left out: 1000 rows and a bottom of 60 give 940.
int ScrollingStitcher::firstFrameLimit() const {
    const int bottom = knownBands() ? knownBands()->bottom : 0;
    return std::min(firstFrame_.rowCount(), height_ - bottom);
}

// Repaints the fixed columns so that they do not repeat down the image. canvasOffset turns a
// target row into an image row, which selects the first frame or the fill colour; frameOffset
// turns it into a frame row for the cell table. The tail at position 120 with a settle line of 500
// passes 620 and 500.
void ScrollingStitcher::fillFixedColumns(PixelRows& target, int from, int to, int canvasOffset,
                                         std::optional<int> frameOffset, const std::vector<std::pair<int, int>>* spans,
                                         const std::vector<int>* extended) const {
    if (!spans) spans = &fillSpans_;
    if (!extended) extended = &extendedBlocks_;
    if (from >= to || (spans->empty() && extended->empty()) || !target.hasStorage()) return;
    const int limit = firstFrameLimit();
    const auto* fill = reinterpret_cast<const std::uint8_t*>(fillRow_.data());
    for (int r = from; r < to; ++r) {
        std::uint8_t* dst = target.row(r);
        const int canvasRow = canvasOffset + r;
        const bool fromFirst = canvasRow >= 0 && canvasRow < limit && firstFrame_.hasStorage();
        const std::uint8_t* src = fromFirst ? firstFrame_.row(canvasRow) : fill;
        for (const auto& [a, b] : *spans) std::memcpy(dst + 4 * a, src + 4 * a, 4 * static_cast<std::size_t>(b - a));
        const int frameRow = frameOffset ? r + *frameOffset : -1;
        for (int c : *extended) {
            const int a = sampleBounds_[c], b = sampleBounds_[c + 1];
            // Extra columns are painted in full over the first frame's rows. Below them a cell
            // must be marked in the table; without a table or a frame row it keeps its pixels.
            const bool paint = fromFirst || (fillablePrepared_ && frameRow >= 0 && frameRow < height_ &&
                                             fillableCells_[static_cast<std::size_t>(frameRow) * sampleCount_ + c]);
            if (paint) std::memcpy(dst + 4 * a, src + 4 * a, 4 * static_cast<std::size_t>(b - a));
        }
    }
}

// Carries painted cells over when a frame is merged again at the same position without a cell
// table; otherwise extra columns would fall back to raw pixels and the merge would report a
// change. A cell counts as painted when its bytes equal the fill colour exactly. Rows above the
// first-frame limit are skipped, as fillFixedColumns() has painted them already.
void ScrollingStitcher::keepExtendedFills(int from, int to, int canvasOffset) {
    if (extendedBlocks_.empty() || !tailBefore_.hasStorage() || !tail_.hasStorage()) return;
    const int limit = firstFrameLimit();
    const auto* fill = reinterpret_cast<const std::uint8_t*>(fillRow_.data());
    for (int r = from; r < to; ++r) {
        if (canvasOffset + r < limit) continue;
        for (int c : extendedBlocks_) {
            const std::size_t a = 4 * static_cast<std::size_t>(sampleBounds_[c]);
            const std::size_t n = 4 * static_cast<std::size_t>(sampleBounds_[c + 1] - sampleBounds_[c]);
            if (std::memcmp(tailBefore_.row(r) + a, fill + a, n) == 0) std::memcpy(tail_.row(r) + a, fill + a, n);
        }
    }
}

}  // namespace quillo::capture
