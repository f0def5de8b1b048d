/*
 * Takes exclusive or slot-limited hold of shared volumes through files kept open in their root
 * folders, the open handle being the lock. acquireLock and acquireSlot run the same loop: they
 * gather markers in a local Entry array and, when a volume is refused, close them all, ask
 * mayWait, sleep and start over. A complete array moves into the object through replace(), and
 * forget() closes it again. countHeldFiles tells files in use from abandoned ones by trying to
 * open them.
 */
#include "hostagents/zurozira/vss/backup/csv_lock.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/config_numbers.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <mutex>
#include <random>

using namespace platform;

namespace {

constexpr const char* kLockMarkerName = ".TalvoroCsvLock";
constexpr const char* kIncrementalSlotName = ".TalvoroIncrementalSlot";
constexpr const char* kFullBackupSlotName = ".TalvoroFullBackupSlot";
// Delete-on-close makes closing the handle the whole release: nothing here deletes a marker by
// name.
constexpr uint32_t kMarkerFlags =
    FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN;
// However many slots a hand-edited setting asks for, one attempt opens at most this many markers.
constexpr int64_t kMostSlotsPerKind = 1024;

std::string joined(const std::vector<std::string>& volumes)
{
    std::string text;
    for (const std::string& volume : volumes)
        text += (text.empty() ? "" : ", ") + volume;
    return text;
}

// File names are appended to the volume text, which ends in a separator; one that lacks it would put the files
// beside the volume's folder instead of in it.
std::wstring fileOnVolume(const std::string& volume, const std::string& name)
{
    std::wstring path = utf8ToWide(volume);
    // Without the separator, "C:\ClusterStorage\Volume1" and ".TalvoroCsvLock" would give
    // C:\ClusterStorage\Volume1.TalvoroCsvLock. An empty volume gets none, which leaves a bare
    // file name.
    if (!path.empty() && path.back() != L'\\')
        path += L'\\';
    return path + utf8ToWide(name);
}

// A setting read as a decimal number, the key's default when it is none.
int64_t configNumber(int keyId, int64_t defaultValue)
{
    int64_t number = 0;
    return parseDecimal(ConnectorConfig::instance()->getValue(keyId), number) ? number : defaultValue;
}

int64_t secondsSince(int64_t startMs) { return (steadyMs() - startMs) / 1000; }

// Whether the job name can be part of an owner file's name without leading it out of the volume's root folder.
bool fitsAFileName(const std::string& name)
{
    // The cast matters where char is signed: bytes of non-ASCII UTF-8 letters would be negative,
    // fall below 0x20 and get the name refused.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos)
            return false;
    return true;
}

} // namespace

void CsvLock::Entry::clear()
{
    // The owner file goes first, so whoever obtains the marker next finds it already gone.
    // Resetting each handle lets the destructor call clear() again without a second close.
    for (HANDLE* handle : {&ownerHandle, &markerHandle}) {
        if (*handle != nullptr && *handle != INVALID_HANDLE_VALUE)
            closeHandle(*handle);
        *handle = INVALID_HANDLE_VALUE;
    }
    markerPath.clear();
}

CsvLock::CsvLock(const std::string& jobName) : jobName_(jobName)
{
    if (!computerNameNetBios(computerName_))
        computerName_.clear();
}

CsvLock::~CsvLock() { release(); }

uint32_t CsvLock::retryDelayMs()
{
    static std::mutex generatorMutex;
    std::lock_guard<std::mutex> lock(generatorMutex);
    static std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<uint32_t>(3500, 9500)(generator);
}

// Needs a marker that is already open. Job "nightly" on NODE1 gets the owner file
// .TalvoroCsvLock-NODE1-nightly for the exclusive lock; if that open fails, the volume is held all
// the same.
void CsvLock::hold(Entry& entry, const std::wstring& markerPath, HANDLE marker) const
{
    entry.markerPath = markerPath;
    entry.markerHandle = marker;
    // The owner file only names the holder for whoever looks at the volume: the marker alone holds.
    if (fitsAFileName(jobName_))
        entry.ownerHandle = createFileW(markerPath + utf8ToWide("-" + computerName_ + "-" + jobName_), GENERIC_READ, 0,
                                        OPEN_ALWAYS, kMarkerFlags);
}

bool CsvLock::mayWait(const char* what) const
{
    // A thread without a session waits on. The question is asked only between attempts, so a
    // cancellation during the sleep is noticed once the next attempt has failed.
    SessionContext* session = SessionContext::getCurrent();
    if (!session || !session->isCancelled())
        return true;
    TAL_LOG(LogChannel::CSV, LogLevel::INFO, "CsvLock: Stopped waiting for %s: the job was cancelled", what);
    return false;
}

void CsvLock::forget()
{
    entries_.reset();
    entryCount_ = 0;
    slotNumber_ = 0;
    volumes_.clear();
    heldKind_ = kNothing;
}

void CsvLock::replace(Entries entries, size_t count, const std::vector<std::string>& volumes, int32_t kind)
{
    // The assignment destroys the former array, closing what the object held until now.
    // slotNumber_ is left alone because acquireSlot has set it before the call.
    entries_ = std::move(entries);
    entryCount_ = count;
    volumes_ = volumes;
    heldKind_ = kind;
}

