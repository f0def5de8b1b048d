// The walk over the Virtual Disk Service's objects that ends a reenumeration when the manager uses VDS: it stamps
// VDS ids on the records that WMI and the device controls made, and adds the disks and volumes only VDS knows.
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/records/fs_prop.h"
#include "rux/common/utils/string_utils.h"

#include <cctype>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace {

constexpr uint32_t ERROR_NOT_A_REPARSE_POINT = 4390;

// Copies the id byte by byte between the two array types. The result starts zeroed, and it must be
// at least as long as the source because the copy runs to the source's end.
VdsObjectId toObjectId(const platform::VdsId& id)
{
    VdsObjectId out{};
    std::copy(id.begin(), id.end(), out.begin());
    return out;
}

// The way back from a stored id to the platform's type, needed when isDynamicDisk and
// isDynamicVolume ask VDS for an object by id.
platform::VdsId toVdsId(const VdsObjectId& id)
{
    platform::VdsId out{};
    std::copy(id.begin(), id.end(), out.begin());
    return out;
}

// Writes two upper-case digits per byte and keeps leading zeros, so the bytes 60 and 0A (hex)
// become "600A". An empty vector gives an empty string.
std::string hexBytes(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        text += two;
    }
    return text;
}

} // namespace

// Turns a VDS disk name into the form used as key in diskMap_: \\?\PhysicalDrive0 becomes
// \\.\PhysicalDrive0 and then \\.\PHYSICALDRIVE0. The stamping and the adding of disks both go
// through here, so they look for the same key. An empty name stays empty, which the callers test
// for.
std::string OsdepVdsManager::toDiskDeviceName(const std::string& vdsName)
{
    std::string name = vdsName;
    if (name.size() > 2)
        name[2] = '.';
    // The prefix takes 4 characters and "PhysicalDrive" 13, hence 17. The length test must come
    // first, since compare throws when its start lies past the end. Names of another kind keep
    // their case.
    if (name.size() >= 17 && name.compare(4, 13, "PhysicalDrive") == 0)
        for (char& c : name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// Walks the software providers first and then, only when disks are wanted, the disks that belong
// to no pack. A failure of the first walk ends the enumeration, so the second is not tried.
int OsdepVdsManager::doEnumeration(bool disks, bool volumes)
{
    int result = doSoftwareProviderEnumeration(disks, volumes);
    if (result < 0) {
        LOG_WARN("doEnumeration - doSoftwareProviderEnumeration failed with error 0x%x\n",
                 static_cast<uint32_t>(result));
        return result;
    }
    if (disks) {
        result = doUnallocatedDiskEnumeration();
        if (result != 0) {
            LOG_WARN("doEnumeration - doUnallocatedDiskEnumeration failed with error 0x%x\n",
                     static_cast<uint32_t>(result));
            return result;
        }
    }
    return 0;
}

// Only a failed provider query is returned to doEnumeration. A provider whose packs cannot be
// walked is logged and the next one is tried, so 0 does not mean that every provider was read.
int OsdepVdsManager::doSoftwareProviderEnumeration(bool disks, bool volumes)
{
    std::vector<std::shared_ptr<platform::VdsSwProvider>> providers;
    platform::HRESULT hr;
    hr = callVdsService("doSoftwareProviderEnumeration", [&] { return platform::vdsQueryProviders(providers); });
    if (hr < 0) {
        LOG_WARN("doSoftwareProviderEnumeration - QueryProviders failed with error 0x%x\n", static_cast<uint32_t>(hr));
        return hr;
    }
    for (const auto& provider : providers) {
        int result = doPackEnumeration(provider, disks, volumes);
        if (result != 0)
            LOG_WARN("doSoftwareProviderEnumeration - doPackEnumeration failed with error 0x%x\n",
                     static_cast<uint32_t>(result));
    }
    return 0;
}

// Handles disks and volumes pack by pack. A failed disk query gives up the provider's remaining
// packs, while a failure on the volume side costs only that pack's volumes.
int OsdepVdsManager::doPackEnumeration(const std::shared_ptr<platform::VdsSwProvider>& provider, bool disks,
                                       bool volumes)
{
    std::vector<std::shared_ptr<platform::VdsPack>> packs;
    platform::HRESULT hr = provider->queryPacks(packs);
    if (hr < 0) {
        LOG_WARN("doPackEnumeration - QueryPacks failed: %s\n", vdsErrorName(hr));
        return hr;
    }
    for (const auto& pack : packs) {
        if (disks) {
            int result = doDiskEnumeration(pack);
            if (result < 0) {
                LOG_WARN("doPackEnumeration - doDiskEnumeration failed: %s\n", vdsErrorName(result));
                return result;
            }
        }
        if (volumes) {
            platform::VdsPackProp prop;
            hr = pack->getProperties(prop);
            if (hr < 0) {
                LOG_WARN("doPackEnumeration - GetProperties VdsDisk failed: %s\n", vdsErrorName(hr));
                continue;
            }
            // The volumes of an offline pack cannot be reached: they are left out.
            if (prop.status != platform::VDS_PS_ONLINE)
                continue;
            int result = doVolumeEnumeration(pack);
            if (result < 0)
                LOG_WARN("doPackEnumeration - doVolumeEnumeration failed: %s\n", vdsErrorName(result));
        }
    }
    return 0;
}

// Tries to stamp the VDS id on a record that exists already, and builds a new record only when
// that fails. Trouble with a single disk is logged and does not stop the others; only a failed
// query of the pack's disks is returned.
int OsdepVdsManager::doDiskEnumeration(const std::shared_ptr<platform::VdsPack>& pack)
{
    std::vector<std::shared_ptr<platform::VdsDisk>> disks;
    platform::HRESULT hr = pack->queryDisks(disks);
    if (hr < 0) {
        LOG_WARN("doDiskEnumeration - QueryDisks failed: %s\n", vdsErrorName(hr));
        return hr;
    }
    for (const auto& disk : disks) {
        // A disk that setVdsDiskObjectId skips on purpose, for its device type or its empty name,
        // comes back as non-negative and so is not added either.
        int result = setVdsDiskObjectId(disk);
        if (result < 0) {
            LOG_INFO("doDiskEnumeration - setVdsDiskObjectId failed: %s\n", vdsErrorName(result));
            result = addVdsDisk(disk);
            if (result < 0)
                LOG_WARN("doDiskEnumeration - addVdsDisk failed: %s\n", vdsErrorName(result));
        }
    }
    return 0;
}

// Unallocated disks belong to no pack, so doPackEnumeration does not meet them and the service is
// asked for them directly. Each one then goes through the same stamp-or-add steps as in
// doDiskEnumeration.
int OsdepVdsManager::doUnallocatedDiskEnumeration()
{
    std::vector<std::shared_ptr<platform::VdsDisk>> disks;
    platform::HRESULT hr;
    hr = callVdsService("doUnallocatedDiskEnumeration", [&] { return platform::vdsQueryUnallocatedDisks(disks); });
    if (hr < 0) {
        LOG_WARN("doUnallocatedDiskEnumeration - QueryUnallocatedDisks failed with error 0x%x\n",
                 static_cast<uint32_t>(hr));
        return hr;
    }
    for (const auto& disk : disks) {
        int result = setVdsDiskObjectId(disk);
        if (result < 0) {
            LOG_INFO("doUnallocatedDiskEnumeration - setVdsDiskObjectId failed with error 0x%x\n",
                     static_cast<uint32_t>(result));
            result = addVdsDisk(disk);
            if (result < 0)
                LOG_WARN("doUnallocatedDiskEnumeration - addVdsDisk failed with error 0x%x\n",
                         static_cast<uint32_t>(result));
        }
    }
    return 0;
}

// The volume counterpart of doDiskEnumeration: a negative result from stamping leads to
// addVdsVolume, which reads the properties again for itself. A volume that cannot be added is
// logged and passed over.
int OsdepVdsManager::doVolumeEnumeration(const std::shared_ptr<platform::VdsPack>& pack)
{
    std::vector<std::shared_ptr<platform::VdsVolume>> volumes;
    platform::HRESULT hr = pack->queryVolumes(volumes);
    if (hr < 0) {
        LOG_WARN("doVolumeEnumeration - QueryVolumes failed: %s\n", vdsErrorName(hr));
        return hr;
    }
    for (const auto& volume : volumes) {
        int result = setVdsVolumeObjectId(volume);
        if (result < 0) {
            LOG_INFO("doVolumeEnumeration - setVdsVolumeObjectId failed: %s\n", vdsErrorName(result));
            result = addVdsVolume(volume);
            if (result < 0)
                LOG_WARN("doVolumeEnumeration - addVdsVolume failed: %s\n", vdsErrorName(result));
        }
    }
    return 0;
}

// Stamps the VDS id on what is known under the disk's name and refreshes the record's status. The
// sign of the result steers the caller: negative means "try to add it", anything else means "done
// with this disk".
int OsdepVdsManager::setVdsDiskObjectId(const std::shared_ptr<platform::VdsDisk>& disk)
{
    platform::VdsDiskProp prop;
    platform::HRESULT hr = disk->getProperties(prop);
    if (hr < 0) {
        LOG_WARN("setVdsDiskObjectId - GetProperties failed: %s\n", vdsErrorName(hr));
        return hr;
    }
    // Devices of another type, such as CD-ROM drives, are left alone; hr is not negative here, so
    // the caller does not add them.
    if (prop.deviceType != platform::FILE_DEVICE_DISK)
        return hr;
    const std::string name = toDiskDeviceName(platform::toUtf8(prop.name));
    if (name.empty())
        return 0;
    // E_FAIL is negative, which sends the caller on to addVdsDisk.
    if (!setVdsObjectId(name, toObjectId(prop.id)))
        return platform::E_FAIL;
    if (std::shared_ptr<DiskObject> cached = getDiskFromDeviceName(name))
        cached->setStatus(static_cast<int32_t>(prop.status));
    return hr;
}

// Finds the volume by its GUID name rather than by the name VDS reports, then marks the system and
// boot volumes and stamps the id.
int OsdepVdsManager::setVdsVolumeObjectId(const std::shared_ptr<platform::VdsVolume>& volume)
{
    platform::VdsVolumeProp prop;
    platform::HRESULT hr = volume->getProperties(prop);
    if (hr < 0) {
        LOG_WARN("setVdsVolumeObjectId - GetProperties failed: %s\n", vdsErrorName(hr));
        return hr;
    }
    std::string name;
    // Windows' mount point calls want a path that ends in a backslash, so one is appended to the
    // VDS name before the lookup.
    int found = getVolumeGuidFromVolumeMountPoint(platform::toUtf8(prop.name) + "\\", name);
    if (found != 0)
        return found;
    // The flags are only raised here. When VDS does not report one, the record keeps the value it
    // had.
    if (std::shared_ptr<VolumeObject> cached = getVolumeFromDeviceName(name)) {
        if (prop.flags & platform::VDS_VF_SYSTEM_VOLUME)
            cached->setSystemVolume(true);
        if (prop.flags & platform::VDS_VF_BOOT_VOLUME)
            cached->setBootVolume(true);
    }
    if (!setVdsObjectId(name, toObjectId(prop.id)))
        return platform::E_FAIL;
    return hr;
}

// Builds a disk record from VDS properties alone and stores it under its device name. The record
// is stored even when VDS gives no identification data; the negative code is still returned, so
// the caller logs a warning for a disk that is in the map.
int OsdepVdsManager::addVdsDisk(const std::shared_ptr<platform::VdsDisk>& disk)
{
    platform::VdsDiskProp prop;
    platform::HRESULT hr = disk->getProperties(prop);
    if (hr < 0) {
        LOG_WARN("addVdsDisk - GetProperties failed: %s\n", vdsErrorName(hr));
        return hr;
    }
    if (prop.deviceType != platform::FILE_DEVICE_DISK)
        return hr;
    const std::string name = toDiskDeviceName(platform::toUtf8(prop.name));
    if (name.empty())
        return 0;
    std::string lunId;
    std::vector<platform::VdsStorageIdentifier> identifiers;
    platform::HRESULT identified = disk->getIdentificationData(identifiers);
    if (identified >= 0) {
        // Every NAA identifier, one after the other.
        for (const auto& id : identifiers)
            if (id.type == platform::VDS_STORAGE_ID_TYPE_FCPH_NAME && !id.bytes.empty())
                lunId += hexBytes(id.bytes);
    } else {
        LOG_INFO("addVdsDisk - GetIdentificationData failed for %s: %s. Tying Win32 to get LUN UUID.\n", name,
                 vdsErrorName(identified));
        // The fallback asks through Win32, with no open handle to pass along. If that fails too,
        // whatever it left in lunId is dropped and the disk is recorded with an empty LUN id.
        if (getLunUuid(name, platform::INVALID_HANDLE_VALUE, lunId) != 0) {
            LOG_WARN("addVdsDisk - getLunUuid failed for %s\n", name);
            lunId.clear();
        }
    }
    auto record = std::make_shared<DiskObject>(name, lunId, prop.size, prop.bytesPerSector, diskGeneration_.load());
    // VDS numbers the partition styles one higher than the record does: 1, which comes with an MBR
    // signature, is stored as 0, and 2, which comes with a GPT disk id, as 1. With another value
    // the record keeps the style it was constructed with.
    if (prop.partitionStyle == 1) {
        record->setPartitionStyle(0);
        record->setMbrSignature(prop.signature);
    } else if (prop.partitionStyle == 2) {
        record->setPartitionStyle(1);
        record->setGptDiskId(toObjectId(prop.diskGuid));
    }
    record->setVdsId(toObjectId(prop.id));
    record->setStatus(static_cast<int32_t>(prop.status));
    // An entry already held under this name is replaced.
    diskMap_[name] = record;
    return identified;
}

// Builds a volume record with its partitions and caches it. Unreadable properties or a failed GUID
// lookup prevent that; a failure to open the volume or read its extents does not, but its code is
// kept in remembered and returned after the record is stored.
int OsdepVdsManager::addVdsVolume(const std::shared_ptr<platform::VdsVolume>& volume)
{
    platform::VdsVolumeProp prop;
    platform::HRESULT hr = volume->getProperties(prop);
    if (hr < 0) {
        LOG_WARN("addVdsVolume - failed to get volume properties: %s\n", vdsErrorName(hr));
        return hr;
    }
    const std::string vdsName = platform::toUtf8(prop.name) + "\\";
    if (prop.flags & platform::VDS_VF_HIDDEN) {
        LOG_INFO("addVdsVolume - Volume %s is HIDDEN\n", vdsName);
        std::shared_ptr<platform::VdsPack> pack;
        std::shared_ptr<platform::VdsSwProvider> provider;
        platform::VdsProviderProp providerProp;
        // Each step needs the object the one before delivered, so the order of the conditions
        // matters. The flag is cleared only for volumes of a dynamic provider, and this changes
        // the volume itself, not just the record. Failing to clear it does not keep the volume out
        // of the cache.
        if (volume->getPack(pack) >= 0 && pack->getProvider(provider) >= 0 &&
            provider->getProperties(providerProp) >= 0 && (providerProp.flags & platform::VDS_PF_DYNAMIC)) {
            platform::HRESULT cleared = volume->clearFlags(platform::VDS_VF_HIDDEN);
            if (cleared < 0)
                LOG_INFO("addVdsVolume - Failed to clear HIDDEN flag on volume %s, hr 0x%x\n", vdsName,
                         static_cast<uint32_t>(cleared));
        }
    }
    if (prop.flags & platform::VDS_VF_READONLY)
        LOG_INFO("addVdsVolume - Volume %s is READONLY\n", vdsName);
    std::string name;
    int found = getVolumeGuidFromVolumeMountPoint(vdsName, name);
    if (found != 0)
        return found;
    auto record = std::make_shared<VolumeObject>(name, prop.size);
    record->setVdsId(toObjectId(prop.id));
    int remembered = 0;
    // With its closing backslash a volume GUID path names the root directory; without it, the
    // volume device, which is what the extent query needs.
    const std::string device = name.substr(0, name.size() - 1);
    // Sharing read and write lets the open succeed while other programs hold the volume open for
    // writing.
    platform::HANDLE handle =
        platform::createFileW(platform::fromUtf8(device), platform::GENERIC_READ,
                              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
    if (handle == platform::INVALID_HANDLE_VALUE) {
        SystemError error;
        LOG_WARN("addVdsVolume - failed to open volume %s: %s\n", name, error);
        // The Win32 code is turned into a negative HRESULT, for example 5 into 0x80070005, so that
        // the caller's test for a result below zero catches it.
        remembered = platform::hresultFromWin32(static_cast<uint32_t>(error.code()));
    } else {
        std::vector<platform::DiskExtent> extents;
        // The fixed buffer of the query holds 21 extents; a volume of more is cached without partitions.
        bool read = platform::getVolumeDiskExtents(handle, extents) && extents.size() <= 21;
        if (!read) {
            // With 22 extents the query itself succeeded, so the last error says nothing about the
            // problem; ERROR_MORE_DATA (234) stands in and is returned as 0x800700EA.
            SystemError error(extents.size() > 21 ? static_cast<int32_t>(platform::ERROR_MORE_DATA)
                                                  : static_cast<int32_t>(platform::getLastError()));
            // A device that does not know the extent query is taken as a volume on no disk. This
            // is an answer, not a failure, so remembered stays 0.
            if (error.code() == static_cast<int32_t>(platform::ERROR_INVALID_FUNCTION)) {
                record->setOnNoDisk(true);
            } else {
                remembered = platform::hresultFromWin32(static_cast<uint32_t>(error.code()));
                LOG_WARN("addVdsVolume - IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS failed for volume %s: %s\n", name, error);
            }
        } else {
            std::vector<DiskExtentOfVolume> pieces;
            for (const auto& extent : extents)
                pieces.push_back({static_cast<int32_t>(extent.diskNumber), extent.startingOffset,
                                  static_cast<int64_t>(extent.length)});
            // Partitions are attached before the record enters volumeMap_ below.
            addPartitionsFromExtents(record, pieces);
        }
        platform::closeHandle(handle);
    }
    volumeMap_[name] = record;
    // found is 0 at this point, so a volume read without trouble returns 0.
    return remembered != 0 ? remembered : found;
}

// Fills the properties from the cached volume record without touching the disk. A missing volume
// is the only failure; an unknown file system still returns 0, with type code 0.
int OsdepVdsManager::getFSPropFromVolume(const std::shared_ptr<VolumeObject>& volume, FsProp& prop)
{
    if (!volume)
        return platform::E_FAIL;
    std::string name = volume->getFileSystemName();
    if (name.empty()) {
        name = "Unknown";
        LOG_WARN("getFSPropFromVolume - found NULL fsType, setting it to %s\n", name);
    }
    int32_t type = 0;
    // The comparison ignores case and the first match wins, so a record saying "ntfs" would find a
    // table entry "NTFS".
    for (const auto& [number, text] : fsTypeNames_)
        if (equalsNoCase(text, name)) {
            type = number;
            break;
        }
    if (type == 0)
        LOG_WARN("getFSPropFromVolume - found unrecognized fsType %s\n", name);
    prop.fsTypeCode = type;
    // Only the low 32 bits are kept: 4096 stays 4096, and 0x100001000 would become 4096 as well.
    prop.blockSize = static_cast<int32_t>(volume->getBlockSize() & 0xFFFFFFFFu);
    prop.fileRecordSize = static_cast<uint32_t>(volume->getFileRecordSize());
    prop.fsType = name;
    return 0;
}

// Goes from the name to the stamped id, the VDS disk, its pack and the pack's provider, whose flag
// decides. False means either "not dynamic" or "could not be found out", and packId is written
// only when the result is true.
bool OsdepVdsManager::isDynamicDisk(const std::string& diskName, VdsObjectId& packId)
{
    if (!isVdsInUse())
        return false;
    VdsObjectId id = getVdsObjectIdFromName(diskName);
    // An id equal to the zeroed value counts as none, so VDS is not asked for such a disk.
    if (id == VdsObjectId{})
        return false;
    std::shared_ptr<platform::VdsDisk> disk;
    platform::HRESULT hr;
    hr = callVdsService("isDynamicDisk",
                        [&] { return platform::vdsGetObject(toVdsId(id), platform::VDS_OT_DISK, &disk, nullptr); });
    if (hr < 0) {
        LOG_WARN("isDynamicDisk - GetVdsObject(%s) of type Disk failed: %s\n", diskName, vdsErrorName(hr));
        return false;
    }
    std::shared_ptr<platform::VdsPack> pack;
    if ((hr = disk->getPack(pack)) < 0) {
        LOG_WARN("isDynamicDisk - GetPack(%s) for disk failed: %s\n", diskName, vdsErrorName(hr));
        return false;
    }
    std::shared_ptr<platform::VdsSwProvider> provider;
    if ((hr = pack->getProvider(provider)) < 0) {
        LOG_WARN("isDynamicDisk - GetProvider(%s) failed: %s\n", diskName, vdsErrorName(hr));
        return false;
    }
    platform::VdsProviderProp providerProp;
    if ((hr = provider->getProperties(providerProp)) < 0) {
        LOG_WARN("isDynamicDisk - GetProperties(%s) of Provider failed: %s\n", diskName, vdsErrorName(hr));
        return false;
    }
    if (!(providerProp.flags & platform::VDS_PF_DYNAMIC))
        return false;
    platform::VdsPackProp packProp;
    // Even for a dynamic provider the answer is false if the pack cannot be read, because true
    // promises a filled packId.
    if ((hr = pack->getProperties(packProp)) < 0) {
        LOG_WARN("isDynamicDisk - GetProperties(%s) of Pack failed: %s\n", diskName, vdsErrorName(hr));
        return false;
    }
    packId = toObjectId(packProp.id);
    return true;
}

// Follows the same path as isDynamicDisk from the volume's side, but hands back the pack's name as
// UTF-8 instead of its id. packName is untouched when the result is false.
bool OsdepVdsManager::isDynamicVolume(const std::string& volumeName, std::string& packName)
{
    if (!isVdsInUse())
        return false;
    // The id was stamped under the volume's GUID name, as setVdsVolumeObjectId resolved it, so
    // that is the form to pass in.
    VdsObjectId id = getVdsObjectIdFromName(volumeName);
    if (id == VdsObjectId{})
        return false;
    std::shared_ptr<platform::VdsVolume> volume;
    platform::HRESULT hr;
    hr = callVdsService("isDynamicVolume",
                        [&] { return platform::vdsGetObject(toVdsId(id), platform::VDS_OT_VOLUME, nullptr, &volume); });
    if (hr < 0) {
        LOG_WARN("isDynamicVolume - GetVdsObject of type volume failed: %s\n", vdsErrorName(hr));
        return false;
    }
    std::shared_ptr<platform::VdsPack> pack;
    if ((hr = volume->getPack(pack)) < 0) {
        LOG_WARN("isDynamicVolume - GetPack for volume failed: %s\n", vdsErrorName(hr));
        return false;
    }
    std::shared_ptr<platform::VdsSwProvider> provider;
    if ((hr = pack->getProvider(provider)) < 0) {
        LOG_WARN("isDynamicVolume - GetProvider failed: %s\n", vdsErrorName(hr));
        return false;
    }
    platform::VdsProviderProp providerProp;
    if ((hr = provider->getProperties(providerProp)) < 0) {
        LOG_WARN("isDynamicVolume - GetProperties of Provider failed: %s\n", vdsErrorName(hr));
        return false;
    }
    if (!(providerProp.flags & platform::VDS_PF_DYNAMIC))
        return false;
    platform::VdsPackProp packProp;
    if ((hr = pack->getProperties(packProp)) < 0) {
        LOG_WARN("isDynamicVolume - GetProperties of Pack failed: %s\n", vdsErrorName(hr));
        return false;
    }
    packName = platform::toUtf8(packProp.name);
    return true;
}
