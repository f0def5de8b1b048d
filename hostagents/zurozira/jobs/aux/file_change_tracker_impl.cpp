#include "hostagents/zurozira/jobs/aux/file_change_tracker_impl.h"

#include "hostagents/platform/activity_monitor.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/file_size.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// 100-ns intervals per second, and seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000ull;
constexpr uint64_t kEpochDifferenceSeconds = 11644473600ull;

// The block size for a file of that size: 8 KiB below 64 GiB, doubling at 64, 128, 256 and 512 GiB, 256 KiB from
// 1 TiB.
uint32_t blockSizeFor(uint64_t fileSize)
{
    constexpr uint64_t kGiB = 1ull << 30;
    uint32_t blockSize = 8192;
    for (uint64_t bound = 64 * kGiB; bound <= 1024 * kGiB && fileSize >= bound; bound *= 2)
        blockSize *= 2;
    return blockSize;
}

} // namespace

bool FileChangeTrackerImpl::PathLess::operator()(const std::wstring& a, const std::wstring& b) const
{
    return compareNoCase(a, b) < 0;
}

bool FileChangeTrackerImpl::queryTrackedFiles()
{
    if (loaded_.load())
        return true;
    if (!serviceAvailable_.load())
        return false;
    std::lock_guard<std::mutex> hold(lock_);
    if (loaded_.load())
        return true;
    std::vector<platform::MonitoredFile> files;
    uint32_t status = platform::activityMonitorListFiles(files);
    if (status == platform::RPC_S_SERVER_UNAVAILABLE) {
        serviceAvailable_.store(false);
        return false;
    }
    trackedFiles_.clear();
    loaded_.store(true);
    if (status != 0) {
        LOG_WARN("Failed to query list of tracked files, status: %s\n", SystemError(static_cast<int32_t>(status)));
        return true;
    }
    for (platform::MonitoredFile& file : files) {
        std::wstring path = std::move(file.path);
        if (path.compare(0, 4, L"\\\\?\\") == 0)
            path.erase(0, 4);
        Bitmaps& bitmaps = trackedFiles_[path];
        for (const platform::MonitoredBitmap& bitmap : file.bitmaps)
            bitmaps.emplace(bitmap.creationTime, BitmapEntry{bitmap.size, bitmap.creationTime, bitmap.bitmapId});
    }
    return true;
}

bool FileChangeTrackerImpl::isTracked(const std::wstring& path)
{
    std::lock_guard<std::mutex> hold(lock_);
    return trackedFiles_.count(path) != 0;
}

FileChangeTrackerImpl::Bitmaps FileChangeTrackerImpl::bitmapsOf(const std::wstring& path)
{
    std::lock_guard<std::mutex> hold(lock_);
    auto found = trackedFiles_.find(path);
    return found == trackedFiles_.end() ? Bitmaps() : found->second;
}

bool FileChangeTrackerImpl::selectBitmap(const std::wstring& path, BitmapEntry& entry, int64_t lastBackupTime,
                                         const char*& reason)
{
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
    uint64_t backupFileTime =
        (static_cast<uint64_t>(lastBackupTime) + kEpochDifferenceSeconds) * kFileTimeUnitsPerSecond;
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
    LOG_DEBUG("getChangedBlocks called for file: %s, bitmap id: 0x%016x", path, entry.bitmapId);
    std::vector<uint8_t> received;
    uint32_t status = platform::activityMonitorCopyBitmap(entry.bitmapId, received);
    if (status != 0) {
        LOG_ERROR("Failed to copy bitmap for file: %s, bitmap id: 0x%016x, status: %s", path, entry.bitmapId,
                  SystemError(static_cast<int32_t>(status)));
        return nullptr;
    }
    // The buffer has the listed size; bytes that did not arrive stay zero, and more than that are not taken.
    std::vector<uint8_t> bytes(entry.size, 0);
    std::copy_n(received.begin(), std::min<size_t>(received.size(), bytes.size()), bytes.begin());
    auto bitmap = std::make_shared<ChangeBitmap>(std::move(bytes));
    if (!bitmap->isWellFormed()) {
        LOG_ERROR("Failed to copy bitmap for file: %s, bitmap id: 0x%016x, status: %s", path, entry.bitmapId,
                  "malformed bitmap");
        return nullptr;
    }
    return bitmap;
}

