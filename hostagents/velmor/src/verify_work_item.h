#pragma once
// What the two verification items share: the file's change record (for the diagnostics of a difference) and the
// size of the disk image a change-tracked virtual disk was copied through.
#include "hostagents/velmor/src/changed_blocks.h"
#include "hostagents/velmor/src/work_item.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class VerifyWorkItem : public WorkItem {
public:
    static constexpr size_t kBufferSize = 524288;
    static constexpr uint64_t kPageSize = 4096;

    explicit VerifyWorkItem(std::shared_ptr<WorkItemData> data);

    // The file's change record as its copy used it, read from the file's own record when the item runs: the
    // create-file item fills it (the changed ranges, the attached disks of a change-tracked virtual disk) after the
    // producer made this item and before any copy of the file runs.
    const ChangedBlocks& changes() const;
    // The file is a virtual disk with change-tracking data: its virtual size (0 without such data).
    bool hasRctInfo() const;
    uint64_t virtualSize() const;

    // The diagnostics of a differing block at offset: what the change record and the copy's block map say of it
    // and whether the two sides are zero.
    std::string describeBlock(uint64_t offset, const uint8_t* source, const uint8_t* target, size_t length) const;

    static uint64_t roundUpToPage(uint64_t count) { return (count + kPageSize - 1) / kPageSize * kPageSize; }
};
