#include "hostagents/velmor/src/sparse_work_item.h"

#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/producer_operations.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/src/work_item_failure.h"
#include "hostagents/velmor/win/win32.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <utility>

namespace {
constexpr const char* kSparseWorkItemSource = "src\\SparseWorkItem";
}

SparseWorkItem::SparseWorkItem(std::shared_ptr<WorkItemData> itemData, std::vector<platform::AllocatedRange> ranges)
    : WorkItem(std::move(itemData)), ranges_(std::move(ranges))
{}

SparseWorkItem::SparseWorkItem(std::shared_ptr<WorkItemData> itemData)
    : WorkItem(std::move(itemData)), rangesFromData_(true)
{}

void SparseWorkItem::execute()
{
    // A virtual disk copied through its attached disks: the ranges are of the disk's file, and its holes are no
    // holes of the disk, whose own unmapped blocks the change-tracked copy gives the target itself. Zeroing them
    // through the attached target would wipe the disk's data wherever its file had a hole.
    if (data->useAlternatePaths) {
        LOG_DEBUG("%t: Not setting sparse ranges for %s through its attached disk %s\n", displayPath(),
                  data->alternateTargetPath);
        return;
    }
    FileLease source = data->leaseSourceFile();
    FileLease target = data->leaseTargetFile();
    if (!target->isOpen()) {
        OpTimer timer = targetOpenTimer();
        if (!target->open(File::kWrite, File::kOpenExisting, 0, timer))
            throwItemFailure(kSparseWorkItemSource, __LINE__, "open(ReadWrite, OpenExisting", data->targetPath);
    }
    uint64_t size = data->sourceSize;
    std::vector<platform::AllocatedRange> ranges = ranges_;
    if (rangesFromData_) {
        for (const Extent& range : data->allocatedRanges)
            ranges.push_back(platform::AllocatedRange{range.offset, range.length});
    }
    std::string name = displayPath();
    LOG_DEBUG("%t: Setting sparse ranges for file %s, size %Q, %B allocated ranges\n", name, size,
              static_cast<uint64_t>(ranges.size()));
    HANDLE handle = target->handle();
    auto zero = [&](uint64_t offset, uint64_t length) {
        setZeroData(handle, platform::AllocatedRange{offset, length});
    };

    if (ranges.empty()) {
        LOG_DEBUG("%t: Sparse unallocated range: %Q - %Q, length %Q\n", uint64_t{0}, size, size);
        zero(0, size);
    } else {
        // The file system lists ranges ascending and apart; sorted here anyway, and the cursor only moves
        // forward, so ranges out of order or overlapping can neither loop nor zero allocated data.
        std::sort(
            ranges.begin(), ranges.end(),
            [](const platform::AllocatedRange& a, const platform::AllocatedRange& b) { return a.offset < b.offset; });
        uint64_t cursor = 0;
        for (const platform::AllocatedRange& range : ranges) {
            uint64_t end = range.offset + std::min(range.length, UINT64_MAX - range.offset);
            if (range.offset > cursor) {
                uint64_t gapEnd = std::min(range.offset, std::max(size, cursor));
                if (gapEnd > cursor) {
                    LOG_DEBUG("%t: Sparse unallocated range: %Q - %Q, length %Q\n", cursor, gapEnd, gapEnd - cursor);
                    zero(cursor, gapEnd - cursor);
                }
                cursor = range.offset;
            }
            if (end > cursor) {
                LOG_DEBUG("%t: Sparse allocated range: %Q - %Q, length %Q\n", range.offset, end, range.length);
                cursor = end;
            }
        }
        // A tail however short is zeroed too: a target that held data there (a hole new in the source) would keep
        // it, and nothing later would see the difference.
        if (cursor < size) {
            uint64_t gap = size - cursor;
            LOG_DEBUG("%t: Sparse unallocated range: %Q - %Q, length %Q\n", cursor, size, gap);
            zero(cursor, (gap + kPageSize - 1) / kPageSize * kPageSize);
        }
    }
    LOG_DEBUG("%t: Completed setting sparse ranges for %s\n", name);
}
