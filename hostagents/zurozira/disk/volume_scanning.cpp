// Finding a volume described earlier ("logicalVolume" metadata) when the appliance presents its LUNs anew: by
// scanning each LUN for the extent's partition, or, for a volume expected to be mounted already, by matching the
// extents against the cached partitions. What was found is written back into the text.
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/records/lun_extent.h"
#include "hostagents/zurozira/disk/vds_manager_records.h"
#include "rux/common/utils/number_parse.h"
#include "rux/common/utils/string_utils.h"

#include <memory>
#include <optional>
#include <shared_mutex>

namespace {

// No volume or mount point carries the extents of the metadata.
constexpr int kNoVolumeWithExtents = 5179;
// Handed to scanLun once for each hostObject, so every extent of a volume starts with the full
// count.
constexpr int32_t kScanRetries = 50;

// The space-separated pieces of a local id (several SCSI addresses may name one LUN); empty pieces are none.
std::vector<std::string> localIdPieces(const std::string& text)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    // For "a  b" of size 4 the pieces start at 0, 2 and 3: "a", an empty one that is dropped, and
    // "b". The last piece sets start to 5, past the size, which ends the loop; an empty text makes
    // one round and yields nothing.
    while (start <= text.size()) {
        size_t space = text.find(' ', start);
        if (space == std::string::npos)
            space = text.size();
        if (space > start)
            pieces.push_back(text.substr(start, space - start));
        start = space + 1;
    }
    return pieces;
}

// Place comes before identity: start and length must both equal the extent's exactly, and only
// then is the disk compared. The disk is the right one if its LUN identifier matches, or, failing
// that, if its SCSI address is one of the pieces of the extent's local id. Both comparisons ignore
// case.
bool partitionMatches(const PartitionObject& partition, const LunExtent& extent)
{
    if (partition.getStartKey() != extent.getStartOffset() ||
        partition.getLength() != static_cast<int64_t>(extent.getLength()))
        return false;
    // The partition does not own its disk. Once the disk's record is gone there is nothing to
    // compare, so the partition counts as no match.
    std::shared_ptr<DiskObject> disk = partition.getDisk().lock();
    if (!disk)
        return false;
    const LunDescriptor& lun = extent.getLunDescriptor();
    if (equalsNoCase(disk->getLunId(), lun.lunId))
        return true;
    std::string address = disk->getScsiAddress();
    // A disk without an address can be recognised by its LUN identifier only.
    if (address.empty())
        return false;
    for (const std::string& piece : localIdPieces(lun.lunLocalId))
        if (equalsNoCase(piece, address))
            return true;
    return false;
}

} // namespace

// Turns the prefix of a local id into a type and keeps the rest as the bare id: "pci 12" gives
// type 3 and "12", "hypv x" gives type 5 and "x". Both fields are reset first, so a text with no
// known prefix, or an "hctl" one when readHctl is false, leaves type 0 and an empty id rather than
// values from before.
void OsdepVdsManager::setLunLocalIdFromText(const std::string& localId, bool readHctl, LunDescriptor& lun)
{
    lun.lunIdType = 0;
    lun.lunLocalId.clear();
    if (startsWithNoCase(localId, "pci ")) {
        lun.lunIdType = 3;
        lun.lunLocalId = localId.substr(4);
    } else if (startsWithNoCase(localId, "hypv ")) {
        lun.lunIdType = 5;
        lun.lunLocalId = localId.substr(5);
    } else if (readHctl && startsWithNoCase(localId, "hctl")) {
        lun.lunIdType = 1;
        // The prefix is matched without its space, so the text may be just "hctl"; substr(5) on
        // those four characters would throw. "hctl 1:0:0:2" gives "1:0:0:2".
        lun.lunLocalId = localId.size() > 5 ? localId.substr(5) : std::string();
    }
}

