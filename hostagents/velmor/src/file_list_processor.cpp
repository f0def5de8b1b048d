/*
 * Turns a fixed list of files into queued work whose order is held in dependency ids, so no step
 * here waits for an item to finish. The run first collects the parent disks of the listed files,
 * because the target cleanup, the directory list and the copy order all read that set. Each path
 * then goes through the analyzer, and the resulting items are given their dependencies before they
 * reach the queue. The ids of the opened directories feed the files, and the ids of the files feed
 * the closing visits. The cleanup walks the target itself and cuts overlong files at once, while
 * its deletions go through the queue.
 */
#include "hostagents/velmor/src/file_list_processor.h"

#include "hostagents/platform/files.h"
#include "hostagents/velmor/src/exit_codes.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/file_analyzer.h"
#include "hostagents/velmor/src/file_metadata.h"
#include "hostagents/velmor/src/file_set.h"
#include "hostagents/velmor/src/in_flight_items.h"
#include "hostagents/velmor/src/path_rules.h"
#include "hostagents/velmor/src/plain_folder_check.h"
#include "hostagents/velmor/src/rct.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_queue.h"
#include "hostagents/velmor/win/win32.h"
#include "hostagents/zurozira/core/path_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/encoding.h"

#include <deque>
#include <map>
#include <set>

namespace {

constexpr int32_t kExitRequiredFiles = 27;

// Folders directly below the target root that the cleanup never enters: the engine's own data, and what Windows
// keeps at the top of a volume.
const wchar_t* const kSpareFolders[] = {L".talvoro", L"System Volume Information", L"RECYCLER", L"$Recycle.Bin"};

bool isRoot(const std::wstring& path) { return path.empty() || path == L"\\" || path == L"/"; }

} // namespace

// Both roots are converted once here, so each path later built by appending to them starts from
// the long form. The options are the shared instance and are not owned.
FileListProcessor::FileListProcessor(const std::wstring& sourceRoot, const std::wstring& targetRoot,
                                     std::shared_ptr<WorkQueue> queue)
    : sourceRoot_(toLongPath(sourceRoot)), targetRoot_(toLongPath(targetRoot)), queue_(std::move(queue)),
      options_(VelmorOptions::instance())
{}

FileListProcessor::~FileListProcessor() = default;

