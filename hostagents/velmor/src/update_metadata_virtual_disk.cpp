/*
 * Finishes a virtual disk that was written through attached devices; execute() calls it before
 * leasing the item's files. Both disks are detached, then the target's head is put back if a
 * virtual disk path is set, and last the allocated ranges of the two files are compared. A failed
 * restore, an unreadable range list or a mismatch leaves by an exception, so execute() goes no
 * further with the item.
 */
#include "hostagents/velmor/src/update_metadata_work_item.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/velmor/src/extents.h"
#include "hostagents/velmor/src/virtual_disk_attachment.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/src/work_item_failure.h"
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/vhdx_allocated_ranges.h"
#include "hostagents/zurozira/hyperv/vhdx_offsets.h"

#include <utility>

namespace {

constexpr const char* kUpdateMetadataVirtualDiskSource = "src\\UpdateMetadataWorkItem";

// Takes the line from the caller, since __LINE__ in here would name this helper and not the step
// that failed.
[[noreturn]] void throwFailedWith(const std::string& operation, const std::wstring& object, const std::string& why,
                                  int line)
{
    ApiErrorMessage message(0);
    message.formatText(operation + " failed for " + platform::toUtf8(object) + ": " + why);
    throw VL_ExcT<2>(message, kUpdateMetadataVirtualDiskSource, line);
}

} // namespace

void UpdateMetadataWorkItem::virtualDiskUpdate()
{
    // Open handles go first, because a file still in use on an attached disk can hold up its
    // detach.
    data->closeAllFiles();
    data->useAlternatePaths = false;
    if (detachVirtualDisk(data->sourcePath))
        TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Unmounted %s from %s", data->sourcePath,
                data->alternateSourcePath);
    if (detachVirtualDisk(data->targetPath))
        TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Unmounted %s from %s", data->targetPath,
                data->alternateTargetPath);

    if (!data->virtualDiskPath.empty()) {
        const int rc = restoreVirtualDiskHead(*data);
        if (rc != kVhdxSuccess)
            throwFailedWith("writeVirtual(0, 4096)", data->targetPath, vhdxResultToString(rc), __LINE__);
    }

    ExtentList sourceExtents, targetExtents;
    using Listing = std::pair<const std::wstring*, ExtentList*>;
    for (auto [path, list] : {Listing{&data->sourcePath, &sourceExtents}, Listing{&data->targetPath, &targetExtents}}) {
        if (!getVhdxAllocatedRanges(*path, *list)) {
            // Read before the log call, which could overwrite the thread's last error.
            const uint32_t error = platform::getLastError();
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "virtualDiskUpdate: Failed to load extents from %s", *path);
            throwItemFailure(kUpdateMetadataVirtualDiskSource, __LINE__, error, "loadAllocatedExtents", *path);
        }
    }
    if (sourceExtents == targetExtents)
        return;
    // Both lists are dumped before the throw, as the exception carries only the source path and
    // the reason.
    TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "The allocated extents do not match:");
    TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "   source file %s", data->sourcePath);
    dumpExtents(sourceExtents, 3);
    TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "   target file %s", data->targetPath);
    dumpExtents(targetExtents, 3);
    throwFailedWith("extent compare", data->sourcePath, "Allocated extents do not match", __LINE__);
}