// The metadata text is replaced only after the whole scan succeeded; on an error the caller still
// has the text it passed in. volumeName gives no such promise, because scanVolume clears it at its
// start. For a mounted volume the cache is searched instead, and skipRescan is left alone.
int OsdepVdsManager::scanVolumeAndUpdateMetadata(std::string& metadata, std::string& volumeName,
                                                 std::string& mountPoint, const std::map<std::string, std::string>&,
                                                 bool& skipRescan, bool mounted, std::vector<std::string>*,
                                                 std::vector<std::string>*)
{
    if (mounted)
        return scanMountedVolumeAndUpdateMetadata(metadata, volumeName, mountPoint);
    if (metadata.empty()) {
        LOG_WARN("scanVolumeAndUpdateMetadata - Failed to scan volume from metadata: Failed to deserialize xml\n");
        return -1;
    }
    std::unique_ptr<XmlCommand> volume(XmlCommand::create(metadata));
    if (!volume || volume->name != "logicalVolume") {
        LOG_WARN("scanVolumeAndUpdateMetadata - Failed to scan volume from metadata: Invalid xml\n");
        return -1;
    }
    int result = scanVolume(*volume, volumeName, skipRescan);
    if (result != 0) {
        LOG_WARN("scanVolumeAndUpdateMetadata - Failed to scan volume from metadata\n");
        return result;
    }
    // scanVolume may already have changed localId attributes in this same tree, so the document
    // written here carries those changes along with the name.
    volume->setAttribute("volName", volumeName);
    metadata = volume->toDocument();
    return 0;
}

// Scans the LUN of each hostObject for the partition at the described offset and length, and
// requires the names found to agree on one volume. The first extent that fails ends the scan with
// its error.
int OsdepVdsManager::scanVolume(XmlCommand& volume, std::string& volumeName, bool& skipRescan)
{
    volumeName.clear();
    // findNextChild takes no position, so the search state lives in the volume element. Another
    // findChild on it inside this loop would disturb the iteration.
    for (XmlCommand* child = volume.findChild("hostObject"); child; child = volume.findNextChild()) {
        std::string uniqueId, start, length, localId, pciSlot;
        if (!child->lookupAttribute("uniqueId", uniqueId) || !child->lookupAttribute("volumeStartOffset", start) ||
            !child->lookupAttribute("volumeLength", length)) {
            LOG_WARN("scanVolume - Failed to scan volume from metadata: Invalid host object XML attributes\n");
            return -1;
        }
        // The numbers come back from the appliance: one that does not read fails the scan instead of standing as a
        // start of 0, which would accept any partition of the LUN.
        std::optional<long long> startKey = parseLongLong(start);
        std::optional<long long> bytes = parseLongLong(length);
        if (!startKey || !bytes) {
            LOG_WARN("scanVolume - Failed to scan volume from metadata: Invalid host object XML attributes\n");
            return -1;
        }

        LunDescriptor lun;
        lun.lunId = uniqueId;
        if (child->lookupAttribute("pciSlotNumber", pciSlot))
            lun.pciSlotNumber = static_cast<int32_t>(parseUnsignedLong(pciSlot).value_or(0));
        bool hasLocalId = child->lookupAttribute("localId", localId);
        // The "hctl " form names a SCSI address of the host that described the volume: the LUN is found by its
        // identifier instead.
        setLunLocalIdFromText(localId, false, lun);

        PartitionRequest partition;
        partition.start = static_cast<uint64_t>(*startKey);
        partition.length = *bytes;
        std::string found;
        int result = scanLun(lun, found, skipRescan, nullptr, nullptr, &partition, true, true, kScanRetries);
        if (result != 0) {
            LOG_WARN("scanVolume - failed to scan volume from metadata: Failed scanning LUN %s\n", uniqueId);
            return result;
        }
        // With readHctl false the parsing above cannot produce type 1, so a 1 here was set by
        // scanLun, which leaves the address it found in lun. The metadata then gets that address
        // in place of the earlier one, but only where a localId attribute stood before.
        if (lun.lunIdType == 1 && hasLocalId)
            child->setAttribute("localId", "hctl " + lun.lunLocalId);

        // The first name found becomes the volume's name and later extents are held against it.
        // The comparison is exact, case included.
        if (volumeName.empty() && !found.empty()) {
            volumeName = found;
        } else if (found != volumeName) {
            LOG_WARN("scanVolume - extends are from different volumes %s and %s\n", volumeName, found);
            return -1;
        }
    }
    // Metadata without any hostObject ends here with -1, since no extent supplied a name.
    return volumeName.empty() ? -1 : 0;
}

