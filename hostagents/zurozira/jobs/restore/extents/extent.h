#pragma once
// A byte range: where it starts and how many bytes it holds.
#include <cstdint>

struct Extent {
    uint64_t offset = 0;
    uint64_t length = 0;

    uint64_t end() const { return offset + length; }
    bool operator==(const Extent& other) const { return offset == other.offset && length == other.length; }
};
