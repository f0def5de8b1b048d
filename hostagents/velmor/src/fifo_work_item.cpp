/*
 * Creates the target's pipe and counts it as a copied file only when the creation succeeded; a
 * refusal goes to throwItemFailure with the target path.
 */
#include "hostagents/velmor/src/fifo_work_item.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/velmor/src/velmor_statistics.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/src/work_item_failure.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

namespace {
constexpr const char* kFifoWorkItemSource = "src\\FifoWorkItem";
} // namespace

void FifoWorkItem::execute()
{
    LOG_DEBUG("%t: Starting to create FIFO %s\n", displayPath());
    // The target's files are closed first, before the pipe takes their path.
    data->closeTargetFiles();
    if (!platform::createFifoW(data->targetPath))
        throwItemFailure(kFifoWorkItemSource, __LINE__, "CreateFifo", data->targetPath);
    statistics->copiedFiles.fetch_add(1);
    LOG_DEBUG("%t: Completed creating FIFO %s\n", displayPath());
}