int32_t FileListProcessor::run()
{
    // Must come before the cleanup, which consults parentDisks_ to decide what to keep. With an
    // empty set, a parent disk that is not itself listed would be treated as unlisted and deleted.
    findParentDisks();
    // A file named through a link of the source is not where its name says: copying it would also copy the link's
    // place into the target. Refused before anything changes.
    PlainFolderCheck plainFolders;
    for (const auto& specified : options_->fileSet.specifiedFiles()) {
        std::wstring link = plainFolders.firstLinkBetween(sourceRoot_, appendPath(sourceRoot_, specified.first));
        if (!link.empty()) {
            LOG_WARN("Error: Specified file %W lies below %W, a link or mount point\n", specified.first, link);
            return kExitRequiredFiles;
        }
    }
    if (!options_->restore) {
        int32_t cleaned = deleteUnlisted();
        if (cleaned != 0)
            return cleaned;
    }
    FileSet& fileSet = options_->fileSet;

    // Compared without case, so two files that spell the same folder differently yield one
    // directory visit.
    std::set<std::wstring, PathLessNoCase> dirs;
    std::vector<std::wstring> files;
    for (const auto& specified : fileSet.specifiedFiles())
        files.push_back(specified.first);
    // A parent disk may lie in a folder that holds no listed file, and that folder has to be
    // created too.
    files.insert(files.end(), parentDisks_.begin(), parentDisks_.end());
    for (const std::wstring& file : files) {
        // Walks up from the file and stops at the root: a\b\c.txt adds a\b and then a.
        for (std::wstring dir = parentPath(file); !isRoot(dir); dir = parentPath(dir))
            dirs.insert(dir);
    }

    // Grows with each opened directory, so a directory waits for all those opened before it and
    // not just for its own parent.
    std::vector<uint64_t> dirIds;
    for (const std::wstring& dir : dirs) {
        int32_t result = processDirectory(dir, dirIds, true);
        if (result != 0)
            return result;
    }

    // Parent disks before their children, each file once.
    std::vector<std::wstring> order;
    std::set<std::wstring> ordered;
    auto append = [&](const std::wstring& file) {
        if (ordered.insert(file).second)
            order.push_back(file);
    };
    for (const auto& specified : fileSet.specifiedFiles()) {
        const std::wstring& file = specified.first;
        std::wstring parent = parentVhdxOf(file);
        // A parent that is already placed had its own ancestors placed before it, so its chain
        // need not be followed again.
        if (!parent.empty() && !ordered.count(parent)) {
            std::vector<std::wstring> chain;
            // A chain that leads back into itself would never end; the disk seen again ends it.
            std::set<std::wstring, PathLessNoCase> seen{file};
            // The chain is gathered nearest parent first and appended in reverse. If c depends on
            // b and b on a, the chain is {b, a} and the order becomes a, b, c.
            for (std::wstring p = parent; !p.empty() && seen.insert(p).second; p = parentVhdxOf(p))
                chain.push_back(p);
            for (auto it = chain.rbegin(); it != chain.rend(); ++it)
                append(*it);
        }
        append(file);
    }

    // Maps each processed disk to the id its children must wait for. Keys lose the long-path
    // prefix and ignore case, so both spellings of a path meet in one record.
    std::map<std::wstring, uint64_t, PathLessNoCase> vhdxIds;
    std::vector<uint64_t> fileIds;
    for (const std::wstring& file : order) {
        // Copied for each file: a file waits for the directories and for its own parent disk, but
        // not for unrelated files, which may run side by side.
        std::vector<uint64_t> dependencies = dirIds;
        std::wstring parent = parentVhdxOf(file);
        if (!parent.empty()) {
            auto found = vhdxIds.find(stripLongPathPrefix(parent));
            // A disk chain that loops also ends here. With a and b as each other's parent, b is
            // ordered before a and finds no record of a.
            if (found == vhdxIds.end()) {
                // Parents are ordered first: a parent without a record here was never processed.
                TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Parent VHDX %s has not yet been processed", parent);
                for (const auto& known : vhdxIds)
                    TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "    %s => %Q", known.first, known.second);
                return kExitInternalError;
            }
            dependencies.push_back(found->second);
        }
        std::vector<uint64_t> out;
        int32_t result = processFile(file, dependencies, out);
        if (result != 0)
            return result;
        // A disk whose analysis queued nothing is already whole on the target: its children need not wait.
        uint64_t last = out.empty() ? InFlightItems::kNoItem : out.back();
        if (!out.empty())
            fileIds.push_back(last);
        // Recorded even when nothing was queued, so that a child's lookup succeeds instead of
        // ending the run.
        vhdxIds[stripLongPathPrefix(file)] = last;
    }

    // The closing visits start from the last item of each file, and every closing then adds its
    // own ids for the shallower directories that follow.
    dirIds = fileIds;
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        int32_t result = processDirectory(*it, dirIds, false);
        if (result != 0)
            return result;
    }
    return 0;
}

int32_t FileListProcessor::processDirectory(const std::wstring& dir, std::vector<uint64_t>& ids, bool opening)
{
    if (isRoot(dir))
        return 0;
    WorkItemList items;
    // The closing visit is forced because the comparison happens now, while the queued items that
    // write into the folder may still be waiting. Equal metadata at this moment says nothing about
    // the folder's times after those writes.
    int32_t result = analyze(items, appendPath(sourceRoot_, dir), appendPath(targetRoot_, dir),
                             opening ? AnalyzeDirOpen : AnalyzeForce | AnalyzeDirClose);
    if (result != 0)
        return result;
    // ids is also the dependency list: the dependencies are taken before this directory's ids join it.
    const std::vector<uint64_t> dependencies = ids;
    // Passing ids for both parameters would let the list grow inside the loop, and the second item
    // would then depend on the first.
    return queueItems(items, dependencies, ids);
}

