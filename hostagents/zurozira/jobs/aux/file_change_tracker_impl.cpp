/*
 * Client side of the activity-monitor service: it caches the tracked files with their bitmaps,
 * picks and fetches the bitmap for an incremental copy, and starts or ends tracking. The cache is
 * filled by one listing, through queryTrackedFiles; afterwards starts, stops and deletions adjust
 * it once the service has reported success. Operations that need the service open a binding of
 * their own for the length of the call. lock_ guards the cache and the block size ranges, and is
 * taken inside the small cache helpers, so it must not be held when one of them is called.
 */
#include "hostagents/zurozira/jobs/aux/file_change_tracker_impl.h"

#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/file_size.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/activity_monitor_binding.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {

// 100-ns intervals per second, and seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000ull;
constexpr uint64_t kEpochDifferenceSeconds = 11644473600ull;
// The name buffers of the listing, in characters.
constexpr uint32_t kNameLength = 32767;
// Without a range for the file's size.
constexpr uint32_t kFallbackBlockSize = 65536;

SystemError statusText(uint32_t status) { return SystemError(static_cast<int32_t>(status)); }

// The cache holds names without the "\\?\" prefix; a caller's path with it names the same file.
std::wstring cacheKey(const std::wstring& path) { return path.compare(0, 4, L"\\\\?\\") == 0 ? path.substr(4) : path; }

// Either code is the normal end of a listing; other non-zero statuses are failures.
bool endsList(uint32_t status)
{
    return status == platform::ERROR_NO_MORE_FILES || status == platform::ERROR_NO_MORE_ITEMS;
}

