// The snapshot device of a job's primary volume, as the volume syncers read the snapshot through it.
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/vss_provider.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/vss/com_call_log.h"
#include "hostagents/zurozira/vss/vss_file_descriptor.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

int VssRequestor::mountSnapDeviceForPrimaryVol(const std::string& path, std::string& snapshotDevice)
{
    std::string mountPath, volumeGuidPath;
    int32_t hr = VssFileDescriptor::findVolumeProp(path, mountPath, volumeGuidPath);
    if (hr < 0) {
        LOG_WARN("mountSnapDeviceForPrimaryVol: Failed to find volume guid for %s\n", path);
        return hr;
    }
    auto found = snapshotIdByVolume.find(volumeGuidPath);
    if (found != snapshotIdByVolume.end() && vssObject) {
        platform::VSS_SNAPSHOT_PROP properties;
        if (vssObject->getSnapshotProperties(found->second, properties) >= 0 &&
            !properties.m_pwszSnapshotDeviceObject.empty()) {
            snapshotDevice = vssText(properties.m_pwszSnapshotDeviceObject);
            return 0;
        }
    }
    // A snapshot of the agent's own provider has no device: reading the live volume instead would not be the
    // snapshot, so it counts as gone.
    LOG_WARN("Failed to find the VSS snapshot device for %s\n", path);
    setErrorMsg("VSS Snapshot deleted for volume " + path + ".");
    return platform::E_FAIL;
}
