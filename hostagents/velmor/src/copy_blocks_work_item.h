#pragma once
// Copies one byte range of one file or block device: fits the range to what will really be read, opens both sides
// and runs the copy strategy that the file's copy mode asks for. The last copy item of a file reports its totals.
#include "hostagents/velmor/src/copy_blocks_strategy.h"
#include "hostagents/velmor/src/work_item.h"

#include <cstdint>
#include <memory>

class CopyBlocksWorkItem : public WorkItem {
public:
    CopyBlocksWorkItem(std::shared_ptr<WorkItemData> data, uint64_t offset, uint64_t length);

    void execute() override;
    void finish() override;

    uint64_t offset() const { return offset_; }
    uint64_t length() const { return length_; }

private:
    void copyFullRange(File& source, File& target);

    std::unique_ptr<CopyBlocksStrategy> strategy_;
    uint64_t offset_;
    uint64_t length_;
};

// "full", "low-splash", "incremental", or "<unrecognized>".
const char* copyMethodName(int32_t method);
