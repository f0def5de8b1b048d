/*
 * Brings a target tree up to date from a change list by turning its entries into work items on a
 * queue. The list is read twice: checkList goes through it whole, so a refused list queues
 * nothing, and processEntries then queues the entries in order, linking a child to the item its
 * folder depends on. Between the two passes, removed start paths are queued for deletion and added
 * ones are created and scanned. failedFiles_, loaded before the second pass, excuses some failed
 * deletes and renames, loses each path the list deals with, and what remains is retried at the
 * end. The root's metadata comes last.
 */
#include "hostagents/velmor/src/change_list_processor.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/velmor/src/change_list_file.h"
#include "hostagents/velmor/src/delete_work_item.h"
#include "hostagents/velmor/src/exit_codes.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/file_metadata.h"
#include "hostagents/velmor/src/filesystem_processor.h"
#include "hostagents/velmor/src/in_flight_items.h"
#include "hostagents/velmor/src/log_ignore_errors.h"
#include "hostagents/velmor/src/path_rules.h"
#include "hostagents/velmor/src/target_root_update.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/volume_map.h"
#include "hostagents/velmor/src/work_item.h"
#include "hostagents/velmor/src/work_item_failure.h"
#include "hostagents/velmor/src/work_queue.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/path_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/filename_escape.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <vector>

