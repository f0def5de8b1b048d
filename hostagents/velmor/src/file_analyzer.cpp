/*
 * Compares one source entry with its target and turns the difference into work items that depend
 * on one another. The analysis tries the listings first, then loads full metadata through open
 * handles, decides between copy, metadata update and nothing, and lets the entry's type choose the
 * items; named streams go through the same analysis again. Both paths, both open files and both
 * metadata sets travel to the items in one shared WorkItemData. A result code above 0 is a
 * failure, 0 means the target was there and -1 that it has to be made. Queueing adds the caller's
 * dependencies and hands back the items' ids.
 */
#include "hostagents/velmor/src/file_analyzer.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/velmor/src/chain_work_item.h"
#include "hostagents/velmor/src/copy_blocks_work_item.h"
#include "hostagents/velmor/src/copy_encrypted_file_work_item.h"
#include "hostagents/velmor/src/copy_reparse_point_work_item.h"
#include "hostagents/velmor/src/create_dir_work_item.h"
#include "hostagents/velmor/src/create_file_work_item.h"
#include "hostagents/velmor/src/delete_work_item.h"
#include "hostagents/velmor/src/exit_codes.h"
#include "hostagents/velmor/src/fifo_work_item.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/file_metadata.h"
#include "hostagents/velmor/src/hardlink_map.h"
#include "hostagents/velmor/src/hardlink_work_item.h"
#include "hostagents/velmor/src/sparse_work_item.h"
#include "hostagents/velmor/src/symlink_work_item.h"
#include "hostagents/velmor/src/update_metadata_work_item.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/verify_analyzer_work_item.h"
#include "hostagents/velmor/src/verify_blocks_work_item.h"
#include "hostagents/velmor/src/work_batch.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/src/work_item_failure.h"
#include "hostagents/velmor/src/work_queue.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace {


FileIdentity identityOf(const FileMetadata& metadata)
{
    // For a target, callers check that fileIndex is not negative before they come here; the cast
    // would turn -1 into a huge number that looks like an identity.
    return FileIdentity{metadata.volumeSerial, static_cast<uint64_t>(metadata.fileIndex)};
}

EntryResult targetFailure(const std::wstring& path, const SystemError& error, const char* call)
{
    // Damaged contents on the target end in kExitCorruptTarget (50), any other target error in
    // kExitTargetWrite (29).
    return makeIgnoredErrorRecord(path, error.code() == kErrorFileCorrupt ? kExitCorruptTarget : kExitTargetWrite, call,
                                  error);
}

// Everything one call works with; the steps below read and change it in order.
struct Analysis {
    Analysis(WorkItemList& items, const std::wstring& sourcePath, const std::wstring& targetPath, FileMetadata& source,
             FileMetadata& target, uint32_t flags, VelmorOptions* options)
        : items(items), sourcePath(sourcePath), targetPath(targetPath), source(source), target(target), flags(flags),
          options(options), statistics(options->statistics)
    {}

    // The references point into the caller's variables, so an Analysis lives no longer than the
    // analyze call that made it.
    WorkItemList& items;
    const std::wstring& sourcePath;
    const std::wstring& targetPath;
    FileMetadata& source;
    FileMetadata& target;
    uint32_t flags;
    VelmorOptions* options;
    VelmorStatistics& statistics;

    EntryResult result;
    bool present = true;
    bool openForWrite = false;
    bool copyNeeded = false;
    int32_t metadataKind = 0;
    const char* reason = "none";
    // Empty until the decisions are made; chain hands it to each item, so the item-making methods
    // may only run after analyze has filled it.
    std::shared_ptr<WorkItemData> data;

    bool has(uint32_t flag) const { return (flags & flag) != 0; }
    template <typename Item, typename... Args>
    std::shared_ptr<Item> chain(Args&&... args)
    {
        // The item goes to the end of the list behind what is there already, so the order of the
        // chain calls is the order in which the work is done.
        auto item = std::make_shared<Item>(data, std::forward<Args>(args)...);
        appendChained(items, item);
        return item;
    }

    // Queues the items of a regular file; false when the call ends here (a further link of a copied file).
    bool fileItems();
    void copyItems();
    void noCopyItems();
    void directoryItems();
};