bool FileChangeTrackerImpl::stopTracking(const std::wstring& path)
{
    LOG_DEBUG("Stop tracking file: %W\n", path);
    uint32_t status = platform::activityMonitorStopTracking(path);
    if (status != 0) {
        LOG_WARN("Failed to stop change tracking for file: %W\n", path);
        return false;
    }
    if (loaded_.load()) {
        std::lock_guard<std::mutex> hold(lock_);
        trackedFiles_.erase(path);
    }
    return true;
}

uint64_t FileChangeTrackerImpl::startTracking(const std::wstring& path, GUID& volumeGuid, uint64_t& fileId,
                                              uint64_t& fileSize, uint32_t& blockSize)
{
    fileSize = getFileSizeByName(path);
    blockSize = blockSizeFor(fileSize);
    platform::StartedBitmap started;
    uint32_t status = platform::activityMonitorStartTracking(path, blockSize, started);
    if (status != 0) {
        LOG_ERROR("Failed to start change tracking for file: %W, status: %s\n", path,
                  SystemError(static_cast<int32_t>(status)));
        return 0;
    }
    if (started.bitmapId == 0) {
        LOG_ERROR("Failed to start change tracking for file: %W, status: No valid bitmap created\n", path);
        return 0;
    }
    volumeGuid = started.volumeGuid;
    fileId = started.fileId;
    LOG_INFO("Started change tracking for file: %s; Bitmap id: 0x%016x", path, started.bitmapId);
    if (loaded_.load()) {
        std::lock_guard<std::mutex> hold(lock_);
        trackedFiles_[path].emplace(started.creationTime,
                                    BitmapEntry{started.size, started.creationTime, started.bitmapId});
    }
    return started.bitmapId;
}

bool FileChangeTrackerImpl::deleteBitmaps(const std::wstring& path, int index)
{
    if (!queryTrackedFiles())
        return false;
    Bitmaps bitmaps = bitmapsOf(path);
    if (bitmaps.empty())
        return true;
    std::vector<uint64_t> doomed;
    if (index == 0) {
        for (auto entry = bitmaps.begin(); std::next(entry) != bitmaps.end(); ++entry)
            doomed.push_back(entry->second.bitmapId);
    } else if (index == 1) {
        if (bitmaps.size() == 1)
            return stopTracking(path);
        doomed.push_back(bitmaps.rbegin()->second.bitmapId);
    }
    bool deletedAll = true;
    for (uint64_t bitmapId : doomed) {
        uint32_t status = platform::activityMonitorDeleteBitmap(bitmapId);
        if (status != 0) {
            LOG_WARN("Failed to delete bitmap 0x%016x of file: %W, status: %s\n", bitmapId, path,
                     SystemError(static_cast<int32_t>(status)));
            deletedAll = false;
            continue;
        }
        std::lock_guard<std::mutex> hold(lock_);
        auto found = trackedFiles_.find(path);
        if (found == trackedFiles_.end())
            continue;
        for (auto entry = found->second.begin(); entry != found->second.end(); ++entry) {
            if (entry->second.bitmapId == bitmapId) {
                found->second.erase(entry);
                break;
            }
        }
    }
    return deletedAll;
}

std::wstring FileChangeTrackerImpl::getVolumeGuid(const std::wstring& path)
{
    std::wstring mountPoint;
    std::wstring volumeName;
    if (!platform::getVolumePathNameW(path, mountPoint) ||
        !platform::getVolumeNameForVolumeMountPointW(mountPoint, volumeName))
        return std::wstring();
    if (!volumeName.empty() && volumeName.back() == L'\\')
        volumeName.pop_back();
    return volumeName;
}