namespace {

constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorFileExists = 80;
// The header and footer are compared as prefixes, so text after them, such as a carriage return
// kept by readLine, is accepted.
constexpr const char kHeader[] = "DOC_START 4";
constexpr const char kFooter[] = "DOC_END";
constexpr const char kTotal[] = "total:";
// The first two characters are barrier lines, which carry no path and are not counted as entries;
// the others are entry types.
constexpr const char kChangeTypes[] = "=*DCRMPF";
constexpr uint64_t kNoItem = InFlightItems::kNoItem;

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool isSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// An unsigned decimal number, nothing else.
bool parseCount(const std::string& text, uint64_t& value)
{
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the
    // multiplication further down cannot overflow.
    if (text.empty() || text.size() > 19)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// The summary's count of entries and of deletes; false unless it has exactly the seven keys in order.
bool parseSummary(const std::string& line, uint64_t& total, uint64_t& deletes)
{
    static const char* const kKeys[] = {
        "total:", "create:", "delete:", "content:", "metadata:", "rename:", "fullscan:"};
    std::vector<std::string> tokens;
    size_t start = 0;
    // Each single space splits, so a doubled space yields an empty token and the count of 14 no
    // longer fits. "total: 5 create: 2 delete: 1 content: 2 metadata: 0 rename: 0 fullscan: 0"
    // gives total 5 and deletes 1.
    for (;;) {
        size_t space = line.find(' ', start);
        tokens.push_back(line.substr(start, space == std::string::npos ? std::string::npos : space - start));
        if (space == std::string::npos)
            break;
        start = space + 1;
    }
    if (tokens.size() != 14)
        return false;
    for (size_t i = 0; i < 7; ++i) {
        if (tokens[2 * i] != kKeys[i])
            return false;
    }
    // The other five values are not parsed, so a carriage return stuck to the last one does no
    // harm.
    return parseCount(tokens[1], total) && parseCount(tokens[5], deletes);
}

// One entry line split: 0, or why it is refused.
enum class LineShape { Ok, BadType, Malformed, TooManyTabs };

struct EntryLine {
    char type = 0;
    std::string second;
    std::string path;
};

LineShape splitEntryLine(const std::string& line, EntryLine& entry)
{
    // An empty line passes this test and is refused as malformed below, so a caller that gets
    // BadType can log line[0].
    if (!line.empty() && std::strchr(kChangeTypes, line[0]) == nullptr)
        return LineShape::BadType;
    // Exactly two tabs are required, for barrier lines too: "=" followed by two tabs is a valid
    // one, with both fields empty. For an R entry the field between the tabs is the path that
    // failures and retries are tracked by.
    size_t first = line.find('\t');
    size_t second = first == std::string::npos ? std::string::npos : line.find('\t', first + 1);
    if (second == std::string::npos)
        return LineShape::Malformed;
    if (line.find('\t', second + 1) != std::string::npos)
        return LineShape::TooManyTabs;
    entry.type = line[0];
    entry.second = line.substr(first + 1, second - first - 1);
    entry.path = line.substr(second + 1);
    return LineShape::Ok;
}

bool isBarrier(char type) { return type == '=' || type == '*'; }

// How failedFiles knows a path: its elements, whether or not the text begins with a separator.
std::wstring failedKey(const std::wstring& path)
{
    std::wstring key = canonicalPathKey(path);
    size_t separators = 0;
    while (separators < key.size() && isSeparator(key[separators]))
        ++separators;
    return key.substr(separators);
}

bool atOrBelow(const std::wstring& path, const std::wstring& root)
{
    int relation = comparePathPrefix(path, root);
    return relation == kPathsSame || relation == kPathBelow;
}

} // namespace

std::wstring replaceColons(const std::wstring& path)
{
    std::wstring out;
    out.reserve(path.size());
    // One colon becomes three characters, so the reserved size is a lower bound: "a:b" has five
    // characters before tidyPath sees it.
    for (wchar_t c : path) {
        if (c == L':')
            out += L"\u00ee\u00b4\u00ba";
        else
            out.push_back(c);
    }
    return tidyPath(out);
}

std::wstring changeListKey(const std::wstring& rel)
{
    // An empty rel stands for the root itself, as when a list path equals the root path; it
    // becomes a lone separator so that the root has a key like other paths.
    std::wstring key = rel.empty() ? L"\\" : rel;
    std::replace(key.begin(), key.end(), L'/', L'\\');
    return tidyPath(key);
}

std::wstring decodeChangeListPath(const std::string& field)
{
    // Escapes are undone before the text is widened and before any check of the path, so a
    // separator or dot written as an octal escape is judged by isPlainChangeListPath like one
    // written plainly.
    std::wstring path =
        toWString(unescapeFilename(field, kUnescapeNewline | kUnescapeBackslash | kUnescapeTab | kUnescapeOctal));
    // A run of separators is one separator; a leading run of "/" is no UNC prefix in a file server's path.
    size_t slashes = 0;
    while (slashes < path.size() && path[slashes] == L'/')
        ++slashes;
    // One slash of the run is kept: "///a" has three, two are erased and "/a" remains. Leading
    // backslashes are not counted here, so a pair of them is still there for the prefix test in
    // isPlainChangeListPath.
    if (slashes > 1)
        path.erase(0, slashes - 1);
    return tidyPath(path);
}

bool isPlainChangeListPath(const std::wstring& path)
{
    // Calls that take null-terminated text would stop at the embedded null, so the path that was
    // checked and the path that was used would differ.
    if (path.find(L'\0') != std::wstring::npos)
        return false;
    size_t i = 0;
    while (i < path.size() && path[i] == L'/')
        ++i;
    std::wstring rest = path.substr(i);
    if (rest.size() >= 2 && isSeparator(rest[0]) && isSeparator(rest[1]))
        return false; // "\\server\share", "\\?\...", "\\.\..."
    const bool letter =
        rest.size() >= 2 && ((rest[0] >= L'A' && rest[0] <= L'Z') || (rest[0] >= L'a' && rest[0] <= L'z'));
    if (letter && rest[1] == L':' && (rest.size() == 2 || isSeparator(rest[2])))
        return false; // "C:" or "C:/..."; "a:b" is a name with a colon
    size_t start = 0;
    // Whole elements are compared, so "a/../b" is refused while "..a" and "a.." are ordinary
    // names. An empty path or a trailing separator just yields an empty element, which passes.
    while (start <= rest.size()) {
        size_t end = start;
        while (end < rest.size() && !isSeparator(rest[end]))
            ++end;
        std::wstring element = rest.substr(start, end - start);
        if (element == L"." || element == L"..")
            return false;
        start = end + 1;
    }
    return true;
}

// rootPath goes through tidyPath just as decoded list paths do, so placePath compares texts in the
// same form. When it is empty, list paths are taken as relative to the source and target roots
// already.
ChangeListProcessor::ChangeListProcessor(std::wstring sourceRoot, std::wstring targetRoot, std::wstring changeListPath,
                                         std::shared_ptr<WorkQueue> queue, const std::string& rootPath)
    : sourceRoot_(std::move(sourceRoot)), targetRoot_(std::move(targetRoot)),
      changeListPath_(std::move(changeListPath)), queue_(std::move(queue)), rootPath_(tidyPath(toWString(rootPath))),
      options_(VelmorOptions::instance())
{}

ChangeListProcessor::~ChangeListProcessor() = default;

// Gives 0 both when the list was applied and when a stop request cut it short; other values end
// the run at the step that returned them. Exceptions from decoding a path, and those
// processEntries does not excuse, pass through to the caller.
int32_t ChangeListProcessor::run()
{
    ChangeListFile file(changeListPath_);
    if (!file.open()) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Changelist %s does not exist", changeListPath_);
        return kMalformed;
    }
    uint64_t entriesStart = 0;
    int32_t result = checkList(file, entriesStart);
    if (result != 0)
        return result;
    // Loaded before any entry is handled, because processEntries looks paths up here and erases
    // them as it goes.
    loadFailedFiles();

