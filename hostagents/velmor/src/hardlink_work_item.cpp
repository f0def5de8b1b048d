/*
 * Puts a hard link to linkTarget_ at the target path, then reopens that path to save the source's
 * short name and attributes; a failed removal or open ends the item through throwItemFailure.
 */
#include "hostagents/velmor/src/hardlink_work_item.h"

#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/producer_operations.h"
#include "hostagents/velmor/src/velmor_statistics.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/src/work_item_failure.h"
#include "hostagents/velmor/win/win32.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <utility>

namespace {
constexpr const char* kHardlinkWorkItemSource = "src\\HardlinkWorkItem";
}

HardlinkWorkItem::HardlinkWorkItem(std::shared_ptr<WorkItemData> itemData, std::wstring linkTarget)
    : WorkItem(std::move(itemData)), linkTarget_(std::move(linkTarget))
{}

void HardlinkWorkItem::execute()
{
    LOG_DEBUG("%t: Starting to create hardlink %s\n", displayPath());
    data->closeTargetFiles();
    FileLease source = data->leaseSourceFile();
    FileLease target = data->leaseTargetFile();
    // A hard link cannot be created over an existing name, so an old target has to go first.
    if (data->existed && !removePath(data->targetPath, kRemoveAsFile))
        throwItemFailure(kHardlinkWorkItemSource, __LINE__, "Remove", data->targetPath);
    createHardLink(data->targetPath, linkTarget_);
    OpTimer timer = targetOpenTimer();
    // kOpenExisting makes a missing link a failure instead of creating an empty file in its place.
    if (!target->open(File::kWrite, File::kOpenExisting, 0, timer))
        throwItemFailure(kHardlinkWorkItemSource, __LINE__, "open(ReadWrite, OpenExisting", data->targetPath);
    data->sourceMetadata.save(*target, SaveMode::SaveShortName);
    data->sourceMetadata.save(*target, SaveMode::SaveAttributes);
    // Reached only when nothing above threw, so failed links are not counted.
    statistics->hardlinkedFiles.fetch_add(1);
    LOG_DEBUG("%t: Completed creating hardlink %s\n", displayPath());
}
