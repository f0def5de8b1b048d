/*
 * Builds a table of the virtual disks behind a Hyper-V reference point, holding each disk's change
 * tracking identifier, its neighbours in the chain and the extra block ranges found for it.
 * loadRctIds fills it through addChain, compares it with the table an earlier job saved, then
 * compares allocations with the target's copies. find and getTargetParentPath read the result.
 * saveRctData stores the table for the next job and deletes the saved extent files, so it belongs
 * after a successful copy. The load changes the table without holding mutex_, so it has to finish
 * before other threads look disks up.
 */
#include "hostagents/velmor/src/rct.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/velmor/src/path_rules.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/core/path_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/vhd_utils.h"
#include "hostagents/zurozira/hyperv/vhdx.h"
#include "hostagents/zurozira/hyperv/vhdx_allocated_ranges.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/number_parse.h"
#include "rux/common/utils/string_split.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <set>

namespace {

const char* const kNamespace = "root\\virtualization\\v2";
constexpr uint32_t kDataFileMode = 0644;
// Dumps beyond the newest are kept while fewer than this many and less than this many bytes together.
constexpr uint64_t kDumpCountLimit = 30;
// 100 MiB (100 * 1048576), summed from the newest dump down.
constexpr uint64_t kDumpSizeLimit = 104857600;

// Guards only the creation of the instance; the table inside it is guarded by mutex_.
std::mutex gRctLock;
Rct* gRct = nullptr;

VelmorOptions& options() { return *VelmorOptions::instance(); }

bool exists(const std::wstring& path)
{
    // A status call that fails, whatever the reason, counts as "does not exist".
    platform::FileStatus status;
    return platform::files().getStatus(toNarrowString(path), status);
}

std::wstring dataFile(const std::wstring& name) { return appendPath(options().dataDirectory, name); }

bool samePath(const std::wstring& a, const std::wstring& b)
{
    // PathLessNoCase is an order, not an equality: two paths are the same when neither sorts
    // before the other. The sets that guard the chain walks below judge paths the same way.
    PathLessNoCase less;
    return !less(a, b) && !less(b, a);
}

std::wstring fileNameOf(const std::wstring& path)
{
    // Used to shorten log texts. A path without a separator comes back whole, one that ends in a
    // separator gives an empty name.
    size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

// The data directory made when missing (not for a bare drive root); false with the last error when it cannot be.
bool makeDataDirectory()
{
    const std::wstring& folder = options().dataDirectory;
    // Looked up first, because creating a folder that is already there would be reported as a
    // failure.
    if (isDriveRoot(folder) || exists(folder))
        return true;
    return platform::createDirectoryW(folder);
}

// A field of "rct-data" is ended by "|" and a line by a line break; a path holding either cannot be kept there.
bool fitsRctData(const std::wstring& path) { return path.find_first_of(L"|\r\n") == std::wstring::npos; }

std::string extentLines(const std::vector<Extent>& extents)
{
    // The format parseExtentLines reads back: offset 4096 and length 8192 become the line "4096
    // 8192".
    std::string text;
    for (const Extent& e : extents)
        text += std::to_string(e.offset) + " " + std::to_string(e.length) + "\n";
    return text;
}

// "offset length" lines after the first into extents; false at a line that is not two decimal numbers.
bool parseExtentLines(const std::vector<std::string>& lines, std::vector<Extent>& extents)
{
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string line = lines[i];
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        std::vector<std::string> fields;
        splitString(fields, line, " ", false);
        if (fields.size() != 2)
            return false;
        Extent e;
        for (int f = 0; f < 2; ++f) {
            // Signs and other characters are refused here, before the number parser sees the
            // field.
            bool digits = !fields[f].empty() && fields[f].find_first_not_of("0123456789") == std::string::npos;
            auto value = digits ? parseUnsignedLongLong(fields[f]) : std::nullopt;
            if (!value)
                return false;
            (f == 0 ? e.offset : e.length) = *value;
        }
        extents.push_back(e);
    }
    return true;
}

// The names of the data directory's files that begin with `prefix` (exact case), in name order.
std::vector<std::string> dataFilesStartingWith(const std::string& prefix)
{
    std::vector<platform::FolderEntry> entries;
    std::vector<std::string> names;
    // A folder that cannot be listed gives an empty list, the same as a folder without a match.
    if (!platform::files().listFolder(toNarrowString(options().dataDirectory), entries))
        return names;
    for (const platform::FolderEntry& entry : entries) {
        // rfind with position 0 tests the start of the name only, so a prefix further inside does
        // not match.
        if (!entry.isDirectory && entry.name.rfind(prefix, 0) == 0)
            names.push_back(entry.name);
    }
    // Names sort as text, not by number: "extents-10" comes before "extents-2".
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

Rct* Rct::instance()
{
    std::lock_guard<std::mutex> hold(gRctLock);
    // Created at the first call, under the lock, so that two threads calling at once get the same
    // object. It then lives until the process ends.
    if (!gRct)
        gRct = new Rct;
    return gRct;
}

void Rct::clear()
{
    std::lock_guard<std::mutex> hold(mutex_);
    table_.clear();
}

bool Rct::loadRctIds(const std::string& referencePoint)
{
    // Entries of an earlier load must not survive a failed one. clear() takes mutex_ itself, so it
    // must not be called with that mutex held.
    clear();
    try {
        WmiRequestor wmi(kNamespace, "", "");
        if (!wmi.connect()) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Rct::loadRctIds: Failed to connect to WMI namespace %s",
                    kNamespace);
            return false;
        }
        std::string objectPath = VhdUtils::makeReferencePointPath(referencePoint);
        std::shared_ptr<WmiInstance> point = objectPath.empty() ? nullptr : wmi.getInstance(objectPath, 0);
        if (!point) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Rct::loadRctIds: Failed to get a WMI instance for %s",
                    objectPath.empty() ? referencePoint : objectPath);
            return false;
        }
        std::vector<std::string> disks = point->getStringArrayProperty("VirtualDiskIdentifiers");
        std::vector<std::string> rctIds = point->getStringArrayProperty("ResilientChangeTrackingIdentifiers");
        // Entry i of one list belongs to entry i of the other; lists that do not pair up name no disk reliably.
        if (disks.size() != rctIds.size()) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                    "Rct::loadRctIds: %s lists %u virtual disks but %u change tracking identifiers", objectPath,
                    disks.size(), rctIds.size());
            return false;
        }
        for (size_t i = 0; i < disks.size(); ++i) {
            // The identifier ends up between quotes in a WQL query, where a quote or backslash has
            // a meaning of its own.
            std::string identifier = wqlLiteral(disks[i]);
            auto setting = wmi.queryFirstInstance("SELECT * FROM Msvm_StorageAllocationSettingData WHERE InstanceID='" +
                                                  identifier + "'");
            // A disk without a setting, or without a host resource below, is skipped and gets no
            // entry, while the other disks go on. A chain that cannot be walked fails the whole
            // load instead.
            if (!setting) {
                TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                        "Unable to find a matching Msvm_StorageAllocationSettingData with InstanceID %s", identifier);
                continue;
            }
            std::vector<std::string> resources = setting->getStringArrayProperty("HostResource");
            if (resources.empty())
                continue;
            if (!addChain(toWString(resources.front()), rctIds[i]))
                return false;
        }
        // Both steps need the complete table: the first asks whether a former child is still
        // listed, which is not known until each chain has been added. The second is not run when
        // the first fails.
        return detectChildChanges() && checkForBlockAllocation();
    } catch (const std::exception& e) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Rct::loadRctIds: %s", e.what());
        return false;
    }
}

