#include "hostagents/zurozira/hyperv/extent.h"

#include <algorithm>

void sortAndMergeExtents(std::vector<Extent>& extents)
{
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) {
        return a.offset < b.offset || (a.offset == b.offset && a.length < b.length);
    });
    std::vector<Extent> merged;
    for (const Extent& e : extents) {
        if (e.length == 0)
            continue;
        if (!merged.empty() && e.offset <= merged.back().end())
            merged.back().length = std::max(merged.back().end(), e.end()) - merged.back().offset;
        else
            merged.push_back(e);
    }
    extents.swap(merged);
}
