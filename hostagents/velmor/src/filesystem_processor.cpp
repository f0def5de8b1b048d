/*
 * Walks a source tree beside its target copy and queues the work that brings the target into line,
 * folder by folder. run() picks a threaded or a single-threaded walk. In the threaded one a
 * folder's task loads the target listing while a second thread lists the source, and the compared
 * entries come back to that task through a bounded queue. Both walks hand each entry to
 * processEntry, mark the target entries that were matched, and end a folder in finishDirectory,
 * which queues deletions for the unmatched ones. The root folder is held back until the walk has
 * ended without failure or stop, and closeRoot then queues its update with the ids collected under
 * rootMutex_.
 */
#include "hostagents/velmor/src/filesystem_processor.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/cifs_authenticate.h"
#include "hostagents/velmor/src/directory_enumerator.h"
#include "hostagents/velmor/src/listing_index.h"
#include "hostagents/velmor/src/exit_codes.h"
#include "hostagents/velmor/src/log_ignore_errors.h"
#include "hostagents/velmor/src/path_rules.h"
#include "hostagents/velmor/src/priority_thread_pool.h"
#include "hostagents/velmor/src/target_root_update.h"
#include "hostagents/velmor/src/thread_pool.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/volume_map.h"
#include "hostagents/velmor/src/work_batch.h"
#include "hostagents/velmor/src/work_queue.h"
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/path_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <exception>
#include <future>

namespace {

constexpr const char* kFilesystemProcessorSourceFile = "src\\FilesystemProcessor";
constexpr uint32_t kErrorAccessDenied = 5;
constexpr size_t kChildIdsBeforePruning = 1000;
constexpr uint64_t kResultQueueCapacity = 200;

std::wstring shownPath(const std::wstring& relativePath) { return relativePath.empty() ? L"/" : relativePath; }

// Keeps a configured thread count between 1 and 64: 0 becomes 1, 8 stays 8 and 100 becomes 64.
uint32_t pickCount(uint32_t configured) { return std::min<uint32_t>(std::max<uint32_t>(configured, 1), 64); }

// Appends ids to a list that can grow very long. With 1000 ids in a list of capacity 1000, adding
// 10 needs 1010 and prunes first: if 300 are left the capacity of 1000 still serves, and if 900
// are left room is made for 1820. Up to 1000 ids nothing is pruned and the vector grows by itself.
void addChildIds(std::vector<uint64_t>& childIds, const std::vector<uint64_t>& ids)
{
    // The finished ids are pruned only when the list would grow anyway, and it then gets room for twice what stays:
    // where thousands of items stay in flight, a prune at every addition looked at each of them again each time.
    const size_t needed = childIds.size() + ids.size();
    if (needed > kChildIdsBeforePruning && needed > childIds.capacity()) {
        pruneFinishedIds(childIds);
        childIds.reserve(std::max(kChildIdsBeforePruning, 2 * (childIds.size() + ids.size())));
    }
    childIds.insert(childIds.end(), ids.begin(), ids.end());
}

// Reads the calling thread's last error, so it has to run on the thread that made the failing call
// and before another call there can replace the value.
uint32_t lastWindowsError()
{
    return static_cast<uint32_t>(SystemError::normalizeErrorCode(static_cast<int32_t>(platform::getLastError())));
}

} // namespace

// One source listing of a folder task, shared with the listing's thread and the entry tasks it submits.
struct FilesystemProcessor::Enumeration {
    using ResultQueue = BlockingQueue<std::shared_ptr<EntryTask>>;

    std::shared_ptr<DirData> directory;
    std::wstring sourceDirectory;
    std::wstring targetDirectory;
    // Filled by the folder's task before targetLoaded turns true, and searched by the listing's
    // thread and the entry tasks only afterwards. The promise is what orders the two, so nothing
    // may add to or sort the listing once it is set.
    std::shared_ptr<DirectoryLoader> listing;
    // Ids of the parent's items, set only where the target folder is missing. Written before the
    // listing's job is submitted and only read from then on.
    std::vector<uint64_t> dependencies;
    // Holds tasks, each carrying the outputs of several entries. The listing's thread announces
    // the number of tasks when it has submitted the last one, and that count is what ends the
    // folder task's loop.
    ResultQueue results{ResultQueue::Circular, kResultQueueCapacity};
    // The folder's task loads the target listing while the source is listed; entries are compared with it only
    // once it is loaded (true) or has failed (false).
    std::promise<bool> targetLoaded;
    // Has to stay declared after targetLoaded: members are initialized in the order of
    // declaration, and this one takes its future from the promise.
    std::shared_future<bool> targetListed = targetLoaded.get_future().share();
    // A live source folder that refused its listing: its target copy stays as it is.
    bool sourceSkipped = false;
};

