// Stitches the frames of a scrolling capture into one tall image.
//
// The session creates one stitcher from the first usable frame (crop width and height) and calls
// `add` for every frame, the first included, from one thread: the stitcher is not thread-safe.
// `add` answers true when the stitched image, its height or the state changed, which is when the
// session reports progress. Frames are 32-bit BGRA; so are the image and the preview (see
// StitchedImage). Encoding them (PNG for the result, JPEG for the preview) is the caller's job.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quillo/common/result.h"
#include "scrolling/scrolling-exact-cells.h"
#include "scrolling/scrolling-pixel-rows.h"
#include "scrolling/scrolling-scroll-input.h"
#include "scrolling/scrolling-shift-search.h"
#include "scrolling/scrolling-stitch-error.h"

namespace quillo::capture {

enum class ScrollingStitchState { tracking, lost, limit };

// "tracking", "lost" or "limit", as the progress line carries it.
std::string_view scrollingStitchStateName(ScrollingStitchState state);

struct ScrollingStitchSnapshot {
    int width = 0;
    int height = 0;  // committed rows plus tail rows
    ScrollingStitchState state = ScrollingStitchState::tracking;
    bool operator==(const ScrollingStitchSnapshot&) const = default;
};

class ScrollingStitcher {
public:
    // width and height must be positive. `reallocate` replaces realloc for the row buffers.
    ScrollingStitcher(int width, int height, RowReallocator reallocate = {});

    // Errors: frame size changed, out of memory (scrolling-stitch-error.h). shownAtNs is when the
    // frame showed (CLOCK_MONOTONIC), which places it among the wheel steps of the scroll input.
    Result<bool> add(const ScrollingFramePixels& frame, std::optional<std::int64_t> shownAtNs = std::nullopt);

    // The wheel steps and scrolling keys sent during the session. Where several shifts fit a frame
    // alike, the one the steps predict is taken; without steps the one that repeats the previous shift; else the
    // stitcher reports `lost` rather than guess.
    void setScrollInput(std::shared_ptr<const ScrollInputLog> input) { scrollInput_ = std::move(input); }
    std::optional<double> rowsPerWheelStep() const { return stepEstimate_.rowsPerStep(ScrollInputKind::wheel); }

    // The stitched image; nothing when no rows were stitched. Consumes the rows: call it once, at the end.
    Result<std::optional<StitchedImage>> makeImage();

    // The bottom-most part of the stitched image scaled to at most maxWidth (never enlarged) by at most
    // maxHeight rows; nothing when there are no rows or the scaling fails.
    std::optional<StitchedImage> makePreview(int maxWidth, int maxHeight) const;

    // Score shifts with the plain form of the search (tests and benchmarks compare the two).
    void setStraightforwardSearch(bool on) { searchScratch_.straightforward = on; }

    ScrollingStitchSnapshot snapshot() const;
    bool hasReferenceFrame() const { return reference_.has_value(); }

    int width() const { return width_; }
    int height() const { return height_; }
    int sampleCount() const { return sampleCount_; }
    const std::vector<int>& sampleBounds() const { return sampleBounds_; }
    int heightLimit() const { return heightLimit_; }
    ScrollingStitchState state() const { return state_; }
    int position() const { return position_; }
    int maximumPosition() const { return maximumPosition_; }
    int settleLine() const { return settleLine_; }
    int previousShift() const { return previousShift_; }
    std::optional<StitchBands> bands() const { return bands_; }
    std::optional<StitchBands> unlockedBands() const { return unlockedBands_; }
    int committedRows() const { return canvas_.rowCount(); }
    int tailRows() const { return tail_.rowCount(); }
    // Sample columns currently painted with a fill colour.
    std::vector<int> filledColumns() const;

private:
    std::optional<StitchBands> knownBands() const;
    struct Placement {
        std::optional<int> shift;
        bool ambiguous = false;  // several shifts fit alike and nothing tells them apart
    };
    Placement placeFrame(const ShiftSearch& search, const CellHashes& frame, StitchBands bands,
                         const std::optional<ScrollStepRange>& steps);
    // A frame that looks unchanged may show content that repeats and moved by whole repeats.
    Placement hiddenShift(const CellHashes& frame, const std::optional<ScrollStepRange>& steps) const;
    Placement placeBySignatures(const ShiftSearch& search, const std::optional<ScrollStepRange>& steps) const;
    // Of shifts that fit alike, the one the scroll input or the previous shift singles out.
    Placement singleOut(const std::vector<int>& alike, const std::optional<ScrollStepRange>& steps) const;
    bool lostRuleAccepts(const RowSignatures& reference, const RowSignatures& frame, StitchBands b) const;
    void noteMovingPair(StitchBands b);
    void updateOverlayCells(const RowSignatures& reference, const RowSignatures& frame, int shift,
                            const std::vector<std::uint8_t>& modes);
    void chooseSettleLine();