bool Analysis::fileItems()
{
    std::shared_ptr<HardlinkMap> links;
    std::unique_lock<std::mutex> entryLock;
    HardlinkEntry* newEntry = nullptr;
    // A file with several names is copied under the first name analyzed, and the others become
    // links to that copy. A stream is left out, as it belongs to the file and has no names of its
    // own to link.
    if (source.linkCount >= 2 && !has(AnalyzeStream)) {
        links = HardlinkMap::instance();
        HardlinkEntry& entry = links->findOrInsert(identityOf(source));
        // Held until this method returns: a thread that meets another name of the file waits here
        // until the first name has recorded its target path and the id of its last item.
        entryLock = std::unique_lock<std::mutex>(entry.lock);
        if (entry.linkCount != 0 || !entry.targetPath.empty()) {
            // Both names already lead to the same file on the target, as in an unchanged rerun, so
            // no link is needed. If the first name's old target was deleted, entry.target holds no
            // identity taken from it and the link is made anew.
            if (present && target.fileIndex >= 0 && identityOf(target) == entry.target) {
                statistics.examinedFiles.fetch_add(1);
                return true;
            }
            auto link = chain<HardlinkWorkItem>(entry.targetPath);
            // The link waits for all ids noted so far and then adds its own: with the copy's id 7
            // in the list, link 8 waits for 7, and link 9 for 7 and 8.
            link->addDependencies(entry.ids);
            entry.ids.push_back(link->getId());
            TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "FileAnalyzer: hardlink %W to %W", sourcePath,
                    entry.targetPath);
            return false;
        }
        entry.targetPath = targetPath;
        // The identity is the one from before the copy; a target that is absent or has no index
        // gets an empty one.
        entry.target = present && target.fileIndex >= 0 ? identityOf(target) : FileIdentity();
        entry.linkCount = source.linkCount;
        newEntry = &entry;
    }

    if (source.isEncrypted() && copyNeeded) {
        // The argument 0 stands for the copy with its content; noCopyItems passes 1 when only the
        // metadata is to be updated.
        chain<CopyEncryptedFileWorkItem>(0);
        LOG_DEBUG("FileAnalyzer: copy encrypted file %W\n", sourcePath);
    } else if (copyNeeded) {
        copyItems();
        // copyItems ends with the metadata update, so waiting for this one id means waiting for
        // the finished file.
        if (newEntry)
            newEntry->ids.push_back(items.back()->getId());
        LOG_DEBUG("FileAnalyzer: copy file %W [%s]\n", sourcePath, reason);
    } else {
        noCopyItems();
    }
    statistics.examinedFiles.fetch_add(1);
    return true;
}

void Analysis::copyItems()
{
    auto create = chain<CreateFileWorkItem>();
    // With rctInfo the copied range is measured by the virtual size it reports, not by the length
    // of the source file.
    uint64_t length = data->rctInfo ? data->rctVirtualSize() : data->sourceSize;
    // Below the split size one copy item covers the whole length, and the items form a single
    // line. A file of exactly minSplitSize is already split.
    if (length < options->minSplitSize) {
        chain<CopyBlocksWorkItem>(uint64_t{0}, length);
        // A file new on the target is copied whole, never from a change bitmap: unless every copy is verified, its
        // verification would find nothing to do, and a tree of small files would pay two items a file for it.
        if (present || options->verify) {
            chain<VerifyBlocksWorkItem>(uint64_t{0}, length);
            chain<VerifyAnalyzerWorkItem>();
        }
        if (source.isSparse())
            chain<SparseWorkItem>();
        chain<UpdateMetadataWorkItem>();
        return;
    }
    // A chunk size of 0 is refused with the options; the step still moves on by at least one byte.
    const uint64_t step = std::max<uint64_t>(options->chunkSize, 1);
    WorkItemList chunks;
    int32_t chunkCount = 0;
    // With a length of 10 and a step of 4 the pieces are (0, 4), (4, 4) and (8, 2): the last one
    // is cut to what remains, and chunkCount ends at 3.
    for (uint64_t offset = 0; offset < length;) {
        uint64_t size = std::min(step, length - offset);
        // A copy item is added without a link to the piece before it, and only its verification is
        // chained to it. That leaves the pieces independent of one another, so several workers can
        // share one large file.
        chunks.push_back(std::make_shared<CopyBlocksWorkItem>(data, offset, size));
        appendChained(chunks, std::make_shared<VerifyBlocksWorkItem>(data, offset, size));
        offset += size;
        ++chunkCount;
    }
    // Counts the copy items only, not their verifications, and is set before any of them can reach
    // a worker.
    data->pendingCopyItems.store(chunkCount);
    auto analyzer = std::make_shared<VerifyAnalyzerWorkItem>(data);
    for (const std::shared_ptr<WorkItem>& chunk : chunks) {
        // Every piece waits for the file to be created, and the analyzer for every piece and its
        // verification.
        chunk->addDependency(create);
        analyzer->addDependency(chunk);
        items.push_back(chunk);
    }
    // Added last, so that whatever is chained next follows the analyzer and through it all the
    // pieces.
    items.push_back(analyzer);
    if (source.isSparse() && !data->rctInfo)
        chain<SparseWorkItem>();
    chain<UpdateMetadataWorkItem>();
}

