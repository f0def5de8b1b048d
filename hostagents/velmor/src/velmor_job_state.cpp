// The job's state in the data directory on the target: read once before the copy (what to expect, whether a full
// scan or a full index is needed, when the previous snapshot was taken) and written once after a successful copy.
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/index_file_io.h"
#include "hostagents/velmor/src/job_state_files.h"
#include "hostagents/velmor/src/listing_index.h"
#include "hostagents/velmor/src/path_rules.h"
#include "hostagents/velmor/src/rct.h"
#include "hostagents/velmor/src/velmor_command.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/volume_map.h"
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/encoding.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kVelmorJobStateSource = "src\\VelmorCommand";
constexpr uint32_t kVelmorJobStateStateFileMode = 0644;

// Takes the error code as a parameter instead of asking for the last error, so that a caller can
// report a code it has chosen itself, as loadJobState does for a data directory name taken by
// something else.
[[noreturn]] void throwFailedFor(uint32_t code, const std::string& call, const std::wstring& object)
{
    ApiErrorMessage message(static_cast<int32_t>(code));
    message.formatFailedFor(call, object);
    throw VL_ExcT<2>(message, kVelmorJobStateSource, __LINE__);
}

// False whenever the status cannot be had, whatever the cause. The type is not looked at, so a
// directory counts as well.
bool fileExists(const std::wstring& path)
{
    platform::FileStatus status;
    return platform::files().getStatus(wideToUtf8(path), status);
}

bool readText(const std::wstring& path, std::string& text)
{
    return platform::files().readFile(wideToUtf8(path), text);
}

// Deletes a state file; a missing one is no failure.
void removeStateFile(const std::wstring& path) { removePath(path, kRemoveAsFile | kRemoveMissingIsSuccess); }

// Makes a marker file, whose mere existence is the message. False when it could not be written;
// the caller decides whether that matters.
bool createEmptyFile(const std::wstring& path)
{
    return platform::files().writeFileAtomically(wideToUtf8(path), std::string(), kVelmorJobStateStateFileMode);
}

// A whole line as a signed decimal number (an optional sign, then digits only).
bool readSigned(const std::string& text, int64_t& value)
{
    // strtoll would skip leading blanks without a word, so they are refused beforehand.
    if (text.empty() || text.find_first_of(" \t") == 0)
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // look like a failure of this call.
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    // "-5" passes; "12x" stops before the end, and "99999999999999999999" sets ERANGE, so both are
    // refused. The caller's value is left untouched on each refusal.
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return false;
    value = parsed;
    return true;
}

// The state files end their lines with "\r\n", and readSigned accepts no trailing character.
// "1700000000\r\n" becomes "1700000000"; a text without a line break is taken whole.
std::string firstLine(const std::string& text)
{
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// As a set, so that neither the order of the paths nor a duplicate counts as a change against the
// previous job.
std::set<std::wstring> tidiedPaths(const std::vector<std::wstring>& paths)
{
    std::set<std::wstring> tidied;
    for (const std::wstring& path : paths)
        tidied.insert(tidyPath(path));
    return tidied;
}

// Patterns need no tidying here, since parseCommandLine has tidied them before storing them.
std::set<std::wstring> asSet(const std::vector<std::wstring>& entries)
{
    return std::set<std::wstring>(entries.begin(), entries.end());
}

} // namespace

// Adds up total minus free space: volumes of 100 and 50 GB with 40 and 20 GB free give 90 GB. A
// volume that cannot be asked is logged and left out, so the sum may be too low but the job goes
// on.
uint64_t VelmorCommand::measureSourceUsedBytes()
{
    std::shared_ptr<VolumeMap> map = options_->getVolumeMap();
    if (map) {
        uint64_t used = 0;
        for (const auto& item : map->entries()) {
            uint64_t total = 0;
            uint64_t free = 0;
            if (!getDiskFreeSpace(item.second.mountPoint, total, free)) {
                SystemError error;
                LOG_WARN("GetDiskSpace(%W) failed: %s", item.second.mountPoint, error);
                continue;
            }
            used += total - free;
        }
        return used;
    }
    const std::wstring& root = options_->snapshotPath.empty() ? options_->sourcePath : options_->snapshotPath;
    uint64_t total = 0;
    uint64_t free = 0;
    if (!getDiskFreeSpace(root, total, free)) {
        SystemError error;
        LOG_WARN("GetDiskSpace(%W) failed: %s\n", root, error);
        return 0;
    }
    return total - free;
}

