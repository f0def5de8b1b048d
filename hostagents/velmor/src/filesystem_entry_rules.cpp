// The walk's decisions for one directory entry: built-in exclusions, the verdict of the file set against the target
// listing and the job's mode, which analysis failures the job survives, and the entry's index line.
#include "hostagents/platform/file_time.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/velmor/src/exit_codes.h"
#include "hostagents/velmor/src/filesystem_processor.h"
#include "hostagents/velmor/src/index_entry_writer.h"
#include "hostagents/velmor/src/log_ignore_errors.h"
#include "hostagents/velmor/src/path_rules.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_queue.h"
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

#include <string_view>

namespace {

constexpr const char* kSourceFile = "src\\FilesystemProcessor";
constexpr uint64_t kRestoreFailuresLogged = 5;
// FILETIME counts units of 100 nanoseconds from the start of 1601; this is its value at the start
// of 1970.
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;

// Names that never take part at the top of the source or target tree.
const wchar_t* const kBuiltInNames[] = {
    L".talvoro", L"pagefile.sys", L"hiberfil.sys", L"System Volume Information", L"PlindarDiskControl.ctl",
    L".Plindar"};
const wchar_t kRestoreLogFolder[] = L"\\Program Files\\Talvoro\\log";

bool containsNoCase(std::wstring_view text, std::wstring_view part)
{
    // Adding on the left avoids the wrap that text.size() - part.size() would give for a part
    // longer than the text; such a part is simply not found.
    for (size_t at = 0; at + part.size() <= text.size(); ++at) {
        if (compareNoCase(text.substr(at, part.size()), part) == 0)
            return true;
    }
    return false;
}

int64_t toUnixMilliseconds(const FILETIME& time)
{
    // 10000 units of 100 nanoseconds make a millisecond, so one second past the epoch, 10000000
    // units, gives 1000. The cast to a signed type comes before the subtraction, so that times
    // before 1970 turn negative instead of wrapping.
    return (static_cast<int64_t>(fileTimeValue(time)) - kUnixEpochAsFileTime) / 10000;
}

} // namespace

// The answer depends on the directory alone, so it can be worked out once and used for each name
// in it. The built-in names count only directly in a root: a pagefile.sys deeper down is an
// ordinary file.
FilesystemProcessor::IgnoredNames FilesystemProcessor::ignoredNamesIn(const std::wstring& directory) const
{
    IgnoredNames in;
    in.all = isRestore_ && containsNoCase(directory, kRestoreLogFolder);
    in.builtIn = comparePathPrefix(directory, sourceRoot_) == kPathsSame ||
                 comparePathPrefix(directory, targetRoot_) == kPathsSame;
    return in;
}

bool FilesystemProcessor::isIgnored(const IgnoredNames& in, const std::wstring& name)
{
    if (in.all)
        return true;
    if (!in.builtIn)
        return false;
    for (const wchar_t* builtIn : kBuiltInNames) {
        if (compareNoCase(name, builtIn) == 0)
            return true;
    }
    return false;
}

bool FilesystemProcessor::isIgnored(const std::wstring& directory, const std::wstring& name) const
{
    return isIgnored(ignoredNamesIn(directory), name);
}

// Tells whether the walk may go on after this result. With failOnFileError_ only a restore is
// forgiving, and only for paths containing $RECYCLE.BIN. Otherwise a source that is no snapshot
// forgives everything but kExitTargetWrite. What remains, a snapshot or a failed target write, is
// forgiven only on a restore.
bool FilesystemProcessor::ignoreAnalysisFailure(const std::wstring& path, const EntryResult& result)
{
    if (result.code == 0)
        return true;
    if (failOnFileError_)
        return isRestore_ && containsNoCase(path, L"$RECYCLE.BIN");
    if (!isSnapshot_ && result.code != kExitTargetWrite) {
        LOG_INFO("Ignoring analysis failure %d on %W because this is not a filesystem snapshot\n", result.code, path);
        return true;
    }
    if (!isRestore_)
        return false;
    // fetch_add returns the old value, so adding 1 gives this failure its own number. Failures 1
    // to 4 are logged plainly, the fifth announces the silence, and later ones are ignored without
    // a line.
    uint64_t count = restoreFailureCount_.fetch_add(1) + 1;
    if (count < kRestoreFailuresLogged)
        LOG_INFO("Ignoring analysis failure %d on %W because this is a restore to a live filesystem\n", result.code,
                 path);
    else if (count == kRestoreFailuresLogged)
        LOG_INFO("Ignoring analysis failure %d on %W because this is a restore to a live filesystem, this message "
                 "will no longer be logged\n",
                 result.code, path);
    return true;
}