void Analysis::noCopyItems()
{
    if (metadataKind != 0) {
        if (source.isEncrypted()) {
            chain<CopyEncryptedFileWorkItem>(1);
            LOG_DEBUG("FileAnalyzer: update metadata encrypted file %W\n", sourcePath);
        } else {
            chain<UpdateMetadataWorkItem>();
            LOG_DEBUG("FileAnalyzer: update metadata file %W [%s]\n", sourcePath, reason);
        }
        // The first argument tells directories from files; here it is a file.
        statistics.countMetadataReason(false, metadataKind);
    }
    // The whole size counts as examined, whether or not the metadata had to be updated.
    statistics.examinedBytes.fetch_add(data->sourceSize);
}

void Analysis::directoryItems()
{
    // A directory is visited once before its contents (AnalyzeDirOpen) and once after
    // (AnalyzeDirClose), or a single time with neither flag. Its metadata waits for the closing or
    // single visit, because making entries inside a directory changes its times.
    if (present) {
        if (!has(AnalyzeDirOpen)) {
            if (metadataKind != 0) {
                chain<UpdateMetadataWorkItem>();
                LOG_DEBUG("FileAnalyzer: update metadata dir %W [%s]\n", sourcePath, reason);
                statistics.countMetadataReason(true, metadataKind);
            } else if (has(AnalyzeForce)) {
                chain<UpdateMetadataWorkItem>();
                LOG_DEBUG("FileAnalyzer: update metadata forced dir %W\n", sourcePath);
                statistics.countMetadataReason(true, 0);
            }
        }
    } else {
        // A new directory has to exist before its contents arrive, so the opening visit creates it
        // and the closing visit adds only the metadata; a single visit does both, one after the
        // other.
        if (!has(AnalyzeDirClose)) {
            chain<CreateDirWorkItem>();
            LOG_DEBUG("FileAnalyzer: create dir %W\n", sourcePath);
        }
        if (!has(AnalyzeDirOpen)) {
            chain<UpdateMetadataWorkItem>();
            LOG_DEBUG("FileAnalyzer: update metadata dir %W\n", sourcePath);
            statistics.countMetadataReason(true, metadataKind);
        }
    }
    // Counted on the opening or single visit, so that a directory visited twice is one in the
    // statistics.
    if (!has(AnalyzeDirClose))
        statistics.examinedDirectories.fetch_add(1);
}

} // namespace

