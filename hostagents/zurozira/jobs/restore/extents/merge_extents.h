#pragma once
// Turns a list of byte ranges into an ordered list of disjoint ones, in place.
#include "hostagents/zurozira/jobs/restore/extents/extent.h"

#include <vector>

// Sorts by offset, then length, and folds every extent that starts at, inside or right at the end of the one
// before it into that one; extents with a gap between them stay apart. An empty extent in a gap stays too (callers
// that do not want it drop it first). Lengths are compared and added relative to the earlier offset, so a range that
// reaches past the top of the 64-bit space never wraps; a merged length that would exceed 2^64 - 1 is capped there.
void mergeExtents(std::vector<Extent>& extents);
