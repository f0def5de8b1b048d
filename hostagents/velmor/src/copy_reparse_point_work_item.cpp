/*
 * Recreates a reparse point by making a fresh directory at the target path and putting the
 * source's reparse data on it, without following the link or copying what it leads to. Removal,
 * creation, open and the setting of the data depend on each other in that order, and a failure in
 * one of the first three throws before the file is counted.
 */
#include "hostagents/velmor/src/copy_reparse_point_work_item.h"

#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/producer_operations.h"
#include "hostagents/velmor/src/velmor_statistics.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/src/work_item_failure.h"
#include "hostagents/velmor/win/win32.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <vector>

namespace {
constexpr const char* kCopyReparsePointWorkItemSource = "src\\CopyReparsePointWorkItem";
}

void CopyReparsePointWorkItem::execute()
{
    LOG_DEBUG("%t: Starting to copy reparse point %s\n", displayPath());
    data->closeTargetFiles();
    FileLease source = data->leaseSourceFile();
    FileLease target = data->leaseTargetFile();
    const std::wstring& path = data->targetPath;
    // Windows refuses to set a directory reparse point on a directory that has entries, so an
    // existing target is removed and made anew, not reused.
    if (data->existed && !removePath(path, kRemoveAsDirectory))
        throwItemFailure(kCopyReparsePointWorkItemSource, __LINE__, "Remove", path);
    // A drive root is never made a reparse point: createDirectoryW answers ERROR_ALREADY_EXISTS for one.
    if (!createDirectoryW(path))
        throwItemFailure(kCopyReparsePointWorkItemSource, __LINE__, "MakeDirectory", path);
    OpTimer timer = targetOpenTimer();
    if (!target->open(File::kWrite, File::kOpenExisting, 0, timer))
        throwItemFailure(kCopyReparsePointWorkItemSource, __LINE__, "ReparsePoint::open(ReadWrite, OpenExisting", path);
    data->sourceMetadata.save(*target, SaveMode::SaveShortName);
    std::vector<uint8_t> reparseData;
    // The source is not opened here, so the lease must deliver it already open.
    getReparsePoint(source->handle(), reparseData);
    setReparsePoint(target->handle(), reparseData.data(), static_cast<uint32_t>(reparseData.size()));
    statistics->copiedFiles.fetch_add(1);
    LOG_DEBUG("%t: Completed copying reparse point %s\n", displayPath());
}
