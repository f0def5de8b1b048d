#pragma once
// Gives a sparse file's target the source's holes: every range outside the source's allocated ranges is zeroed,
// so the file system can release its clusters; the tail after the last range is zeroed to a whole 4,096 bytes.
// A virtual disk copied through its attached disks is left alone: the file's ranges say nothing of the disk.
#include "hostagents/platform/file_io.h"
#include "hostagents/velmor/src/work_item.h"

#include <memory>
#include <vector>

class SparseWorkItem : public WorkItem {
public:
    static constexpr uint64_t kPageSize = 4096;

    // ranges: the source's allocated ranges as the analyzer found them.
    SparseWorkItem(std::shared_ptr<WorkItemData> data, std::vector<platform::AllocatedRange> ranges);
    // The ranges are the file record's, read when the item runs: the create-file item queries them first.
    explicit SparseWorkItem(std::shared_ptr<WorkItemData> data);

    void execute() override;

private:
    std::vector<platform::AllocatedRange> ranges_;
    bool rangesFromData_ = false;
};