    for (const std::wstring& removed : options_->fileSet.removedStartPaths) {
        std::wstring target = appendPath(targetRoot_, removed);
        if (platform::getFileAttributesW(target) == platform::INVALID_FILE_ATTRIBUTES) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::INFO,
                    "Removed start path %s does not exist in the backup, no changes will be made for it", target);
            continue;
        }
        TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Removed start path %s will be deleted", target);
        if (!queue_->add(std::make_shared<DeleteWorkItem>(target, 0))) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to enqueue work items");
            return -1;
        }
    }
    result = queueNewStartPaths();
    if (result != 0)
        return result;

    // Both passes start at the line after the header, so a line index logged by one means the same
    // line in the other.
    file.seek(entriesStart);
    result = processEntries(file);
    // A stopped run may have left entries undone, so the root does not take the source's metadata
    // yet.
    if (result != 0 || stopRequested.load() != 0)
        return result;
    return closeRoot();
}

// retryFailedFiles queues its items after the last wait in processEntries, so the wait here is the
// one that covers them. If that wait is cut short the result is 0 and the root is left as it is.
int32_t ChangeListProcessor::closeRoot()
{
    // The root's times move with every entry made, renamed or removed in it: it takes the source root's metadata
    // once every item is done.
    if (!waitForWorkItemsToComplete(stopRequested))
        return 0;
    IgnoredErrorRecord failure;
    int32_t code = queueTargetRootUpdate(*queue_, sourceRoot_, targetRoot_, {}, false, failure);
    // This one code is also put on record with the ignored errors; the caller gets the code either
    // way.
    if (code == kExitTargetWrite)
        LogIgnoreErrors::instance()->logError(failure);
    return code;
}

// On success the file stands at entriesStart again, and the method has queued nothing. Besides the
// form of the lines it checks that the summary's total matches, that deletes come early enough and
// that each path stays within its roots.
int32_t ChangeListProcessor::checkList(ChangeListFile& file, uint64_t& entriesStart)
{
    std::string line;
    if (file.readLine(line) != ChangeListFile::Line::Read) {
        LOG_WARN("Failed to read the first line in %s\n", changeListPath_);
        return kMalformed;
    }
    if (!startsWith(line, kHeader)) {
        LOG_WARN("Unrecognized header (%s) in %s\n", line, changeListPath_);
        return kMalformed;
    }
    // Taken before readLastLines, which moves the reading position to the end of the file.
    entriesStart = file.position();

    std::deque<std::string> last;
    if (file.readLastLines(last) != 0)
        return kMalformed;
    // Both indexes are valid because a result of 0 means two lines: last[0] is the summary and
    // last[1] the footer.
    if (!startsWith(last[1], kFooter)) {
        LOG_WARN("Unrecognized footer (%s) in %s\n", last[1], changeListPath_);
        return kMalformed;
    }
    uint64_t total = 0;
    uint64_t deletes = 0;
    if (!parseSummary(last[0], total, deletes)) {
        LOG_WARN("Unrecognized summary (%s) in %s\n", last[0], changeListPath_);
        return kMalformed;
    }

    file.seek(entriesStart);
    uint64_t entryCount = 0;
    // lineIndex counts barrier lines as well, while entryCount leaves them out; the total is held
    // against entryCount and the delete rule against lineIndex.
    for (uint64_t lineIndex = 0;; ++lineIndex) {
        // Reaching the end of the file is a failure as well, since the summary line has to come
        // first.
        if (file.readLine(line) != ChangeListFile::Line::Read) {
            LOG_WARN("Error: Failed to read a line from %s\n", changeListPath_);
            return kMalformed;
        }
        // Tested before the line is split: "t" is not a change type, so splitEntryLine would
        // refuse the summary.
        if (startsWith(line, kTotal)) {
            if (entryCount != total) {
                TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                        "Error: Change list should have %Q total entries but %Q were found", total, entryCount);
                return kMalformed;
            }
            break;
        }
        EntryLine entry;
        switch (splitEntryLine(line, entry)) {
        case LineShape::BadType:
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Error: Unrecognized change type %c found: %s", line[0], line);
            return kMalformed;
        case LineShape::Malformed:
            LOG_WARN("Error: Malformed line (%s) in %s\n", line, changeListPath_);
            return kMalformed;
        case LineShape::TooManyTabs:
            LOG_WARN("Error: Malformed line, more than two tabs (%s) in %s", line, changeListPath_);
            return kMalformed;
        case LineShape::Ok: break;
        }
        if (isBarrier(entry.type))
            continue;
        ++entryCount;
        // Deletes have to stand in the first lines of the list, as many as the summary gives: with
        // a delete count of 3, a D at index 0, 1 or 2 passes and one at index 3 refuses the list.
        if (entry.type == 'D' && lineIndex >= deletes) {
            LOG_WARN("Error: Found a delete on line %Q when one is not expected: %s\n", lineIndex, line);
            return kMalformed;
        }
        // Decoding raises for an invalid escape: such a list is refused before anything is queued too.
        std::wstring rel;
        std::wstring path = decodeChangeListPath(entry.path);
        // rel is scratch space here, and the verdict alone counts. A path outside the root path is
        // no reason to refuse the list; an Unsafe one is, in either field.
        bool unsafe = placePath(path, rel) == Placement::Unsafe;
        if (!entry.second.empty())
            unsafe = unsafe || placePath(decodeChangeListPath(entry.second), rel) == Placement::Unsafe;
        if (unsafe) {
            LOG_WARN("Error: Path outside the copy's roots (%s) in %s\n", line, changeListPath_);
            return kMalformed;
        }
    }
    file.seek(entriesStart);
    return 0;
}

