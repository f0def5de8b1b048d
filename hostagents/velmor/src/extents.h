#pragma once
// Byte ranges of a file (changed ranges, allocated ranges) and the list operations on them. Lists handed between
// the engine's parts are sorted by offset and free of overlaps unless said otherwise. One Extent type serves the
// engine and the virtual-disk code, so their lists pass between them as they are.
#include "hostagents/zurozira/hyperv/extent.h"

#include <cstdint>
#include <string>
#include <vector>

using ExtentList = std::vector<Extent>;

// "{offset, length}" in decimal.
std::string extentText(const Extent& extent);

// The bytes that lie in both sorted lists, sorted.
ExtentList intersectExtents(const ExtentList& a, const ExtentList& b);

// Sorts the list by offset and merges extents that overlap, touch or share an offset.
void normalizeExtents(ExtentList& list);

// One INFO line on GENERIC per six extents: indent blanks, then " {offset, length}" for each.
void dumpExtents(const ExtentList& list, int indent);