int32_t FileListProcessor::processFile(const std::wstring& file, const std::vector<uint64_t>& dependencies,
                                       std::vector<uint64_t>& ids)
{
    WorkItemList items;
    int32_t result = analyze(items, appendPath(sourceRoot_, file), appendPath(targetRoot_, file), 0);
    if (result != 0)
        return result;
    // With no item for this file, no worker will ever handle it, so it is marked as seen here.
    if (items.empty())
        options_->fileSet.markSpecifiedFileSeen(file);
    return queueItems(items, dependencies, ids);
}

// Dependencies are set before the items are handed over, since a worker could otherwise take one
// too early. The ids are appended even if the queue then refuses, and the callers end the run in
// that case.
int32_t FileListProcessor::queueItems(WorkItemList& items, const std::vector<uint64_t>& dependencies,
                                      std::vector<uint64_t>& ids)
{
    for (const std::shared_ptr<WorkItem>& item : items) {
        item->addDependencies(dependencies);
        ids.push_back(item->getId());
    }
    if (!queue_->addAll(items)) {
        LOG_WARN("Failed to enqueue a work item\n");
        return kExitInternalError;
    }
    return 0;
}

int32_t FileListProcessor::analyze(WorkItemList& items, const std::wstring& sourcePath, const std::wstring& targetPath,
                                   uint32_t flags)
{
    FileMetadata source;
    FileMetadata target;
    int32_t changeKind = NoChange;
    EntryResult result = FileAnalyzer::analyze(items, sourcePath, targetPath, source, target, changeKind, flags);
    // Zero and negative codes count as success. Of the failures, only the corrupt target keeps its
    // own code, and the rest become 27.
    if (result.code > 0)
        return result.code == kExitCorruptTarget ? kExitCorruptTarget : kExitRequiredFiles;
    // Closing visits are not logged, as the same directory was already reported when it was
    // opened.
    if (flags == 0 || flags == AnalyzeDirOpen) {
        // Cuts the root off for the log. The size test keeps substr from throwing on a path
        // shorter than the root.
        std::wstring entry =
            tidyPath(sourcePath.size() > sourceRoot_.size() ? sourcePath.substr(sourceRoot_.size()) : std::wstring());
        const bool hasTarget = target.type != FileType::Unknown;
        // The full metadata text is built only when trace output is enabled.
        if (!TalvoroLogger::instance()->isEnabled(LogChannel::VELMOR, LogLevel::TRACE)) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Processed source%s entry %s", hasTarget ? " and target" : "",
                    entry);
        } else if (hasTarget) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE,
                    "Processed source and target entry %s:\n    source: %s\n    target: %s\n", entry, source.toString(),
                    target.toString());
        } else {
            TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE, "Processed source entry %s: %s", entry, source.toString());
        }
    }
    return 0;
}

// The disk is looked up under the configured source path, not under sourceRoot_. Both an unknown
// file and a disk without a parent give an empty result, which ends the loops that climb a chain.
std::wstring FileListProcessor::parentVhdxOf(const std::wstring& file) const
{
    const RctDiskEntry* entry = Rct::instance()->find(appendPath(options_->sourcePath, file));
    if (entry == nullptr || entry->parentPath.empty())
        return {};
    return options_->fileSet.normalizePath(entry->parentPath);
}

void FileListProcessor::findParentDisks()
{
    parentDisks_.clear();
    for (const auto& specified : options_->fileSet.specifiedFiles()) {
        // Seeded with the disk itself, so a chain that returns to its start stops there.
        std::set<std::wstring, PathLessNoCase> seen{specified.first};
        for (std::wstring p = parentVhdxOf(specified.first); !p.empty() && seen.insert(p).second; p = parentVhdxOf(p))
            parentDisks_.insert(p);
    }
}

bool FileListProcessor::leadsToParentDisk(const std::wstring& dir) const
{
    const std::wstring key = options_->fileSet.normalizePath(dir);
    for (const std::wstring& disk : parentDisks_) {
        // True for a folder strictly above a disk: a leads to a\b\base.vhdx.
        if (comparePathPrefix(key, disk) == kPathAbove)
            return true;
    }
    return false;
}