FilesystemProcessor::FilesystemProcessor(const std::wstring& sourceRoot, const std::wstring& targetRoot,
                                         std::shared_ptr<WorkQueue> queue, std::wstring startPath)
    : sourceRoot_(toLongPath(sourceRoot)), targetRoot_(toLongPath(targetRoot)), startPath_(std::move(startPath)),
      queue_(std::move(queue)), options_(VelmorOptions::instance()), isBdd_(options_->bdd)
{}

FilesystemProcessor::~FilesystemProcessor()
{
    // The pools' jobs refer to this walk: they end before anything else goes.
    statPool_.reset();
    enumerationPool_.reset();
    // With one scan thread both pointers share a single pool, so this only drops a reference and
    // the pool goes with directoryPool_.
    newDirectoryPool_.reset();
    directoryPool_.reset();
}

// Returns 0 when the walk, and the root's closing where there is one, succeeded. A requested stop
// can also return 0.
int32_t FilesystemProcessor::run()
{
    isSnapshot_ = options_->snapshotJob;
    isRestore_ = options_->restore;
    failOnFileError_ = options_->failOnFileError;
    deleteOnly_ = options_->deleteOnlyPass;
    int32_t result = options_->disableThreading ? runSingleThreaded() : runThreaded();
    // A failed or stopped walk leaves the root unclosed, because the ids collected for it would
    // not cover the whole tree.
    if (result != 0 || stopRequested.load() != 0)
        return result;
    return closeRoot();
}

std::shared_ptr<FilesystemProcessor::DirData> FilesystemProcessor::makeRoot() const
{
    auto root = std::make_shared<DirData>();
    root->relativePath = startPath_;
    root->verdict = options_->fileSet.getExclusionReason(appendPath(sourceRoot_, startPath_));
    return root;
}

// Sets up the pools, submits the first folder, and then collects finished folder tasks until as
// many have finished as were submitted. Failures stop the walk, but the loop still waits for the
// tasks already submitted.
int32_t FilesystemProcessor::runThreaded()
{
    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "FilesystemProcessor starting: source %W; target %W, start at %W",
            sourceRoot_, targetRoot_, startPath_);
    // Handed to every pool created below, since folder, listing and entry jobs all reach the file
    // system.
    ThreadPool::Hook impersonate = [] { CifsAuthenticate::instance()->impersonate(); };
    const uint32_t scanThreads = pickCount(options_->scanThreads);
    TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Allocating %u scan threads", scanThreads);
    // One of the scan threads is set apart for folders the target lacks: 8 threads become 7 and 1.
    // With a single thread the subtraction would leave none for the other pool, so both kinds of
    // folder share one.
    if (scanThreads == 1) {
        directoryPool_ = std::make_shared<PriorityThreadPool>(1, impersonate);
        newDirectoryPool_ = directoryPool_;
    } else {
        directoryPool_ = std::make_shared<PriorityThreadPool>(scanThreads - 1, impersonate);
        newDirectoryPool_ = std::make_shared<PriorityThreadPool>(1, impersonate);
    }
    // A folder task waits for its listing's job, so listings have their own pool: in the folder
    // pool, waiting tasks could hold every thread their listings need. It has as many threads as
    // the folder pools have together, one for each folder task that can run at once.
    enumerationPool_ = std::make_unique<ThreadPool>(scanThreads, ThreadPool::JobQueue::List, 0, impersonate);
    const uint32_t statThreads = pickCount(options_->statThreads);
    TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Allocating %u stat threads", statThreads);
    statPool_ =
        std::make_unique<ThreadPool>(statThreads, ThreadPool::JobQueue::Circular, kResultQueueCapacity, impersonate);

    // The root is made inside the job, so the exclusion check runs on a pool thread. All other
    // folder tasks are submitted, directly or not, by this one.
    directoryPool_->submit([this] { return processDirectory(makeRoot()); }, finishedDirectories_, 0);

    std::exception_ptr firstException;
    int32_t result = 0;
    uint64_t finished = 0;
    for (;;) {
        std::shared_ptr<DirectoryTask> task;
        if (!finishedDirectories_.take(task))
            break;
        int32_t code = 0;
        try {
            code = task->get();
        } catch (...) {
            // Only the first exception is kept. Its code of -1 sends it through the failure branch
            // below, which requests the stop.
            if (!firstException) {
                firstException = std::current_exception();
                TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE,
                        "Exception caught from processDirectory, continuing until all work has been completed");
                code = -1;
            }
        }
        if (code != 0) {
            if (code != kStopped)
                TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE, "processDirectory failed with error %d", code);
            // Folder tasks that start after this return kStopped at once, yet they still count as
            // finished, which the end condition needs. The first code other than 0 and kStopped is
            // the one returned.
            requestStop();
            if (code != kStopped && result == 0)
                result = code;
        }
        ++finished;
        // Read again for each finished task, because folder tasks submit their subfolders while
        // they run. If the root submits three folders, the counts are 1 of 4 after it. They can
        // only meet when no task is waiting or running, as a running one is counted in the total
        // but not yet as finished.
        uint64_t total = directoryPool_->submittedCount();
        if (newDirectoryPool_ != directoryPool_)
            total += newDirectoryPool_->submittedCount();
        if (finished == total) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "FileSystem: Completed scanning %Q of %Q directories",
                    finished, total);
            break;
        }
    }
    // Thrown only after the loop has seen the tasks end, since they still use this object and its
    // queues.
    if (firstException)
        std::rethrow_exception(firstException);
    return result;
}

