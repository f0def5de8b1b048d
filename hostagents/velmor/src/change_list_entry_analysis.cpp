// What one change-list entry means for this copy (ChangeListProcessor::analyzeEntry) and the work items that carry
// it out (ChangeListProcessor::enqueueWorkItem).
#include "hostagents/velmor/src/change_list_processor.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/copy_blocks_work_item.h"
#include "hostagents/velmor/src/create_dir_work_item.h"
#include "hostagents/velmor/src/create_file_work_item.h"
#include "hostagents/velmor/src/delete_work_item.h"
#include "hostagents/velmor/src/exit_codes.h"
#include "hostagents/velmor/src/fifo_work_item.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/filesystem_processor.h"
#include "hostagents/velmor/src/ignored_error_record.h"
#include "hostagents/velmor/src/in_flight_items.h"
#include "hostagents/velmor/src/log_ignore_errors.h"
#include "hostagents/velmor/src/path_rules.h"
#include "hostagents/velmor/src/rename_work_item.h"
#include "hostagents/velmor/src/sparse_work_item.h"
#include "hostagents/velmor/src/symlink_work_item.h"
#include "hostagents/velmor/src/update_metadata_work_item.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/src/work_item_failure.h"
#include "hostagents/velmor/src/work_queue.h"
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

namespace {

constexpr const char* kChangeListEntryAnalysisSource = "src\\ChangeListProcessor";
constexpr int32_t kExitChangeListSourceRead = 49;
constexpr int32_t kExitSourceOpen = 60;
constexpr int32_t kErrorNameTooLong = 206;

// Answers false for any failure to read the attributes, not just for a missing path.
bool exists(const std::wstring& path)
{
    return platform::getFileAttributesW(path) != platform::INVALID_FILE_ATTRIBUTES;
}

// The metadata of a path loaded through a File of its own, so that the entry's Files stay unopened for the items.
// MustExist raises on any failure, MayBeMissing answers false for a missing path and raises otherwise, MayFail
// answers false for any failure; the last error tells why, and failedCall which call it was.
bool loadEntryMetadata(FileMetadata& metadata, const std::wstring& path, LoadMode mode, OpTimer& timer,
                       const char** failedCall = nullptr)
{
    // Set ahead of each step, so that after a false return it names the call that failed, ready
    // for the caller's error record.
    if (failedCall)
        *failedCall = "FindFirstFile";
    // The basic metadata has to come first, because the flags for the open below are derived from
    // it.
    if (!metadata.loadBasic(path, mode, timer))
        return false;
    if (failedCall)
        *failedCall = "CreateFile";
    File file(path);
    uint32_t flags = (metadata.isEncrypted() ? File::kMetadataOnly : 0) | metadata.getOpenFlags() | File::kNoReadAhead;
    if (!file.open(File::kRead, File::kOpenExisting, flags)) {
        // Captures the open's error before anything else can change it; the mode then decides
        // between a false answer and an exception.
        SystemError error;
        if (mode == LoadMode::MayFail || (mode == LoadMode::MayBeMissing && error.isNotFound())) {
            // Drops what loadBasic filled in. Otherwise a target that could not be opened would
            // still have a level, and enqueueWorkItem would treat it as loaded.
            metadata = FileMetadata();
            return false;
        }
        ApiErrorMessage message(error.code());
        message.formatFailedFor("CreateFile", path);
        throw VL_ExcT<2>(message, kChangeListEntryAnalysisSource, __LINE__);
    }
    // MustExist is passed whatever the caller's mode, because the open has just shown that the
    // path exists.
    return metadata.loadAll(file, LoadMode::MustExist, timer);
}

bool isDirectory(const FileMetadata& metadata) { return metadata.type == FileType::Directory; }

// GetFileAttributes describes the link itself and does not follow it. A path whose attributes
// cannot be read counts as no link.
bool isLinkOrMountPoint(const std::wstring& path)
{
    const uint32_t attributes = platform::getFileAttributesW(path);
    return attributes != platform::INVALID_FILE_ATTRIBUTES && (attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT);
}

void countExamined(VelmorStatistics& statistics, const FileMetadata& source)
{
    if (isDirectory(source))
        statistics.examinedDirectories.fetch_add(1);
    else
        statistics.examinedFiles.fetch_add(1);
}

// The last element of a key.
std::wstring lastElement(const std::wstring& key)
{
    // "\dir\a.txt" gives "a.txt"; a key that ends in a separator gives an empty name.
    size_t separator = key.find_last_of(L"\\/");
    return separator == std::wstring::npos ? key : key.substr(separator + 1);
}

// A socket or device node has nothing a copy could carry: the entry is left out, and named unless the include
// patterns leave it out anyway.
bool leftOutUncopyable(const ChangeListEntry& entry, bool included)
{
    const FileType type = entry.sourceMetadata.type;
    if (type != FileType::Unsupported && type != FileType::BlockDevice)
        return false;
    // The include patterns decide just whether the entry is reported; the answer is true either
    // way and the caller skips it.
    if (included) {
        LOG_WARN("ChangeList: skipping unsupported file type %W\n", entry.sourcePath);
        skipUncopyableEntry(entry.sourcePath, entry.targetPath, entry.sourceMetadata);
    }
    return true;
}

// A 'C' entry (and a retried path): the source decides the kind; the target is loaded when it exists. 0, -1 to
// skip the entry, 46 for a source of a type no entry can copy.
int32_t analyzeNewEntry(ChangeListEntry& entry, bool included, OpTimer& sourceTimer, OpTimer& targetTimer)
{
    const char* failedCall = nullptr;
    // MayFail turns a source that cannot be looked up or opened into a skipped entry, so one bad
    // file does not end the run.
    if (!loadEntryMetadata(entry.sourceMetadata, entry.sourcePath, LoadMode::MayFail, sourceTimer, &failedCall)) {
        SystemError error;
        // A missing source or a name that is too long gets a log line and nothing more. Other
        // failures are recorded as ignored errors together with the call that failed.
        if (error.isNotFound() || error.code() == kErrorNameTooLong) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                    "Ignoring %s because it does not exist on the source volume: %s", entry.sourcePath, error);
        } else {
            LogIgnoreErrors::instance()->skipEntry(
                makeIgnoredErrorRecord(entry.sourcePath, kExitChangeListSourceRead, failedCall, error),
                entry.sourcePath);
        }
        return -1;
    }
    if (leftOutUncopyable(entry, included))
        return -1;
    switch (entry.sourceMetadata.type) {
    // Pipes share the NewFile kind with regular files; enqueueWorkItem tells them apart by the
    // source type.
    case FileType::RegularFile:
    case FileType::Fifo: entry.kind = ChangeListEntry::NewFile; break;
    case FileType::Directory: entry.kind = ChangeListEntry::NewDirectory; break;
    case FileType::Symlink:
    case FileType::DirSymlink: entry.kind = ChangeListEntry::NewSymlink; break;
    default:
        LOG_WARN("Unknown file type %d for %W\n", static_cast<int32_t>(entry.sourceMetadata.type), entry.sourcePath);
        return 46;
    }
    // The result is not needed: a missing target leaves targetMetadata empty, which
    // enqueueWorkItem reads as a target still to be made.
    loadEntryMetadata(entry.targetMetadata, entry.targetPath, LoadMode::MayBeMissing, targetTimer);
    countExamined(VelmorOptions::instance()->statistics, entry.sourceMetadata);
    return 0;
}

} // namespace