bool Rct::addChain(const std::wstring& newest, const std::string& rctId)
{
    const FileSet& fileSet = options().fileSet;
    // The last specified disk met so far, which is the nearest listed descendant of the disks
    // still to come.
    std::wstring listed;
    std::set<std::wstring, PathLessNoCase> visited;
    for (std::wstring path = newest; !path.empty();) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "RCT: %W: %s", path, rctId);
        if (!fitsRctData(path)) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                    "Rct::loadRctIds: The path %W holds a character that cannot be saved", path);
            return false;
        }
        // A parent locator that leads back into its own chain would never end the walk.
        if (!visited.insert(path).second) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Rct::loadRctIds: The chain of %W returns to %W", newest, path);
            return false;
        }
        Vhdx vhdx(path);
        // Disks that are not specified are opened too, since only their headers tell where the
        // chain goes on. One that cannot be opened therefore fails the load as well.
        if (!vhdx.open(0)) {
            SystemError error;
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Rct::loadRctIds: Unable to open %W: %s", path, error);
            return false;
        }
        std::wstring parent = vhdx.getParentPath();
        uint32_t blockSize = vhdx.blockSize();
        uint64_t virtualSize = vhdx.virtualSize();
        vhdx.close();
        // Only specified files get an entry, and each in the chain gets the same identifier. For a
        // chain C, B, A from newest to oldest with B not specified, A gets C as its child, while C
        // still names B as its parent.
        if (fileSet.isSpecifiedFile(path)) {
            RctDiskEntry& entry = table_[stripLongPathPrefix(path)];
            entry.rctId = rctId;
            entry.virtualSize = virtualSize;
            entry.blockSize = blockSize;
            entry.parentPath = parent;
            // The newest listed disk has no child to record here.
            if (!listed.empty())
                entry.childPath = tidyPath(listed);
            listed = path;
        }
        path = parent;
    }
    return true;
}

