#pragma once
// The shadow copies that the VSS stand-in keeps: a catalog of committed snapshots (vss/snapshots.conf under the
// platform root, one line per snapshot, written atomically) that outlives the process, and the snapshot devices.
// A device is a copy of the volume's folder in devices/HarddiskVolumeShadowCopy<N>, where
// \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy<N> maps (volume_tree.h: data cloned where the file system can,
// else copied with its holes; owner, mode, ACLs, xattrs, times and links as they were; the volumes mounted inside
// it left out, their mount-point folders kept empty). The copy stays frozen while the live folder changes; the
// layer's write calls refuse to change it (ERROR_WRITE_PROTECT). Snapshots of providers that make no copy (the
// agent's own) are catalogued without a device.
//
// One instant: the copies of a set are taken while the layer's own writers to those volumes are held
// (volume_write_hold.h) and, on the loop tier, while the kernel holds every writer of a volume it can freeze
// (FIFREEZE); afterwards no entry of any of the volumes may have a change time from the start of the copies on,
// else the copies are thrown away and taken again. Windows holds writes for at most ten seconds: no new attempt
// starts after that, and the commit fails with VSS_E_HOLD_WRITES_TIMEOUT.
#include "hostagents/platform/guid.h"

#include <cstdint>
#include <optional>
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
    // The process whose backup-components object the snapshot ends with ("<pid>:<start time in ticks>"), for a
    // snapshot that is not persistent; empty otherwise.
    std::string owner;

    // \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy<N>, empty without a device.
    std::wstring deviceObject() const;
};

// The catalogued snapshots in the order they were committed; lines that do not read are left out.
std::vector<VssSnapshotRecord> readVssSnapshotCatalog();
// Adds records, or removes those whose snapshot ids are given, under the catalog's lock, which every process takes
// for each change (vss/snapshots.conf.lock, flock). False when the lock cannot be taken or the catalog written.
bool addVssSnapshotRecords(const std::vector<VssSnapshotRecord>& records);
bool removeVssSnapshotRecords(const std::vector<GUID>& snapshotIds);

// The owner text of this process, as records carry it.
std::string currentSnapshotOwner();

// Removes the snapshots whose owner process is gone (device folder, then catalog line; a device that cannot be
// removed keeps its line, to be tried again) and thaws the volumes such a process left frozen. Returns the records
// removed. The agent calls it at its start, as the shadow-copy service ends the snapshots of a requestor that died.
std::vector<VssSnapshotRecord> removeLeftBehindSnapshots();

// A device that no catalog line names, reserved by a process that is gone ("<pid>:<start time>", empty when it
// names none).
struct AbandonedShadowCopy {
    uint32_t device = 0;
    std::string owner;
};
// Removes the devices (folder and byte copy) that no catalog line names and whose reservation names no living
// process: what a copy killed while it was being taken left. The agent calls it at its start with
// removeLeftBehindSnapshots. Returns them.
std::vector<AbandonedShadowCopy> removeAbandonedShadowCopies();

// Reserves `count` device numbers that follow one another, one above every catalogued one and every device folder
// present, by making their (empty) device folders under the catalog's lock, so that no other process or thread
// takes them; each reservation names this process (vss/reserved/<N>) until the device's catalog line comes or the
// device goes. None when the lock cannot be taken or a folder made. makeShadowCopies fills the folders, or removes
// them when it fails; removeShadowCopy releases one that is not used.
std::vector<uint32_t> reserveShadowCopyDevices(size_t count);

// One volume of a set to copy: its Linux folder, the (reserved) device to copy it to, and whether the kernel may hold its
// writers (a file system the loop tier mounted). A volume on a disk also has its partition's bytes copied (from
// rawSource, the disk's image or block device, at rawOffset for rawLength bytes) into the device's byte copy beside
// the folder's, which reads of the device itself give.
struct ShadowCopyRequest {
    std::string volumeFolder;
    uint32_t device = 0;
    bool freezable = false;
    std::string rawSource;
    uint64_t rawOffset = 0;
    uint64_t rawLength = 0;
};
enum class ShadowCopyResult { Made, Failed, HoldWritesTimeout };
// Copies every volume of the set to its device at one instant (above); the disks whose bytes are copied count as
// entries of their volumes: their layer writers are held, and a change time of the image from the copy's start on
// means the copy is taken again. Failed, or HoldWritesTimeout, with every
// copy removed.
ShadowCopyResult makeShadowCopies(const std::vector<ShadowCopyRequest>& volumes);
// N of a path that names a shadow-copy device itself (\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy<N>, any case,
// "\\.\" too, nothing after it); none for any other path.
std::optional<uint32_t> shadowCopyDeviceNumber(const std::wstring& path);
// The Linux path of the device's byte copy (devices/HarddiskVolumeShadowCopy<N>.raw), which exists only for a
// snapshot of a volume on a disk.
std::string shadowCopyBytesPath(uint32_t device);
// Removes the device's folder and its byte copy; true when both are gone.
bool removeShadowCopy(uint32_t device);
// Puts the live folder back as the device holds it: its entries are replaced by the copy's, except the volumes
// mounted inside it, which are left as they are. False on failure.
bool revertFromShadowCopy(uint32_t device, const std::string& volumeFolder);
// Whether the Linux folder holds the devices' folder (or lies inside it): such a volume cannot be copied there.
bool holdsShadowCopies(const std::string& volumeFolder);

// Whether the Linux path lies in a shadow copy's device folder: the layer's write calls answer ERROR_WRITE_PROTECT
// for such paths. refusedAsWriteProtected sets that last error (and EROFS) and answers true for them; the write calls
// ask it first, so it also waits while a snapshot holds the writes below the path (volume_write_hold.h).
bool isShadowCopyPath(const std::string& linuxPath);
bool refusedAsWriteProtected(const std::string& linuxPath);

} // namespace platform
