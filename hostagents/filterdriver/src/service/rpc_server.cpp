#include "hostagents/filterdriver/src/service/rpc_server.h"

#include "hostagents/filterdriver/src/service/bitmap_file.h"
#include "hostagents/filterdriver/src/service/bitmap_store.h"
#include "hostagents/filterdriver/src/service/cbt_folders.h"
#include "hostagents/filterdriver/src/service/change_recording.h"
#include "hostagents/filterdriver/src/service/driver_port.h"
#include "hostagents/filterdriver/src/service/service_log.h"
#include "hostagents/filterdriver/src/service/service_shell.h"
#include "hostagents/filterdriver/src/service/tracked_file_list.h"
#include "hostagents/filterdriver/src/service/tracking_control.h"
#include "hostagents/platform/activity_monitor_server.h"
#include "hostagents/platform/service_control_manager.h"
#include "hostagents/platform/win32_errors.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

namespace ebr {

using platform::activity_monitor_wire::BitmapInfo;

namespace {

// 512 + BitmapSize and 8 x BitmapSize are 32-bit values in the bitmap's header and mapping.
constexpr uint64_t kMaxBitmapBlocks = 1ull << 32;
constexpr uint64_t kMaxBitmapSize = 1ull << 29;

void FillBitmapInfo(const BitmapRecord& record, BitmapInfo& info)
{
    info.size = record.FileSize;
    info.creationDate = record.Header->CreationTime;
    info.blockSize = record.Header->BlockSize;
    info.bitmapId = record.BitmapId;
    info.volumeGuid = record.Header->VolumeGuid;
    info.fileId = record.Header->FileId;
}

// The files whose tracking is being started or stopped. A start that is still verifying would take a second
// start's new bitmap for one the driver never saw, time out and stop the file, deleting every bitmap it has; so a
// start or stop of a file that has one in progress is refused, and nothing of the file is touched.
class FileChangeInProgress {
public:
    FileChangeInProgress(const GUID& volumeGuid, uint64_t fileId) : key_{volumeGuid, fileId}
    {
        std::lock_guard<std::mutex> hold(lock());
        claimed_ = files().insert(key_).second;
    }
    ~FileChangeInProgress()
    {
        if (!claimed_)
            return;
        std::lock_guard<std::mutex> hold(lock());
        files().erase(key_);
    }
    FileChangeInProgress(const FileChangeInProgress&) = delete;
    FileChangeInProgress& operator=(const FileChangeInProgress&) = delete;

    // False when another start or stop of the file holds it (logged).
    bool claimed(const char* procedure) const
    {
        if (!claimed_)
            LogMessage(kGeneralWarn, "%hs: Volume %s, FileId 0x%016I64x is being started or stopped already\n",
                       procedure, GuidToString(key_.first), key_.second);
        return claimed_;
    }

private:
    using Key = std::pair<GUID, uint64_t>;
    struct KeyLess {
        bool operator()(const Key& a, const Key& b) const
        {
            const int order = std::memcmp(&a.first, &b.first, sizeof a.first);
            return order != 0 ? order < 0 : a.second < b.second;
        }
    };
    static std::mutex& lock()
    {
        static std::mutex files;
        return files;
    }
    static std::set<Key, KeyLess>& files()
    {
        static std::set<Key, KeyLess> claimed;
        return claimed;
    }

    Key key_;
    bool claimed_ = false;
};

class ServiceProceduresImpl final : public platform::ActivityMonitorProcedures {
public:
    uint32_t listFiles(std::vector<platform::ListedFile>& files) override
    {
        LogMessage(kGeneralDebug, "ListFiles called\n");
        // What memory holds of a list that did not load is a part at best: an empty or short answer would pass
        // for the list.
        if (TrackedFileListLoadFailed()) {
            LogMessage(kGeneralError, "ListFiles: the tracked file list did not load\n");
            return kErrorFunctionFailed;
        }
        for (TrackedFile& file : ListTrackedFiles())
            files.push_back({std::move(file.Path), file.VolumeGuid, file.FileId});
        return 0;
    }

    uint32_t listBitmaps(const GUID& volumeGuid, uint64_t fileId, std::vector<platform::ListedBitmap>& bitmaps) override
    {
        const std::vector<PinnedBitmap> pinned = PinBitmapsForFile(volumeGuid, fileId, PinFor::Reading);
        for (const PinnedBitmap& bitmap : pinned) {
            platform::ListedBitmap listed;
            FillBitmapInfo(*bitmap, listed.info);
            listed.info.volumeGuid = volumeGuid;
            listed.info.fileId = fileId;
            listed.path = bitmap->Path;
            bitmaps.push_back(std::move(listed));
        }
        UnpinBitmaps(pinned);
        LogMessage(kGeneralDebug, "ListBitmaps Volume %s, FileId 0x%016I64x called, %zu bitmaps\n",
                   GuidToString(volumeGuid), fileId, bitmaps.size());
        return 0;
    }