// Finds where a folder is really read from: the place the volume map gives for it, or else its
// path below the source root. False means the folder is left out, which the callers treat as
// success.
bool FilesystemProcessor::resolveSourceDirectory(const DirData& directory, std::wstring& sourceDirectory) const
{
    std::shared_ptr<VolumeMap> map = options_->getVolumeMap();
    std::wstring mapped;
    std::wstring mountPoint;
    if (map && map->findMountPoint(directory.relativePath, mapped, &mountPoint)) {
        // Outside a bdd job, a mapped path that comes with a mount point is not entered. With an
        // empty mount point, or in a bdd job, the walk goes on at the mapped place.
        if (!isBdd_ && !mountPoint.empty()) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG,
                    "FileSystem: Skipping scanning of %W because it is on a different filesystem",
                    directory.relativePath);
            return false;
        }
        TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "FileSystem: VolumeMap redirects path %W to mountpoint %W",
                shownPath(directory.relativePath), mapped);
        sourceDirectory = mapped;
        return true;
    }
    sourceDirectory = appendPath(sourceRoot_, directory.relativePath);
    return true;
}

// Fills and sorts the listing of a target folder, starting from the listing the index kept where
// there is one and by plain enumeration otherwise. On false the thread's last error tells the
// reason, and callers read it from there.
bool FilesystemProcessor::loadTargetListing(const std::wstring& relativePath, const std::wstring& targetDirectory,
                                            DirectoryLoader& listing)
{
    OpTimer timer = options_->statistics.targetEnumerations.timer();
    ListingIndex* index = options_->listingIndex.get();
    std::unique_ptr<platform::KeptListing> kept = index ? index->kept(relativePath) : nullptr;
    std::vector<platform::FindData> entries;
    uint32_t error = 0;
    if (kept) {
        timer.begin();
        // A folder that is not there lists as empty, as the enumerator lists it.
        if (!platform::listFolderKeeping(targetDirectory, *kept, entries))
            error = lastWindowsError();
        if (error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND)
            error = 0;
        timer.stop();
    } else {
        DirectoryEnumerator enumerator(targetDirectory);
        while (enumerator.next(timer))
            entries.push_back(enumerator.data());
        error = lastWindowsError();
    }
    // The engine's own entries change with every job and are never compared: the index leaves them out too.
    const IgnoredNames ignored = ignoredNamesIn(targetDirectory);
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const platform::FindData& entry) {
                                     if (!isIgnored(ignored, entry.name))
                                         return false;
                                     TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE,
                                             "FileSystem: Skipping target entry %W because it is ignored", entry.name);
                                     return true;
                                 }),
                  entries.end());
    for (const platform::FindData& entry : entries)
        listing.add(entry.name, entry);
    // Only a listing that ended without an error is recorded, so that a partial one is not kept as
    // the folder's contents.
    if (index && error == 0)
        index->record(relativePath, entries);
    // The enumerator lists a missing folder as empty; a target folder that was there when its parent was listed
    // and is gone now must not pass for an empty one.
    if (error == 0 && listing.entries().empty() &&
        platform::getFileAttributesW(targetDirectory) == platform::INVALID_FILE_ATTRIBUTES)
        error = lastWindowsError();
    if (error != 0) {
        // The calls since the failure may have changed the last error, so the saved code is put
        // back for the caller.
        platform::setLastError(error);
        return false;
    }
    listing.sort();
    return true;
}

