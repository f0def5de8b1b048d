// The "logicalVolume" element that describes one volume of the host in backup metadata, with a "hostObject"
// child for each LUN extent that holds it, and the "LunExtent" element of the model's physical components.
#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/records/disk_map_details.h"
#include "hostagents/zurozira/disk/records/fs_prop.h"
#include "hostagents/zurozira/disk/records/lun_extent.h"

#include <memory>
#include <mutex>

namespace {

// Tries and pause of the extent lookup in getFsMetadata. The pause and a re-enumeration follow
// each empty answer, the fourth included, so a volume without extents costs 4 x 3000 ms = 12 s of
// pauses before the -1.
constexpr int kVolumeMetadataExtentAttempts = 4;
constexpr int64_t kVolumeMetadataExtentRetryPauseMs = 3000;

// The extent's local address as the restore side reads it back: by the form of the LUN's identity.
std::string localIdText(const LunDescriptor& lun)
{
    // With lunIdType 1 and the address "0:0:1:2" the text is "hctl 0:0:1:2"; a type without a case
    // gives the bare address.
    switch (lun.lunIdType) {
    case 3: return "pci " + lun.lunLocalId;
    case 5: return "hypv " + lun.lunLocalId;
    case 1: return "hctl " + lun.lunLocalId;
    default: return lun.lunLocalId;
    }
}

// Joins one lunId:start:length item per extent with commas, in list order: A at 0 for 100 and B at
// 50 for 200 give "A:0:100,B:50:200". An empty list gives an empty text.
std::string uniqueIdText(const std::vector<LunExtent>& extents)
{
    std::string text;
    for (const LunExtent& extent : extents) {
        if (!text.empty())
            text += ',';
        text += extent.getLunDescriptor().lunId + ":" + std::to_string(extent.getStartOffset()) + ":" +
                std::to_string(extent.getLength());
    }
    return text;
}

} // namespace

// Writes the extents as children of a "Dummy" root, which is there only to hold them in one
// document; the caller has to unwrap them, as getFsMetadata does.
int OsdepVdsManager::getLunExtentMetadata(const std::vector<LunExtent>& extents, const std::string& pvUuid,
                                          const std::vector<DiskMapDetails>& diskMaps, std::string& text)
{
    XmlCommand dummy("Dummy");
    for (const LunExtent& extent : extents) {
        auto* hostObject = new XmlCommand("hostObject");
        // Linked at the head: the last extent comes first in the text, as readers of older metadata expect.
        dummy.addChild(hostObject);
        const LunDescriptor& lun = extent.getLunDescriptor();
        // Without disk maps a child carries the ids of its own LUN. With them the first map alone
        // is read, and no localId is written.
        if (diskMaps.empty()) {
            hostObject->setAttribute("uniqueId", lun.lunId);
            if (!lun.lunLocalId.empty())
                hostObject->setAttribute("localId", localIdText(lun));
        } else {
            // A restored volume keeps the identity of the LUN it was backed up from.
            hostObject->setAttribute("uniqueId", diskMaps.front().getBackedUpId());
        }
        hostObject->setUInt64Attribute("volumeStartOffset", extent.getStartOffset());
        hostObject->setUInt64Attribute("volumeLength", extent.getLength());
        hostObject->setAttribute("pvUuid", pvUuid);
    }
    text = dummy.toDocument();
    return 0;
}

int OsdepVdsManager::buildLunExtentXml(const LunExtent& extent, std::string& text)
{
    // The element that toXml returns is owned here and freed on return, once its text is taken.
    std::unique_ptr<XmlCommand> element(extent.toXml());
    text = element->toDocument();
    return 0;
}