uint64_t VelmorCommand::specifiedFilesBytes()
{
    const std::wstring& root = options_->snapshotPath.empty() ? options_->sourcePath : options_->snapshotPath;
    uint64_t bytes = 0;
    for (const auto& item : options_->fileSet.specifiedFiles()) {
        std::wstring file = appendPath(root, item.first);
        platform::FileStatus status;
        // A specified file that is missing or cannot be asked adds nothing to the estimate and
        // raises no error here.
        if (!platform::files().getStatus(wideToUtf8(file), status))
            continue;
        // Looked up by the full path below the snapshot or source root, the same path whose status
        // was just read. A 10 GB disk file with a virtual size of 100 GB counts as 100 GB.
        const RctDiskEntry* disk = Rct::instance()->find(file);
        bytes += disk ? disk->virtualSize : status.size;
    }
    return bytes;
}

// Compares this job with what the last successful one left behind and sets fullScan, the start
// path differences and the kind of index from it. The state is read before the directory is
// created, so a first job simply finds none of the files.
void VelmorCommand::loadJobState()
{
    VelmorOptions& options = *options_;
    VelmorStatistics& statistics = *statistics_;
    // A block device has no files to list or index, so its size is both the used and the expected
    // amount, and the data directory is neither read nor created. saveJobState leaves early for
    // the same case.
    if (options.blockDeviceCopy) {
        const std::wstring& device = options.snapshotPath.empty() ? options.sourcePath : options.snapshotPath;
        uint64_t size = 0;
        if (!getBlockDeviceSize(device, &size)) {
            SystemError error;
            LOG_WARN("getBlockDeviceSize(%W) failed: %s", device, error);
            size = 0;
        }
        statistics.sourceUsedBytes = size;
        statistics.expectedBytes = size;
        return;
    }
    const std::wstring& data = options.dataDirectory;
    options.listingIndex = std::make_shared<ListingIndex>();
    options.listingIndex->load(appendPath(data, ListingIndex::kFileName), options.targetPath);

    // Stays at its initial values when disk_stats cannot be read, and the estimate below then
    // starts from those.
    PreviousDiskStats previous;
    std::string text;
    if (readText(appendPath(data, L"disk_stats"), text))
        previous = parseDiskStats(text);

    // Measured even when specified files decide the expected bytes, because saveJobState records
    // both numbers.
    uint64_t sourceUsed = measureSourceUsedBytes();
    statistics.sourceUsedBytes = sourceUsed;
    if (!options.fileSet.specifiedFiles().empty())
        statistics.expectedBytes = specifiedFilesBytes();
    else
        statistics.expectedBytes = expectedJobBytes(options.restore, previous, sourceUsed);

    // The index's previous time is the one known before this job's data directory is read; 0 means none given.
    int64_t previousTime = options.previousSnapshotTime != 0 ? options.previousSnapshotTime : options.lastBackupDate;
    // With neither a previous snapshot time nor a last backup date, the index gets the marker
    // value for no previous time instead of 0.
    if (previousTime == 0)
        previousTime = IndexFileIo::kNoPreviousTime;
    // Replaces options.previousSnapshotTime only when the line is a clean number; otherwise the
    // old value stays. previousTime was taken beforehand and does not change, so the index and the
    // copy may work from different times.
    if (readText(appendPath(data, L"last_snapshot_time"), text)) {
        std::string line = firstLine(text);
        int64_t value = 0;
        if (readSigned(line, value)) {
            options.previousSnapshotTime = value;
            LOG_DEBUG("Read last snapshot time of %:\n", value);
        } else {
            LOG_WARN("Failed converting '%s' into last snapshot date\n", line);
        }
    }

    std::set<std::wstring> previousStartPaths;
    std::set<std::wstring> previousPrunePaths;
    std::set<std::wstring> previousIncludes;
    std::set<std::wstring> previousExcludes;
    // Each list must be read by the counterpart of the function that writes it in saveJobState:
    // paths and patterns use different pairs.
    readPathListFile(appendPath(data, L"start_paths"), previousStartPaths);
    readPathListFile(appendPath(data, L"prune_paths"), previousPrunePaths);
    readListFile(appendPath(data, L"include_patterns"), previousIncludes);
    readListFile(appendPath(data, L"exclude_patterns"), previousExcludes);

    std::set<std::wstring> startPaths = tidiedPaths(options.fileSet.startPaths());
    // Compares only whether there are any, so it also holds when the last start path was dropped.
    // From {a} to none asks for a full scan; from {a, b} to {b, c} goes to the branch below, which
    // adds c and removes a.
    if (startPaths.empty() != previousStartPaths.empty()) {
        LOG_INFO("Start paths have been added, performing a full filesystem scan\n");
        options.fullScan = true;
    } else if (startPaths != previousStartPaths) {
        // Only the difference needs a walk of its own: the paths new to the set and the ones that left it.
        for (const std::wstring& path : startPaths) {
            // The comparison uses the tidied form, while the set receives the path as
            // normalizePath returns it.
            if (!previousStartPaths.count(path))
                options.fileSet.addedStartPaths.insert(options.fileSet.normalizePath(path));
        }
        for (const std::wstring& path : previousStartPaths) {
            if (!startPaths.count(path))
                options.fileSet.removedStartPaths.insert(options.fileSet.normalizePath(path));
        }
    }

    // One change is enough for a full scan, so the chain stops at the first and logs only that
    // one.
    if (tidiedPaths(options.fileSet.prunePaths()) != previousPrunePaths) {
        LOG_INFO("Prune paths have changed, performing a full filesystem scan\n");
        options.fullScan = true;
    } else if (asSet(options.includePatterns) != previousIncludes) {
        LOG_INFO("Include patterns have changed, performing a full filesystem scan\n");
        options.fullScan = true;
    } else if (asSet(options.excludePatterns) != previousExcludes) {
        LOG_INFO("Exclude patterns have changed, performing a full filesystem scan\n");
        options.fullScan = true;
    }

    std::wstring indexedMarker = appendPath(data, L"indexed");
    if (options.indexWriter) {
        // Full unless a marker shows that the last successful job finished an index.
        // forceFullIndex wins over the marker, which has to be looked at before it is removed
        // below.
        bool full = true;
        if (options.forceFullIndex) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Forcing full index creation");
        } else if (fileExists(indexedMarker)) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Incremental index creation");
            full = false;
        } else {
            TAL_LOG(LogChannel::VELMOR, LogLevel::INFO,
                    "Full index creation because the previous backup did not generate an index");
        }
        options.indexWriter->start(full, previousTime);
    }
    // Gone until this job has finished an index of its own: a failed job must not let the next one build on it.
    removeStateFile(indexedMarker);

    // saveJobState creates this marker after a job with ignoreCbt set or with an empty id list.
    // Until such a job has succeeded, each job with ids comes through here.
    if (!options.rctIds.empty() && !fileExists(rctUnmapMarkerPath(options))) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::INFO,
                "Forcing a low-splash backup because the previous backup did not handle unmapping VHDX blocks");
        options.setIgnoreCbt("fix bug 60717");
    }

    if (!createDirectories(data, 0755)) {
        // Fetched before any other call can replace it. A directory that already exists is the
        // normal case after the first job.
        uint32_t code = platform::getLastError();
        if (code != platform::ERROR_ALREADY_EXISTS && code != platform::ERROR_FILE_EXISTS)
            throwFailedFor(code, "CreateDirectory", data);
    }
    // Something else by that name is no data directory: every state file of this job would be lost.
    uint32_t attributes = platform::getFileAttributesW(data);
    // An existing file by that name passes the test above and is caught here, where it is reported
    // as already existing. If the attributes cannot be read at all, the system's own code is
    // reported.
    if (attributes == platform::INVALID_FILE_ATTRIBUTES || !(attributes & platform::FILE_ATTRIBUTE_DIRECTORY))
        throwFailedFor(attributes == platform::INVALID_FILE_ATTRIBUTES ? platform::getLastError()
                                                                       : platform::ERROR_ALREADY_EXISTS,
                       "CreateDirectory", data);
    // Adds the two attributes to those already present. The result is not looked at: a directory
    // that stays visible does not stop the job.
    platform::setFileAttributesW(data, attributes | platform::FILE_ATTRIBUTE_HIDDEN | platform::FILE_ATTRIBUTE_SYSTEM);
}

