/*
 * Turns the run's options into one producer in two steps. selectWorkProducer only reads the
 * options and returns plain data, so it builds nothing; createWorkProducer feeds it the shared
 * options instance, passes the chosen paths to the matching class and moves the caller's queue
 * reference into it. A new kind needs a branch in the selection and a case in both switches.
 */
#include "hostagents/velmor/src/work_producer_factory.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/velmor/src/block_device_processor.h"
#include "hostagents/velmor/src/change_list_processor.h"
#include "hostagents/velmor/src/file_list_processor.h"
#include "hostagents/velmor/src/filesystem_processor.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_queue.h"

WorkProducerChoice selectWorkProducer(const VelmorOptions& options)
{
    WorkProducerChoice choice;
    choice.root = options.snapshotJob ? options.snapshotPath : options.sourcePath;
    choice.targetPath = options.targetPath;
    // fullScan cancels only the change list; the later branches still apply. With a change list,
    // fullScan and blockDeviceCopy set and no specified files, the result is BlockDevice.
    if (!options.changeListFile.empty() && !options.fullScan) {
        choice.kind = WorkProducerKind::ChangeList;
        choice.changeListPath = platform::fromUtf8(options.changeListFile);
        choice.rootPath = options.rootPath;
    } else if (!options.fileSet.specifiedFiles().empty()) {
        choice.kind = WorkProducerKind::FileList;
    } else if (options.blockDeviceCopy) {
        choice.kind = WorkProducerKind::BlockDevice;
        // On a snapshot job root holds snapshotPath while this stays the original source;
        // otherwise the two are equal.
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
    WorkProducerChoice choice = selectWorkProducer(*VelmorOptions::instance());
    switch (choice.kind) {
    case WorkProducerKind::ChangeList:
        return std::make_shared<ChangeListProcessor>(choice.root, choice.targetPath, choice.changeListPath,
                                                     std::move(queue), choice.rootPath);
    case WorkProducerKind::FileList:
        return std::make_shared<FileListProcessor>(choice.root, choice.targetPath, std::move(queue));
    case WorkProducerKind::BlockDevice:
        return std::make_shared<BlockDeviceProcessor>(choice.root, choice.sourcePath, choice.targetPath,
                                                      std::move(queue));
    case WorkProducerKind::FilesystemWalk: break;
    }
    // Placed after the switch, so a kind without a case of its own also ends in the walk.
    return std::make_shared<FilesystemProcessor>(choice.root, choice.targetPath, std::move(queue));
}
