#include "hostagents/velmor/src/work_producer_factory.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/velmor/src/block_device_processor.h"
#include "hostagents/velmor/src/filesystem_processor.h"
#include "hostagents/velmor/src/unavailable_work_producer.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_queue.h"

WorkProducerChoice selectWorkProducer(const VelmorOptions& options)
{
    WorkProducerChoice choice;
    choice.root = options.snapshotJob ? options.snapshotPath : options.sourcePath;
    choice.targetPath = options.targetPath;
    if (!options.changeListFile.empty() && !options.fullScan) {
        choice.kind = WorkProducerKind::ChangeList;
        choice.changeListPath = platform::fromUtf8(options.changeListFile);
        choice.rootPath = options.rootPath;
    } else if (!options.fileSet.specifiedFiles().empty()) {
        choice.kind = WorkProducerKind::FileList;
    } else if (options.blockDeviceCopy) {
        choice.kind = WorkProducerKind::BlockDevice;
        choice.sourcePath = options.sourcePath;
    } else {
        choice.kind = WorkProducerKind::FilesystemWalk;
    }
    return choice;
}

const char* workProducerName(WorkProducerKind kind)
{
    switch (kind) {
    case WorkProducerKind::ChangeList: return "ChangeListProcessor";
    case WorkProducerKind::FileList: return "FileListProcessor";
    case WorkProducerKind::BlockDevice: return "BlockDeviceProcessor";
    case WorkProducerKind::FilesystemWalk: return "FilesystemProcessor";
    }
    return "WorkProducer";
}

std::shared_ptr<WorkProducer> createWorkProducer(std::shared_ptr<WorkQueue> queue)
{
    // Each producer takes its row here as its own code lands.
    WorkProducerChoice choice = selectWorkProducer(*VelmorOptions::instance());
    if (choice.kind == WorkProducerKind::FilesystemWalk)
        return std::make_shared<FilesystemProcessor>(choice.root, choice.targetPath, std::move(queue));
    if (choice.kind == WorkProducerKind::BlockDevice)
        return std::make_shared<BlockDeviceProcessor>(choice.root, choice.sourcePath, choice.targetPath,
                                                      std::move(queue));
    return std::make_shared<UnavailableWorkProducer>(std::move(choice), std::move(queue));
}
