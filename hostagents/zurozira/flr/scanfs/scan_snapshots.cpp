#include "hostagents/zurozira/flr/scanfs/scan_snapshots.h"

#include "hostagents/platform/vss_provider.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/flr/scanfs/process_com.h"

namespace {

using platform::HRESULT;

// The steps on one backup-components object, each logged by the call's name when it fails.
class SnapshotRequest {
public:
    explicit SnapshotRequest(std::shared_ptr<platform::VssBackupComponents> components)
        : components_(std::move(components))
    {}

    // Whether the call succeeded; a failure is logged and the backup aborted.
    bool succeeded(const char* call, HRESULT result)
    {
        if (result >= 0)
            return true;
        LOG_WARN("createFsSnapshots: %s failed: %s\n", call, vssErrorName(result));
        components_->abortBackup();
        return false;
    }

    // Waits without a limit for an asynchronous step and asks how it ended. An operation that ended otherwise than
    // finished is logged by its status and not aborted: it has undone itself.
    bool finished(HRESULT started, std::shared_ptr<platform::VssAsync>& async, const char* call)
    {
        if (!succeeded(call, started))
            return false;
        const std::shared_ptr<platform::VssAsync> operation = std::move(async); // released when the step is done
        if (!succeeded("Wait", operation->wait(platform::INFINITE_WAIT)))
            return false;
        HRESULT status = 0;
        if (!succeeded("QueryStatus", operation->queryStatus(status)))
            return false;
        if (status != platform::VSS_S_ASYNC_FINISHED) {
            LOG_WARN("createFsSnapshots: QueryStatus failed: %s\n", vssErrorName(status));
            return false;
        }
        return true;
    }

private:
    std::shared_ptr<platform::VssBackupComponents> components_;
};

// The name as VSS takes a volume: with its trailing backslash (C: becomes C:\). Longer names than Windows' own
// path limit are added whole: the shadow-copy service, not a fixed buffer, decides what it takes.
std::wstring volumeRoot(const std::wstring& volume)
{
    return !volume.empty() && volume.back() == L'\\' ? volume : volume + L'\\';
}

} // namespace

bool createFsSnapshots(const std::vector<std::wstring>& volumes, std::vector<std::wstring>& snapshotDevices,
                       std::shared_ptr<platform::VssBackupComponents>& backupComponents)
{
    initializeProcessCom();
    std::shared_ptr<platform::VssBackupComponents> components;
    const HRESULT created = platform::createVssBackupComponents(components);
    if (created < 0) {
        LOG_WARN("createFsSnapshots: %s failed: %s\n", "CreateVssBackupComponents", vssErrorName(created));
        return false;
    }
    // Every way out without the set releases this object, and the snapshots made so far go with it.
    SnapshotRequest request(components);
    std::shared_ptr<platform::VssAsync> async;
    if (!request.succeeded("InitializeForBackup", components->initializeForBackup()) ||
        !request.succeeded("SetContext", components->setContext(platform::VSS_CTX_BACKUP)) ||
        !request.finished(components->gatherWriterMetadata(async), async, "GatherWriterMetadata"))
        return false;
    GUID setId{};
    if (!request.succeeded("StartSnapshotSet", components->startSnapshotSet(setId)))
        return false;
    std::vector<GUID> snapshotIds(volumes.size());
    for (size_t i = 0; i < volumes.size(); ++i)
        if (!request.succeeded("AddToSnapshotSet",
                               components->addToSnapshotSet(volumeRoot(volumes[i]), GUID{}, snapshotIds[i])))
            return false;
    if (!request.succeeded("SetBackupState", components->setBackupState(false, false, platform::VSS_BT_FULL, false)) ||
        !request.finished(components->prepareForBackup(async), async, "PrepareForBackup") ||
        // A set that was never made must not hand out devices: its status is asked like every other step's.
        !request.finished(components->doSnapshotSet(async), async, "DoSnapshotSet"))
        return false;
    std::vector<std::wstring> devices;
    for (const GUID& snapshotId : snapshotIds) {
        platform::VSS_SNAPSHOT_PROP properties;
        if (!request.succeeded("GetSnapshotProperties", components->getSnapshotProperties(snapshotId, properties)))
            return false;
        devices.push_back(properties.m_pwszSnapshotDeviceObject);
    }
    if (!request.succeeded("FreeWriterMetadata", components->freeWriterMetadata()))
        return false;
    snapshotDevices = std::move(devices);
    backupComponents = std::move(components);
    return true;
}