    uint32_t copyBitmap(uint64_t bitmapId, const platform::BytePipePush& push) override
    {
        return CopyBitmap(bitmapId, BitmapPipe{push, [&push] { push(nullptr, 0); }});
    }

    uint32_t startTracking(const std::wstring& path, uint32_t blockSize, BitmapInfo& info) override
    {
        LogMessage(kGeneralDebug, "StartTracking invoked: %s\n", path);
        uint64_t fileId = 0, fileSize = 0;
        GUID volumeGuid{};
        uint32_t result = GetFileIdAndSize(path, &fileId, &fileSize);
        if (result == 0)
            result = GetVolumeGuidForPath(path, volumeGuid);
        if (result != 0)
            return result;
        result = StartTrackingCommon(path, volumeGuid, fileId, fileSize, blockSize, info);
        LogMessage(kGeneralDebug, "StartTracking exit %d: BitmapId 0x%016I64x, size %I64u, %s\n", result,
                   info.bitmapId, fileSize, path);
        return result;
    }

    uint32_t startTracking2(const std::wstring& path, const GUID& volumeGuid, uint64_t fileId, uint64_t fileSize,
                            uint32_t blockSize, BitmapInfo& info) override
    {
        LogMessage(kGeneralDebug, "StartTracking2 invoked: %s\n", path);
        uint32_t result = StartTrackingCommon(path, volumeGuid, fileId, fileSize, blockSize, info);
        LogMessage(kGeneralDebug, "StartTracking2 exit %d: BitmapId 0x%016I64x, size %I64u, %s\n", result,
                   info.bitmapId, fileSize, path);
        return result;
    }

    uint32_t stopTracking(const std::wstring& path) override
    {
        LogMessage(kGeneralInfo, "StopTracking invoked: %s\n", path);
        GUID volumeGuid{};
        uint64_t fileId = 0;
        uint32_t result = platform::ERROR_FILE_NOT_FOUND;
        if (TrackedFileListLoadFailed()) {
            LogMessage(kGeneralError, "StopTracking: the tracked file list did not load, %s cannot be removed\n", path);
            result = kErrorFunctionFailed;
        } else if (FindTrackedFile(path, volumeGuid, fileId)) {
            const FileChangeInProgress change(volumeGuid, fileId);
            result = change.claimed("StopTracking") ? StopTrackingFile(path, volumeGuid, fileId)
                                                     : platform::ERROR_BUSY;
        }
        LogMessage(kGeneralInfo, "StopTracking exit %d: %s\n", result, path);
        return result;
    }

    uint32_t deleteBitmap(uint64_t bitmapId) override
    {
        LogMessage(kGeneralDebug, "DeleteBitmap invoked for bitmap id: 0x%016I64x\n", bitmapId);
        GUID volumeGuid{};
        uint64_t fileId = 0;
        DeleteBitmapById(bitmapId, volumeGuid, fileId);
        LogMessage(kGeneralInfo, "Deleted BitmapId 0x%016I64x, Volume %s, FileId 0x%016I64x\n", bitmapId,
                   GuidToString(volumeGuid), fileId);
        return 0;
    }

    uint32_t synchronize(uint64_t fileTime) override
    {
        LogMessage(kGeneralInfo, "Synchronizing bitmaps to %I64u\n", fileTime);
        const uint32_t result = SynchronizeWithDriver(fileTime);
        if (result != 0)
            LogMessage(kGeneralWarn, "Failed to synchronize bitmaps to %I64u\n", fileTime);
        else
            LogMessage(kGeneralInfo, "Synchronized bitmaps to %I64u\n", fileTime);
        return result;
    }