    Result<bool> updateFurthestFrame(const ScrollingFramePixels& frame);

    void trackFixedColumns(const RowSignatures& reference, const RowSignatures& frame,
                           const ScrollingFramePixels& pixels, int shift, const std::vector<std::uint8_t>& modes);
    std::uint32_t backgroundColor(int column, const ScrollingFramePixels& pixels, int from, int to) const;
    void updateFilledColumns(const ScrollingFramePixels& pixels, int from, int to);
    void prepareFillableCells(const RowSignatures& reference, const RowSignatures& frame,
                              const std::vector<std::uint8_t>& modes);
    void fillFixedColumns(PixelRows& target, int from, int to, int canvasOffset, std::optional<int> frameOffset,
                          const std::vector<std::pair<int, int>>* spans = nullptr,
                          const std::vector<int>* extended = nullptr) const;
    void keepExtendedFills(int from, int to, int canvasOffset);
    int firstFrameLimit() const;

    int width_;
    int height_;
    int sampleCount_;
    std::vector<int> sampleBounds_;
    int heightLimit_;
    PixelRows canvas_;
    PixelRows tail_;
    std::optional<RowSignatures> reference_;
    CellHashes referenceHashes_;
    std::optional<std::int64_t> referenceShownAtNs_;
    std::shared_ptr<const ScrollInputLog> scrollInput_;
    ScrollStepEstimate stepEstimate_;
    bool placedSinceLost_ = true;  // the reference is the frame just before
    int exactPairs_ = 0;    // moving pairs that matched cell for cell
    int inexactPairs_ = 0;  // moving pairs that matched no candidate so
    std::vector<std::uint8_t> referenceModes_;
    std::optional<StitchBands> bands_;
    std::optional<StitchBands> unlockedBands_;
    int movingPairs_ = 0;
    int position_ = 0;
    int maximumPosition_ = 0;
    int previousShift_ = 0;
    int settleLine_;
    std::vector<float> overlayCellScores_;
    std::vector<std::uint8_t> overlayCells_;
    std::vector<std::uint8_t> overlayRows_;
    std::vector<std::uint8_t> overlayMarks_;  // scratch of one update
    std::vector<std::uint8_t> scrollingRows_;
    std::vector<std::uint8_t> pairChangedRows_;
    double pairMovementShare_ = 0;
    ShiftSearchScratch searchScratch_;

    // Columns holding fixed elements beside the scrolling content.
    std::vector<int> columnStreaks_;
    std::vector<std::optional<std::uint32_t>> columnFills_;
    std::vector<std::uint8_t> columnMoved_;
    std::vector<std::optional<std::uint32_t>> filledColumns_;
    std::vector<std::uint32_t> fillRow_;
    std::vector<std::pair<int, int>> fillSpans_;
    std::vector<int> extendedBlocks_;
    std::vector<std::uint8_t> fillableCells_;  // meaningful while fillablePrepared_
    bool fillablePrepared_ = false;

    PixelRows tailBefore_;
    PixelRows firstFrame_;
    ScrollingStitchState state_ = ScrollingStitchState::tracking;
};

}  // namespace quillo::capture
