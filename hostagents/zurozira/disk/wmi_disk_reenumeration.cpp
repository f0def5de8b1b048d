// The disks of the object cache from WMI's Win32_DiskDrive, with each disk's SCSI controller found through the
// Plug and Play associations, its LUN identifier and its partition layout.
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

namespace {

// An object path's key value: every backslash doubled, in double quotes.
std::string quotedKey(const std::string& value)
{
    // The key \\.\PHYSICALDRIVE0 becomes "\\\\.\\PHYSICALDRIVE0". A double quote within the value
    // also gets a backslash, as it would otherwise end the key early.
    std::string out = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Only the first associated object is read. A query that fails and one that finds nothing both
// give an empty string, which the caller takes as no device.
std::string firstAssociatorId(WmiRequestor& wmi, const std::string& path, const std::string& assocClass)
{
    std::shared_ptr<WmiEnumerator> found = wmi.associatorsOf(path, assocClass, "", "", "", "", "");
    if (!found)
        return {};
    std::shared_ptr<WmiInstance> first = found->next(-1);
    return first ? first->getStringProperty("DeviceID") : std::string();
}

} // namespace

// Refreshes the disk cache by marking and sweeping. Each run takes a new pass number and stamps it
// on every disk it could identify; at the end, disks with an older number are removed. A disk
// skipped in the loop is therefore also dropped from the cache.
int OsdepVdsManager::reenumerateDisk()
{
    const uint32_t pass = ++diskGeneration_;
    WmiRequestor wmi("root\\cimv2", "", "");
    if (!wmi.connect()) {
        LOG_WARN("reenumerateDisk - Failed to connect to WMI namespace. Networked drives cannot be retrieved\n");
        return platform::E_FAIL;
    }
    std::shared_ptr<WmiEnumerator> drives = wmi.enumerateInstances("Win32_DiskDrive", 0);
    // Returning before the sweep matters: with no enumeration nothing would carry the new pass
    // number, and the sweep would empty the cache.
    if (!drives)
        return 0;
    while (std::shared_ptr<WmiInstance> drive = drives->next(-1)) {
        const std::string name = drive->getStringProperty("Name");
        const std::string caption = drive->getStringProperty("Caption");
        const uint64_t size = drive->getUInt64Property("Size");
        const uint32_t bytesPerSector = drive->getUInt32Property("BytesPerSector");
        const uint16_t port = drive->getUInt16Property("SCSIPort");
        const uint32_t bus = drive->getUInt32Property("SCSIBus");
        const uint16_t target = drive->getUInt16Property("SCSITargetId");
        const uint16_t lun = drive->getUInt16Property("SCSILogicalUnit");

        platform::HANDLE handle =
            platform::createFileW(platform::fromUtf8(name), platform::GENERIC_READ | platform::GENERIC_WRITE,
                                  platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING,
                                  platform::FILE_FLAG_BACKUP_SEMANTICS);
        if (handle == platform::INVALID_HANDLE_VALUE) {
            SystemError error;
            // Only a disk that is not there is skipped. After another error, such as denied
            // access, the loop goes on with the invalid handle, which is why each closeHandle
            // below is guarded.
            if (error.isNotFound()) {
                LOG_INFO("reenumerateDisk - Disk %s was enumerated but does not appear to exist\n", name);
                continue;
            }
            LOG_WARN("reenumerateDisk - Unable to open disk %s: %s\n", name, error);
        }

        std::string adapter;
        // The controller is two steps away: from the drive to its Plug and Play entity, and from
        // there to the SCSI controller. If either step finds nothing, adapter stays empty and the
        // disk is still recorded.
        std::string entity = firstAssociatorId(wmi, "Win32_DiskDrive.DeviceID=" + quotedKey(name), "Win32_PnPDevice");
        if (!entity.empty()) {
            std::string controller =
                firstAssociatorId(wmi, "Win32_PnPEntity.DeviceID=" + quotedKey(entity), "Win32_SCSIControllerDevice");
            if (!controller.empty())
                adapter = scsiAdapterText(controller);
        }

        std::string lunId;
        // Without a LUN identifier the disk cannot be matched to a record. It stays unstamped, so
        // a record cached for it earlier goes in the sweep.
        if (getLunUuid(name, handle, lunId) != 0) {
            LOG_WARN("reenumerateDisk - getLunUuid for Disk %s failed\n", name);
            if (handle != platform::INVALID_HANDLE_VALUE)
                platform::closeHandle(handle);
            continue;
        }
        // These starting values are what the record receives wherever getDriveLayout leaves them
        // unchanged.
        int32_t style = 2;
        uint32_t signature = 0;
        VdsObjectId gptId{};
        bool bootable = false;
        int32_t status = 0;
        bool dynamic = false;
        getDriveLayout(name, handle, style, signature, gptId, bootable, status, dynamic);

        std::shared_ptr<DiskObject> record;
        for (const auto& [key, disk] : diskMap_) {
            // Both must match, because Windows can give a disk's name to another LUN. In that case
            // a new record is made and takes over the map entry of that name.
            if (disk->getLunId() == lunId && disk->getName() == name) {
                record = disk;
                break;
            }
        }
        if (record) {
            record->setEnumerationPass(pass);
        } else {
            record = std::make_shared<DiskObject>(name, lunId, size, bytesPerSector, pass);
            diskMap_[name] = record;
        }
        record->setScsiAddress(adapter, port, bus, target, lun);
        record->setPartitionStyle(style);
        record->setMbrSignature(signature);
        record->setGptDiskId(gptId);
        record->setCaption(caption);
        if (bootable)
            record->setBootable(true);
        record->setStatus(status);
        record->setDynamic(dynamic);
        if (handle != platform::INVALID_HANDLE_VALUE)
            platform::closeHandle(handle);
    }

    // Disks this pass did not see are gone; so is a volume whose only partitions lay on them.
    for (auto it = diskMap_.begin(); it != diskMap_.end();) {
        // erase already returns the next position, so the iterator is advanced only for a disk
        // that stays.
        if (it->second->getEnumerationPass() == pass) {
            ++it;
            continue;
        }
        for (const std::shared_ptr<PartitionObject>& partition : it->second->getPartitions()) {
            std::shared_ptr<VolumeObject> volume = partition->getVolume().lock();
            if (!volume)
                continue;
            // The partition is taken out before the check for emptiness. A volume spread over two
            // disks of which one is gone keeps its other partition and stays in the cache; a
            // volume left with none is erased. The local shared pointer keeps the volume alive
            // while its map entry is removed.
            volume->removePartition(partition);
            if (volume->getPartitions().empty())
                volumeMap_.erase(volume->getName());
        }
        it = diskMap_.erase(it);
    }
    return 0;
}
