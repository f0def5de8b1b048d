#pragma once
// Chooses the producer of a run from the options: a change list unless a full scan is forced, else the specified
// files, else a whole block device, else the file-system walk. Every producer reads from the snapshot's root when
// the job reads from a snapshot, else from the source path.
#include <memory>
#include <string>

class VelmorOptions;
class WorkProducer;
class WorkQueue;

enum class WorkProducerKind {
    ChangeList,
    FileList,
    BlockDevice,
    FilesystemWalk,
};

// The producer a run uses and what it is made with.
struct WorkProducerChoice {
    WorkProducerKind kind;
    std::wstring root;
    std::wstring sourcePath; // the block-device producer's only
    std::wstring targetPath;
    std::wstring changeListPath; // the change-list producer's only
    std::string rootPath;        // the change-list producer's only: the rootpath option's text
};

WorkProducerChoice selectWorkProducer(const VelmorOptions& options);
// The class name of a producer kind: "ChangeListProcessor" ...
const char* workProducerName(WorkProducerKind kind);
// The producer for this run, sharing the queue.
std::shared_ptr<WorkProducer> createWorkProducer(std::shared_ptr<WorkQueue> queue);
