#pragma once
// IVdsVolumeMF of the Virtual Disk Service's volumes (vds_objects.h), as far as the agent takes file systems away
// and gives them back: Mount, Dismount (forced or not, permanent or not), QueryAccessPaths and DeleteAccessPath.
// - Dismount ends what the volume device's FSCTL_DISMOUNT_VOLUME ends (volume_device_controls.h: a loop-tier
//   mount is unmounted); a dismount that is not forced fails with VDS_E_DEVICE_IN_USE while a handle holds the
//   volume device. A permanent one sets the volume's dismounted="permanent" attribute, which Mount clears; VDS
//   shows it as VDS_VF_PERMANENTLY_DISMOUNTED.
// - Access paths are the volume's mount points (GetVolumePathNamesForVolumeNameW); deleting one is
//   DeleteVolumeMountPointW (volume_mount_point_removal.h), its Win32 failure as an HRESULT.
// A volume that has gone answers VDS_E_OBJECT_DELETED. Each call is a fault point of its method's name ("Mount",
// "Dismount", "QueryAccessPaths", "DeleteAccessPath").
#include "hostagents/platform/com_values.h"

#include <memory>
#include <string>
#include <vector>

namespace platform {

class VdsVolumeMF {
public:
    virtual ~VdsVolumeMF() = default;
    virtual HRESULT mount() = 0;
    virtual HRESULT dismount(bool force, bool permanent) = 0;
    // Each path with its trailing backslash, the drive root first.
    virtual HRESULT queryAccessPaths(std::vector<std::wstring>& paths) = 0;
    virtual HRESULT deleteAccessPath(const std::wstring& path, bool force) = 0;
};

// The stand-in's interface on the volume of that GUID path («\\?\Volume{...}\»).
std::shared_ptr<VdsVolumeMF> makeStandInVolumeMF(const std::wstring& guidPath);

} // namespace platform