    uint32_t dumpDriverInfo() override { return static_cast<uint32_t>(DumpDriverInfo()); }
};

// The server's life: StartRpcServer sets it up and waits; StopRpcServer, on another thread, stops it.
struct RpcServerState {
    std::mutex lock;
    std::condition_variable stopped;
    bool stopRequested = false;
    platform::ActivityMonitorServer server{ServiceProcedures()};
};

RpcServerState& RpcState()
{
    static RpcServerState state;
    return state;
}

// Closes the socket of a set-up that gave up; the start sequence then stops what it started.
void AbandonRpcServer(RpcServerState& state)
{
    std::lock_guard<std::mutex> hold(state.lock);
    state.server.stop();
}

} // namespace

platform::ActivityMonitorProcedures& ServiceProcedures()
{
    static ServiceProceduresImpl procedures;
    return procedures;
}

uint32_t StartTrackingCommon(const std::wstring& path, const GUID& volumeGuid, uint64_t fileId, uint64_t fileSize,
                             uint32_t blockSize, BitmapInfo& info)
{
    if (fileSize < 4096) {
        LogMessage(kGeneralWarn, "StartTracking: cannot track file %s because size is %I64u\n", path, fileSize);
        return platform::ERROR_INSUFFICIENT_BUFFER;
    }
    // Refused before anything changes: a block size of 0 divides by zero, and larger counts wrap the header's and
    // the mapping's 32-bit sizes.
    const uint64_t blocks = blockSize == 0 ? 0 : fileSize / blockSize + (fileSize % blockSize != 0);
    const uint64_t bitmapSize = (blocks + 7) / 8;
    if (blockSize == 0 || blocks >= kMaxBitmapBlocks || bitmapSize >= kMaxBitmapSize) {
        LogMessage(kGeneralWarn, "StartTracking: cannot track file %s of size %I64u in blocks of %u bytes\n", path,
                   fileSize, blockSize);
        return platform::ERROR_INVALID_PARAMETER;
    }
    if (TrackedFileListLoadFailed()) {
        LogMessage(kGeneralError, "StartTracking: the tracked file list did not load, %s cannot be added\n", path);
        return kErrorFunctionFailed;
    }
    const FileChangeInProgress change(volumeGuid, fileId);
    if (!change.claimed("StartTracking"))
        return platform::ERROR_BUSY;
    bool listChanged = false;
    if (const uint32_t added = AddTrackedFile(path, volumeGuid, fileId, listChanged)) {
        LogMessage(kGeneralError,
                   "StartTracking: %s is not tracked: the tracked file list cannot be saved with it (%u)\n", path,
                   added);
        return added;
    }
    const uint64_t gapsBefore = DriverGapCount();
    uint64_t bitmapId = 0;
    if (!CreateNewBitmap(volumeGuid, fileId, static_cast<uint32_t>(bitmapSize), blockSize, fileSize, &bitmapId)) {
        LogMessage(kGeneralError, "StartTracking: CreateNewBitmap for Volume %s, FileId 0x%016I64x failed\n",
                   GuidToString(volumeGuid), fileId);
        return 1;
    }
    // Writes made while the driver is gone reach no bitmap. One made then, or while the loss was being taken up
    // (after the loss marked the bitmaps it found), says so like those: the next backup copies the file whole.
    if (gapsBefore % 2 != 0 || DriverGapCount() != gapsBefore) {
        LogMessage(kGeneralWarn,
                   "StartTracking: BitmapId 0x%016I64x of %s was made without the filter driver: marking it "
                   "unreliable\n",
                   bitmapId, path);
        MarkUntrackedChanges(fileId, volumeGuid);
    }
    uint32_t result = 0;
    if (listChanged) {
        NotifyTrackingChanged();
        result = VerifyFileTracking(path, volumeGuid, fileId);
        if (result != 0)
            StopTrackingFile(path, volumeGuid, fileId);
    }
    PinnedBitmap bitmap = PinBitmapById(bitmapId);
    if (!bitmap)
        return result;
    FillBitmapInfo(*bitmap, info);
    UnpinBitmap(bitmap);
    return result;
}

void StartRpcServer()
{
    RpcServerState& state = RpcState();
    if (!ReportServiceStatus(platform::SERVICE_START_PENDING, 0, kStartPendingWaitHint))
        return;
    // "ncalrpc" is the interface's local socket; no other protocol sequence is opened, so only local callers of
    // root or the service's own user reach the procedures.
    std::unique_lock<std::mutex> hold(state.lock);
    if (state.stopRequested)
        return;
    if (state.server.bind() != 0) {
        hold.unlock();
        LogMessage(kGeneralError, "no protocols registered");
        return;
    }
    hold.unlock();
    // Registering the interface, its endpoint and its authentication (the socket is the one endpoint, and the peer
    // check is the socket's own), then listening.
    for (int step = 0; step < 4; ++step) {
        if (!ReportServiceStatus(platform::SERVICE_START_PENDING, 0, kStartPendingWaitHint)) {
            AbandonRpcServer(state);
            return;
        }
    }
    hold.lock();
    // A stop that came during the set-up ends it here: the service never reports running.
    if (state.stopRequested) {
        state.server.stop();
        return;
    }
    const uint32_t listening = state.server.listen();
    hold.unlock();
    if (listening != 0) {
        AbandonRpcServer(state);
        ReportServiceStatus(platform::SERVICE_STOPPED, listening, 0);
        return;
    }
    if (!ReportServiceStatus(platform::SERVICE_RUNNING, 0, 0)) {
        AbandonRpcServer(state);
        return;
    }
    hold.lock();
    state.stopped.wait(hold, [&state] { return state.stopRequested; });
}

void RequestRpcServerStop()
{
    RpcServerState& state = RpcState();
    std::lock_guard<std::mutex> hold(state.lock);
    state.stopRequested = true;
    state.stopped.notify_all();
}

void StopRpcServer()
{
    RequestRpcServerStop();
    RpcServerState& state = RpcState();
    std::lock_guard<std::mutex> hold(state.lock);
    state.server.stop();
}

void ResetRpcServer()
{
    RpcServerState& state = RpcState();
    std::lock_guard<std::mutex> hold(state.lock);
    state.stopRequested = false;
}

bool RpcServerStopRequested()
{
    RpcServerState& state = RpcState();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.stopRequested;
}

size_t OpenRpcCursors() { return RpcState().server.openCursors(); }

} // namespace ebr