bool CsvLock::acquireLock(const std::vector<std::string>& volumes)
{
    const size_t n = volumes.size();
    Entries entries(new Entry[n]);
    const std::string names = joined(volumes);
    TAL_LOG(LogChannel::CSV, LogLevel::TRACE, "CsvLock: Waiting to acquire CSV lock for %s", names);
    const int64_t startMs = steadyMs();
    uint32_t delay = 0;
    // i moves only on success. With three volumes and the second refused, i is 1 and delay is set;
    // the next turn closes the first marker, sleeps and begins again at 0. An empty list succeeds
    // at once.
    for (size_t i = 0; i < n;) {
        if (delay != 0) {
            for (size_t e = 0; e < n; ++e)
                entries[e].clear();
            if (!mayWait("the CSV lock")) {
                forget();
                return false;
            }
            sleepMs(delay);
            delay = 0;
            i = 0;
        }
        const std::wstring markerPath = fileOnVolume(volumes[i], kLockMarkerName);
        // Share mode 0 makes the lock: while this handle is open, another job's open here fails.
        // OPEN_ALWAYS also accepts a marker that was left behind.
        HANDLE marker = createFileW(markerPath, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS, kMarkerFlags);
        if (marker != INVALID_HANDLE_VALUE) {
            // Owner files of holders that died would otherwise stay for good.
            countHeldFiles(volumes[i], {std::string(kLockMarkerName) + "-"});
            hold(entries[i], markerPath, marker);
            ++i;
            continue;
        }
        SystemError error;
        delay = retryDelayMs();
        // Access denied is treated like a sharing violation, as Windows returns it for a file
        // whose deletion is pending. Other errors are retried too, so a volume that never opens
        // keeps the job waiting until it is cancelled.
        if (error.code() == ERROR_SHARING_VIOLATION || error.code() == ERROR_ACCESS_DENIED)
            TAL_LOG(LogChannel::CSV, LogLevel::TRACE,
                    "CsvLock: Failed to acquire CSV lock on volume %s because another job holds the lock; retrying "
                    "after %ums",
                    volumes[i], delay);
        else
            TAL_LOG(LogChannel::CSV, LogLevel::WARN, "CsvLock: Failed to acquire CSV lock on volume %s: %s, retrying",
                    volumes[i], error);
    }
    replace(std::move(entries), n, volumes, kExclusiveLock);
    TAL_LOG(LogChannel::CSV, LogLevel::INFO, "CsvLock: Acquired CSV lock for %s after %d seconds", names,
            static_cast<int>(secondsSince(startMs)));
    // Set after the wait, so release() reports how long the lock was held, not how long it took to
    // get.
    acquiredAtMs_ = steadyMs();
    return true;
}

int64_t CsvLock::countHeldFiles(const std::string& volume, const std::vector<std::string>& prefixes) const
{
    FindData data;
    HANDLE search = findFirstFileExW(fileOnVolume(volume, "*"), data, false);
    if (search == INVALID_HANDLE_VALUE)
        return getLastError() == ERROR_FILE_NOT_FOUND ? 0 : -1;
    // Names are collected first and probed after the search is closed, because probing can delete
    // files from the folder being listed.
    std::vector<std::string> candidates;
    do {
        const std::string name = wideToUtf8(data.name);
        if (std::none_of(prefixes.begin(), prefixes.end(),
                         [&](const std::string& prefix) { return name.rfind(prefix, 0) == 0; }))
            continue;
        // Our own owner files are not counted (with an empty job name, nothing is), nor probed.
        if (findNoCase(name, jobName_) != std::string::npos)
            continue;
        candidates.push_back(name);
    } while (findNextFileW(search, data));
    findClose(search);

    int64_t held = 0;
    for (const std::string& name : candidates) {
        // A file its holder still has open refuses this open; one a killed holder left opens, and closing it
        // removes it.
        HANDLE probe = createFileW(fileOnVolume(volume, name), GENERIC_READ, 0, OPEN_EXISTING, kMarkerFlags);
        if (probe != INVALID_HANDLE_VALUE) {
            closeHandle(probe);
            TAL_LOG(LogChannel::CSV, LogLevel::DEBUG, "CsvLock: Removed %s%s, which no job holds", volume, name);
        } else if (getLastError() == ERROR_SHARING_VIOLATION) {
            // Only a sharing violation proves a holder. A file that vanished between listing and
            // probe gives another error and is not counted.
            ++held;
        }
    }
    return held;
}