// Gathers the file system attributes, the extents and the boot and cluster flags into one element.
// The metadata argument is assigned at the very end, so after a non-zero answer it still holds
// what the caller passed in.
int OsdepVdsManager::getFsMetadata(std::string volumeName, const FsProp& prop, std::string mountPoint,
                                   const std::vector<DiskMapDetails>& diskMaps, std::vector<LunDescriptor>& lunMaps,
                                   std::string& metadata)
{
    XmlCommand volume("logicalVolume");
    volume.setAttribute("mountPoint", mountPoint);
    volume.setAttribute("mountOptions", prop.mountOptions);
    volume.setIntAttribute("blockSize", prop.blockSize);
    volume.setUIntAttribute("fileRecordSize", prop.fileRecordSize);
    volume.setAttribute("fsType", prop.fsType);
    volume.setAttribute("volName", volumeName);

    std::vector<LunExtent> extents;
    std::string cachedName;
    int extentResult = 0;
    {
        // Exclusive, because a re-enumeration may run under it. It covers the lookups and the
        // pauses between them, and ends with this block.
        std::unique_lock<ReadersWriterLock> lock(cacheLock_);
        for (int attempt = 0; attempt < kVolumeMetadataExtentAttempts; ++attempt) {
            // Looked up anew on each try, so that a try after a re-enumeration does not work on
            // the object found before it.
            std::shared_ptr<VolumeObject> cached = getVolumeFromPath(volumeName);
            if (!cached) {
                lock.unlock();
                LOG_WARN("getFsMetadata - getVolumeFromPath failed to find volume %s\n", volumeName);
                return -1;
            }
            cachedName = cached->getName();
            extentResult = getLunExtentsFromVolume(cached, extents);
            if (!extents.empty())
                break;
            platform::sleepMs(kVolumeMetadataExtentRetryPauseMs);
            // The lock is ours already: the re-enumeration must not take it again.
            int reenumerated = reenumerate(false, true, false, false);
            // A failed re-enumeration is just logged; the tries that remain still ask for the
            // extents.
            if (reenumerated != 0)
                LOG_INFO("getFsMetadata - reenumerate Volume failed with error 0x%x\n", reenumerated);
        }
    }
    // A non-empty list ends the loop whatever the code was, so a negative code has to be checked
    // here as well.
    if (extentResult < 0 || extents.empty()) {
        LOG_WARN("getFsMetadata - getLunExtentsFromVolume failed for volume %s with error 0x%x\n", volumeName,
                 extentResult);
        return -1;
    }

    std::string packName;
    if (isDynamicVolume(cachedName, packName)) {
        volume.setAttribute("isLVM", "true");
        volume.setAttribute("pack", packName);
    }
    volume.setBoolAttribute("isClustered", isClusteredVolume(cachedName));

    bool boot = isBootVolumePath(mountPoint);
    std::vector<LunExtent> mapped;
    mapped.reserve(extents.size());
    // The extent is a copy, so the cached descriptor can be swapped for the first entry of lunMaps
    // that is the same LUN. An extent without a match keeps its own, and the order stays.
    for (LunExtent extent : extents) {
        for (const LunDescriptor& lun : lunMaps) {
            if (LunDescriptor::isSameLun(extent.getLunDescriptor(), lun)) {
                extent.setLunDescriptor(lun);
                if (lun.bootDisk)
                    boot = true;
                break;
            }
        }
        mapped.push_back(extent);
    }
    if (boot) {
        volume.setAttribute("isBootVolume", "true");
        if (isGptBootDisk())
            volume.setAttribute("isUEFIBoot", "true");
    }

    std::string hostObjects;
    int result = getLunExtentMetadata(mapped, "", diskMaps, hostObjects);
    if (result != 0) {
        LOG_WARN("getFsMetadata - getLunExtentMetadata failed with error %d\n", result);
        return result;
    }
    std::unique_ptr<XmlCommand> dummy(XmlCommand::create(hostObjects));
    if (!dummy || dummy->name != "Dummy") {
        LOG_WARN("getFsMetadata - Failed to update volume metadata with lun maps : Invalid XML passed\n");
        return -1;
    }
    // The children change owner as a whole list, so their text order stays.
    volume.firstChild = dummy->firstChild;
    // Without this the dummy would still own the children and free them under the volume.
    dummy->firstChild = nullptr;

    // Built in extent order, whereas the hostObject children stand in reverse order.
    volume.setAttribute("uniqueId", uniqueIdText(mapped));
    metadata = volume.toDocument();
    return 0;
}
