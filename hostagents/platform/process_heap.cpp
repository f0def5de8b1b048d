#include "hostagents/platform/process_heap.h"

#include <malloc.h>

namespace platform {

void keepLargeBlocksApart()
{
    // A threshold set once stays: the C library would otherwise raise it to the size of every mapped block freed,
    // and the buffers would move back among the small blocks.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kSeparateBlockBytes));
}

} // namespace platform