const RctDiskEntry* Rct::find(const std::wstring& path)
{
    std::lock_guard<std::mutex> hold(mutex_);
    // Keys are stored without the long path prefix, so both spellings of a path find the same
    // entry. The pointer leads into the table and is void once clear() or a new load has run; the
    // lock covers the lookup only.
    auto found = table_.find(stripLongPathPrefix(path));
    return found == table_.end() ? nullptr : &found->second;
}

void Rct::addEntryForTesting(const std::wstring& path, RctDiskEntry entry)
{
    std::lock_guard<std::mutex> hold(mutex_);
    table_[stripLongPathPrefix(path)] = std::move(entry);
}

std::wstring Rct::getTargetParentPath(const std::wstring& path)
{
    if (path.empty())
        return {};
    const VelmorOptions& opts = options();
    std::lock_guard<std::mutex> hold(mutex_);
    // A path that is itself a key is a source disk, and its parent is returned as recorded, even
    // when that is empty.
    auto found = table_.find(path);
    if (found != table_.end())
        return found->second.parentPath;
    // Otherwise the path is taken as one under the target: its source counterpart is looked up,
    // and the parent found there is carried over to the target path.
    found = table_.find(appendPath(opts.sourcePath, opts.fileSet.normalizePath(path)));
    if (found == table_.end() || found->second.parentPath.empty())
        return {};
    return appendPath(opts.targetPath, opts.fileSet.normalizePath(found->second.parentPath));
}