// Works on the object cache alone, without scanning LUNs. The extents are read from the metadata
// before the lock is taken, so bad metadata fails without touching the cache. The three attributes
// are written together at the end, after every step that can return an error.
int OsdepVdsManager::scanMountedVolumeAndUpdateMetadata(std::string& metadata, std::string& volumeName,
                                                        std::string& mountPoint)
{
    if (metadata.empty()) {
        LOG_WARN("scanMountedVolumeAndUpdateMetadata - Failed to scan mounted volume from metadata: Failed to "
                 "deserialize xml\n");
        return -1;
    }
    std::unique_ptr<XmlCommand> volume(XmlCommand::create(metadata));
    if (!volume || volume->name != "logicalVolume") {
        LOG_WARN("scanMountedVolumeAndUpdateMetadata - Failed to scan mounted volume from metadata: Invalid xml\n");
        return -1;
    }
    std::vector<LunExtent> extents;
    for (XmlCommand* child = volume->findChild("hostObject"); child; child = volume->findNextChild()) {
        int result = getLunExtentFromMetadata(*child, extents);
        if (result != 0) {
            LOG_WARN("scanMountedVolumeAndUpdateMetadata - getLunExtentFromMetadata failed %d\n", result);
            return kNoVolumeWithExtents;
        }
    }

    // findVolumeWithLunExtents walks volumeMap_ without locking, so the lock must be held before
    // it is called. It stays held to the end of the method, which also covers the reads from the
    // found volume.
    std::shared_lock<ReadersWriterLock> lock(cacheLock_);
    std::shared_ptr<VolumeObject> found = findVolumeWithLunExtents(extents);
    if (!found) {
        LOG_WARN("scanMountedVolumeAndUpdateMetadata - findVolumeWithLunExtents failed\n");
        return kNoVolumeWithExtents;
    }
    volumeName = found->getName();
    std::vector<std::string> mountPoints;
    // Failing to list the mount points does not fail the scan: the list is emptied, so nothing
    // partial is used, and the choice below falls back to the drive root or the volume name.
    if (getVolumeMountPoints(volumeName, mountPoints) != 0)
        mountPoints.clear();
    if (!found->getDriveRoot().empty())
        mountPoint = found->getDriveRoot();
    else if (!mountPoints.empty())
        mountPoint = mountPoints.front();
    else
        mountPoint = volumeName;
    LOG_INFO("scanMountedVolumeAndUpdateMetadata - Found volume with name %s mountPoint %s\n", volumeName, mountPoint);

    std::string others;
    // The chosen mount point is left out of the list: with "E:\" chosen from "E:\" and "C:\data\",
    // others becomes "C:\data\". A volume with a single mount point gets an empty attribute.
    for (const std::string& other : mountPoints) {
        if (equalsNoCase(other, mountPoint))
            continue;
        if (!others.empty())
            others += ',';
        others += other;
    }
    volume->setAttribute("mountPoint", mountPoint);
    volume->setAttribute("volName", volumeName);
    volume->setAttribute("mountPoints", others);
    metadata = volume->toDocument();
    return 0;
}

// Tries the extents in their order against every partition of the cached volumes, and the first
// match with a valid owner decides; later extents are then not compared. An empty list of extents
// gives null. The caller must hold cacheLock_.
std::shared_ptr<VolumeObject> OsdepVdsManager::findVolumeWithLunExtents(const std::vector<LunExtent>& extents)
{
    for (const LunExtent& extent : extents)
        for (const auto& [name, volume] : volumeMap_)
            for (const std::shared_ptr<PartitionObject>& partition : volume->getPartitions()) {
                if (!partitionMatches(*partition, extent))
                    continue;
                // The partition's volume must still be one of the cache's.
                std::shared_ptr<VolumeObject> owner = partition->getVolume().lock();
                // The objects themselves are compared, not just their names: if the cache now
                // holds another object under that name, this owner is stale and the search goes
                // on.
                if (owner && getVolumeFromDeviceName(owner->getName()) == owner)
                    return owner;
            }
    return nullptr;
}
