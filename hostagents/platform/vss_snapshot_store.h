#pragma once
// The shadow copies that the VSS stand-in keeps: a catalog of committed snapshots (vss/snapshots.conf under the
// platform root, one line per snapshot, written atomically) that outlives the process, and the snapshot devices.
// A device is a point-in-time copy of the volume's folder in devices/HarddiskVolumeShadowCopy<N>, where
// \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy<N> maps: data cloned where the file system can (FICLONE), else
// copied with its holes, and mode, owner, ACLs, xattrs, times and hard and symbolic links as they were. The copy
// stays frozen while the live folder changes; the layer's write calls refuse to change it (ERROR_WRITE_PROTECT).
// Snapshots of providers that make no copy (the agent's own) are catalogued without a device.
#include "hostagents/platform/guid.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct VssSnapshotRecord {
    GUID snapshotId{};
    GUID snapshotSetId{};
    GUID providerId{};
    uint32_t device = 0; // N of HarddiskVolumeShadowCopy<N>; 0: no device
    bool persistent = false;
    int64_t creationTime = 0; // FILETIME value
    std::wstring volumeName;  // as it was added, e.g. \\?\Volume{...}\ (backslash included)

    // \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy<N>, empty without a device.
    std::wstring deviceObject() const;
};

// The catalogued snapshots in the order they were committed; lines that do not read are left out.
std::vector<VssSnapshotRecord> readVssSnapshotCatalog();
// Adds records, or removes those whose snapshot ids are given, under the process's catalog lock. False when the
// catalog cannot be written.
bool addVssSnapshotRecords(const std::vector<VssSnapshotRecord>& records);
bool removeVssSnapshotRecords(const std::vector<GUID>& snapshotIds);

// A free device number: one above every catalogued one and every device folder present.
uint32_t nextShadowCopyDevice();
// Copies the volume's folder (`volumeFolder`, a Linux path) to the device's folder. False, with the partial copy
// removed, when it fails.
bool makeShadowCopy(const std::string& volumeFolder, uint32_t device);
// Removes the device's folder; true when it is gone.
bool removeShadowCopy(uint32_t device);
// Puts the live folder back as the device holds it: its entries are replaced by the copy's. False on failure.
bool revertFromShadowCopy(uint32_t device, const std::string& volumeFolder);

// Whether the Linux path lies in a shadow copy's device folder: the layer's write calls answer ERROR_WRITE_PROTECT
// for such paths. refusedAsWriteProtected sets that last error (and EROFS) and answers true for them.
bool isShadowCopyPath(const std::string& linuxPath);
bool refusedAsWriteProtected(const std::string& linuxPath);

} // namespace platform
