#pragma once
// Which byte ranges of a VHDX virtual disk the file itself holds data for.
#include "hostagents/zurozira/hyperv/extent.h"

#include <string>
#include <vector>

// Appends the ranges of fully present payload blocks and of the sectors that present sector bitmaps mark, cut at
// the virtual size, then sorts and merges the whole list. False when the file cannot be opened as a VHDX or a
// sector bitmap cannot be read.
bool getVhdxAllocatedRanges(const std::wstring& path, std::vector<Extent>& extents);