// Decides what the end of a source listing means. A return of 0 lets the folder be finished; with
// skipped set as well, finishDirectory leaves the unmatched target entries alone. Any other return
// fails the folder.
int32_t FilesystemProcessor::sourceListingEnd(uint32_t error, const std::wstring& sourceDirectory, bool singleThreaded,
                                              bool& skipped)
{
    // A source folder that is not found counts as listed to its end, so target entries without a
    // match are then deleted as usual.
    if (error == 0 || error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND)
        return 0;
    SystemError text(static_cast<int32_t>(error));
    if (error == platform::ERROR_FILENAME_EXCED_RANGE) {
        // The folder is there but its listing's pattern is longer than Windows takes: what it holds is left out,
        // as an entry past that length is, and its target copy stays.
        const EntryResult result = makeIgnoredErrorRecord(sourceDirectory, kExitSourceRead, "FindFirstFile", text);
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "FileSystem: Enumerating the contents of %W failed: %s",
                sourceDirectory, text);
        if (!ignoreAnalysisFailure(sourceDirectory, result))
            return result.code;
        LogIgnoreErrors::instance()->skipEntry(result, sourceDirectory);
        options_->statistics.entriesPastPathLimit.fetch_add(1);
        skipped = true;
        return 0;
    }
    // Only error 5 on a live source that is not a bdd job gets past this point. The same error in
    // a snapshot job, or a different error on a live folder, fails the listing.
    if (isSnapshot_ || error != kErrorAccessDenied || isBdd_) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "FileSystem: Enumerating the contents of %W failed: %s",
                sourceDirectory, text);
        return kListingFailed;
    }
    // A live folder we may not read is not an empty one: its last good copy on the target stays.
    skipped = true;
    if (singleThreaded)
        LOG_WARN("FileSystem: Skipping %W: %s; its target copy is kept\n", sourceDirectory, text);
    else
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "FileSystem: Skipping %W: %s; its target copy is kept",
                sourceDirectory, text);
    return 0;
}

// Handles one folder from listing to closing. The source is listed on another thread while this
// one loads the target listing; this thread then takes the compared entries, submits subfolders,
// marks matched target entries and gathers item ids. finishDirectory runs only if all of that went
// well.
int32_t FilesystemProcessor::processDirectory(const std::shared_ptr<DirData>& directory)
{
    if (stopRequested.load() != 0)
        return kStopped;
    auto enumeration = std::make_shared<Enumeration>();
    enumeration->directory = directory;
    if (!resolveSourceDirectory(*directory, enumeration->sourceDirectory))
        return 0;
    enumeration->targetDirectory = appendPath(targetRoot_, directory->relativePath);
    const std::wstring& sourceDirectory = enumeration->sourceDirectory;
    const std::wstring& targetDirectory = enumeration->targetDirectory;
    const int64_t started = OpTimer::currentTicks();
    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "FileSystem: Scanning directory %W (%W) [%s]",
            shownPath(directory->relativePath), sourceDirectory,
            directory->verdict.include || !directory->verdict.descend ? "include" : "descend-only");
    // The target folder does not exist yet, so whatever is queued inside it has to depend on the
    // items queued for the folder by its parent.
    if (directory->targetMissing)
        enumeration->dependencies = directory->parentItemIds;
    enumeration->listing = std::make_shared<DirectoryLoader>();
    // The job holds the shared Enumeration by value, so it stays alive for the listing's thread
    // even if this method leaves early.
    auto listingTask = enumerationPool_->submit([this, enumeration] { return enumerateSource(enumeration); });
    // The listing's task waits for the target listing: it is let go whatever happens to it.
    auto abandonSourceListing = [&] {
        // The promise has to be set before the wait: the listing's thread blocks on it, and
        // waiting first would leave each thread waiting for the other. With false it submits no
        // entries, so nobody needs to empty the result queue. Its own outcome is dropped because
        // the folder has already failed.
        enumeration->targetLoaded.set_value(false);
        try {
            listingTask->get();
        } catch (...) {}
    };
    bool targetListed = true;
    try {
        // A missing target folder is not listed at all. The listing stays empty, so every source
        // entry is compared as one the target lacks.
        targetListed = directory->targetMissing ||
                       loadTargetListing(directory->relativePath, targetDirectory, *enumeration->listing);
    } catch (...) {
        abandonSourceListing();
        throw;
    }
    if (!targetListed) {
        SystemError error;
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "FileSystem: Failed to enumerate files in %W: %s", targetDirectory,
                error);
        abandonSourceListing();
        return kListingFailed;
    }
    enumeration->targetLoaded.set_value(true);

    std::exception_ptr entryException;
    int32_t entryFailure = 0;
    std::vector<uint64_t> childIds;
    std::shared_ptr<EntryTask> entryTask;
    auto noteException = [&](std::exception_ptr exception) {
        if (!entryException) {
            entryException = exception;
            TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE,
                    "Exception caught from processEntry, continuing until all work has been completed");
        }
    };
    // The loop goes on after a failure or an exception. The queue is bounded, and if nobody took
    // from it the threads putting results there could block and the listing would never end.
    while (enumeration->results.take(entryTask)) {
        std::vector<EntryOutput> outputs;
        try {
            outputs = entryTask->get();
        } catch (...) {
            noteException(std::current_exception());
            continue;
        }
        for (EntryOutput& output : outputs) {
            if (output.exception) {
                noteException(output.exception);
                continue;
            }
            // A failed entry stops the whole walk. kStopped only echoes a stop already under way
            // and is not kept as the folder's failure.
            if (output.error != 0) {
                requestStop();
                if (output.error == kStopped)
                    continue;
                if (entryFailure == 0) {
                    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "processEntry failed with error %d", output.error);
                    entryFailure = output.error;
                } else {
                    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG,
                            "processEntry failed with error %d; ignoring since shutdown has already started",
                            output.error);
                }
                continue;
            }
            // Submitted while this folder's task still runs, so the subfolder is in the submitted
            // count before this task is counted as finished. Submitting it later would let
            // runThreaded end too early.
            if (output.subdirectory)
                submitDirectory(output.subdirectory, output.targetEntry != nullptr);
            // Set only on the folder task's own thread, which later reads the marks in
            // finishDirectory, so they need no lock.
            if (output.targetEntry)
                output.targetEntry->seen = true;
            addChildIds(childIds, output.itemIds);
        }
    }

    int32_t listingCode = listingTask->get();
    // An exception comes first, then an entry's failure, the listing's code and a stop. Each of
    // them leaves before finishDirectory, because after an incomplete walk an unmarked target
    // entry may still exist in the source and must not be deleted.
    if (entryException)
        std::rethrow_exception(entryException);
    if (entryFailure != 0)
        return entryFailure;
    if (listingCode != 0)
        return listingCode;
    if (stopRequested.load() != 0)
        return kStopped;
    int32_t code = finishDirectory(*directory, sourceDirectory, targetDirectory, *enumeration->listing, childIds,
                                   enumeration->dependencies, enumeration->sourceSkipped);
    if (code != 0)
        return code;
    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "FileSystem: Completed scanning directory %W (%W) in %Qms",
            shownPath(directory->relativePath), sourceDirectory,
            static_cast<uint64_t>((OpTimer::currentTicks() - started) / 1000000));
    return 0;
}