std::wstring FileListProcessor::sourcePathOf(const std::wstring& targetPath) const
{
    // A snapshot job measures against the snapshot, whose file sizes can differ from those of the
    // live source.
    const std::wstring& root = options_->snapshotJob ? options_->snapshotPath : options_->sourcePath;
    return appendPath(root, options_->fileSet.normalizePath(targetPath));
}

bool FileListProcessor::queueDelete(const std::wstring& path)
{
    WorkItemList items;
    FileAnalyzer::makeDelete(items, path);
    if (!queue_->addAll(items)) {
        LOG_WARN("Failed to enqueue a work item\n");
        return false;
    }
    return true;
}

// Walks breadth first with an explicit list, so deep trees cost no call stack. It relies on
// parentDisks_ being filled beforehand.
int32_t FileListProcessor::deleteUnlisted()
{
    const FileSet& fileSet = options_->fileSet;
    std::vector<std::wstring> spared;
    // Full paths below the root are compared, so a folder of the same name deeper in the tree gets
    // no protection.
    for (const wchar_t* name : kSpareFolders)
        spared.push_back(appendPath(targetRoot_, name));
    std::deque<std::wstring> pending{targetRoot_};
    while (!pending.empty()) {
        const std::wstring dir = pending.front();
        pending.pop_front();
        bool spare = false;
        for (const std::wstring& folder : spared)
            spare = spare || comparePathPrefix(dir, folder) == kPathsSame;
        if (spare)
            continue;
        FileSetVerdict verdict = fileSet.getExclusionReason(dir);
        // A folder outside the file set is still entered when a parent disk lies below it, and its
        // other contents are then judged one by one.
        if (!verdict.include && !verdict.descend && verdict.prune && !leadsToParentDisk(dir)) {
            // Nothing below leads to a specified file: one item deletes the whole folder.
            if (!queueDelete(dir))
                return 0;
            LOG_DEBUG("Found a directory to delete: %s\n", toNarrowString(dir));
            continue;
        }
        std::vector<platform::FolderEntry> entries;
        if (!platform::files().listFolder(toNarrowString(dir), entries)) {
            // Taken directly after the failed listing, before another system call can replace the
            // error.
            SystemError error;
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Error when deleting files from the staging disk: %s",
                    error.message() + " [" + toNarrowString(dir) + "]");
            return error.code() == kErrorFileCorrupt ? kExitCorruptTarget : kExitInternalError;
        }
        for (const platform::FolderEntry& folderEntry : entries) {
            const std::wstring path = appendPath(dir, toWString(folderEntry.name));
            // Subfolders are only noted here and get their own verdict when their turn comes.
            if (folderEntry.isDirectory) {
                pending.push_back(path);
                continue;
            }
            // A parent disk that the run copies is kept as it is.
            if (parentDisks_.count(fileSet.normalizePath(path)))
                continue;
            if (verdict.include && fileSet.isSpecifiedFile(path)) {
                platform::FileStatus sourceStatus;
                platform::FileStatus targetStatus;
                const std::wstring sourcePath = sourcePathOf(path);
                // The file is cut only if both sizes are known and the target is longer: 10000
                // bytes against a source of 4096 becomes 4096. An equal or shorter target is left
                // to the later analysis.
                if (platform::files().getStatus(toNarrowString(sourcePath), sourceStatus) &&
                    platform::files().getStatus(toNarrowString(path), targetStatus) &&
                    sourceStatus.size < targetStatus.size) {
                    File target(path);
                    if (target.open(File::kWrite, File::kOpenExisting, 0)) {
                        setFileSize(target.handle(), sourceStatus.size);
                        TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Truncated %s to %Q bytes", path,
                                sourceStatus.size);
                    } else {
                        SystemError error;
                        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                                "Unable to open %s in order to truncate it to %Q bytes: %s", path, sourceStatus.size,
                                error);
                    }
                }
                // A specified file is kept whether or not it was cut, and a failed open is only
                // logged.
                continue;
            }
            if (!queueDelete(path))
                return 0;
            LOG_DEBUG("Found a file to delete: %s\n", toNarrowString(path));
        }
    }
    return 0;
}