// Judges a decoded path in two steps, first its text and then the full source and target paths
// built from it. When the result is Inside, rel holds the path with the root path taken off.
ChangeListProcessor::Placement ChangeListProcessor::placePath(const std::wstring& path, std::wstring& rel) const
{
    if (!isPlainChangeListPath(path))
        return Placement::Unsafe;
    rel = path;
    // Without a root path nothing is cut off and OutsideRootPath cannot occur.
    if (!rootPath_.empty()) {
        size_t i = 0;
        while (i < rel.size() && rel[i] == L'/')
            ++i;
        rel.erase(0, i);
        // The root path ends at a whole element: "vol1/shareX" is not inside "vol1/share".
        if (rel.compare(0, rootPath_.size(), rootPath_) != 0 ||
            (rel.size() > rootPath_.size() && !isSeparator(rel[rootPath_.size()])))
            return Placement::OutsideRootPath;
        // With root path "vol1/share", "/vol1/share/a" leaves "/a", and "/vol1/share" leaves an
        // empty rel.
        rel.erase(0, rootPath_.size());
    }
    std::wstring key = changeListKey(rel);
    std::wstring base;
    // Passing base asks for the root that the source path was built on, which is a mount point if
    // the volume map has one for this key and the source root otherwise. The source is held
    // against that root, since a mapped path need not lie under sourceRoot_.
    std::wstring source = sourcePathOf(key, rel, &base);
    if (!atOrBelow(source, base) || !atOrBelow(appendPath(targetRoot_, key), targetRoot_))
        return Placement::Unsafe;
    return Placement::Inside;
}

// With base set, the call reports the root through it and logs nothing, so the checking pass does
// not fill the log with mount points; with base null the choice is logged instead. The volume map
// is optional and may be null.
std::wstring ChangeListProcessor::sourcePathOf(const std::wstring& key, const std::wstring& rel,
                                               std::wstring* base) const
{
    std::wstring mapped;
    std::wstring mountPoint;
    std::shared_ptr<VolumeMap> map = options_->getVolumeMap();
    if (map && map->findMountPoint(key, mapped, &mountPoint)) {
        if (base)
            *base = mountPoint;
        else
            TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "ChangeList: Using mountpoint %s for path %s", mapped, rel);
        return mapped;
    }
    if (base)
        *base = sourceRoot_;
    else
        TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE, "ChangeList: Using default mountpoint %s for path %s", sourceRoot_,
                rel);
    return appendPath(sourceRoot_, key);
}

