#pragma once
// What the two verification items share: the file's change record (for the diagnostics of a difference) and the
// size of the disk image a change-tracked virtual disk was copied through.
#include "hostagents/velmor/src/changed_blocks.h"
#include "hostagents/velmor/src/work_item.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The change record of the file as its incremental copy used it.
struct VerifyChangeInfo {
    ChangedBlocks changes;
    // The job has resilient-change-tracking information for the file, a virtual disk of this size.
    bool hasRctInfo = false;
    uint64_t virtualSize = 0;
};

class VerifyWorkItem : public WorkItem {
public:
    static constexpr size_t kBufferSize = 524288;
    static constexpr uint64_t kPageSize = 4096;

    explicit VerifyWorkItem(std::shared_ptr<WorkItemData> data);

    // Shared by the file's verification items; set before they are queued.
    void setChangeInfo(std::shared_ptr<const VerifyChangeInfo> info) { changeInfo_ = std::move(info); }
    const VerifyChangeInfo& changeInfo() const { return *changeInfo_; }

    // The diagnostics of a differing block at offset: what the change record and the copy's block map say of it
    // and whether the two sides are zero.
    std::string describeBlock(uint64_t offset, const uint8_t* source, const uint8_t* target, size_t length) const;

    static uint64_t roundUpToPage(uint64_t count) { return (count + kPageSize - 1) / kPageSize * kPageSize; }

private:
    std::shared_ptr<const VerifyChangeInfo> changeInfo_;
};
