/*
 * Answers the activity monitor's procedures from the files that activity_monitor.h describes, for
 * a server whose connection threads call in parallel. Each call that touches the files takes one
 * mutex and hands over to an activityMonitor function. The listings are converted into copies, so
 * a cursor can walk them after the lock is gone. folderStateProcedures() gives out the single
 * instance.
 */
#include "hostagents/platform/activity_monitor.h"
#include "hostagents/platform/activity_monitor_procedures.h"
#include "hostagents/platform/win32_errors.h"

#include <mutex>

namespace platform {

namespace {

// The folder's state is files; one call at a time reads or changes it, whichever connection makes it.
class FolderStateProcedures final : public ActivityMonitorProcedures {
public:
    uint32_t listFiles(std::vector<ListedFile>& files) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<MonitoredFile> monitored;
        if (uint32_t status = activityMonitorListFiles(monitored))
            return status;
        for (const MonitoredFile& file : monitored)
            files.push_back({file.path, file.volumeGuid, file.fileId});
        return 0;
    }

    uint32_t listBitmaps(const GUID& volumeGuid, uint64_t fileId, std::vector<ListedBitmap>& bitmaps) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<MonitoredFile> files;
        if (uint32_t status = activityMonitorListFiles(files))
            return status;
        // The first entry with this identity and at least one bitmap answers; an entry without
        // bitmaps is passed over so that a later one can match. No match leaves the list empty and
        // is still success.
        for (const MonitoredFile& file : files) {
            if (file.fileId != fileId || !(file.volumeGuid == volumeGuid) || file.bitmaps.empty())
                continue;
            for (const MonitoredBitmap& bitmap : file.bitmaps) {
                ListedBitmap listed;
                listed.info.size = bitmap.size;
                listed.info.creationDate = bitmap.creationTime;
                listed.info.blockSize = bitmap.blockSize;
                listed.info.bitmapId = bitmap.bitmapId;
                listed.info.volumeGuid = volumeGuid;
                listed.info.fileId = fileId;
                // A bare file name in the service's folder, not a full path.
                listed.path.assign(bitmap.fileName.begin(), bitmap.fileName.end());
                bitmaps.push_back(std::move(listed));
            }
            break;
        }
        return 0;
    }

    uint32_t copyBitmap(uint64_t bitmapId, const BytePipePush& push) override
    {
        std::vector<uint8_t> bytes;
        {
            // Only the read is under the lock. push writes to the client's socket, and a slow
            // reader would otherwise hold up the calls of the other connections.
            std::lock_guard<std::mutex> hold(lock_);
            if (uint32_t status = activityMonitorCopyBitmap(bitmapId, bytes))
                return status;
        }
        // With a piece limit of P, 2P + 1 bytes go out as P, P and 1; an empty result sends only
        // the closing piece below.
        for (size_t at = 0; at < bytes.size(); at += activity_monitor_wire::kMaxPieceBytes) {
            const size_t size = std::min<size_t>(activity_monitor_wire::kMaxPieceBytes, bytes.size() - at);
            push(bytes.data() + at, static_cast<uint32_t>(size));
        }
        push(nullptr, 0);
        return 0;
    }

    uint32_t startTracking(const std::wstring& path, uint32_t blockSize, BitmapInfo& info) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        return activityMonitorStartTracking(path, blockSize, info);
    }

    uint32_t startTracking2(const std::wstring& path, const GUID& volumeGuid, uint64_t fileId, uint64_t fileSize,
                            uint32_t blockSize, BitmapInfo& info) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        return activityMonitorStartTracking2(path, volumeGuid, fileId, fileSize, blockSize, info);
    }

    uint32_t stopTracking(const std::wstring& path) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        return activityMonitorStopTracking(path);
    }

    uint32_t deleteBitmap(uint64_t bitmapId) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        return activityMonitorDeleteBitmap(bitmapId);
    }

    // No driver records changes here, so every change has reached its bitmap already.
    uint32_t synchronize(uint64_t) override { return 0; }

    uint32_t dumpDriverInfo() override { return ERROR_NOT_SUPPORTED; }

private:
    std::mutex lock_;
};

} // namespace

ActivityMonitorProcedures& folderStateProcedures()
{
    // Made on first use, which C++ does once even with several threads arriving together; every
    // server given this object shares its lock.
    static FolderStateProcedures procedures;
    return procedures;
}

} // namespace platform
