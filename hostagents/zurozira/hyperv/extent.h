#pragma once
// A byte range of a virtual disk, and the ordering of range lists.
#include <cstdint>
#include <vector>

struct Extent {
    uint64_t offset = 0;
    uint64_t length = 0;

    uint64_t end() const { return offset + length; }
    bool operator==(const Extent& other) const { return offset == other.offset && length == other.length; }
};

// Sorts by offset and joins ranges that overlap or touch, so the list is ascending and without overlaps; empty
// ranges go.
void sortAndMergeExtents(std::vector<Extent>& extents);