// Queues a subfolder as a task of its own, in the pool for existing or for new target folders.
void FilesystemProcessor::submitDirectory(const std::shared_ptr<DirData>& directory, bool onTarget)
{
    // The depth is the number of backslashes in the relative path: "a" gives 0, as the root does,
    // and "a\\b\\c" gives 2.
    int32_t depth =
        static_cast<int32_t>(std::count(directory->relativePath.begin(), directory->relativePath.end(), L'\\'));
    PriorityThreadPool& pool = onTarget ? *directoryPool_ : *newDirectoryPool_;
    pool.submit([this, directory] { return processDirectory(directory); }, finishedDirectories_, depth);
}

// Lists the source folder on a listing thread and sorts its entries into two streams: plainly
// unchanged files are compared here, and the others go to the entry threads. Each path out of it
// announces the number of results, since the folder's task waits for that number.
int32_t FilesystemProcessor::enumerateSource(const std::shared_ptr<Enumeration>& enumeration)
{
    struct Listed {
        std::wstring name;
        FileMetadata metadata;
    };
    using Batch = std::vector<Listed>;
    uint64_t submitted = 0;
    Batch batch;
    // Listed while the folder's task loads the target listing; compared once that is in.
    bool targetAsked = false, targetListed = false;
    auto targetReady = [&] {
        // The first call blocks until the folder's task has loaded the target listing or given up;
        // later calls use the answer kept here. It is put off until the first batch is full or the
        // source is at its end, so both listings can proceed side by side.
        if (!targetAsked) {
            targetAsked = true;
            targetListed = enumeration->targetListed.get();
        }
        return targetListed;
    };
    // Whether both listings show the entry as one unchanged plain file: its comparison opens nothing, and handing
    // it to an entry thread and back would cost more than making it here.
    auto listedUnchanged = [&](const Listed& entry) {
        if (entry.metadata.type != FileType::RegularFile)
            return false;
        DirectoryLoader::Entry* target = targetEntryOf(*enumeration->listing, entry.name);
        if (target == nullptr)
            return false;
        FileMetadata targetMetadata;
        targetMetadata.setFromScanEntry(target->scanEntry());
        return entry.metadata.listedUnchanged(targetMetadata);
    };
    // Runs on this thread for unchanged files and on the entry threads for the rest, where it may
    // outlast this call. It therefore captures the shared Enumeration and none of the locals here.
    auto compare = [this, enumeration](Batch& entries) {
        const DirData& directory = *enumeration->directory;
        std::vector<EntryOutput> outputs(entries.size());
        // The small files' items of these entries go to the workers together, before the folder's task sees any
        // of their ids.
        WorkBatch work(*queue_);
        for (size_t i = 0; i < entries.size(); ++i) {
            // Caught for each entry, so that one failure does not lose the outputs of the others,
            // whose subfolders and ids the folder's task still needs.
            try {
                outputs[i] = processEntry(entries[i].name, entries[i].metadata, directory.verdict,
                                          *enumeration->listing, enumeration->dependencies, directory,
                                          enumeration->sourceDirectory, enumeration->targetDirectory, &work);
            } catch (...) {
                outputs[i].exception = std::current_exception();
            }
        }
        // A refused batch is reported through the last output. One error is enough, as it makes
        // the folder's task request a stop and fail.
        if (!work.flush() && !outputs.empty())
            outputs.back().error = kQueueRefused;
        return outputs;
    };
    // The outputs of the entries compared here, not yet handed to the folder's task: they name no folder and
    // seldom an item (whose ids the task needs only at its end), so the task is woken once for many of them.
    std::vector<EntryOutput> unchanged;
    auto submitUnchanged = [&] {
        if (unchanged.empty())
            return;
        auto task =
            std::make_shared<EntryTask>([outputs = std::move(unchanged)]() mutable { return std::move(outputs); });
        // A moved-from vector has no specified contents, so it is cleared before it is filled
        // again.
        unchanged.clear();
        // Run here before it is queued, so the folder's task finds the outputs ready when it calls
        // get().
        task->run();
        enumeration->results.put(task);
        ++submitted;
    };
    // The entries for the entry threads, kEntriesPerTask at a time.
    auto others = std::make_shared<Batch>();
    auto submitOthers = [&] {
        if (others->empty())
            return;
        statPool_->submit([compare, entries = others] { return compare(*entries); }, enumeration->results);
        ++submitted;
        // The submitted job still holds the old batch, so the next entries need a new one.
        others = std::make_shared<Batch>();
    };
    auto submitBatch = [&] {
        // Without a target listing there is nothing to compare with: the entries are dropped and
        // the listing loop ends at its next check.
        if (!targetReady()) {
            batch.clear();
            return;
        }
        Batch plain;
        for (Listed& entry : batch) {
            if (listedUnchanged(entry)) {
                plain.push_back(std::move(entry));
                continue;
            }
            // Entries left over here are carried into the next batch, so an entry task is filled
            // from several batches where many files are unchanged.
            others->push_back(std::move(entry));
            if (others->size() == kEntriesPerTask)
                submitOthers();
        }
        batch.clear();
        if (!plain.empty()) {
            std::vector<EntryOutput> outputs = compare(plain);
            std::move(outputs.begin(), outputs.end(), std::back_inserter(unchanged));
            if (unchanged.size() >= kUnchangedPerResult)
                submitUnchanged();
        }
    };
    uint32_t error = 0;
    try {
        OpTimer timer = options_->statistics.sourceEnumerations.timer();
        DirectoryEnumerator enumerator(enumeration->sourceDirectory);
        const IgnoredNames ignored = ignoredNamesIn(enumeration->sourceDirectory);
        // The listing goes on while the target's answer has not been asked for, and ends early
        // once that answer is known to be a failure.
        while (stopRequested.load() == 0 && (!targetAsked || targetListed) && enumerator.next(timer)) {
            const std::wstring& name = enumerator.data().name;
            if (isIgnored(ignored, name)) {
                TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE,
                        "FileSystem: Skipping source entry %W because it is ignored", name);
                continue;
            }
            batch.push_back(Listed{name, FileMetadata()});
            batch.back().metadata.setFromFindData(enumerator.data());
            if (batch.size() == kEntriesPerTask)
                submitBatch();
        }
        // What ended the listing, before comparing the last entries here can touch the thread's last error.
        error = stopRequested.load() != 0 ? 0 : lastWindowsError();
        if (!batch.empty())
            submitBatch();
        // Has to follow the last submitBatch, which can still add to both streams. These two calls
        // then send whatever did not fill a task.
        submitOthers();
        submitUnchanged();
    } catch (...) {
        // The folder task waits for the announced number of entries: announce what was submitted, so that it ends
        // and collects this exception from the listing's task.
        enumeration->results.setExpectedCount(submitted);
        throw;
    }
    // Counts the queued tasks, not the entries, and is right only after the last submission.
    enumeration->results.setExpectedCount(submitted);
    // Without a target listing the folder fails on that: what the source listing met says nothing more.
    if (!targetReady())
        return 0;
    // May set sourceSkipped from this thread. The folder's task reads it only after get() on this
    // job, so the two do not overlap.
    return sourceListingEnd(error, enumeration->sourceDirectory, false, enumeration->sourceSkipped);
}