// Stops at the summary line, on a stop request or at the first error. prevType and prevPath
// describe the last entry handled, and barrier lines leave them alone, so a folder and its first
// child are still linked with a barrier between them.
int32_t ChangeListProcessor::processEntries(ChangeListFile& file)
{
    const bool cifs = options_->cifs;
    uint64_t lastId = kNoItem;
    bool waitEach = false;
    char prevType = 0;
    std::wstring prevPath;
    std::map<std::wstring, uint64_t, PathLessNoCase> dirItems;
    std::string line;
    for (uint32_t lineIndex = 0; stopRequested.load() == 0; ++lineIndex) {
        if (file.readLine(line) != ChangeListFile::Line::Read) {
            LOG_WARN("Error: Failed to read a line from %s\n", changeListPath_);
            return kMalformed;
        }
        TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE, "ChangeList: Processing line %u: %s", lineIndex, line);
        if (startsWith(line, kTotal))
            break;
        EntryLine fields;
        if (splitEntryLine(line, fields) != LineShape::Ok) {
            // The list was checked whole; it changed while it was read.
            LOG_WARN("Error: Malformed line (%s) in %s\n", line, changeListPath_);
            return kMalformed;
        }
        const char type = fields.type;
        if (type == '*') {
            // Each "*" line flips the mode, so a pair of them encloses entries that each wait for
            // the earlier items to finish.
            waitEach = !waitEach;
            TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Waiting on every entry is now: %s", waitEach);
            continue;
        }
        if (type == '=') {
            // A "=" line waits once and also ends a "*" stretch that is still open.
            waitEach = false;
            TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Waiting for WorkItems to complete before processing entry %u",
                    lineIndex);
            waitForWorkItemsToComplete(stopRequested);
            continue;
        }
        if (waitEach) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Waiting for WorkItems to complete before processing entry %u",
                    lineIndex);
            // If the wait does not complete, the entry is passed over; after a stop request the
            // loop's own test then ends the pass.
            if (!waitForWorkItemsToComplete(stopRequested))
                continue;
        }
        std::wstring second = fields.second.empty() ? std::wstring() : decodeChangeListPath(fields.second);
        std::wstring path = decodeChangeListPath(fields.path);

        uint64_t dep = kNoItem;
        std::wstring parentKey;
        const std::wstring parent = parentPath(path);
        // Take C /a, C /a/b, C /a/c. At /a/b the previous entry created its parent, so it depends
        // on lastId, and lastId as it stands afterwards is stored in dirItems under /a. At /a/c
        // the previous path is /a/b, so the dependency comes from dirItems instead.
        if (!prevPath.empty() && parent == prevPath && prevType == 'C') {
            parentKey = prevPath;
            dep = lastId;
        }
        if (parentKey.empty() || lastId == kNoItem) {
            // dirItems knows a folder if a child came straight after the entry that created it;
            // for other parents the entry gets no dependency.
            auto found = dirItems.find(canonicalPathKey(parent));
            dep = found == dirItems.end() ? kNoItem : found->second;
        }

        ChangeListEntry entry(
            second, cifs && (path.find(L':') != std::wstring::npos || second.find(L':') != std::wstring::npos));
        try {
            int32_t analysis = analyzeEntry(entry, type, path);
            // 0 means the entry is ready to be queued and -1 that it is passed over while the list
            // goes on; any other value ends the run with that code. An entry passed over still
            // counts as handled below: it leaves failedFiles_ and becomes the previous entry.
            if (analysis == 0) {
                if (enqueueWorkItem(entry, dep, lastId) != 0)
                    return kInternalError;
            } else if (analysis != -1) {
                return analysis;
            }
        } catch (const VL_Exc& e) {
            const std::wstring& failed = type == 'R' ? second : path;
            // A path that failed last time may be absent from the target, so deleting or renaming
            // it can fail harmlessly. The failure is excused if it is a not-found error and the
            // object it names is not in the volume map; otherwise the exception is thrown on and
            // ends the run. After an excused failure the entry is treated as handled.
            bool previouslyFailed = (type == 'D' || type == 'R') && failedFilesContain(failed);
            bool notFound = SystemError(SystemError::normalizeErrorCode(e.getErrorCode())).isNotFound();
            if (!previouslyFailed || !notFound || options_->isPathInVolumeMap(toWString(e.getObject())))
                throw;
            TAL_LOG(LogChannel::VELMOR, LogLevel::INFO,
                    type == 'D' ? "Ignoring delete failure on %s because it was not copied during the last backup: %s"
                                : "Ignoring rename failure on %s because it was not copied during the last backup: %s",
                    failed, e.getMessage());
        }
        // The list has dealt with this path, so retryFailedFiles must not copy it again; for a
        // rename that is the path in the second field, not the new one.
        failedFilesErase(type == 'R' ? second : path);
        if (!parentKey.empty())
            dirItems[canonicalPathKey(parentKey)] = lastId;
        prevType = type;
        prevPath = path;
    }
    // Retries are queued after this wait so that the folders made by the list are in place for
    // them.
    waitForWorkItemsToComplete(stopRequested);
    return retryFailedFiles(lastId);
}