// An unsigned decimal number, all of the text; anything else (empty, a sign, an overflow) is a bad cast.
uint64_t parseUnsigned(const std::string& text)
{
    if (text.empty())
        throw std::bad_cast();
    uint64_t value = 0;
    for (char c : text) {
        // The digit test comes first, so the subtraction cannot go negative, and the limit is
        // tested before multiplying, so the value never wraps. With 1844674407370955161 read so
        // far, a next digit 5 still passes and gives the largest 64-bit number, while a 6 is
        // refused.
        if (c < '0' || c > '9' || value > (std::numeric_limits<uint64_t>::max() - (c - '0')) / 10)
            throw std::bad_cast();
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// The fetched bytes are a bitmap only with the service's magic and header size, and with every byte of bits that
// the header names inside the buffer.
bool isServiceBitmap(const ChangeBitmap& bitmap)
{
    // The size is tested before the magic is compared, so a buffer shorter than a header is
    // rejected without being read.
    if (bitmap.size() < ChangeBitmap::kHeaderSize || std::memcmp(bitmap.data(), "EBRb", 4) != 0 ||
        !bitmap.isWellFormed())
        return false;
    // The count of bit bytes is kept in 64 bits, so adding the header size to it cannot wrap and
    // let an oversized count through.
    const uint64_t bitBytes = platform::loadLe(bitmap.data() + 64, 4);
    return ChangeBitmap::kHeaderSize + bitBytes <= bitmap.size();
}

} // namespace

bool FileChangeTrackerImpl::PathLess::operator()(const std::wstring& a, const std::wstring& b) const
{
    // Paths that compareNoCase finds equal share one cache entry.
    return compareNoCase(a, b) < 0;
}

bool FileChangeTrackerImpl::queryTrackedFiles()
{
    if (loaded_.load())
        return true;
    // One failed open is remembered: while this flag is down, calls return false at once instead
    // of trying the service again.
    if (!serviceAvailable_.load())
        return false;
    ActivityMonitorBinding binding;
    if (!binding.open()) {
        serviceAvailable_.store(false);
        return false;
    }
    std::lock_guard<std::mutex> hold(lock_);
    // Two threads can both pass the unlocked test above; the second to get the lock finds the
    // cache loaded and must not list again.
    if (!loaded_.load()) {
        trackedFiles_.clear();
        // Set before the listing, so a listing that fails or throws is not repeated, and whatever
        // it had gathered stays in use. Another thread may see the flag while the listing still
        // runs, but its lookups wait for lock_ and so see the finished cache.
        loaded_.store(true);
        try {
            listTrackedFiles(binding.client());
        } catch (const std::exception&) {
            LOG_WARN("Caught runtime exception while initializing tracked file details\n");
        }
    }
    return true;
}

void FileChangeTrackerImpl::listTrackedFiles(platform::ActivityMonitorClient& client)
{
    // The same context variable goes into each call and nothing here changes it; the loop ends
    // only on a status, either the end of the list or a failure. The inner loop does the same with
    // a context of its own for each file.
    uint64_t fileContext = 0;
    for (;;) {
        std::wstring name;
        uint64_t fileId = 0;
        GUID volume{};
        uint32_t status = client.listFiles(fileContext, fileId, volume, kNameLength, name);
        if (endsList(status))
            return;
        if (status != 0) {
            LOG_WARN("Failed to query list of tracked files, status: %s\n", statusText(status));
            return;
        }
        name = cacheKey(name);
        // The entry is made before the bitmaps are listed, so a file whose bitmaps cannot be
        // listed still counts as tracked, and selectBitmap answers "no bitmaps" for it.
        TrackedFile& file = trackedFiles_[name];
        file.volumeGuid = volume;
        file.fileId = fileId;
        uint64_t bitmapContext = 0;
        for (;;) {
            platform::BitmapInfo info;
            std::wstring bitmapPath;
            uint32_t listed = client.listBitmaps(volume, fileId, bitmapContext, info, kNameLength, bitmapPath);
            if (endsList(listed))
                break;
            if (listed != 0) {
                LOG_WARN("Failed to list bitmaps for file: %W, status = %d\n", name, static_cast<int32_t>(listed));
                // Gives up on this file's bitmaps only; the outer loop goes on with the next file.
                break;
            }
            // The creation time as key keeps the bitmaps in order of age: selectBitmap relies on
            // the first being the oldest, deleteBitmaps on the last being the newest.
            file.bitmaps.emplace(info.creationDate, BitmapEntry{info.size, info.creationDate, info.bitmapId});
        }
    }
}

bool FileChangeTrackerImpl::isTracked(const std::wstring& path)
{
    // Looks only at what is cached and does not fill the cache, so paths read as not tracked until
    // queryTrackedFiles has run.
    std::lock_guard<std::mutex> hold(lock_);
    return trackedFiles_.count(cacheKey(path)) != 0;
}

bool FileChangeTrackerImpl::cachedIdentity(const std::wstring& path, GUID& volumeGuid, uint64_t& fileId)
{
    std::lock_guard<std::mutex> hold(lock_);
    auto found = trackedFiles_.find(cacheKey(path));
    // On false the caller's volume and file id are left as they were.
    if (found == trackedFiles_.end())
        return false;
    volumeGuid = found->second.volumeGuid;
    fileId = found->second.fileId;
    return true;
}

FileChangeTrackerImpl::Bitmaps FileChangeTrackerImpl::bitmapsOf(const std::wstring& path)
{
    std::lock_guard<std::mutex> hold(lock_);
    auto found = trackedFiles_.find(cacheKey(path));
    // Returns a copy, so callers can walk it without the lock while entries are removed from the
    // cache. A path that is not tracked gives an empty map.
    return found == trackedFiles_.end() ? Bitmaps() : found->second.bitmaps;
}

void FileChangeTrackerImpl::removeBitmapEntry(const std::wstring& path, uint64_t bitmapId)
{
    std::lock_guard<std::mutex> hold(lock_);
    auto found = trackedFiles_.find(cacheKey(path));
    if (found == trackedFiles_.end())
        return;
    Bitmaps& bitmaps = found->second.bitmaps;
    for (auto it = bitmaps.begin(); it != bitmaps.end(); ++it) {
        // The map is keyed by time, so an id has to be searched for. The loop must stop after the
        // erase, which invalidates the iterator.
        if (it->second.bitmapId == bitmapId) {
            bitmaps.erase(it);
            break;
        }
    }
    // A file without bitmaps leaves the cache altogether, so isTracked turns false with the
    // removal of its last one.
    if (bitmaps.empty())
        trackedFiles_.erase(found);
}

bool FileChangeTrackerImpl::selectBitmap(const std::wstring& path, BitmapEntry& entry, int64_t lastBackupTime,
                                         const char*& reason)
{
    // The reason is not set on this path, so a caller that prints it must give it a value
    // beforehand.
    if (!queryTrackedFiles())
        return false;
    Bitmaps bitmaps = bitmapsOf(path);
    if (bitmaps.empty()) {
        reason = "no bitmaps";
        return false;
    }
    if (bitmaps.size() == 1) {
        TAL_LOG(LogChannel::GENERIC, LogLevel::DEBUG,
                "No active bitmap found for file: %W matching index: %d, active bitmap count: %B\n", path, 0,
                static_cast<uint64_t>(bitmaps.size()));
        reason = "no active bitmaps";
        return false;
    }
    const BitmapEntry& oldest = bitmaps.begin()->second;
    // Converts Unix seconds to a FILETIME. For 1700000000 the sum is 13344473600 seconds since
    // 1601, which gives 133444736000000000 units.
    uint64_t backupFileTime =
        (static_cast<uint64_t>(lastBackupTime) + kEpochDifferenceSeconds) * kFileTimeUnitsPerSecond;
    // A bitmap begun after the backup knows nothing of the writes made in between, and a copy
    // based on it would miss them. Equal times are accepted.
    if (oldest.creationTime > backupFileTime) {
        reason = "bitmap is too new";
        return false;
    }
    entry = oldest;
    return true;
}

std::shared_ptr<ChangeBitmap> FileChangeTrackerImpl::getChangedBlocks(const std::wstring& path,
                                                                      const BitmapEntry& entry)
{
    if (!queryTrackedFiles())
        return nullptr;
    ActivityMonitorBinding binding;
    if (!binding.open())
        return nullptr;
    LOG_DEBUG("getChangedBlocks called for file: %s, bitmap id: 0x%016x", path, entry.bitmapId);
    // One buffer of the listed size: each piece fills the space not yet filled, and bytes past it are not taken.
    std::vector<uint8_t> bytes(entry.size, 0);
    // Counts the bytes really received. The buffer has its full size from the start, so only this
    // count shows a stream that ended early.
    size_t used = 0;
    uint32_t status = binding.client().copyBitmap(entry.bitmapId, [&](const uint8_t* piece, size_t size) {
        // With a listed size of 100 and 90 bytes filled, a piece of 30 gives 10 and later pieces
        // give 0, so the subtraction never goes below zero.
        const size_t taken = std::min(size, bytes.size() - used);
        std::copy_n(piece, taken, bytes.begin() + static_cast<std::ptrdiff_t>(used));
        used += taken;
    });
    if (status != 0) {
        LOG_ERROR("Failed to copy bitmap for file: %s, bitmap id: 0x%016x, status: %s", path, entry.bitmapId,
                  statusText(status));
        return nullptr;
    }
    auto bitmap = std::make_shared<ChangeBitmap>(std::move(bytes));
    // A malformed bitmap is refused with null, whereas a well-formed but incomplete one is still
    // returned below, marked unreliable.
    if (!isServiceBitmap(*bitmap)) {
        LOG_ERROR("Failed to copy bitmap for file: %s, bitmap id: 0x%016x, status: %s", path, entry.bitmapId,
                  "malformed bitmap");
        return nullptr;
    }
    // Bits that never arrived read as unchanged blocks: a copy that trusted them would miss changes. So would one
    // that trusted a bitmap without the changes another cluster node recorded.
    if (used < entry.size || !mergeRemoteBitmaps(*bitmap))
        bitmap->markUnreliable();
    return bitmap;
}

bool FileChangeTrackerImpl::stopTracking(const std::wstring& path)
{
    ActivityMonitorBinding binding;
    if (!binding.open())
        return false;
    LOG_DEBUG("Stop tracking file: %W\n", path);
    uint32_t status = binding.client().stopTracking(path);
    if (status != 0) {
        LOG_WARN("Failed to stop change tracking for file: %W\n", path);
        return false;
    }
    // The cache is changed only after the service has agreed, so a failed stop leaves the file
    // tracked here too. Before the first listing there is no entry to remove.
    if (loaded_.load()) {
        std::lock_guard<std::mutex> hold(lock_);
        trackedFiles_.erase(cacheKey(path));
    }
    return true;
}

uint32_t FileChangeTrackerImpl::chooseBlockSize(const std::wstring& path, uint64_t& fileSize)
{
    std::lock_guard<std::mutex> hold(lock_);
    // The setting is parsed once and the ranges are kept; only a setting that yields no range is
    // read again at the next call.
    if (blockSizeRanges_.empty()) {
        std::string text = ConnectorConfig::instance()->getValue(kConfigBlockSizesForCBT);
        // The loop takes only tokens that end in a separator, so the last one needs its own. An
        // empty setting becomes a single empty token, which has no colon and is skipped.
        if (text.empty() || text.back() != '|')
            text += '|';
        uint64_t lowerBound = 0;
        size_t start = 0;
        for (size_t end = text.find('|'); end != std::string::npos; start = end + 1, end = text.find('|', start)) {
            const std::string token = text.substr(start, end - start);
            const size_t colon = token.find(':');
            if (colon == std::string::npos)
                continue;
            const std::string gib = token.substr(0, colon);
            // An upper bound that is left out becomes 0, which the search below treats as no
            // limit.
            const uint64_t upperGiB = gib.empty() ? 0 : parseUnsigned(gib);
            const uint64_t kib = parseUnsigned(token.substr(colon + 1));
            // Larger numbers would lose bits in the shift to bytes or not fit the 32-bit block
            // size; the largest block accepted is 4194303 KiB.
            if (upperGiB > (std::numeric_limits<uint64_t>::max() >> 30) ||
                kib > std::numeric_limits<uint32_t>::max() / 1024)
                throw std::bad_cast();
            // Each range begins where the previous one ended. A setting of "64:64|1024:256|:1024"
            // gives 64 KiB blocks below 64 GiB, 256 KiB from there to below 1024 GiB and 1024 KiB
            // beyond, so a 100 GiB file gets 262144 bytes.
            BlockSizeRange range{lowerBound, upperGiB << 30, static_cast<uint32_t>(kib * 1024)};
            blockSizeRanges_.push_back(range);
            lowerBound = range.upperBound;
        }
    }
    fileSize = getFileSizeByName(path);
    // The first match wins and the upper bound is exclusive: a file of exactly the bound's size
    // belongs to the next range.
    for (const BlockSizeRange& range : blockSizeRanges_) {
        if (range.lowerBound <= fileSize && (fileSize < range.upperBound || range.upperBound == 0))
            return range.blockSize;
    }
    // Reached when there are no ranges, or when the file is at or above the last bound and no
    // range is open-ended.
    return kFallbackBlockSize;
}

uint64_t FileChangeTrackerImpl::startTracking(const std::wstring& path, GUID* volumeGuid, uint64_t* fileId,
                                              uint64_t* fileSize, uint32_t* blockSize)
{
    ActivityMonitorBinding binding;
    if (!binding.open())
        return 0;
    uint64_t size = 0;
    const uint32_t block = chooseBlockSize(path, size);
    if (fileSize)
        *fileSize = size;
    if (blockSize)
        *blockSize = block;
    platform::BitmapInfo info{};
    const uint32_t status = binding.client().startTracking(path, block, info);
    const uint64_t id = recordStart(path, status, info, info.volumeGuid, info.fileId);
    if (id != 0) {
        if (volumeGuid)
            *volumeGuid = info.volumeGuid;
        if (fileId)
            *fileId = info.fileId;
    }
    return id;
}

uint64_t FileChangeTrackerImpl::startTrackingById(const std::wstring& path, const GUID& volumeGuid,
                                                  const std::string& volumeSignature, uint64_t fileId,
                                                  uint64_t fileSize, uint32_t blockSize)
{
    ActivityMonitorBinding binding;
    if (!binding.open())
        return 0;
    GUID volume = volumeGuid;
    // The volume starts as the caller's GUID, which stays in force when there is no signature to
    // resolve.
    if (!volumeSignature.empty() && !resolveVolumeSignature(volumeSignature, volume))
        return 0;
    platform::BitmapInfo info{};
    const uint32_t status = binding.client().startTracking2(path, volume, fileId, fileSize, blockSize, info);
    // The cache gets the volume and file id the request was made under, not those in the service's
    // answer as startTracking does.
    return recordStart(path, status, info, volume, fileId);
}

uint64_t FileChangeTrackerImpl::recordStart(const std::wstring& path, uint32_t status, const platform::BitmapInfo& info,
                                            const GUID& volumeGuid, uint64_t fileId)
{
    if (status != 0) {
        LOG_ERROR("Failed to start change tracking for file: %W, status: %s\n", path, statusText(status));
        return 0;
    }
    // An id of 0 is the callers' sign of failure, so a success status without an id has to be
    // reported as one.
    if (info.bitmapId == 0) {
        LOG_ERROR("Failed to start change tracking for file: %W, status: No valid bitmap created\n", path);
        return 0;
    }
    LOG_INFO("Started change tracking for file: %s; Bitmap id: 0x%016x", path, info.bitmapId);
    if (loaded_.load()) {
        std::lock_guard<std::mutex> hold(lock_);
        // Finds or creates the entry, so a file already tracked keeps its older bitmaps. One that
        // had a single bitmap now has two, and selectBitmap can offer the older.
        TrackedFile& file = trackedFiles_[cacheKey(path)];
        file.volumeGuid = volumeGuid;
        file.fileId = fileId;
        file.bitmaps.emplace(info.creationDate, BitmapEntry{info.size, info.creationDate, info.bitmapId});
    }
    return info.bitmapId;
}

bool FileChangeTrackerImpl::deleteBitmaps(const std::wstring& path, int index)
{
    if (!queryTrackedFiles())
        return false;
    ActivityMonitorBinding binding;
    if (!binding.open())
        return false;
    // A copy is needed here: deleteOne erases from the cache and takes lock_ itself, so walking
    // the live map would break the iterators or deadlock.
    Bitmaps bitmaps = bitmapsOf(path);
    LOG_DEBUG("stopTracking called for file: %s, index: %d, %u bitmaps", path, index,
              static_cast<uint32_t>(bitmaps.size()));
    auto deleteOne = [&](const BitmapEntry& entry) {
        uint32_t status = binding.client().deleteBitmap(entry.bitmapId);
        if (status != 0) {
            LOG_WARN("Failed to stop change tracking for file: %s, bitmap id: 0x%016x, status: %s", path,
                     entry.bitmapId, statusText(status));
            return false;
        }
        // Done only after the service deleted the bitmap; one it refused to delete stays in the
        // cache.
        removeBitmapEntry(path, entry.bitmapId);
        return true;
    };
    if (index == 1) {
        if (bitmaps.size() == 1) {
            LOG_INFO("No bitmaps being tracked for file %s, stop tracking", path);
            // stopTracking opens its own binding, so this one is closed first rather than both
            // being held.
            binding.close();
            return stopTracking(path);
        }
        // The empty test also protects std::prev, which has no valid result on an empty map; a
        // file without bitmaps counts as success.
        return bitmaps.empty() || deleteOne(std::prev(bitmaps.end())->second);
    }
    if (index == 0 && bitmaps.size() >= 2) {
        // With bitmaps created at 10, 20 and 30, those of 10 and 20 go and that of 30 stays.
        for (auto it = bitmaps.begin(); it != std::prev(bitmaps.end()); ++it) {
            LOG_DEBUG("Deleting bitmap for file: %s, bitmap id: 0x%016x", path, it->second.bitmapId);
            // The result is ignored on purpose of the loop's contract: a failure is logged, the
            // remaining bitmaps are still tried and the call returns true.
            deleteOne(it->second);
        }
    }
    return true;
}

bool FileChangeTrackerImpl::synchronizeBitmaps(uint64_t fileTime)
{
    ActivityMonitorBinding binding;
    if (!binding.open())
        return false;
    LOG_INFO("Synchronizing bitmaps to %Q\n", fileTime);
    if (binding.client().synchronize(fileTime) != 0) {
        LOG_WARN("Failed to synchronize bitmaps to %Q\n", fileTime);
        return false;
    }
    LOG_INFO("Synchronized bitmaps to %Q\n", fileTime);
    return true;
}

std::wstring FileChangeTrackerImpl::getVolumeGuid(const std::wstring& path)
{
    std::wstring mountPoint;
    std::wstring volumeName;
    if (!platform::getVolumePathNameW(path, mountPoint) ||
        !platform::getVolumeNameForVolumeMountPointW(mountPoint, volumeName))
        return std::wstring();
    // Windows ends the volume name with a backslash; it is dropped so that the result is the bare
    // volume name without a root directory.
    if (!volumeName.empty() && volumeName.back() == L'\\')
        volumeName.pop_back();
    return volumeName;
}