// Ends a folder whose entries have all been handled: it queues deletions for unmatched target
// entries, then the closing visit that depends on the work inside. It must not run after a partial
// source listing unless keepTargetEntries is set, because a missing mark is taken to mean that the
// source lacks the entry.
int32_t FilesystemProcessor::finishDirectory(DirData& directory, const std::wstring& sourceDirectory,
                                             const std::wstring& targetDirectory, DirectoryLoader& listing,
                                             std::vector<uint64_t>& childIds, const std::vector<uint64_t>& dependencies,
                                             bool keepTargetEntries)
{
    if (!isRestore_ && !keepTargetEntries) {
        for (DirectoryLoader::Entry* entry : listing.entries()) {
            if (entry->seen)
                continue;
            // The ids of the deletions join childIds, so the closing visit or the root's update
            // takes them into account like the other items.
            if (!FileAnalyzer::deleteAndQueue(*queue_, childIds, appendPath(targetDirectory, entry->name())))
                return kQueueRefused;
        }
    }
    // Such a pass queues no closing visit. It also leaves rootScanned_ unset, so closeRoot does
    // nothing.
    if (deleteOnly_)
        return 0;
    // The root is closed once the whole walk is done.
    if (directory.relativePath.empty()) {
        std::lock_guard<std::mutex> lock(rootMutex_);
        rootScanned_ = true;
        rootEntriesChanged_ = !childIds.empty();
        rootSourceDirectory_ = sourceDirectory;
        addChildIds(rootDependencies_, childIds);
        return 0;
    }
    uint32_t flags = AnalyzeDirClose;
    if (directory.targetMissing)
        flags |= AnalyzeTargetAbsent | AnalyzeForce;
    // Items were queued inside the folder, and that work can alter the folder's own metadata, so
    // the closing visit is forced even if the metadata looked equal when listed.
    if (!childIds.empty())
        flags |= AnalyzeForce;
    childIds.insert(childIds.end(), dependencies.begin(), dependencies.end());
    int32_t changeKind = NoChange;
    EntryResult result =
        FileAnalyzer::analyzeAndQueue(*queue_, childIds, childIds, sourceDirectory, targetDirectory,
                                      directory.sourceMetadata, directory.targetMetadata, changeKind, flags);
    // The folder's index entry was written at its opening visit: this visit only puts its metadata back.
    if (result.code >= 1 && !ignoreAnalysisFailure(sourceDirectory, result)) {
        LogIgnoreErrors::instance()->logError(result);
        return result.code;
    }
    // Reached also when a failure was ignored. The root's update has to wait for these items too,
    // not only for those directly below the root.
    keepForRoot(childIds);
    return 0;
}

