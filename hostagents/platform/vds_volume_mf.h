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
// - Format writes the file system for real (volume_format.h) and hands back the IVdsAsync of the operation. The
//   operation reports VDS_E_OPERATION_PENDING to as many QueryStatus calls as "pendingpolls=<n>" of vds/format.conf
//   under the root says (0 without the file), so a test can script a format that does not finish; the format is
//   done at the first QueryStatus or Wait after that, never once the operation was cancelled.
// A volume that has gone answers VDS_E_OBJECT_DELETED. Each call is a fault point of its method's name ("Mount",
// "Dismount", "QueryAccessPaths", "AddAccessPath", "DeleteAccessPath", "Format", and the operation's
// "QueryStatus", "Cancel", "Wait").
#include "hostagents/platform/com_values.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

constexpr HRESULT VDS_E_OPERATION_PENDING = static_cast<HRESULT>(0x80042409);
constexpr HRESULT VDS_E_CANCEL_TOO_LATE = static_cast<HRESULT>(0x8004240C);
constexpr HRESULT VDS_E_OPERATION_CANCELED = static_cast<HRESULT>(0x8004240D);

// IVdsAsync: an operation that the service carries on with after the call that started it.
class VdsAsync {
public:
    virtual ~VdsAsync() = default;
    // The operation's result so far (VDS_E_OPERATION_PENDING while it runs) and its percentage.
    virtual HRESULT queryStatus(HRESULT& result, uint32_t& percent) = 0;
    // VDS_E_CANCEL_TOO_LATE once the operation has ended.
    virtual HRESULT cancel() = 0;
    // Waits for the end; the operation's result in `result`.
    virtual HRESULT wait(HRESULT& result) = 0;
};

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
    // The file system of the VDS type number (4 NTFS, 2 FAT, 3 FAT32; others cannot be made here and the operation
    // fails with HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)).
    virtual HRESULT format(int32_t type, const std::wstring& label, uint32_t unitSize, bool force, bool quick,
                           bool compress, std::shared_ptr<VdsAsync>& async) = 0;
};

// The stand-in's interface on the volume of that GUID path («\\?\Volume{...}\», the trailing backslash optional).
std::shared_ptr<VdsVolumeMF> makeVdsVolumeMF(const std::wstring& guidPath);

// The flags volumes.xml holds for the volume: VDS_VF_HIDDEN (hidden="true"), VDS_VF_READONLY (readonly="true") and
// VDS_VF_PERMANENTLY_DISMOUNTED (dismounted="permanent"); 0 for a volume it does not know.
uint32_t volumeFlags(const std::wstring& guidPath);

} // namespace platform