// Fills the entry for enqueueWorkItem and returns 0, returns -1 to skip it, or returns another
// code for an entry that cannot be processed. The steps narrow down in order: both paths are
// placed under the root path, the key is tested against start paths, prunes and excludes, full
// paths are built, stream names are settled and links refused. Metadata is loaded last, so a
// filtered entry costs no metadata load.
int32_t ChangeListProcessor::analyzeEntry(ChangeListEntry& entry, char type, const std::wstring& path)
{
    std::wstring rel;
    Placement placement = placePath(path, rel);
    // An unsafe path makes the entry malformed, while one that is merely outside the root path
    // belongs to another part of the volume and is skipped.
    if (placement == Placement::Unsafe) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Path outside the copy's roots: %s", path);
        return kMalformed;
    }
    if (placement == Placement::OutsideRootPath) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "File is not inside rootpath %s: %s", rootPath_, path);
        return -1;
    }
    // Keeps the old path as the list gave it. entry.secondPath is rewritten twice below, but the
    // list of failed files is asked with the original text.
    const std::wstring secondField = entry.secondPath;
    std::wstring secondRel;
    // Both ends of a rename must lie inside the root path; if either is outside, the whole entry
    // is skipped.
    if (!entry.secondPath.empty()) {
        placement = placePath(entry.secondPath, secondRel);
        if (placement == Placement::Unsafe) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Path outside the copy's roots: %s", entry.secondPath);
            return kMalformed;
        }
        if (placement == Placement::OutsideRootPath) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "File is not inside rootpath %s: %s", rootPath_, path);
            return -1;
        }
        entry.secondPath = changeListKey(secondRel);
    }
    // An empty remainder is the root path itself, written as a single separator.
    if (rel.empty())
        rel = L"\\";
    const std::wstring key = changeListKey(rel);
    // The walk of a new start path covers everything below it.
    if (isInNewStartPath(key)) {
        LOG_DEBUG("Skipping change list entry %W because it is in a new start path\n", path);
        return -1;
    }

    const FileSet& fileSet = options_->fileSet;
    bool inSet = true;
    // Prunes outrank start paths: with start \data and prune \data\tmp, \data\tmp\x is out
    // although it lies below the start path.
    for (const std::wstring& prune : fileSet.prunePaths()) {
        int relation = comparePathPrefix(key, prune);
        if (relation == kPathsSame || relation == kPathBelow)
            inSet = false;
    }
    // Without start paths, whatever is not pruned is in the set.
    if (inSet && !fileSet.startPaths().empty()) {
        inSet = false;
        for (const std::wstring& start : fileSet.startPaths()) {
            int relation = comparePathPrefix(key, start);
            if (relation == kPathsSame || relation == kPathBelow)
                inSet = true;
        }
    }
    if (!inSet) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "File is not in a startpath or include pattern: %s", path);
        return -1;
    }
    // Tests the elements of the key one by one, so an excluded folder name also excludes what lies
    // below it: \a\tmp\b is tested as "a", "tmp" and "b".
    size_t start = 0;
    while (start < key.size()) {
        size_t end = key.find_first_of(L"\\/", start);
        if (end == std::wstring::npos)
            end = key.size();
        // The length test passes over the empty elements that a leading or doubled separator
        // produces.
        if (end > start && options_->matchesExcludePattern(key.substr(start, end - start))) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Path is excluded: %s", path);
            options_->statistics.excludedFiles.fetch_add(1);
            return -1;
        }
        start = end + 1;
    }

    entry.setSourcePath(sourcePathOf(key, rel, nullptr));
    entry.setTargetPath(appendPath(targetRoot_, key));
    // From here on this is a full path on the target, since a rename is carried out between two
    // target paths.
    if (!entry.secondPath.empty())
        entry.secondPath = appendPath(targetRoot_, entry.secondPath);
    entry.relativePath = rel;

    // A colon can mark a data stream or stand for a character the file server replaced in an
    // ordinary name. Both spellings are looked up to decide. Once the replaced name is chosen, the
    // flag is cleared and the entry goes on like any other.
    if (entry.streamFlag) {
        // Only the part below the roots is a file server's name: a drive's colon stays as it is.
        const std::wstring replacedKey = replaceColons(key);
        const std::wstring replacedSource = sourcePathOf(replacedKey, rel, nullptr);
        const std::wstring replacedTarget = appendPath(targetRoot_, replacedKey);
        if (type == 'C' || type == 'F' || type == 'M' || type == 'P') {
            // The unreplaced name can be found, so it is a real stream, and copying its file
            // brings the stream along.
            if (exists(entry.sourcePath)) {
                TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE,
                        "ChangeList: Ignoring %s because is will be handled by default stream copying",
                        entry.sourcePath);
                return -1;
            }
            // If neither spelling exists, paths and flag stay as they are and the metadata load
            // below deals with the missing source.
            if (exists(replacedSource)) {
                entry.setSourcePath(replacedSource);
                entry.setTargetPath(replacedTarget);
                entry.streamFlag = false;
            }
        } else if (type == 'D') {
            // The source of a delete is normally gone, so the target decides. The replaced name is
            // taken when it is the only one of the two found there; otherwise the flag stays set,
            // which makes the 'D' case below skip its existence check.
            if (!exists(entry.targetPath) && exists(replacedTarget)) {
                entry.setSourcePath(replacedSource);
                entry.setTargetPath(replacedTarget);
                entry.streamFlag = false;
            }
        } else if (type == 'R') {
            entry.streamFlag = false;
        }
    }

    if (leadsThroughLink(entry, type, key, rel, path))
        return -1;

    VelmorStatistics& statistics = options_->statistics;
    OpTimer sourceTimer = statistics.sourceStats.timer();
    OpTimer targetTimer = statistics.targetStats.timer();
    // Deletes and full scans load their metadata with this timer, which keeps those lookups out of
    // the source and target statistics.
    OpTimer untimed;
    // Include patterns see the last element alone, unlike the exclude patterns above, which see
    // each element.
    const bool included = options_->matchesIncludePattern(lastElement(key));
    switch (type) {
    case 'C': {
        int32_t result = analyzeNewEntry(entry, included, sourceTimer, targetTimer);
        if (result != 0)
            return result;
        break;
    }
    // A delete looks only at the target and returns before the include test at the end, so it also
    // applies to names that the include patterns leave out.
    case 'D':
        if (!entry.streamFlag &&
            !loadEntryMetadata(entry.targetMetadata, entry.targetPath, LoadMode::MayBeMissing, untimed)) {
            // The error is taken before failedFilesContain runs, so that the log shows why the
            // load failed.
            SystemError error;
            // A file that failed on the previous backup was never copied: there is nothing to delete.
            if (failedFilesContain(path)) {
                TAL_LOG(LogChannel::VELMOR, LogLevel::INFO,
                        "Ignoring delete failure on %s because it was not copied during the last backup: %s", path,
                        error);
                return -1;
            }
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                    "Ignoring delete of %s because it does not exist on the staging disk", entry.targetPath);
            return -1;
        }
        entry.kind = ChangeListEntry::Delete;
        return 0;
    // A full scan needs a source folder to walk. A missing source or another type is returned as
    // an error and not skipped, because the request covers a whole tree that would otherwise be
    // left out.
    case 'F':
        if (!loadEntryMetadata(entry.sourceMetadata, entry.sourcePath, LoadMode::MayBeMissing, untimed)) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                    "ChangeList: Full scan requested on %s but source directory does not exist", entry.sourcePath);
            return kInternalError;
        }
        if (!isDirectory(entry.sourceMetadata)) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                    "ChangeList: Full scan requested on %s but source file is not a directory (type=%s)",
                    entry.sourcePath, entry.sourceMetadata.toString());
            return kInternalError;
        }
        entry.kind = ChangeListEntry::FullScan;
        return 0;
    case 'M':
        if (!loadEntryMetadata(entry.sourceMetadata, entry.sourcePath, LoadMode::MayBeMissing, sourceTimer)) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                    "Ignoring content change of %s because it does not exist on the source volume", entry.sourcePath);
            return -1;
        }
        if (leftOutUncopyable(entry, included))
            return -1;
        // A missing target is no obstacle: the entry stays ContentChanged and the file is created
        // when it is queued.
        loadEntryMetadata(entry.targetMetadata, entry.targetPath, LoadMode::MayBeMissing, targetTimer);
        // A folder has no blocks to copy, so a content change on one comes down to its metadata.
        entry.kind =
            isDirectory(entry.sourceMetadata) ? ChangeListEntry::MetadataChanged : ChangeListEntry::ContentChanged;
        countExamined(statistics, entry.sourceMetadata);
        break;
    case 'P':
        if (!loadEntryMetadata(entry.sourceMetadata, entry.sourcePath, LoadMode::MayBeMissing, sourceTimer)) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                    "Ignoring metadata change of %s because it does not exist on the source volume", entry.sourcePath);
            return -1;
        }
        if (leftOutUncopyable(entry, included))
            return -1;
        // Unlike 'M', this raises when the target is missing: a metadata update alone could not
        // create the file.
        loadEntryMetadata(entry.targetMetadata, entry.targetPath, LoadMode::MustExist, targetTimer);
        entry.kind = ChangeListEntry::MetadataChanged;
        countExamined(statistics, entry.sourceMetadata);
        break;
    case 'R':
        // The source already has its new name and must exist under it.
        loadEntryMetadata(entry.sourceMetadata, entry.sourcePath, LoadMode::MustExist, sourceTimer);
        if (leftOutUncopyable(entry, included))
            return -1;
        // The rename has not yet run on the target, so its metadata is read under the old name.
        // enqueueWorkItem compares the source with it to see whether the contents changed too.
        if (!loadEntryMetadata(entry.targetMetadata, entry.secondPath, LoadMode::MayBeMissing, targetTimer)) {
            SystemError error;
            if (failedFilesContain(secondField)) {
                TAL_LOG(LogChannel::VELMOR, LogLevel::INFO,
                        "Ignoring rename failure on %s because it was not copied during the last backup: %s",
                        secondField, error);
                // The file is still to be copied, now under its new name.
                entry.secondPath.clear();
                // Sets a kind for new entries, so a file is created under entry.targetPath with no
                // rename queued.
                int32_t result = analyzeNewEntry(entry, included, sourceTimer, targetTimer);
                if (result != 0)
                    return result;
                break;
            }
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "ChangeList: File %s was renamed to %s but it does not exist",
                    entry.secondPath, entry.targetPath);
            return kInternalError;
        }
        entry.kind = ChangeListEntry::Rename;
        break;
    default:
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Unrecognized record type %c for filename: %s", type, path);
        return kInternalError;
    }

    // Folders pass whatever their name, so a pattern such as *.txt does not keep out the folders
    // that hold matching files. Deletes and full scans have returned before this point.
    if (!isDirectory(entry.sourceMetadata) && !included) {
        LOG_INFO("Path is not included: %W\n", path);
        return -1;
    }
    return 0;
}

