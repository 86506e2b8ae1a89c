// Static bands of a frame pair: header and footer rows that stay put while the content scrolls.
#pragma once

#include <optional>

#include "scrolling/scrolling-shift-search.h"

namespace quillo::capture {

// Bands of rows that did not change between the two signatures. With a shift, a changed row that
// matches the other frame under that shift belongs to the scrolling content and ends the band. The
// bands always leave at least 48 rows (frames under 192 rows) or a quarter of the frame to scroll.
StitchBands staticBands(const RowSignatures& reference, const RowSignatures& frame, std::optional<int> shift);

// Hands plain rows at the inner edge of the bands back to the scrolling area: rows without detail
// whose brightness matches across the shift may belong to either, and the content needs them more.
StitchBands giveFlatRowsBack(StitchBands bands, const RowSignatures& reference, const RowSignatures& frame, int shift);

}  // namespace quillo::capture
