#pragma once
// The attached virtual disks of a change-tracking copy and the first block of the target that was hidden while
// they were attached: detaching, putting the block back, and the last resort for a file whose metadata item never
// ran (its copy failed or was skipped), so that no disk stays attached and no target keeps a zeroed first block.
#include <cstdint>
#include <string>

class WorkItemData;

// Detaches the disk attached from a .vhdx path; false when it could not be detached.
bool detachVirtualDisk(const std::wstring& path);

// Writes the saved first bytes back at virtual offset 0 of data.virtualDiskPath and forgets them: a VhdxResult. A
// first block that the file no longer holds is written through the block layer, which allocates it: the bytes
// that belong there are known, so the disk is never left reading anything else.
int restoreVirtualDiskHead(WorkItemData& data);

// For a file whose disks are still attached or whose first block is still hidden: closes its files, detaches both
// disks and restores the block, logging what fails (never throws).
void releaseVirtualDisks(WorkItemData& data);