void FilesystemProcessor::keepForRoot(const std::vector<uint64_t>& ids)
{
    // A walk below a start path has no root of its own to close.
    if (!startPath_.empty())
        return;
    // Folder tasks on several threads end at the same time and add to the same list.
    std::lock_guard<std::mutex> lock(rootMutex_);
    addChildIds(rootDependencies_, ids);
}

// Queues the update of the target root from what the folder tasks left behind. It runs once, after
// the walk, since it depends on the ids of all folders.
int32_t FilesystemProcessor::closeRoot()
{
    bool entriesChanged = false;
    std::wstring sourceRoot;
    std::vector<uint64_t> dependencies;
    {
        // Every folder task has ended: the lock only makes what they left visible here.
        std::lock_guard<std::mutex> lock(rootMutex_);
        // Nothing to close: the walk began below a start path, only deleted, or left the root out
        // because of the volume map.
        if (!rootScanned_)
            return 0;
        entriesChanged = rootEntriesChanged_;
        sourceRoot = rootSourceDirectory_;
        dependencies = rootDependencies_;
    }
    EntryResult failure;
    int32_t code = queueTargetRootUpdate(*queue_, sourceRoot, targetRoot_, dependencies, entriesChanged, failure);
    // Only kExitTargetWrite can be ignored, and it then becomes 0. Any other code is returned
    // unchanged.
    if (code == kExitTargetWrite && !ignoreAnalysisFailure(targetRoot_, failure)) {
        LogIgnoreErrors::instance()->logError(failure);
        return code;
    }
    return code == kExitTargetWrite ? 0 : code;
}

