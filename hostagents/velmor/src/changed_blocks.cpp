/*
 * Brackets a file's extent dump with two log lines, which are written even when the list of
 * extents is empty.
 */
#include "hostagents/velmor/src/changed_blocks.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

void dumpChangedExtents(const ChangedBlocks& changes)
{
    if (changes.kind != ChangedBlocks::Extents)
        return;
    TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "=== begin changed extents ===");
    dumpExtents(changes.extents, 2);
    TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "=== end changed extents ===");
}