// Each item is queued with lastId both as its dependency and as the id to update, which chains the
// retries one after another behind the last listed item.
int32_t ChangeListProcessor::retryFailedFiles(uint64_t& lastId)
{
    if (failedFiles_.empty())
        return 0;
    TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Retrying any files that failed on the previous backup");
    // Copied first: a retried entry may erase its own path.
    std::vector<std::wstring> paths;
    for (const auto& failed : failedFiles_)
        paths.push_back(failed.second);
    std::set<std::wstring> folders;
    for (const std::wstring& path : paths) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Trying to copy %s which failed on the previous backup", path);
        ChangeListEntry entry(std::wstring(), false);
        // A path that cannot be analyzed is left out and the others are still tried; its folder is
        // not added for a metadata update on its account.
        if (analyzeEntry(entry, 'C', changeListPathOf(path)) != 0)
            continue;
        if (enqueueWorkItem(entry, lastId, lastId) != 0)
            return kInternalError;
        // The set keeps a folder once however many of its files are retried. "\a\b.txt" gives
        // "\a", while "\b.txt" and "b.txt" both give the empty text, which stands for the root.
        size_t separator = path.find_last_of(L"\\/");
        folders.insert(separator == std::wstring::npos ? std::wstring() : path.substr(0, separator));
    }
    // A file made now changed its folder on the target after the list put the folder's metadata there: the folder
    // gets the source's metadata again, once its retried files are in.
    for (const std::wstring& folder : folders) {
        // These items continue the same chain, so they come after the retried copies queued above.
        ChangeListEntry entry(std::wstring(), false);
        if (analyzeEntry(entry, 'P', changeListPathOf(folder)) == 0 && enqueueWorkItem(entry, lastId, lastId) != 0)
            return kInternalError;
    }
    return 0;
}

void ChangeListProcessor::loadFailedFiles()
{
    // Where the previous job kept it: the data directory, whichever folder the engine was started in.
    const std::wstring file = appendPath(options_->dataDirectory, getIgnoredErrorsFileName());
    LogIgnoreErrors::LastBackupErrors end(1, file);
    for (LogIgnoreErrors::LastBackupErrors it(0, file); it != end; it.readLine()) {
        std::wstring path = it.next();
        // The key serves lookups and the path as recorded serves the retry. If two recorded paths
        // share a key, emplace keeps the first.
        failedFiles_.emplace(failedKey(path), path);
    }
}

// Recorded paths lack the root path, while analyzeEntry takes paths as the list writes them. With
// root path "vol1/share", both "\a\b" and "a\b" become "/vol1/share\a\b"; the separator put in for
// the second keeps the root path a whole element, as placePath demands.
std::wstring ChangeListProcessor::changeListPathOf(const std::wstring& failedPath) const
{
    if (rootPath_.empty())
        return failedPath;
    const bool separated = !failedPath.empty() && isSeparator(failedPath.front());
    return L"/" + rootPath_ + (separated ? L"" : L"\\") + failedPath;
}

// Goes the opposite way to changeListPathOf: the leading slash and root path are cut off and the
// rest becomes a key for failedFiles_. key is left untouched when the result is false, which
// includes an empty root path.
bool ChangeListProcessor::failedFileKey(const std::wstring& path, std::wstring& key) const
{
    const std::wstring prefix = L"/" + rootPath_;
    if (rootPath_.empty() || path.compare(0, prefix.size(), prefix) != 0)
        return false;
    key = failedKey(tidyPath(path.substr(prefix.size())));
    return true;
}

