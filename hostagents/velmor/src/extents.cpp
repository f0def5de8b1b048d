/*
 * Intersects, normalizes and prints lists of byte ranges. The intersection walks both lists once
 * with an index into each, so it relies on their being sorted and free of overlaps; a list in
 * another order goes through normalizeExtents first.
 */
#include "hostagents/velmor/src/extents.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/restore/extents/merge_extents.h"

#include <algorithm>

namespace {

constexpr size_t kExtentsPerLine = 6;

void emit(ExtentList& out, uint64_t start, uint64_t end)
{
    if (end > start) // an empty range holds no byte of either list
        out.push_back(Extent{start, end - start});
}

} // namespace

std::string extentText(const Extent& extent)
{
    return "{" + std::to_string(extent.offset) + ", " + std::to_string(extent.length) + "}";
}

ExtentList intersectExtents(const ExtentList& a, const ExtentList& b)
{
    ExtentList out;
    size_t i = 0, j = 0;
    // Each turn moves past the range that ends first, as the other may still meet the next one:
    // {0, 100} in a and {50, 100} in b give {50, 50} and move on in a, leaving b's bytes from 100
    // on to be matched.
    while (i < a.size() && j < b.size()) {
        uint64_t as = a[i].offset, ae = as + a[i].length;
        uint64_t bs = b[j].offset, be = bs + b[j].length;
        if (bs >= as) {
            if (be <= ae) {
                emit(out, bs, be);
                ++j;
            } else {
                if (bs < ae)
                    emit(out, bs, ae);
                ++i;
            }
        } else if (be < ae) {
            if (as < be)
                emit(out, as, be);
            ++j;
        } else {
            emit(out, as, ae);
            ++i;
        }
    }
    return out;
}

void normalizeExtents(ExtentList& list) { mergeExtents(list); }

void dumpExtents(const ExtentList& list, int indent)
{
    std::string blanks(indent > 0 ? static_cast<size_t>(indent) : 0, ' ');
    for (size_t first = 0; first < list.size(); first += kExtentsPerLine) {
        std::string line;
        for (size_t k = first; k < list.size() && k < first + kExtentsPerLine; ++k)
            line += " " + extentText(list[k]);
        LOG_INFO("%s%s", blanks, line);
    }
}
