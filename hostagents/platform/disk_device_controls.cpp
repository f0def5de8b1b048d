/*
 * Each call here checks for an injected fault before it looks at the handle or device number. The
 * disk controls then turn the handle into a disk number, load that disk's record, and encode it
 * for the caller or edit it and write it back. The NTFS call reads a boot sector instead, and the
 * two cm calls work on a single root node. The cm calls return their result code directly; the
 * others return false, with output parameters other than the byte count left alone on failure.
 */
#include "hostagents/platform/disk_device_controls.h"

#include "hostagents/platform/boot_sector.h"
#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/volume_device_controls.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/win32_errors.h"

#include <cstring>
#include <vector>

namespace platform {

// Builds the whole descriptor in memory first, so the total size and identifier count are known
// before the caller's buffer is measured against it.
bool queryStorageDeviceId(HANDLE disk, uint8_t* buffer, uint32_t size, uint32_t* returned)
{
    if (returned)
        *returned = 0;
    if (auto fault = injectedFault("IOCTL_STORAGE_QUERY_PROPERTY"))
        return failWith(*fault);
    std::optional<uint32_t> number = simDiskNumberOfHandle(disk);
    SimDiskRecord record;
    if (!number)
        return failWith(ERROR_INVALID_FUNCTION);
    if (!readSimDiskRecord(*number, record))
        return false;
    std::vector<SimStorageIdentifier> ids = simDiskIdentifiers(record);
    if (ids.empty())
        return failWith(ERROR_NOT_SUPPORTED);
    std::vector<uint8_t> out(kStorageDeviceIdHeaderSize, 0);
    for (const SimStorageIdentifier& id : ids) {
        size_t start = out.size();
        // Rounds each entry up to 4 bytes so the next one starts aligned: a 5-byte identifier
        // takes (16 + 5 + 3) & ~3 = 24 bytes, the last 3 of them zero padding from the resize. The
        // identifier size field below still says 5.
        uint32_t next = (kStorageIdentifierHeaderSize + static_cast<uint32_t>(id.bytes.size()) + 3) & ~3u;
        out.resize(start + next, 0);
        storeLe(&out[start], id.codeSet, 4);
        storeLe(&out[start + 4], id.type, 4);
        storeLe(&out[start + 8], id.bytes.size(), 2);
        storeLe(&out[start + 10], next, 2);
        storeLe(&out[start + 12], id.association, 4);
        std::memcpy(&out[start + 16], id.bytes.data(), id.bytes.size());
    }
    // The header goes in last because its total depends on every entry. With one 24-byte entry the
    // size field is 12 + 24 = 36.
    storeLe(&out[0], kStorageDeviceIdHeaderSize, 4);
    storeLe(&out[4], out.size(), 4);
    storeLe(&out[8], ids.size(), 4);
    // Below 12 bytes not even the header fits, so the buffer is left untouched and *returned stays
    // 0.
    if (size < kStorageDeviceIdHeaderSize)
        return failWith(ERROR_INSUFFICIENT_BUFFER);
    // A caller can pass just 12 bytes, read the full size at offset 4, and call again with a
    // buffer that large.
    if (size < out.size()) {
        std::memcpy(buffer, out.data(), kStorageDeviceIdHeaderSize);
        if (returned)
            *returned = kStorageDeviceIdHeaderSize;
        return failWith(ERROR_MORE_DATA);
    }
    std::memcpy(buffer, out.data(), out.size());
    if (returned)
        *returned = static_cast<uint32_t>(out.size());
    return true;
}

namespace {

// A virtual disk whose driver keeps no disk attributes ("attributes=none" in its side record).
bool hasNoAttributes(const SimDiskRecord& record)
{
    auto found = record.otherKeys.find("attributes");
    return found != record.otherKeys.end() && found->second == "none";
}

} // namespace

bool getDiskAttributes(HANDLE disk, uint64_t& attributes)
{
    if (auto fault = injectedFault("IOCTL_DISK_GET_DISK_ATTRIBUTES"))
        return failWith(*fault);
    std::optional<uint32_t> number = simDiskNumberOfHandle(disk);
    if (!number)
        return failWith(ERROR_INVALID_FUNCTION);
    SimDiskRecord record;
    if (!readSimDiskRecord(*number, record))
        return false;
    if (hasNoAttributes(record))
        return failWith(ERROR_INVALID_FUNCTION);
    // The record stores online while the control reports offline, so the flag is inverted. An
    // offline, read-only disk gives 1 | 2 = 3.
    attributes = (record.online ? 0 : DISK_ATTRIBUTE_OFFLINE) | (record.readOnly ? DISK_ATTRIBUTE_READ_ONLY : 0);
    return true;
}

// A read, change and write back of the side record. The unnamed persist argument has no effect:
// the change goes to the record either way.
bool setDiskAttributes(HANDLE disk, bool, uint64_t attributes, uint64_t mask)
{
    if (auto fault = injectedFault("IOCTL_DISK_SET_DISK_ATTRIBUTES"))
        return failWith(*fault);
    std::optional<uint32_t> number = simDiskNumberOfHandle(disk);
    if (!number)
        return failWith(ERROR_INVALID_FUNCTION);
    // Unknown mask bits are refused before the record is read, so a bad mask changes nothing. Bits
    // of `attributes` outside the mask are ignored rather than refused.
    if (mask & ~(DISK_ATTRIBUTE_OFFLINE | DISK_ATTRIBUTE_READ_ONLY))
        return failWith(ERROR_INVALID_PARAMETER);
    SimDiskRecord record;
    if (!readSimDiskRecord(*number, record))
        return false;
    if (hasNoAttributes(record))
        return failWith(ERROR_INVALID_FUNCTION);
    // With mask 1 and attributes 2 the disk comes online and its read-only state stays as it was,
    // since that bit is not in the mask.
    if (mask & DISK_ATTRIBUTE_OFFLINE)
        record.online = !(attributes & DISK_ATTRIBUTE_OFFLINE);
    if (mask & DISK_ATTRIBUTE_READ_ONLY)
        record.readOnly = (attributes & DISK_ATTRIBUTE_READ_ONLY) != 0;
    return writeSimDiskRecord(*number, record);
}

bool getNtfsVolumeData(HANDLE volume, NtfsVolumeData& data)
{
    if (auto fault = injectedFault("FSCTL_GET_NTFS_VOLUME_DATA"))
        return failWith(*fault);
    uint8_t sector[512];
    // A shadow copy's device answers from the boot sector it holds; a volume from its disk's.
    if (!readShadowCopyDeviceAt(volume, 0, sector, sizeof sector)) {
        // Only ERROR_INVALID_FUNCTION leads on to the ordinary volume path; another error ends the
        // call and is kept for the caller.
        if (getLastError() != ERROR_INVALID_FUNCTION)
            return false;
        std::vector<DiskExtent> extents;
        if (!getVolumeDiskExtents(volume, extents) || extents.empty())
            return false;
        // The boot sector is the first sector of the volume, so the start of the first extent is
        // enough even when the volume has several.
        if (!readSimDiskBytes(extents[0].diskNumber, extents[0].startingOffset, sector, sizeof sector))
            return false;
    }
    BootSectorFacts facts;
    if (!readBootSector(sector, facts) || facts.fileSystem != "NTFS")
        return failWith(ERROR_INVALID_PARAMETER);
    data = NtfsVolumeData{};
    data.volumeSerialNumber = static_cast<int64_t>(facts.serialNumber);
    data.numberSectors = static_cast<int64_t>(facts.totalSectors);
    // For example, 2097152 sectors of 512 bytes in clusters of 4096 bytes make 262144 clusters.
    data.totalClusters = static_cast<int64_t>(facts.totalSectors * facts.bytesPerSector / facts.bytesPerCluster);
    data.bytesPerSector = facts.bytesPerSector;
    data.bytesPerCluster = facts.bytesPerCluster;
    data.bytesPerFileRecordSegment = facts.bytesPerFileRecordSegment;
    data.mftStartLcn = static_cast<int64_t>(facts.mftStartLcn);
    data.mft2StartLcn = static_cast<int64_t>(facts.mft2StartLcn);
    return true;
}

uint32_t cmLocateDevNodeEx(uint32_t& devInst, const wchar_t* deviceId, uint32_t)
{
    if (auto fault = injectedFault("CM_Locate_DevNode_Ex"))
        return *fault;
    if (deviceId && *deviceId)
        return CR_NO_SUCH_DEVNODE; // only the root node is known here
    // This value is the root node's only handle; cmReenumerateDevNodeEx accepts no other, so the
    // two must change together.
    devInst = 1;
    return CR_SUCCESS;
}

uint32_t cmReenumerateDevNodeEx(uint32_t devInst, uint32_t)
{
    if (auto fault = injectedFault("CM_Reenumerate_DevNode_Ex"))
        return *fault;
    if (devInst != 1)
        return CR_NO_SUCH_DEVNODE;
    return rescanSimDiskBus() ? CR_SUCCESS : CR_FAILURE;
}

} // namespace platform