bool Rct::detectChildChanges()
{
    RctTable previous;
    if (!loadPreviousRctData(previous))
        return false;
    // Without a saved table there is nothing to compare with, which is no failure.
    if (previous.empty())
        return true;
    for (auto& [key, entry] : table_) {
        std::wstring current = key;
        // Ends the walk if the saved child links lead back to a disk already followed.
        std::set<std::wstring, PathLessNoCase> followed;
        while (followed.insert(current).second) {
            auto before = previous.find(current);
            if (before == previous.end())
                break;
            // Only the disk of the entry itself has a present child to compare. The disks followed
            // after it have left the table, so their child counts as gone.
            std::wstring child = samePath(current, key) ? entry.childPath : std::wstring();
            std::wstring old = before->second.childPath;
            // The chain is unchanged here, or ended at this disk last time, so nothing further
            // down has vanished.
            if (old.empty() || samePath(old, child))
                break;
            if (!child.empty())
                TAL_LOG(LogChannel::VELMOR, LogLevel::INFO,
                        "The child disk of %W changed from %W to %W, all allocated ranges in the old child disk will "
                        "be copied to %W",
                        current, fileNameOf(old), fileNameOf(child), fileNameOf(key));
            else
                TAL_LOG(LogChannel::VELMOR, LogLevel::INFO,
                        "The child disk of %W was previously %W and has been deleted, all allocated ranges in the old "
                        "child disk will be copied to %W",
                        current, fileNameOf(old), fileNameOf(key));
            // If the ranges of a vanished child cannot be found, the load fails; going on would
            // leave its data out of the copy without notice.
            if (!getExtentsFromFile(old, entry.mergeExtents))
                return false;
            // A chain of vanished disks is followed down to the newest of them.
            if (previous.count(old) == 0 || table_.count(old) != 0)
                break;
            // Example: the saved chain was A, B, C from oldest to newest and only A is left. The
            // ranges of B are added to A, then B is followed and those of C are added, and C,
            // having no child, ends the walk.
            current = old;
        }
        // Several vanished children may have held the same ranges.
        sortAndMergeExtents(entry.mergeExtents);
    }
    return true;
}

bool Rct::checkForBlockAllocation()
{
    const VelmorOptions& opts = options();
    for (auto& [key, entry] : table_) {
        std::wstring target = appendPath(opts.targetPath, opts.fileSet.normalizePath(key));
        // A disk that is missing on either side has nothing to compare, so its range lists are not
        // filled in here.
        if (!exists(key) || !exists(target))
            continue;
        std::vector<Extent> source, staged;
        if (!getVhdxAllocatedRanges(key, source)) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "checkForBlockAllocation: Failed to load extents from %W", key);
            return false;
        }
        saveExtentsDump(key, "SOURCE ALLOCATED BLOCKS", source);
        if (!getVhdxAllocatedRanges(target, staged)) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "checkForBlockAllocation: Failed to load extents from %W",
                    target);
            return false;
        }
        saveExtentsDump(target, "TARGET ALLOCATED BLOCKS", staged);
        // Source minus target: with 0 to 8 allocated in the source and 4 to 12 in the target, 0 to
        // 4 is new.
        entry.newAllocations = subtractExtents(source, staged);
        saveExtentsDump(key, "NEW BLOCK ALLOCATIONS", entry.newAllocations);
        // The reverse difference, target minus source: 8 to 12 in the same example.
        entry.unmappedBlocks = subtractExtents(staged, source);
        saveExtentsDump(key, "UNMAPPED BLOCKS", entry.unmappedBlocks);
        // The lists are moved only now, because both differences and the dumps above still read
        // them.
        entry.sourceAllocated = std::move(source);
        entry.targetAllocated = std::move(staged);
    }
    return true;
}

bool Rct::loadPreviousRctData(RctTable& previous)
{
    std::wstring file = dataFile(L"rct-data");
    std::string text;
    if (!platform::files().readFile(toNarrowString(file), text)) {
        SystemError error;
        // No file (nor data directory) yet: no job has saved a table.
        if (error.isNotFound())
            return true;
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "saveRctData: Failed to open %W for reading: %s", file, error);
        return false;
    }
    std::vector<std::string> lines;
    splitString(lines, text, "\n", false);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string& line = lines[i];
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        // A line that does not parse cannot say which ranges earlier jobs still owe: the load fails and the job
        // copies without change tracking.
        std::vector<std::string> fields;
        splitString(fields, line, "|", false);
        // A line has exactly five fields: path, identifier, virtual size, parent, child. With any
        // other count the size stays empty and the check below refuses the line.
        const std::string& size = fields.size() == 5 ? fields[2] : std::string();
        bool digits = !size.empty() && size.find_first_not_of("0123456789") == std::string::npos;
        auto virtualSize = digits ? parseUnsignedLongLong(size) : std::nullopt;
        if (!virtualSize || fields[0].empty()) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "loadPreviousRctData: Line %u of %W is not valid: %s", i + 1,
                    file, line);
            return false;
        }
        // The block size is not part of a saved line, so it is not set here.
        RctDiskEntry entry;
        entry.rctId = fields[1];
        entry.virtualSize = *virtualSize;
        entry.parentPath = toWString(fields[3]);
        entry.childPath = toWString(fields[4]);
        previous[tidyPath(toWString(fields[0]))] = std::move(entry);
    }
    return true;
}

