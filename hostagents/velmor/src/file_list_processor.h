#pragma once
// The producer of a job that names its files: unless the job is a restore it first cleans the target (everything
// that is neither a specified file nor on the way to one is deleted, and a specified file longer on the target than
// on the source is cut to the source's size), then queues the directories on the way to the specified files
// (parents first), the files themselves (a differencing virtual disk after its parent disk) and at last the closing
// metadata updates of those directories (children first).
#include "hostagents/velmor/src/file_set.h"
#include "hostagents/velmor/src/work_item.h"
#include "hostagents/velmor/src/work_producer.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

class VelmorOptions;
class WorkQueue;

class FileListProcessor : public WorkProducer {
public:
    // Both roots take the long-path form. Opens nothing.
    FileListProcessor(const std::wstring& sourceRoot, const std::wstring& targetRoot, std::shared_ptr<WorkQueue> queue);
    ~FileListProcessor() override;

    // 0, 27 (an analysis failed), 46 (queueing refused, a cleanup failure) or 50 (a corrupt target file system).
    int32_t run() override;

    // The target cleanup; its deletions are queued. 0, or the run's result for a listing that failed. The parent
    // disks that the run copies beside the specified files stay too.
    int32_t deleteUnlisted();
    // The parent disk of a specified differencing disk in the file set's form; empty when it has none.
    std::wstring parentVhdxOf(const std::wstring& file) const;
    // The source path of a target path.
    std::wstring sourcePathOf(const std::wstring& targetPath) const;

    const std::wstring& sourceRoot() const { return sourceRoot_; }
    const std::wstring& targetRoot() const { return targetRoot_; }

private:
    // The directory analysed for its opening (before the files) or its closing visit; its items depend on every id
    // of ids and their ids are appended to it. 0 or the result of the analysis or queueing.
    int32_t processDirectory(const std::wstring& dir, std::vector<uint64_t>& ids, bool opening);
    int32_t processFile(const std::wstring& file, const std::vector<uint64_t>& dependencies,
                        std::vector<uint64_t>& ids);
    int32_t analyze(WorkItemList& items, const std::wstring& sourcePath, const std::wstring& targetPath,
                    uint32_t flags);
    // Every item after every id of dependencies, their ids appended to ids, then queued: 0, or 46 when refused.
    int32_t queueItems(WorkItemList& items, const std::vector<uint64_t>& dependencies, std::vector<uint64_t>& ids);
    // Queues a deletion of the cleanup; false (logged) when the queue refused it.
    bool queueDelete(const std::wstring& path);
    // The parent disks of the specified differencing disks, all the way up their chains, in the file set's form.
    void findParentDisks();
    bool leadsToParentDisk(const std::wstring& dir) const;

    std::wstring sourceRoot_;
    std::wstring targetRoot_;
    std::shared_ptr<WorkQueue> queue_;
    VelmorOptions* options_;
    std::set<std::wstring, PathLessNoCase> parentDisks_;
};