void FilesystemProcessor::noteDroppedEntry(const std::wstring& sourcePath, const std::wstring& targetPath)
{
    // An entry counts once, even when both of its paths are past the limit.
    if (platform::pastWindowsPathLimit(sourcePath) || platform::pastWindowsPathLimit(targetPath))
        options_->statistics.entriesPastPathLimit.fetch_add(1);
}

DirectoryLoader::Entry* FilesystemProcessor::targetEntryOf(DirectoryLoader& targetListing, const std::wstring& name)
{
    // Names that differ only in case are different entries on a case-sensitive target: an entry spelled otherwise
    // is left unmatched, so that the deletion pass removes it instead of letting it stand beside the new spelling.
    DirectoryLoader::Entry* entry = targetListing.find(name);
    return entry && name == entry->name() ? entry : nullptr;
}

void FilesystemProcessor::addIndexEntry(int32_t changeKind, const std::wstring& path, const FileMetadata& metadata)
{
    std::shared_ptr<IndexEntryWriter> writer = options_->indexEntries;
    if (!writer)
        return;
    char type = 0;
    switch (metadata.type) {
    case FileType::RegularFile: type = 'F'; break;
    case FileType::Directory: type = 'D'; break;
    case FileType::Symlink:
    case FileType::DirSymlink: type = 'L'; break;
    default: return;
    }
    char operation = 0;
    // A full index lists unchanged entries too, as created. Otherwise the kind of change picks the
    // letter, and an entry without a change gets no line.
    if (writer->isFullIndex() || changeKind == TargetCreated) {
        operation = 'C';
    } else if (changeKind == MetadataChanged) {
        operation = 'P';
    } else if (changeKind == ContentChanged) {
        // A folder has no content of its own: what changed is its metadata (its times, when entries came or went).
        operation = type == 'D' ? 'P' : 'M';
    } else if (changeKind == EntryDeleted) {
        ApiErrorMessage message(0);
        message.formatFailed("Index file deletes not supported here");
        throw VL_ExcT<1>(message, kSourceFile, __LINE__);
    } else {
        return;
    }
    int64_t size = type == 'F' ? static_cast<int64_t>(metadata.size) : 0;
    writer->addEntry(operation, type, path, size, toUnixMilliseconds(metadata.creationTime),
                     toUnixMilliseconds(metadata.writeTime));
}

