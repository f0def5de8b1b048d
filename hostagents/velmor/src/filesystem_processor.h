#pragma once
// The producer that copies a directory tree: walks the source below a start path, lists the matching target folder
// beside each source folder, decides every entry (the rules live in filesystem_entry_rules.cpp), has the analyzer
// queue the items, removes from the target what the source no longer has and queues each folder's own metadata
// update after its entries; the copy's root takes the source root's metadata last (target_root_update.h). The walk
// runs on four pools: folders already on the target share scan-threads - 1 threads deepest first, folders new on the
// target take one thread of their own, source listings have scan-threads threads and entry decisions stat-threads
// threads. disable-threading walks the same rules on the producer thread.
#include "hostagents/velmor/src/blocking_queue.h"
#include "hostagents/velmor/src/directory_loader.h"
#include "hostagents/velmor/src/file_analyzer.h"
#include "hostagents/velmor/src/file_metadata.h"
#include "hostagents/velmor/src/file_set.h"
#include "hostagents/velmor/src/task.h"
#include "hostagents/velmor/src/work_producer.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class PriorityThreadPool;
class ThreadPool;
class VelmorOptions;
class WorkBatch;
class WorkQueue;

class FilesystemProcessor : public WorkProducer {
public:
    // One folder waiting to be scanned.
    struct DirData {
        std::wstring relativePath; // empty for the source root
        FileSetVerdict verdict{true, true, false};
        // The items of the folder's own entry in its parent (its creation when it is new on the target).
        std::vector<uint64_t> parentItemIds;
        FileMetadata sourceMetadata;
        FileMetadata targetMetadata;
        // The target has no such folder yet, or it is being recreated.
        bool targetMissing = false;
    };

    // The outcome of one entry: 0, 250 (stopped) or a failure code; the ids of its items; the folder to scan next;
    // the target listing's entry of the same name.
    struct EntryOutput {
        int32_t error = 0;
        std::vector<uint64_t> itemIds;
        std::shared_ptr<DirData> subdirectory;
        DirectoryLoader::Entry* targetEntry = nullptr;
        // What the entry's rules threw, for the folder task to collect (the entries of one job go on).
        std::exception_ptr exception;
    };

    static constexpr int32_t kStopped = 250;
    static constexpr int32_t kListingFailed = 49;
    static constexpr int32_t kQueueRefused = 46;

    // Creates no thread. The roots take the long-path form; startPath is relative to both (empty: the whole tree).
    FilesystemProcessor(const std::wstring& sourceRoot, const std::wstring& targetRoot,
                        std::shared_ptr<WorkQueue> queue, std::wstring startPath = std::wstring());
    // Stops and joins the pools after their queued jobs.
    ~FilesystemProcessor() override;

    // The whole walk: 0, the first failure's code, or the first exception a folder task raised.
    int32_t run() override;

    // The entry rules.
    EntryOutput processEntry(const std::wstring& name, FileMetadata& metadata, const FileSetVerdict& directoryVerdict,
                             DirectoryLoader& targetListing, const std::vector<uint64_t>& dependencies,
                             const DirData& directory, const std::wstring& sourceDirectory,
                             const std::wstring& targetDirectory, WorkBatch* batch = nullptr);
    // The built-in names at the top of both trees, and in a restore the agent's own log folder anywhere.
    bool isIgnored(const std::wstring& directory, const std::wstring& name) const;
    // What isIgnored asks of the folder, the same for each of its entries: a listing asks it once.
    struct IgnoredNames {
        bool all = false;     // the folder lies in a restore's log folder
        bool builtIn = false; // the folder is a root: its built-in names are left out
    };
    IgnoredNames ignoredNamesIn(const std::wstring& directory) const;
    static bool isIgnored(const IgnoredNames& in, const std::wstring& name);
    // Whether the job goes on after a failed analysis.
    bool ignoreAnalysisFailure(const std::wstring& path, const EntryResult& result);
    // Notes an entry the job went on without: one whose source or target path is longer than Windows takes makes
    // the copy incomplete (VelmorStatistics::entriesPastPathLimit).
    void noteDroppedEntry(const std::wstring& sourcePath, const std::wstring& targetPath);
    // The index line of an analysed entry, when the job writes an index.
    void addIndexEntry(int32_t changeKind, const std::wstring& path, const FileMetadata& metadata);

