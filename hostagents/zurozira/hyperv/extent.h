#pragma once
// A byte range of a virtual disk, and the ordering of range lists.
#include "hostagents/zurozira/jobs/restore/extents/extent.h"

#include <vector>

// Sorts by offset and joins ranges that overlap or touch, so the list is ascending and without overlaps; empty
// ranges go.
void sortAndMergeExtents(std::vector<Extent>& extents);
