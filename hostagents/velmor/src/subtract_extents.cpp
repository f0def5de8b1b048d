/*
 * Subtracts one sorted range list from another by walking, for each range of the first, the ranges
 * of the second that can touch it and emitting the gaps between them.
 */
#include "hostagents/velmor/src/rct.h"

#include <algorithm>
#include <stdexcept>

namespace {

[[noreturn]] void throwNotAfter(const Extent& r, const Extent& l)
{
    throw std::logic_error("Expected r {" + std::to_string(r.offset) + ", " + std::to_string(r.length) +
                           "} to be wholly after l {" + std::to_string(l.offset) + ", " + std::to_string(l.length) +
                           "}");
}

} // namespace

std::vector<Extent> subtractExtents(const std::vector<Extent>& a, const std::vector<Extent>& b)
{
    std::vector<Extent> out;
    for (const Extent& l : a) {
        // Start at the last range of b that begins at or before l.
        auto after = std::upper_bound(b.begin(), b.end(), l.offset,
                                      [](uint64_t offset, const Extent& e) { return offset < e.offset; });
        size_t k = after == b.begin() ? 0 : static_cast<size_t>(after - b.begin()) - 1;
        if (l.length == 0 && k < b.size() && b[k].offset < l.offset && l.offset < b[k].end())
            throwNotAfter(b[k], l);
        // Everything in l before this point is already emitted or covered. With l {0, 100} and b
        // {20, 10}, {50, 100}, the output is {0, 20} and {30, 20}; covered then reaches 150 and
        // ends the walk.
        uint64_t covered = l.offset;
        for (; k < b.size() && b[k].offset < l.end(); ++k) {
            const Extent& r = b[k];
            if (r.length == 0) {
                // An empty range at or before l's start removes nothing and is skipped.
                if (r.offset > l.offset)
                    throwNotAfter(r, l);
                continue;
            }
            if (r.end() <= covered)
                continue;
            if (r.offset > covered)
                out.push_back({covered, r.offset - covered});
            covered = std::max(covered, r.end());
            if (covered >= l.end())
                break;
        }
        // An empty l that merely touches a range's edge is kept as it is.
        if (covered < l.end())
            out.push_back({covered, l.end() - covered});
        else if (l.length == 0)
            out.push_back(l);
    }
    return out;
}
