/*
 * Undoes what a copy through attached virtual disks leaves behind: the attachments and the hidden
 * first bytes of the target. The saved path in WorkItemData doubles as the flag that those bytes
 * still have to be written back. releaseVirtualDisks does nothing once that path is empty and
 * useAlternatePaths is false.
 */
#include "hostagents/velmor/src/virtual_disk_attachment.h"

#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/vhd_utils.h"
#include "hostagents/zurozira/hyperv/vhdx.h"
#include "hostagents/zurozira/hyperv/vhdx_block_io.h"
#include "hostagents/zurozira/hyperv/vhdx_offsets.h"

#include <vector>

bool detachVirtualDisk(const std::wstring& path)
{
    std::vector<std::string> devices;
    return VhdUtils::detachVhd(path, devices);
}

int restoreVirtualDiskHead(WorkItemData& data)
{
    const uint32_t length = static_cast<uint32_t>(data.virtualDiskData.size());
    int rc = VhdUtils::writeVirtual(data.virtualDiskPath, data.virtualDiskData.data(), length);
    if (rc == kVhdxBlockNotPresent) {
        VhdxBlockIo disk(data.virtualDiskPath);
        rc = disk.open(true) && disk.write(0, data.virtualDiskData.data(), length) ? kVhdxSuccess : kVhdxError;
    }
    // The path and bytes are forgotten only on success, so after a failure a later call can try
    // again.
    if (rc == kVhdxSuccess) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Restored the first %u bytes of %s", length, data.virtualDiskPath);
        data.virtualDiskPath.clear();
        data.virtualDiskData.clear();
    }
    return rc;
}

void releaseVirtualDisks(WorkItemData& data)
{
    if (!data.useAlternatePaths && data.virtualDiskPath.empty())
        return;
    // The files are closed first so that their handles do not hold the disks while they are
    // detached.
    data.closeAllFiles();
    data.useAlternatePaths = false;
    // A failed detach stops neither the loop nor the restore below.
    for (const std::wstring* path : {&data.sourcePath, &data.targetPath}) {
        if (!detachVirtualDisk(*path))
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to detach %s", *path);
    }
    if (!data.virtualDiskPath.empty()) {
        const std::wstring path = data.virtualDiskPath;
        int rc = restoreVirtualDiskHead(data);
        if (rc != kVhdxSuccess)
            TAL_LOG(LogChannel::VELMOR, LogLevel::ERROR, "Failed to restore the first %u bytes of %s: %s",
                    static_cast<uint32_t>(data.virtualDiskData.size()), path, vhdxResultToString(rc));
    }
}