EntryResult FileAnalyzer::analyze(WorkItemList& items, const std::wstring& sourcePath, const std::wstring& targetPath,
                                  FileMetadata& source, FileMetadata& target, int32_t& changeKind, uint32_t flags)
{
    VelmorOptions* options = VelmorOptions::instance();
    Analysis a(items, sourcePath, targetPath, source, target, flags, options);
    a.present = !a.has(AnalyzeTargetAbsent);
    a.result.code = a.present ? 0 : -1;
    changeKind = a.present ? NoChange : TargetCreated;
    const bool stream = a.has(AnalyzeStream);

    // The listed size and times of a file that is still open may lag behind its contents. The
    // force flag is set before the listings are compared, so such a file cannot pass as unchanged.
    if (!options->ignoreOpenFiles && options->fileSet.isOpenFile(sourcePath)) {
        a.flags |= AnalyzeForce;
        a.openForWrite = true;
    }
    items.clear();
    // Unchanged, as the two listings show in full: opening both files would only confirm what the full
    // comparison below would find (no item, no change).
    if (!stream && a.present && !a.has(AnalyzeForce) && source.listedUnchanged(target)) {
        if (source.type == FileType::Directory) {
            // The same rule as in directoryItems: the closing visit does not count the directory
            // again.
            if (!a.has(AnalyzeDirClose))
                a.statistics.examinedDirectories.fetch_add(1);
            return a.result;
        }
        a.statistics.examinedFiles.fetch_add(1);
        a.statistics.examinedBytes.fetch_add(source.size);
        return a.result;
    }
    auto sourceFile = std::make_shared<File>(sourcePath);

    if (stream) {
        OpTimer openTimer = a.statistics.sourceOpens.timer();
        if (!sourceFile->open(File::kRead, File::kOpenExisting, File::kMetadataOnly, openTimer)) {
            SystemError error;
            LOG_WARN("Failed to open source stream %W: %s\n", sourcePath, error);
            return makeIgnoredErrorRecord(sourcePath, kExitSourceRead, "CreateFile", error);
        }
        OpTimer statTimer = a.statistics.sourceStats.timer();
        source.loadAll(*sourceFile, LoadMode::MustExist, statTimer);
        // This handle was opened for metadata only. File::open answers true at once on an open
        // file, so without the close the open further down would change nothing and the copy would
        // be left without read access.
        if (!source.isEncrypted())
            sourceFile->close();
    } else {
        OpTimer statTimer = a.statistics.sourceStats.timer();
        // The type and attributes are needed first: they decide whether the source may be opened
        // at all and with which flags.
        if (!source.loadBasic(sourcePath, LoadMode::MayFail, statTimer)) {
            SystemError error;
            LOG_WARN("Failed to load metadata on source file %W: %s\n", sourcePath, error);
            return makeIgnoredErrorRecord(sourcePath, kExitSourceRead, "FindFirstFile", error);
        }
    }

    bool targetOpenable = true;
    uint32_t targetFlags = 0;
    // A stream's target is not looked up here; whether it exists shows when it is opened below.
    if (a.present && !stream) {
        if (target.level < FileTypeMetadata) {
            OpTimer statTimer = a.statistics.targetStats.timer();
            if (!target.loadBasic(targetPath, LoadMode::MayFail, statTimer)) {
                SystemError error;
                if (!error.isNotFound()) {
                    LOG_WARN("Failed loadFileType on %W: %s\n", targetPath, error);
                    return targetFailure(targetPath, error, "FindFirstFile");
                }
                a.present = false;
            }
        }
        if (a.present) {
            targetOpenable = target.canOpen();
            targetFlags = (target.isEncrypted() ? File::kMetadataOnly : 0) | target.getCopyOpenFlags();
        }
    }

    uint32_t sourceFlags = (source.isEncrypted() ? File::kMetadataOnly : 0) | source.getCopyOpenFlags();
    // A source the target's listing shows with the same length and write time is opened to be compared, and its
    // data is most likely left unread: read ahead at the open, it would only cost an unchanged rerun disk reads.
    if (a.present && !a.has(AnalyzeForce) && target.level >= BasicMetadata && source.size == target.size &&
        fileTimeValue(source.writeTime) == fileTimeValue(target.writeTime))
        sourceFlags |= File::kNoReadAhead;
    // The source's metadata is loaded from the status its open read: the copy tells a source changed after that
    // by the status it reads again once the copy is done.
    platform::DescriptorStatx opened;
    // An entry that canOpen refuses stays closed, and loadAll below is given the closed file along
    // with its metadata.
    if (source.canOpen() && !sourceFile->isOpen()) {
        OpTimer openTimer = a.statistics.sourceOpens.timer();
        if (!sourceFile->open(File::kRead, File::kOpenExisting, sourceFlags, openTimer, &opened)) {
            SystemError error;
            LOG_WARN("Failed to open source file %W: %s\n", sourcePath, error);
            return makeIgnoredErrorRecord(sourcePath, kExitSourceRead, "CreateFile", error);
        }
    }

    auto targetFile = std::make_shared<File>(targetPath);

    // A directory's forced closing visit only applies the source's metadata: nothing of the target is needed.
    const bool fullTargetWanted =
        !(source.type == FileType::Directory && a.has(AnalyzeForce) && a.has(AnalyzeDirClose));
    if (a.present && fullTargetWanted && targetOpenable) {
        OpTimer openTimer = a.statistics.targetOpens.timer();
        if (!targetFile->open(File::kWrite, File::kOpenExisting, targetFlags, openTimer)) {
            SystemError error;
            // A target that is not there is no failure but a copy still to be made. For a stream
            // this is the usual way to find out that the target file lacks it.
            if (!error.isNotFound()) {
                LOG_WARN("Failed to open target file %W: %s\n", targetPath, error);
                return targetFailure(targetPath, error, "CreateFile");
            }
            a.present = false;
            a.result.code = -1;
            changeKind = TargetCreated;
        }
    }

    {
        OpTimer statTimer = a.statistics.sourceStats.timer();
        source.loadAll(*sourceFile, LoadMode::MustExist, statTimer, &opened);
    }
    const bool targetLoaded = a.present && fullTargetWanted && targetFile->isOpen();
    if (targetLoaded) {
        OpTimer statTimer = a.statistics.targetStats.timer();
        target.loadAll(*targetFile, LoadMode::MustExist, statTimer);
    }
    if (source.isDedup())
        a.statistics.ntfsDedupFiles.fetch_add(1);

    int32_t contentKind = NoContentChange;
    if (targetLoaded) {
        // An entry of another kind cannot be written over, so it is deleted first. Its handle is
        // closed before that, and its metadata is emptied so that the steps below see a target
        // that does not exist.
        if (source.typeOrMajorAttributeChanged(target)) {
            targetFile->close();
            items.push_back(std::make_shared<DeleteWorkItem>(targetPath, 0));
            a.present = false;
            a.result.code = -1;
            target = FileMetadata();
            LOG_DEBUG("FileAnalyzer: type or major attribute changed, delete %W\n", targetPath);
        } else {
            contentKind = source.getContentChange(target);
            // A stream is compared by content alone: the metadata belongs to its file, whose own
            // analysis compares it.
            if (!stream)
                a.metadataKind = source.compareMetadata(target);
        }
    }

    // Force copies even when nothing differs. The reason chosen next only serves the log, and the
    // first that applies wins, so a forced copy of a changed file is logged as "force".
    a.copyNeeded = !a.present || a.has(AnalyzeForce) || contentKind != NoContentChange;
    if (!a.present)
        a.reason = "existence";
    else if (a.openForWrite)
        a.reason = "open for write";
    else if (a.has(AnalyzeForce))
        a.reason = "force";
    else if (contentKind != NoContentChange)
        a.reason = contentChangeName(contentKind);
    else if (a.metadataKind != 0)
        a.reason = metadataChangeName(a.metadataKind);
    // TargetCreated stays as it is. A target deleted above for its type was there when the call
    // began, so it is reported as ContentChanged.
    if (changeKind == NoChange) {
        if (a.copyNeeded)
            changeKind = ContentChanged;
        else if (a.metadataKind != 0)
            changeKind = MetadataChanged;
    }

    // Writing through a target that other names share would change those names too: the copy makes a new file.
    if (a.copyNeeded && a.present && target.linkCount > 1 && target.type == FileType::RegularFile) {
        // Emptying the metadata also clears the list of old stream names, so no stream deletions
        // are queued for a file that goes as a whole.
        targetFile->close();
        items.push_back(std::make_shared<DeleteWorkItem>(targetPath, 0));
        a.present = false;
        target = FileMetadata();
        LOG_DEBUG("FileAnalyzer: hardlink file changed, delete %W\n", targetPath);
    }

    // Made only now that present and both metadata sets have their final values. A deletion queued
    // above was built without it and receives it in the loop below.
    a.data = std::make_shared<WorkItemData>(sourcePath, targetPath, sourceFile, targetFile, source, target);
    a.data->existed = a.present;
    // Tells a real difference from a copy made by force: a forced copy of an equal target leaves
    // this false.
    a.data->targetDiffered = contentKind != NoContentChange || a.metadataKind != 0;
    for (const std::shared_ptr<WorkItem>& item : items)
        item->setData(a.data);

    // The opening or single visit has handled a directory's streams already; the closing visit
    // would queue them a second time.
    const bool streamsWanted = !source.isEncrypted() && !a.has(AnalyzeDirClose);
    switch (source.type) {
    case FileType::Unsupported:
    case FileType::BlockDevice:
        // A socket or device node has nothing a copy could carry; it is left out, never silently: the job names it.
        LOG_WARN("FileAnalyzer: skipping unsupported file type %W\n", sourcePath);
        skipUncopyableEntry(sourcePath, targetPath, source);
        break;
    case FileType::RegularFile:
        // The entry is one more name of a file analyzed before, and the streams come with that
        // file, so they are not looked at here.
        if (!a.fileItems())
            return a.result;
        break;
    case FileType::Directory: a.directoryItems(); break;
    case FileType::Symlink:
    case FileType::DirSymlink:
    case FileType::ReparsePoint:
        // A difference in metadata alone also queues the link or reparse item, not just the
        // metadata update as it does for a regular file.
        if (a.copyNeeded || a.metadataKind != 0) {
            if (source.type == FileType::ReparsePoint) {
                a.chain<CopyReparsePointWorkItem>();
                LOG_DEBUG("FileAnalyzer: copy reparse point %W [%s]\n", sourcePath, a.reason);
            } else {
                a.chain<SymlinkWorkItem>();
                LOG_DEBUG("FileAnalyzer: copy symlink %W [%s]\n", sourcePath, a.reason);
            }
            a.chain<UpdateMetadataWorkItem>();
        }
        a.statistics.examinedFiles.fetch_add(1);
        break;
    case FileType::Fifo:
        // A pipe has no content to renew, so one that is there already is not made again, not even
        // under force; it gets a metadata update when that differs.
        if (!a.present) {
            a.chain<FifoWorkItem>();
            a.chain<UpdateMetadataWorkItem>();
            LOG_DEBUG("FileAnalyzer: copy FIFO %W [%s]\n", sourcePath, a.reason);
        } else if (a.metadataKind != 0) {
            a.chain<UpdateMetadataWorkItem>();
            LOG_DEBUG("FileAnalyzer: copy FIFO %W [%s]\n", sourcePath, metadataChangeName(a.metadataKind));
        }
        a.statistics.examinedFiles.fetch_add(1);
        break;
    default: {
        LOG_WARN("Unknown file type %d for %W\n", static_cast<int32_t>(source.type), sourcePath);
        EntryResult unknown;
        unknown.path = platform::toUtf8(sourcePath);
        unknown.code = kExitInternalError;
        unknown.description = "Unknown file type";
        return unknown;
    }
    }

    if (streamsWanted) {
        for (const std::wstring& name : source.streamNames) {
            // The pattern sees the name with its colon, ":name", so a pattern can be written for
            // streams alone.
            if (options->matchesExcludePattern(L":" + name))
                continue;
            WorkItemList streamItems;
            FileMetadata streamSource;
            FileMetadata streamTarget;
            int32_t streamChange = NoChange;
            // The file's force flag is not passed on: each stream of an existing target is
            // compared for itself, while those of a new file are all taken as absent.
            uint32_t streamFlags = a.present ? AnalyzeStream : AnalyzeStream | AnalyzeTargetAbsent;
            EntryResult streamResult = analyze(streamItems, sourcePath + L":" + name, targetPath + L":" + name,
                                               streamSource, streamTarget, streamChange, streamFlags);
            // A code of -1 only says that the stream is new on the target, so just the positive
            // codes end the analysis of the file.
            if (streamResult.code > 0)
                return streamResult;
            for (size_t i = 0; i < streamItems.size(); ++i) {
                // Only the first item is tied to the file's items. The others carry the
                // dependencies their own analysis gave them; chaining each one would force the
                // independent pieces of a large stream into a single line.
                if (i == 0)
                    appendChained(items, streamItems[i]);
                else
                    items.push_back(streamItems[i]);
            }
        }
        // A stream the source no longer has goes from the target too (one the patterns leave out stays, as it
        // would not be copied either): the target is the source's copy, stream for stream.
        for (const std::wstring& name : target.streamNames) {
            if (std::find(source.streamNames.begin(), source.streamNames.end(), name) != source.streamNames.end() ||
                options->matchesExcludePattern(L":" + name))
                continue;
            appendChained(items,
                          std::make_shared<DeleteWorkItem>(targetPath + L":" + name, DeleteWorkItem::kMissingOk));
            LOG_DEBUG("FileAnalyzer: delete stream %W:%W\n", targetPath, name);
        }
    }
    return a.result;
}

