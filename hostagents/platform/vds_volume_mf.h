#pragma once
// IVdsVolumeMF of the Virtual Disk Service's volumes (vds_objects.h), as far as the agent mounts file systems, takes
// them away and gives them back: Mount, Dismount (forced or not, permanent or not), QueryAccessPaths, AddAccessPath
// and DeleteAccessPath; and the volume flags the stand-in keeps in volumes.xml.
// - Dismount ends what the volume device's FSCTL_DISMOUNT_VOLUME ends (volume_device_controls.h: a loop-tier
//   mount is unmounted); a dismount that is not forced fails with VDS_E_DEVICE_IN_USE while a handle holds the
//   volume device. A permanent one sets the volume's dismounted="permanent" attribute, which Mount clears.
// - Access paths are the volume's drive letter and folder mount points, each with a trailing backslash
//   (GetVolumePathNamesForVolumeNameW), made with SetVolumeMountPointW and removed with DeleteVolumeMountPointW
//   (volume_mount_points.h); their Win32 failures as HRESULT_FROM_WIN32 of the codes.
// A volume that has gone answers VDS_E_OBJECT_DELETED. Each call is a fault point of its method's name ("Mount",
// "Dismount", "QueryAccessPaths", "AddAccessPath", "DeleteAccessPath").
#include "hostagents/platform/com_values.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class VdsVolumeMF {
public:
    virtual ~VdsVolumeMF() = default;
    // A volume of the stand-in is mounted while its disk is present; a permanent dismount is undone.
    virtual HRESULT mount() = 0;
    virtual HRESULT dismount(bool force, bool permanent) = 0;
    // Each path with its trailing backslash, the drive root first.
    virtual HRESULT queryAccessPaths(std::vector<std::wstring>& paths) = 0;
    virtual HRESULT addAccessPath(const std::wstring& path) = 0;
    virtual HRESULT deleteAccessPath(const std::wstring& path, bool force) = 0;
};

// The stand-in's interface on the volume of that GUID path («\\?\Volume{...}\», the trailing backslash optional).
std::shared_ptr<VdsVolumeMF> makeVdsVolumeMF(const std::wstring& guidPath);

// The flags volumes.xml holds for the volume: VDS_VF_HIDDEN (hidden="true"), VDS_VF_READONLY (readonly="true") and
// VDS_VF_PERMANENTLY_DISMOUNTED (dismounted="permanent"); 0 for a volume it does not know.
uint32_t volumeFlags(const std::wstring& guidPath);

} // namespace platform