// Leaves behind what loadJobState of the next job compares against. It must run only after a
// successful copy: after a failed one the old lists have to stay, so that the next job still sees
// every change since the last success.
void VelmorCommand::saveJobState()
{
    VelmorOptions& options = *options_;
    const VelmorStatistics& statistics = *statistics_;
    if (options.blockDeviceCopy)
        return;
    const std::wstring& data = options.dataDirectory;

    // Large enough for the longest line: five numbers of at most 20 digits, four separators of two
    // characters, the line end and the terminator make 111 bytes.
    char line[160];
    std::snprintf(line, sizeof line, "%" PRIu64 ", %" PRIu64 ", %" PRIu64 ", %" PRIu64 ", %" PRIu64 "\r\n",
                  statistics.sourceUsedBytes.load(), statistics.expectedBytes.load(), statistics.examinedBytes.load(),
                  statistics.examinedFiles.load(), statistics.examinedDirectories.load());
    // When the file cannot be opened the numbers are skipped; they only serve the next job's
    // estimate.
    if (auto stream =
            platform::files().openAppend(wideToUtf8(appendPath(data, L"disk_stats")), kVelmorJobStateStateFileMode)) {
        stream->write(line, std::char_traits<char>::length(line));
        stream->close();
    }

    std::wstring snapshotTimeFile = appendPath(data, L"last_snapshot_time");
    // 0 means that no snapshot time was found. The time is then removed instead of written, and
    // the existence check comes first because removePath is called here without the flag that
    // forgives a missing file.
    if (snapshotCreationTime != 0) {
        platform::files().writeFileAtomically(
            wideToUtf8(snapshotTimeFile), std::to_string(snapshotCreationTime) + "\r\n", kVelmorJobStateStateFileMode);
        LOG_DEBUG("Wrote last snapshot time %:\n", snapshotCreationTime);
    } else if (fileExists(snapshotTimeFile) && !removePath(snapshotTimeFile, kRemoveAsFile)) {
        // A stale time would make the next job trust changes since a snapshot that this job did not take.
        throwFailedFor(platform::getLastError(), "DeleteFile", snapshotTimeFile);
    }

    // Without it the next job only lists the target in full again.
    if (options.listingIndex && !options.listingIndex->save()) {
        SystemError error;
        LOG_WARN("Failed to keep the target's listings for the next job: %s\n", error);
    }

    writeWideListFile(appendPath(data, L"start_paths"), options.fileSet.startPaths());
    writeWideListFile(appendPath(data, L"prune_paths"), options.fileSet.prunePaths());
    writeListFile(appendPath(data, L"include_patterns"), options.includePatterns);
    writeListFile(appendPath(data, L"exclude_patterns"), options.excludePatterns);

    std::wstring indexedMarker = appendPath(data, L"indexed");
    if (options.indexWriter) {
        // The index must be finished and closed before its size verdict is read, and the marker
        // comes last, so that an exception on the way leaves no marker.
        options.indexWriter->finish();
        options.indexWriter->close();
        // An index dropped for its size is no base for an incremental one: the catalog would miss what it held.
        if (options.indexWriter->exceededLimit())
            removeStateFile(indexedMarker);
        else
            createEmptyFile(indexedMarker);
    } else {
        // loadJobState has removed the marker already; a missing file is no failure, so repeating
        // it does no harm. Without an index from this job the next one has to build a full one.
        removeStateFile(indexedMarker);
    }

    if (options.rctGiven) {
        Rct::instance()->saveRctData();
        Rct::instance()->pruneExtentsDumps();
        // The marker is made when the ids are empty or change tracking was ignored. A job that
        // used change tracking with ids leaves it as it is, and a job without the rct option does
        // not come here.
        if (options.rctIds.empty() || options.ignoreCbt) {
            std::wstring marker = rctUnmapMarkerPath(options);
            // A failure only warns: the next job with ids finds no marker and calls setIgnoreCbt
            // again.
            if (!createEmptyFile(marker)) {
                SystemError error;
                TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Unable to create file %W: %s", marker, error);
            }
        }
    }
}