bool Rct::saveRctData()
{
    // An empty table leaves the saved one and the extent files as they are, so the ranges still
    // owed stay available to a later job.
    if (table_.empty())
        return true;
    std::string text;
    for (const auto& [key, entry] : table_)
        text += toNarrowString(key) + "|" + entry.rctId + "|" + std::to_string(entry.virtualSize) + "|" +
                toNarrowString(entry.parentPath) + "|" + toNarrowString(entry.childPath) + "\n";
    std::wstring file = dataFile(L"rct-data");
    // Written whole or not at all, so that a crash never leaves a torn table for the next job.
    if (!platform::files().writeFileAtomically(toNarrowString(file), text, kDataFileMode)) {
        SystemError error;
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "saveRctData: Failed to open %W for writing: %s", file, error);
        return false;
    }
    // Deleted only after the new table is in place: in the reverse order, a failed write would
    // leave the old table without the ranges it still needs. A file that cannot be deleted is
    // logged and does not change the result.
    for (const std::string& name : dataFilesStartingWith("extents-")) {
        std::wstring path = dataFile(toWString(name));
        if (!platform::files().unlink(toNarrowString(path))) {
            SystemError error;
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "saveRctData: Failed to delete %W: %s", path, error);
        }
    }
    return true;
}

void Rct::saveExtentsDump(const std::wstring& diskPath, const std::string& title, const std::vector<Extent>& extents)
{
    const std::string& job = options().jobName;
    // Dumps are named after the job, so without a job name none is written.
    if (job.empty())
        return;
    // The job name becomes a file name in the data directory and must not lead anywhere else.
    if (job.find_first_of("\\/") != std::string::npos || job.find("..") != std::string::npos) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                "saveExtentsDump: The job name %s is not a plain file name, the %s of %W are not saved", job, title,
                diskPath);
        return;
    }
    // The result is not needed: if the folder cannot be made, opening the file below fails and the
    // dump is left out. A dump never fails the job.
    makeDataDirectory();
    std::wstring file = dataFile(toWString(job + ".extents"));
    auto stream = platform::files().openAppend(toNarrowString(file), kDataFileMode);
    if (!stream)
        return;
    // The file is opened for appending, so the dumps of one job follow each other; title and disk
    // path tell the blocks apart.
    std::string block = "========== BEGIN " + title + " ==========\n" + toNarrowString(diskPath) + "\n" +
                        extentLines(extents) + "========== END " + title + " ==========\n";
    stream->write(block.data(), block.size());
    stream->close();
}

void Rct::pruneExtentsDumps()
{
    std::vector<platform::FolderEntry> entries;
    if (!platform::files().listFolder(toNarrowString(options().dataDirectory), entries))
        return;
    // Newest job first; a second file of the same job number is left alone.
    std::map<uint64_t, std::pair<std::wstring, uint64_t>, std::greater<uint64_t>> dumps;
    for (const platform::FolderEntry& entry : entries) {
        const std::string& name = entry.name;
        if (entry.isDirectory || !startsWithNoCase(name, "Job_") || !endsWithNoCase(name, ".extents"))
            continue;
        // The search starts behind the four characters of "Job_". For "Job_12.extents" it stops at
        // 6, and the two characters from 4 on give job 12; a result of 4 means that no digit
        // follows.
        size_t digits = name.find_first_not_of("0123456789", 4);
        // A name without a job number sorts nowhere; it is not this engine's dump and stays.
        auto number = digits > 4 ? parseUnsignedLongLong(name.substr(4, digits - 4)) : std::nullopt;
        if (!number)
            continue;
        std::wstring path = dataFile(toWString(name));
        platform::FileStatus status;
        if (!platform::files().getStatus(toNarrowString(path), status))
            continue;
        dumps.emplace(*number, std::make_pair(path, status.size));
    }
    uint64_t count = 0, size = 0;
    bool removing = false;
    for (const auto& [number, dump] : dumps) {
        ++count;
        size += dump.second;
        // The newest dump stays whatever its size. Once one dump is over a limit, the older ones
        // go too, even small ones: with 60, 30, 20 and 1 MiB the sums are 60, 90 and 110, so the
        // third and the fourth are removed.
        if (!removing && (count == 1 || (count < kDumpCountLimit && size < kDumpSizeLimit)))
            continue;
        removing = true;
        TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Removing old extent file %W", dump.first);
        platform::files().unlink(toNarrowString(dump.first));
    }
}