bool CsvLock::acquireSlot(const std::vector<std::string>& volumes, int32_t kind)
{
    const bool incremental = kind == kIncrementalSlot;
    const char* kindText = incremental ? "incremental" : "full backup";
    const char* markerName = incremental ? kIncrementalSlotName : kFullBackupSlotName;
    const int countKey = incremental ? kConfigCsvIncrementalSlots : kConfigCsvFullSlots;
    const int64_t countDefault = incremental ? 4 : 1;

    const size_t n = volumes.size();
    Entries entries(new Entry[n]);
    const std::string names = joined(volumes);
    TAL_LOG(LogChannel::CSV, LogLevel::TRACE, "CsvLock: Waiting to acquire %s CSV slot for %s", kindText, names);
    const int64_t startMs = steadyMs();
    const std::string what = std::string(kindText) + " CSV slot";
    uint32_t delay = 0;
    for (size_t i = 0; i < n;) {
        if (delay != 0) {
            for (size_t e = 0; e < n; ++e)
                entries[e].clear();
            if (!mayWait(what.c_str())) {
                forget();
                return false;
            }
            sleepMs(delay);
            delay = 0;
            i = 0;
        }
        // Read at every attempt, so that a change takes effect while a job waits.
        const int64_t maxSlots = configNumber(kConfigCsvMaxSlots, 100);
        // A setting of 5000 is cut to 1024. With zero or less the slot loop never runs, and the
        // job waits until the setting changes or it is cancelled.
        const int64_t count = std::min(configNumber(countKey, countDefault), kMostSlotsPerKind);

        HANDLE marker = INVALID_HANDLE_VALUE;
        std::wstring markerPath;
        // Takes the lowest slot that opens: with four slots and 1 and 2 in use, slot 3. Each
        // volume is searched on its own, so the numbers may differ between volumes.
        for (int64_t j = 1; j <= count && marker == INVALID_HANDLE_VALUE; ++j) {
            markerPath = fileOnVolume(volumes[i], markerName + std::string("-slot") + std::to_string(j));
            marker = createFileW(markerPath, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS, kMarkerFlags);
            if (marker != INVALID_HANDLE_VALUE)
                slotNumber_ = static_cast<uint32_t>(j);
        }
        if (marker == INVALID_HANDLE_VALUE) {
            delay = retryDelayMs();
            TAL_LOG(LogChannel::CSV, LogLevel::TRACE, "CsvLock: Failed to acquire %s CSV slot on volume %s; retrying "
                    "after %ums", kindText, volumes[i], delay);
            continue;
        }

        // Counted after the marker is opened, so two jobs arriving together see each other instead
        // of both finding room. This job's own marker counts too, unless its name contains the job
        // name. Another job can add both a marker and an owner file: at a limit of 100, 49 such
        // pairs give 99 and pass, 50 give 101 and are refused.
        const int64_t held = countHeldFiles(volumes[i], {kIncrementalSlotName, kFullBackupSlotName});
        // Tested before the unsigned comparison, where -1 would become a huge count. A folder that
        // cannot be listed costs only a warning: the slot is kept.
        if (held < 0) {
            SystemError error;
            TAL_LOG(LogChannel::CSV, LogLevel::WARN, "CsvLock: Failed to enumerate files in %s: %s",
                    wideToUtf8(fileOnVolume(volumes[i], "*")), error);
        } else if (static_cast<uint64_t>(held) > static_cast<uint64_t>(maxSlots)) {
            delay = retryDelayMs();
            TAL_LOG(LogChannel::CSV, LogLevel::TRACE,
                    "CsvLock: Failed to acquire %s CSV slot on volume %s because the total slot count is limited to "
                    "%u; retrying after %ums",
                    kindText, volumes[i], static_cast<uint32_t>(maxSlots), delay);
            // This marker is not in entries yet, so the clearing at the top of the loop would miss
            // it.
            closeHandle(marker);
            slotNumber_ = 0;
            continue;
        }
        hold(entries[i], markerPath, marker);
        ++i;
    }
    // Any kind other than 2 is stored as kFullBackupSlot, so release() finds its case in the
    // switch.
    replace(std::move(entries), n, volumes, incremental ? kIncrementalSlot : kFullBackupSlot);
    TAL_LOG(LogChannel::CSV, LogLevel::INFO, "CsvLock: Acquired %s CSV slot %u for %s after %d seconds", kindText,
            slotNumber_, names, static_cast<int>(secondsSince(startMs)));
    acquiredAtMs_ = steadyMs();
    return true;
}

void CsvLock::release()
{
    // entries_ is null after forget(), so a second release, such as the destructor's after an
    // explicit one, logs nothing.
    if (entries_) {
        const int seconds = static_cast<int>(secondsSince(acquiredAtMs_));
        const std::string names = joined(volumes_);
        switch (heldKind_) {
        case kExclusiveLock:
            TAL_LOG(LogChannel::CSV, LogLevel::INFO, "CsvLock: Releasing CSV lock for %s after %d seconds\n", names,
                    seconds);
            break;
        case kIncrementalSlot:
            TAL_LOG(LogChannel::CSV, LogLevel::INFO, "CsvLock: Releasing incremental CSV slot %u for %s after %d "
                    "seconds\n", slotNumber_, names, seconds);
            break;
        case kFullBackupSlot:
            TAL_LOG(LogChannel::CSV, LogLevel::INFO, "CsvLock: Releasing full CSV slot %u for %s after %d seconds\n",
                    slotNumber_, names, seconds);
            break;
        default: break;
        }
    }
    forget();
}