// Settles one entry in order: whether the rules admit it, what the target has under its name, then
// deletion, analysis or nothing, and last whether the walk goes below it. An error returns early,
// before targetEntry and subdirectory are set, so the caller must look at error first.
FilesystemProcessor::EntryOutput
FilesystemProcessor::processEntry(const std::wstring& name, FileMetadata& metadata,
                                  const FileSetVerdict& directoryVerdict, DirectoryLoader& targetListing,
                                  const std::vector<uint64_t>& dependencies, const DirData& directory,
                                  const std::wstring& sourceDirectory, const std::wstring& targetDirectory,
                                  WorkBatch* batch)
{
    EntryOutput output;
    if (stopRequested.load() != 0) {
        output.error = kStopped;
        return output;
    }
    const std::wstring sourcePath = appendPath(sourceDirectory, name);
    const std::wstring targetPath = appendPath(targetDirectory, name);
    VelmorStatistics& statistics = options_->statistics;
    const FileSet& fileSet = options_->fileSet;

    // A directory symbolic link is an entry like a file here: it is copied as a link, never entered.
    const bool isDirectory = metadata.type == FileType::Directory;
    bool excluded = options_->matchesExcludePattern(name) || fileSet.matchesPathList(sourcePath);
    // For anything but a directory this verdict stays as it is; excluded and outsideParent decide
    // instead. Include patterns are tested on such entries only, so a folder whose name matches
    // none is still walked.
    FileSetVerdict verdict(true, true, false);
    bool pruned = false;
    if (!excluded) {
        if (isDirectory) {
            verdict = fileSet.getExclusionReason(sourcePath);
            // All three parts are needed: a folder closed by a built-in exclude has prune false
            // and is not treated as pruned.
            pruned = !verdict.include && !verdict.descend && verdict.prune;
        } else {
            excluded = !options_->matchesIncludePattern(name);
        }
    }

    DirectoryLoader::Entry* targetEntry = targetEntryOf(targetListing, name);
    bool targetMissing = targetEntry == nullptr;
    const char* word = "skip";
    FileMetadata targetMetadata;
    if (targetEntry)
        targetMetadata.setFromScanEntry(targetEntry->scanEntry());

    // A directory that is only passed through lends its files no place in the set. With the start
    // path \d1\d2, the file \d1\f is outside, while the folder \d1\d2 is judged by its own
    // verdict.
    const bool outsideParent = !isDirectory && !directoryVerdict.include;
    // A delete-only walk leaves admitted entries unanalysed, but their folders are still handed on
    // below, so that deeper entries are reached.
    const bool decide = !deleteOnly_ || excluded || pruned;
    if (decide) {
        auto analyse = [&](uint32_t flags) -> bool {
            int32_t changeKind = NoChange;
            EntryResult result = FileAnalyzer::analyzeAndQueue(*queue_, dependencies, output.itemIds, sourcePath,
                                                               targetPath, metadata, targetMetadata, changeKind, flags,
                                                               batch);
            word = verdict.include ? "include" : "descend";
            // Codes below 1 are successes. A folder made anew is indexed as created whatever
            // changeKind says, and its subdirectory is told that the target is missing.
            if (result.code < 1) {
                // -1: the target was not a folder and is made anew as one.
                const bool folderMade = isDirectory && result.code == -1;
                addIndexEntry(folderMade ? TargetCreated : changeKind, sourcePath, metadata);
                if (targetEntry && result.code == -1)
                    targetMissing = true;
                return true;
            }
            if (!ignoreAnalysisFailure(sourcePath, result)) {
                output.error = result.code;
                return false;
            }
            LogIgnoreErrors::instance()->skipEntry(result, sourcePath);
            noteDroppedEntry(sourcePath, targetPath);
            // A forgiven failure drops the entry: as excluded, a folder is not walked below,
            // though it does not add to excludedFiles.
            excluded = true;
            return true;
        };
        if (targetEntry) {
            // A restore leaves such an entry on the target; any other job queues its deletion. A
            // folder deleted here is not entered afterwards, since it is either excluded or has
            // descend false.
            if (excluded || pruned || outsideParent) {
                if (isRestore_) {
                    word = "ignored/restore";
                } else {
                    if (!FileAnalyzer::deleteAndQueue(*queue_, output.itemIds, targetPath)) {
                        output.error = kQueueRefused;
                        return output;
                    }
                    word = "prune";
                    statistics.prunedFiles.fetch_add(1);
                }
            } else if (!analyse(AnalyzeDirOpen)) {
                return output;
            }
        } else if (excluded) {
            word = "exclude";
            statistics.excludedFiles.fetch_add(1);
        } else if (!verdict.descend || outsideParent) {
            // Only pruned folders are counted. Files outside the set and folders closed by a
            // built-in exclude keep the word "skip".
            if (pruned) {
                word = "prune";
                statistics.prunedFiles.fetch_add(1);
            }
        } else if (!analyse(AnalyzeDirOpen | AnalyzeTargetAbsent)) {
            return output;
        }

        TalvoroLogger* logger = TalvoroLogger::instance();
        // The metadata is turned into text only when TRACE is enabled; DEBUG gets along with the
        // name and the word.
        if (logger->isEnabled(LogChannel::VELMOR, LogLevel::TRACE)) {
            if (targetEntry)
                logger->log(LogChannel::VELMOR, LogLevel::TRACE,
                            "FileSystem: Processed source and target entry %W [%s]:\n    source: %s\n    target: %s",
                            name, word, metadata.toString(), targetMetadata.toString());
            else
                logger->log(LogChannel::VELMOR, LogLevel::TRACE, "FileSystem: Processed source entry %W [%s]: %s", name,
                            word, metadata.toString());
        } else if (logger->isEnabled(LogChannel::VELMOR, LogLevel::DEBUG)) {
            logger->log(LogChannel::VELMOR, LogLevel::DEBUG, "FileSystem: Processed source%s entry %W [%s]",
                        targetEntry ? " and target" : "", name, word);
        }
    }

    if (!excluded && verdict.descend && isDirectory) {
        auto subdirectory = std::make_shared<DirData>();
        subdirectory->relativePath = appendPath(directory.relativePath, name);
        subdirectory->verdict = verdict;
        // These are the items queued for this folder itself, so the list is empty when nothing was
        // queued for it.
        subdirectory->parentItemIds = output.itemIds;
        subdirectory->sourceMetadata = metadata;
        subdirectory->targetMetadata = targetMetadata;
        subdirectory->targetMissing = targetMissing;
        output.subdirectory = subdirectory;
    }
    output.targetEntry = targetEntry;
    return output;
}