// Walks the tree on the calling thread with a list of waiting folders in place of the pools. The
// first failing folder ends the walk.
int32_t FilesystemProcessor::runSingleThreaded()
{
    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "FilesystemProcessor starting: source %W; target %W, start at %W",
            sourceRoot_, targetRoot_, startPath_);
    std::vector<std::shared_ptr<DirData>> work{makeRoot()};
    while (stopRequested.load() == 0 && !work.empty()) {
        std::shared_ptr<DirData> directory = work.front();
        work.erase(work.begin());
        std::vector<std::shared_ptr<DirData>> subdirectories;
        int32_t code = scanSingleThreaded(directory, subdirectories);
        // A stop ends the walk with 0, and run() then skips the root because stopRequested is set.
        if (code == kStopped)
            break;
        if (code != 0)
            return code;
        // Depth first: a folder's subfolders come next, in the order they were found.
        work.insert(work.begin(), subdirectories.begin(), subdirectories.end());
    }
    return 0;
}

// Does the work of processDirectory in sequence: first the whole target listing, then each source
// entry as it is listed. Subfolders are handed back to the caller, and exceptions pass straight
// through, as no other thread has to be let go first.
int32_t FilesystemProcessor::scanSingleThreaded(const std::shared_ptr<DirData>& directory,
                                                std::vector<std::shared_ptr<DirData>>& subdirectories)
{
    std::wstring sourceDirectory;
    if (!resolveSourceDirectory(*directory, sourceDirectory))
        return 0;
    const std::wstring targetDirectory = appendPath(targetRoot_, directory->relativePath);
    LOG_DEBUG("FileSystem: Scanning directory %W (%W) [%s]\n", shownPath(directory->relativePath), sourceDirectory,
              directory->verdict.include || !directory->verdict.descend ? "include" : "descend-only");
    std::vector<uint64_t> dependencies;
    if (directory->targetMissing)
        dependencies = directory->parentItemIds;
    DirectoryLoader listing;
    // Unlike the threaded walk, which returns kListingFailed here, this one throws, with the last
    // error that loadTargetListing put back.
    if (!directory->targetMissing && !loadTargetListing(directory->relativePath, targetDirectory, listing)) {
        ApiErrorMessage message(static_cast<int32_t>(platform::getLastError()));
        message.formatFailedFor("Target directory doesn't exist", targetDirectory);
        throw VL_ExcT<2>(message, kFilesystemProcessorSourceFile, __LINE__);
    }

    std::vector<uint64_t> childIds;
    OpTimer timer = options_->statistics.sourceEnumerations.timer();
    DirectoryEnumerator enumerator(sourceDirectory);
    const IgnoredNames ignored = ignoredNamesIn(sourceDirectory);
    bool stopped = false;
    for (;;) {
        if (stopRequested.load() != 0) {
            stopped = true;
            break;
        }
        if (!enumerator.next(timer))
            break;
        const std::wstring name = enumerator.data().name;
        if (isIgnored(ignored, name)) {
            LOG_TRACE("FileSystem: Skipping source entry %W because it is ignored\n", name);
            continue;
        }
        FileMetadata metadata;
        metadata.setFromFindData(enumerator.data());
        EntryOutput output = processEntry(name, metadata, directory->verdict, listing, dependencies, *directory,
                                          sourceDirectory, targetDirectory);
        // Returns before finishDirectory, so a failed entry leads to no deletions in this folder.
        if (output.error != 0)
            return output.error;
        if (output.subdirectory)
            subdirectories.push_back(output.subdirectory);
        if (output.targetEntry)
            output.targetEntry->seen = true;
        addChildIds(childIds, output.itemIds);
    }
    bool skipped = false;
    // The last error tells how the listing ended only if the enumerator ended the loop. After a
    // stop it would be unrelated, so it is not looked at.
    if (!stopped) {
        int32_t code = sourceListingEnd(lastWindowsError(), sourceDirectory, true, skipped);
        if (code != 0)
            return code;
    }
    // Checked again because a stop may have come after the last entry; a stopped folder is not
    // finished and nothing is deleted from it.
    if (stopRequested.load() != 0)
        return kStopped;
    return finishDirectory(*directory, sourceDirectory, targetDirectory, listing, childIds, dependencies, skipped);
}