// Checks the folders between root and path on the source, then on the target, then those of a
// rename's old path, and stops at the first link. Following one could read or write outside the
// copy's roots. A hit is recorded as an ignored error and makes analyzeEntry skip the entry.
bool ChangeListProcessor::leadsThroughLink(const ChangeListEntry& entry, char type, const std::wstring& key,
                                           const std::wstring& rel, const std::wstring& path)
{
    std::wstring sourceBase;
    // Called for its third argument, the folder from which the source side is searched; the
    // returned path is already in the entry.
    sourcePathOf(key, rel, &sourceBase);
    std::wstring link = plainFolders_.firstLinkBetween(sourceBase, entry.sourcePath);
    // Remembered now because link is reused for the target below. It picks the path and the exit
    // code that go into the record.
    const bool onSource = !link.empty();
    if (link.empty())
        link = plainFolders_.firstLinkBetween(targetRoot_, entry.targetPath);
    if (link.empty() && !entry.secondPath.empty())
        link = plainFolders_.firstLinkBetween(targetRoot_, entry.secondPath);
    // A full scan walks the folder itself too.
    if (link.empty() && type == 'F' && isLinkOrMountPoint(entry.targetPath))
        link = entry.targetPath;
    if (link.empty())
        return false;
    TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "ChangeList: Refusing %s: it lies below %s, a link or mount point",
            path, link);
    LogIgnoreErrors::instance()->skipEntry(
        makeIgnoredErrorRecord(onSource ? entry.sourcePath : entry.targetPath,
                               onSource ? kExitChangeListSourceRead : kExitTargetWrite, "Path below a link",
                               SystemError(static_cast<int32_t>(platform::ERROR_STOPPED_ON_SYMLINK))),
        entry.sourcePath);
    return true;
}

