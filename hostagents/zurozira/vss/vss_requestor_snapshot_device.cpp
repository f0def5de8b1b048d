// The snapshot device of a job's primary volume, as the volume syncers read the snapshot through it.
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

namespace {

// What every failure answers: the snapshot of the volume is gone (VSS_E_OBJECT_NOT_FOUND).
constexpr int kSnapshotNotFound = static_cast<int>(0x80042308u);

} // namespace

int VssRequestor::mountSnapDeviceForPrimaryVol(const std::string& volume, std::string& snapshotDevice)
{
    std::string mountPoint = volume;
    if (mountPoint.empty() || mountPoint.back() != '\\')
        mountPoint += '\\';
    std::wstring guidPath;
    int result = 0;
    if (!platform::getVolumeNameForVolumeMountPointW(platform::fromUtf8(mountPoint), guidPath)) {
        LOG_ERROR("mountSnapDeviceForPrimaryVol: Failed to find volume guid for %s\n", volume);
        result = kSnapshotNotFound;
    } else if (!findSnapshotDevice(platform::toUtf8(guidPath), snapshotDevice)) {
        LOG_ERROR("Failed to find the VSS snapshot device for %s\n", volume);
        result = kSnapshotNotFound;
    }
    if (result != 0)
        setErrorMsg("VSS Snapshot deleted for volume " + volume + ".");
    return result;
}