bool ChangeListProcessor::failedFilesContain(const std::wstring& path) const
{
    // The path is looked up as it stands first, then with the root path removed.
    if (failedFiles_.count(failedKey(path)))
        return true;
    std::wstring key;
    return failedFileKey(path, key) && failedFiles_.count(key) != 0;
}

void ChangeListProcessor::failedFilesErase(const std::wstring& path)
{
    // Without a root path, list paths and recorded paths have the same form, so no prefix has to
    // come off.
    if (rootPath_.empty()) {
        failedFiles_.erase(failedKey(path));
        return;
    }
    std::wstring key;
    if (failedFileKey(path, key))
        failedFiles_.erase(key);
}

// True for an added start path itself and for what lies under it, the same area that
// queueNewStartPaths gives to a FilesystemProcessor.
bool ChangeListProcessor::isInNewStartPath(const std::wstring& relativeKey) const
{
    const std::wstring key = canonicalPathKey(relativeKey);
    for (const std::wstring& added : options_->fileSet.addedStartPaths) {
        if (atOrBelow(key, added))
            return true;
    }
    return false;
}

// Walks each added path from the root down, building the source and target paths side by side. The
// folders on the way are created here directly rather than through the queue, so they exist before
// the scan of the start path begins.
int32_t ChangeListProcessor::queueNewStartPaths()
{
    std::shared_ptr<VolumeMap> map = options_->getVolumeMap();
    for (const std::wstring& added : options_->fileSet.addedStartPaths) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "New start path %s will be scanned", added);
        std::wstring source = sourceRoot_;
        std::wstring target = targetRoot_;
        std::wstring accumulated;
        size_t start = 0;
        while (start < added.size()) {
            size_t end = start;
            while (end < added.size() && !isSeparator(added[end]))
                ++end;
            const std::wstring element = added.substr(start, end - start);
            // Moved on before the empty test, so that a leading or doubled separator is skipped
            // instead of being looked at forever.
            start = end + 1;
            if (element.empty())
                continue;
            accumulated = appendPath(accumulated.empty() ? L"\\" : accumulated, element);
            std::wstring mapped;
            // A mount point replaces the whole source path so far, and later elements are added to
            // it, while the target keeps the plain path. For "\a\b" with "\a" mapped to M, the
            // source is M and then M\b, and the target is the target root followed by \a\b.
            if (map && map->findMountPoint(accumulated, mapped)) {
                source = mapped;
                TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "ChangeList: Using mountpoint %s for path %s", source,
                        accumulated);
            } else {
                TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE, "ChangeList: Using default mountpoint %s for path %s",
                        source, accumulated);
                source = appendPath(source, element);
            }
            target = appendPath(target, element);
            if (!createDirectoryW(target)) {
                SystemError error;
                // A folder that is already there keeps its metadata; the steps below are for
                // folders created just now.
                if (error.code() == kErrorFileExists || error.code() == kErrorAlreadyExists) {
                    LOG_TRACE("Directory %W already exists\n", target);
                    continue;
                }
                LOG_WARN("Failed to create new start path directory %W: %s\n", target, error);
                return kInternalError;
            }
            File sourceFile(source);
            if (!sourceFile.open(File::kRead, File::kOpenExisting, 0)) {
                SystemError error;
                LOG_WARN("Failed to open new source start path directory %W: %s\n", source, error);
                return kInternalError;
            }
            File targetFile(target);
            if (!targetFile.open(File::kWrite, File::kOpenExisting, 0)) {
                SystemError error;
                LOG_WARN("Failed to open new target start path directory %W: %s\n", target, error);
                return kInternalError;
            }
            FileMetadata metadata;
            OpTimer untimed;
            if (!metadata.loadAll(sourceFile, LoadMode::MustExist, untimed)) {
                SystemError error;
                LOG_WARN("Failed to load metadata for new source start path directory %W: %s\n", source, error);
                return kInternalError;
            }
            // The result of save goes to reportEasNotKept and is not turned into an error code
            // here, unlike a failure to load the metadata.
            reportEasNotKept(source, target, metadata.save(targetFile, SaveMode::SaveAll));
            LOG_DEBUG("Created and updated metadata for directory %W\n", target);
        }
        FilesystemProcessor walk(sourceRoot_, targetRoot_, queue_, added);
        // A scan that fails ends the method, so later start paths are not scanned and run never
        // reaches the list's entries.
        int32_t result = walk.run();
        if (result != 0)
            return result;
    }
    return 0;
}