// Builds the items for the entry's kind, makes the first wait for dep and returns the last one's
// id through lastId, so that a later entry can be made to wait for this one. A non-zero result
// means failure. A source that cannot be opened is recorded and returns 0 with nothing queued, and
// the early returns leave lastId as the caller set it.
int32_t ChangeListProcessor::enqueueWorkItem(ChangeListEntry& entry, uint64_t dep, uint64_t& lastId)
{
    VelmorStatistics& statistics = options_->statistics;
    // True when the analysis found something at the target; for a rename that is the file under
    // its old name.
    const bool targetLoaded = entry.targetMetadata.level >= BasicMetadata;
    auto makeData = [&entry] {
        return std::make_shared<WorkItemData>(entry.sourcePath, entry.targetPath, entry.sourceFile, entry.targetFile,
                                              entry.sourceMetadata, entry.targetMetadata);
    };
    WorkItemList items;
    switch (entry.kind) {
    case ChangeListEntry::NewFile:
    case ChangeListEntry::ContentChanged: {
        if (entry.sourceMetadata.type == FileType::Fifo) {
            // A named pipe is made, never opened: nothing of it is read.
            std::shared_ptr<WorkItemData> data = makeData();
            // A pipe already at the target is kept and gets new metadata. Anything else of that
            // name is deleted first, and the chain makes the new pipe wait for that.
            data->existed = targetLoaded && entry.targetMetadata.type == FileType::Fifo;
            if (targetLoaded && !data->existed)
                appendChained(items, std::make_shared<DeleteWorkItem>(entry.targetPath, 0));
            if (!data->existed)
                appendChained(items, std::make_shared<FifoWorkItem>(data));
            appendChained(items, std::make_shared<UpdateMetadataWorkItem>(data));
            LOG_DEBUG("ChangeList: FIFO %W\n", entry.sourcePath);
            break;
        }
        // When the contents count as unchanged, neither file is opened and just the metadata is
        // updated, even if the list called the file new.
        if (targetLoaded && entry.sourceMetadata.getContentChange(entry.targetMetadata) == NoContentChange) {
            appendChained(items, std::make_shared<UpdateMetadataWorkItem>(makeData()));
            TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "ChangeList: Metadata changed on %s", entry.sourcePath);
            break;
        }
        // Opening here, before any item exists, lets a failure drop this one entry without leaving
        // half a chain in the queue.
        if (entry.sourceMetadata.canOpen()) {
            OpTimer timer = statistics.sourceOpens.timer();
            if (!entry.sourceFile->open(File::kRead, File::kOpenExisting, entry.sourceMetadata.getCopyOpenFlags(),
                                        timer)) {
                SystemError error;
                LOG_WARN("Failed to open %W: %s\n", entry.sourcePath, error);
                LogIgnoreErrors::instance()->skipEntry(
                    makeIgnoredErrorRecord(entry.sourcePath, kExitSourceOpen, "CreateFile", error), entry.sourcePath);
                LOG_WARN("Ignoring open failure on %s\n", entry.sourcePath);
                return 0;
            }
        }
        // For a changed file a failed open of the target ends the call with -1. For a new file the
        // failure is passed over, and the create item that follows has to deal with the target.
        if (targetLoaded && entry.targetMetadata.canOpen()) {
            OpTimer timer = statistics.targetOpens.timer();
            if (!entry.targetFile->open(File::kWrite, File::kOpenExisting, entry.targetMetadata.getCopyOpenFlags(),
                                        timer) &&
                entry.kind == ChangeListEntry::ContentChanged) {
                SystemError error;
                LOG_WARN("Failed to open %W: %s\n", entry.targetPath, error);
                return -1;
            }
        }
        std::shared_ptr<WorkItemData> data = makeData();
        appendChained(items, std::make_shared<CreateFileWorkItem>(data));
        // One item covers the whole source size, and it follows the create item, which prepares
        // the target and learns a sparse source's ranges.
        appendChained(items, std::make_shared<CopyBlocksWorkItem>(data, 0, data->sourceSize));
        // The copy writes only the source's data; what the target held where the source now has holes goes here.
        if (entry.sourceMetadata.isSparse())
            appendChained(items, std::make_shared<SparseWorkItem>(data));
        // Metadata goes last because writing to the file would change the times set by it.
        appendChained(items, std::make_shared<UpdateMetadataWorkItem>(data));
        LOG_DEBUG(data->existed ? "ChangeList: Contents changed in %W\n" : "ChangeList: New file %W\n",
                  entry.sourcePath);
        break;
    }
    case ChangeListEntry::NewDirectory: {
        std::shared_ptr<WorkItemData> data = makeData();
        // An existing target needs no create item, just its metadata.
        if (targetLoaded) {
            data->existed = true;
        } else {
            appendChained(items, std::make_shared<CreateDirWorkItem>(data));
        }
        appendChained(items, std::make_shared<UpdateMetadataWorkItem>(data));
        LOG_DEBUG("ChangeList: Create directory %W\n", entry.sourcePath);
        break;
    }
    case ChangeListEntry::NewSymlink: {
        std::shared_ptr<WorkItemData> data = makeData();
        // Tells the link item that something already stands at the target path.
        data->existed = targetLoaded;
        appendChained(items, std::make_shared<SymlinkWorkItem>(data));
        // The link item makes the link only; its times, owner and attributes come after it, as for the walk.
        appendChained(items, std::make_shared<UpdateMetadataWorkItem>(data));
        LOG_DEBUG("ChangeList: Create symlink %W\n", entry.sourcePath);
        break;
    }
    case ChangeListEntry::Delete:
        items.push_back(std::make_shared<DeleteWorkItem>(entry.targetPath, 0));
        TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "ChangeList: Delete %s", entry.targetPath);
        break;
    case ChangeListEntry::MetadataChanged:
        appendChained(items, std::make_shared<UpdateMetadataWorkItem>(makeData()));
        LOG_DEBUG("ChangeList: Metadata changed on %W\n", entry.sourcePath);
        break;
    case ChangeListEntry::Rename: {
        // Runs first, so the items chained after it find the file at entry.targetPath. The record
        // is marked as existing for the same reason, although nothing has that name yet.
        appendChained(items, std::make_shared<RenameWorkItem>(entry.secondPath, entry.targetPath));
        std::shared_ptr<WorkItemData> data = makeData();
        data->existed = true;
        switch (entry.sourceMetadata.type) {
        case FileType::RegularFile:
            // A file may have been renamed and changed. Its blocks are copied again when the
            // contents differ from the target's old file; otherwise the rename and the metadata
            // suffice.
            if (!targetLoaded || entry.sourceMetadata.getContentChange(entry.targetMetadata) != NoContentChange) {
                // Sized and prepared as any changed file: a sparse source's ranges are only known after this item,
                // and without them the copy would write nothing.
                appendChained(items, std::make_shared<CreateFileWorkItem>(data));
                appendChained(items, std::make_shared<CopyBlocksWorkItem>(data, 0, data->sourceSize));
                if (entry.sourceMetadata.isSparse())
                    appendChained(items, std::make_shared<SparseWorkItem>(data));
            }
            appendChained(items, std::make_shared<UpdateMetadataWorkItem>(data));
            break;
        case FileType::Directory:
        case FileType::Symlink:
        case FileType::DirSymlink: appendChained(items, std::make_shared<UpdateMetadataWorkItem>(data)); break;
        // Other types, such as a pipe, get the rename alone.
        default: break;
        }
        LOG_DEBUG("ChangeList: Rename %W to %W\n", entry.secondPath, entry.targetPath);
        break;
    }
    case ChangeListEntry::FullScan: {
        // The analysis loaded just the source folder; the walk below also needs the target folder
        // to be there.
        if (!exists(entry.targetPath)) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "ChangeList: Full Scan Directory %s doesn't exist",
                    entry.targetPath);
            return kInternalError;
        }
        {
            // The walk runs on this thread and puts its own items on the same queue. It is limited
            // to the entry's folder, and its non-zero result is handed back unchanged.
            FilesystemProcessor walk(sourceRoot_, targetRoot_, queue_, changeListKey(entry.relativePath));
            walk.setBdd(false);
            int32_t result = walk.run();
            if (result != 0)
                return result;
        }
        TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE,
                "ChangeList: Waiting for WorkItems to complete from full scan of %s [%s]", entry.relativePath,
                entry.sourcePath);
        // The walk's items are not in the local list, so lastId ends as kNoItem and later entries
        // have nothing to depend on. Waiting here until the work is complete takes the place of
        // that dependency.
        waitForWorkItemsToComplete(stopRequested);
        break;
    }
    default: LOG_WARN("enqueueWorkItem: unrecognized change type %d for %s\n", entry.kind, entry.sourcePath); return -1;
    }

    // The first item alone needs the dependency; the others follow it through the chain.
    if (dep != InFlightItems::kNoItem && !items.empty())
        items.front()->addDependency(dep);
    // An empty list, as after a full scan, gives kNoItem, which a later call takes to mean that
    // there is nothing to wait for.
    lastId = items.empty() ? InFlightItems::kNoItem : items.back()->getId();
    if (!queue_->addAll(items)) {
        LOG_WARN("Failed to enqueue work items\n");
        return -1;
    }
    return 0;
}
