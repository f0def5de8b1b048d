/*
 * Orders the list first, then folds it in one pass: `kept` is the last finished extent and trails
 * `next`, so no second list is needed.
 */
#include "hostagents/zurozira/jobs/restore/extents/merge_extents.h"

#include <algorithm>
#include <limits>

namespace {

uint64_t cappedSum(uint64_t a, uint64_t b)
{
    // Compares before adding, so the sum is not formed when it would wrap: a = max - 3 with b = 5
    // gives max.
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

} // namespace

void mergeExtents(std::vector<Extent>& extents)
{
    // The resize at the end would turn an empty list into one extent.
    if (extents.size() < 2)
        return;
    std::sort(extents.begin(), extents.end(), [](const Extent& p, const Extent& q) {
        return p.offset < q.offset || (p.offset == q.offset && p.length < q.length);
    });
    size_t kept = 0;
    for (size_t next = 1; next < extents.size(); ++next) {
        Extent& previous = extents[kept];
        const Extent& current = extents[next];
        // Sorted, so the current one never starts before the previous one.
        const uint64_t distance = current.offset - previous.offset;
        // Strictly greater, so touching extents fold: {0, 10} and {10, 5} have distance 10 and
        // become {0, 15}.
        if (distance > previous.length)
            extents[++kept] = current;
        else
            previous.length = std::max(previous.length, cappedSum(distance, current.length));
    }
    extents.resize(kept + 1);
}