EntryResult FileAnalyzer::analyzeAndQueue(WorkQueue& queue, const std::vector<uint64_t>& dependencies,
                                          std::vector<uint64_t>& output, const std::wstring& sourcePath,
                                          const std::wstring& targetPath, FileMetadata& source, FileMetadata& target,
                                          int32_t& changeKind, uint32_t flags, WorkBatch* batch)
{
    // A file makes a few items: room for them at once, where the list grew one allocation at a time.
    WorkItemList items;
    items.reserve(4);
    EntryResult result = analyze(items, sourcePath, targetPath, source, target, changeKind, flags);
    // Nothing has been queued at this point and output is untouched, so the caller can record the
    // failure and go on with the next entry.
    if (result.code > 0)
        return result;
    // The closing visit of a directory passes one list as both: its items wait for the ids the list held before;
    // their own ids join it once they are queued.
    boost::container::small_vector<uint64_t, 8> ids;
    for (const std::shared_ptr<WorkItem>& item : items) {
        // Each item gets the outer dependencies, not just the first, so none of them relies on its
        // place in the list to wait for the caller's earlier work.
        item->addDependencies(dependencies);
        // Noted before the list is handed over, since the batch may take the items and the chain
        // below replaces them with a single one.
        ids.push_back(item->getId());
    }
    // A file's items that only follow one another reach a worker as one; a small file's, with a few others. The
    // other names of a file wait for its items from any producer thread: those are queued at once.
    bool queued = batch == nullptr || source.linkCount >= 2 || batch->add(items, source.size);
    // Items still in the list after a successful add were not taken by the batch and are queued
    // here. The batch is flushed first, so that what it gathered earlier goes ahead of them.
    if (queued && !items.empty()) {
        if (batch)
            queued = batch->flush();
        if (std::shared_ptr<ChainWorkItem> chain = ChainWorkItem::tryMake(items)) {
            items.clear();
            items.push_back(chain);
        }
    }
    // False means the queue takes no more work. The entry then fails with an internal error, and
    // its ids stay out of output, where later work would wait for them in vain.
    if (!queued || !queue.addAll(items)) {
        EntryResult refused;
        refused.path = platform::toUtf8(sourcePath);
        refused.code = kExitInternalError;
        refused.description = "The work queue is closed";
        return refused;
    }
    output.insert(output.end(), ids.begin(), ids.end());
    return result;
}

void FileAnalyzer::makeDelete(WorkItemList& items, const std::wstring& targetPath)
{
    // Whatever the caller had in the list is dropped; the deletion needs only the path and carries
    // no WorkItemData.
    items.clear();
    items.push_back(std::make_shared<DeleteWorkItem>(targetPath, 0));
    LOG_DEBUG("FileAnalyzer: delete %W\n", targetPath);
}

bool FileAnalyzer::deleteAndQueue(WorkQueue& queue, std::vector<uint64_t>& output, const std::wstring& targetPath)
{
    WorkItemList items;
    makeDelete(items, targetPath);
    // The id is read before the item is handed to the queue, and it joins output only once the
    // queue has accepted it.
    uint64_t id = items.front()->getId();
    if (!queue.add(items.front()))
        return false;
    output.push_back(id);
    return true;
}
