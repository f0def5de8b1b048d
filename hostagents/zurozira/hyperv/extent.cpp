#include "hostagents/zurozira/hyperv/extent.h"

#include "hostagents/zurozira/jobs/restore/extents/merge_extents.h"

#include <algorithm>

void sortAndMergeExtents(std::vector<Extent>& extents)
{
    // Empty ranges go first: the merge keeps one that stands alone, and a reader of allocated ranges wants none.
    extents.erase(std::remove_if(extents.begin(), extents.end(), [](const Extent& e) { return e.length == 0; }),
                  extents.end());
    mergeExtents(extents);
}