bool getExtentsFromFile(const std::wstring& diskPath, std::vector<Extent>& extents)
{
    const VelmorOptions& opts = options();
    // The key locates the disk under the target path and also identifies it in the first line of a
    // saved extent file.
    std::wstring key = opts.fileSet.normalizePath(diskPath);
    std::wstring staged = appendPath(opts.targetPath, key);
    // The staged copy is preferred while it exists; the saved files are the fallback for when it
    // has gone.
    if (exists(staged)) {
        std::vector<Extent> found;
        if (!getVhdxAllocatedRanges(staged, found)) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                    "getExtentsFromFile: Unable to get the list of allocated blocks in %W, which has been removed "
                    "since the previous backup",
                    staged);
            return false;
        }
        if (!makeDataDirectory()) {
            SystemError error;
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "getExtentsFromFile: Unable to create directory %W: %s",
                    opts.dataDirectory, error);
            return false;
        }
        std::wstring file;
        // Takes the lowest number not yet in use, so a file saved for another disk is not
        // overwritten.
        for (uint64_t n = 0;; ++n) {
            file = dataFile(L"extents-" + std::to_wstring(n));
            if (!exists(file))
                break;
        }
        // Kept until a job succeeds, so that a retry finds the ranges even after the staged copy is gone.
        if (!platform::files().writeFileAtomically(toNarrowString(file),
                                                   toNarrowString(key) + "\n" + extentLines(found), kDataFileMode)) {
            SystemError error;
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                    "getExtentsFromFile: Unable to open %W for writing to save the list of extents for %W: %s", file,
                    staged, error);
            return false;
        }
        // Appended, not assigned: the caller collects the ranges of several vanished disks in one
        // list. They are added only once the file is saved.
        extents.insert(extents.end(), found.begin(), found.end());
        return true;
    }
    for (const std::string& name : dataFilesStartingWith("extents-")) {
        std::wstring file = dataFile(toWString(name));
        std::string text;
        if (!platform::files().readFile(toNarrowString(file), text)) {
            SystemError error;
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "getExtentsFromFile: Unable to open %W for reading: %s", file,
                    error);
            return false;
        }
        std::vector<std::string> lines;
        splitString(lines, text, "\n", false);
        std::string first = lines.front();
        if (!first.empty() && first.back() == '\r')
            first.pop_back();
        // The first file whose key matches is used, and the rest are not read. A file that cannot
        // be read ends the search as a failure, since it might be the one for this disk.
        if (!samePath(toWString(first), key))
            continue;
        TAL_LOG(LogChannel::VELMOR, LogLevel::INFO,
                "Loading extents for %W from %W because the file does not exist on the staging disk", key, file);
        std::vector<Extent> found;
        if (!parseExtentLines(lines, found)) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "getExtentsFromFile: %W holds a line that is no extent", file);
            return false;
        }
        extents.insert(extents.end(), found.begin(), found.end());
        return true;
    }
    // Neither a staged copy nor a saved list exists. The ranges are unknown, which is not the same
    // as an empty list, so the caller is told of a failure.
    return false;
}