    const std::wstring& sourceRoot() const { return sourceRoot_; }
    // A walk nested in another producer may run without the bdd job's rules.
    void setBdd(bool bdd) { isBdd_ = bdd; }
    const std::wstring& targetRoot() const { return targetRoot_; }

private:
    using DirectoryTask = detail::Task<int32_t>;
    // The entries of a folder go to the entry threads a few at a time: one hand-off each would cost more than
    // deciding most of them.
    using EntryTask = detail::Task<std::vector<EntryOutput>>;
    static constexpr size_t kEntriesPerTask = 16;
    // Unchanged entries compared on the listing's thread reach the folder's task this many at a time at most.
    static constexpr size_t kUnchangedPerResult = 1024;
    struct Enumeration;
    // The target listing's entry of the source entry's name, spelled exactly so; null when there is none.
    static DirectoryLoader::Entry* targetEntryOf(DirectoryLoader& targetListing, const std::wstring& name);

    int32_t runThreaded();
    int32_t runSingleThreaded();
    std::shared_ptr<DirData> makeRoot() const;
    int32_t processDirectory(const std::shared_ptr<DirData>& directory);
    int32_t enumerateSource(const std::shared_ptr<Enumeration>& enumeration);
    bool loadTargetListing(const std::wstring& relativePath, const std::wstring& targetDirectory,
                           DirectoryLoader& listing);
    // False (logged) when the folder lies on another file system and is not scanned.
    bool resolveSourceDirectory(const DirData& directory, std::wstring& sourceDirectory) const;
    // What the end of a source listing with this error means: 0 (also for a tolerated access denial, and for a
    // folder whose listing is longer than Windows takes, left out as a dropped entry; both set skipped), 28 for that
    // folder where the job goes on after no failed file, or 49.
    int32_t sourceListingEnd(uint32_t error, const std::wstring& sourceDirectory, bool singleThreaded, bool& skipped);
    // The deletion pass (unless skipped) and the closing visit of a scanned folder.
    int32_t finishDirectory(DirData& directory, const std::wstring& sourceDirectory,
                            const std::wstring& targetDirectory, DirectoryLoader& listing,
                            std::vector<uint64_t>& childIds, const std::vector<uint64_t>& dependencies,
                            bool keepTargetEntries);
    int32_t scanSingleThreaded(const std::shared_ptr<DirData>& directory,
                               std::vector<std::shared_ptr<DirData>>& subdirectories);
    void submitDirectory(const std::shared_ptr<DirData>& directory, bool onTarget);
    // The ids of a closed folder's items that may still be in flight: the root's update waits for them.
    void keepForRoot(const std::vector<uint64_t>& ids);
    // Once every folder below it is closed: the target root takes the source root's metadata when it differs (or
    // the root's own entries changed), never by a deletion or a new folder. A source root whose metadata cannot be
    // read leaves the target root as it is, logged. 0, or the code of a failure that ends the walk.
    int32_t closeRoot();

    std::wstring sourceRoot_;
    std::wstring targetRoot_;
    std::wstring startPath_;
    std::shared_ptr<WorkQueue> queue_;
    VelmorOptions* options_;
    bool isBdd_;
    bool isSnapshot_ = false;
    bool isRestore_ = false;
    bool failOnFileError_ = false;
    bool deleteOnly_ = false;
    std::atomic<uint64_t> restoreFailureCount_{0};

    // The copy's root, as its scan left it for closeRoot.
    std::mutex rootMutex_;
    bool rootScanned_ = false;
    // The root's own entries had items: its times are the source's only once they are done.
    bool rootEntriesChanged_ = false;
    std::wstring rootSourceDirectory_;
    std::vector<uint64_t> rootDependencies_;

    // Declared before the pools: their workers put finished folders here until they are joined.
    BlockingQueue<std::shared_ptr<DirectoryTask>> finishedDirectories_{
        BlockingQueue<std::shared_ptr<DirectoryTask>>::Circular, 200};
    std::shared_ptr<PriorityThreadPool> directoryPool_;
    std::shared_ptr<PriorityThreadPool> newDirectoryPool_;
    std::unique_ptr<ThreadPool> enumerationPool_;
    std::unique_ptr<ThreadPool> statPool_;
};
