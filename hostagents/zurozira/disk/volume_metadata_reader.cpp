// Reading a volume's "logicalVolume" metadata back: into a VolumeDetails record, and with its LUN identities
// rewritten after a restore mapped the backed-up LUNs to new ones.
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/records/disk_map_details.h"
#include "hostagents/zurozira/disk/records/volume_details.h"
#include "rux/common/utils/number_parse.h"
#include "rux/common/utils/string_utils.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

namespace {

// The whole text a decimal that fits 32 signed bits: the block size is written by this agent and nothing else may
// stand there.
std::optional<int32_t> strictInt32(const std::string& text)
{
    // Skips one optional sign. An empty text and a lone "-" both end up with nothing after it and
    // are refused; "-512" goes on to the digit check.
    size_t at = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (at == text.size())
        return std::nullopt;
    // Refuses trailing text too, which a parser of leading numbers could let pass: "4096 KB" fails
    // at the blank.
    for (size_t i = at; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return std::nullopt;
    std::optional<long long> value = parseLongLong(text);
    // Digits alone do not prove the range: 2147483648 is one above the 32-bit maximum and is
    // refused here instead of wrapping in the cast.
    if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(*value);
}

// A leading decimal number within 32 unsigned bits.
std::optional<uint32_t> leadingUInt32(const std::string& text)
{
    std::optional<unsigned long> value = parseUnsignedLong(text);
    // Where unsigned long has 64 bits, a value such as 4294967296 parses but would be cut to 0 by
    // the cast.
    if (!value || *value > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    return static_cast<uint32_t>(*value);
}

// The first disk map for the LUN id (by the chosen side), honouring the child's disk index when it has one.
const DiskMapDetails* findDiskMap(const std::vector<DiskMapDetails>& diskMaps, const std::string& lunId,
                                  const std::string* index, bool byBackedUpId)
{
    // With a null index the first map with the id wins; with an index, a map with the right id but
    // another disk index is passed over. The result points into diskMaps and is valid as long as
    // that list is unchanged.
    for (const DiskMapDetails& map : diskMaps) {
        std::string id = byBackedUpId ? map.getBackedUpId() : map.getMappedLunId();
        if (id == lunId && (!index || map.getDiskIndex() == *index))
            return &map;
    }
    return nullptr;
}

} // namespace

// Turns one hostObject into an extent and appends it. The answer is 0 on success, -1 for a missing
// or unreadable attribute and 1 when the LUN id cannot be converted to the local format; extents
// grows on 0 alone.
int OsdepVdsManager::getLunExtentFromMetadata(const XmlCommand& hostObject, std::vector<LunExtent>& extents)
{
    std::string uniqueId, localId, start, length, pciSlot;
    hostObject.lookupAttribute("localId", localId);
    hostObject.lookupAttribute("pciSlotNumber", pciSlot);
    // These three attributes are required. The two looked up before them are optional, so their
    // results are not checked.
    if (!hostObject.lookupAttribute("uniqueId", uniqueId) || !hostObject.lookupAttribute("volumeStartOffset", start) ||
        !hostObject.lookupAttribute("volumeLength", length)) {
        LOG_WARN("getLunExtentFromMetadata - Failed to scan volume from metadata: Invalid host object XML "
                 "attributes\n");
        return -1;
    }

    LunDescriptor lun;
    lun.lunId = uniqueId;
    lun.lunIdType = 0;
    if (!pciSlot.empty()) {
        std::optional<uint32_t> slot = leadingUInt32(pciSlot);
        if (!slot) {
            LOG_WARN("getLunExtentFromMetadata - pciSlotNumber %s of %s is not a number\n", pciSlot, uniqueId);
            return -1;
        }
        lun.pciSlotNumber = static_cast<int32_t>(*slot);
    }
    // Takes the text in the form localIdText writes, such as "hctl 0:0:1:2", and has to run before
    // the conversion, which works on the filled descriptor.
    setLunLocalIdFromText(localId, true, lun);
    if (convertLunDesc(lun, false) != 0) {
        LOG_INFO("getLunExtentFromMetadata: cannot convert lun id %s to local format\n", uniqueId);
        return 1;
    }

    // Read after the conversion, so an element with both an inconvertible id and a bad number
    // answers 1, not -1.
    std::optional<long long> startKey = parseLongLong(start);
    std::optional<long long> bytes = parseLongLong(length);
    if (!startKey || !bytes) {
        LOG_WARN("getLunExtentFromMetadata - volumeStartOffset %s or volumeLength %s of %s is not a number\n", start,
                 length, uniqueId);
        return -1;
    }
    LunExtent extent;
    extent.setLunDescriptor(lun);
    extent.setStartOffset(static_cast<uint64_t>(*startKey));
    extent.setLength(static_cast<uint64_t>(*bytes));
    extents.push_back(extent);
    return 0;
}

// Fills the record step by step. The names, mount points and unique id are set as they are read,
// but the file system properties, the boot flag and the extents wait until their part has been
// read in full, so a failure leaves the record partly filled.
int OsdepVdsManager::getVolumeDetailsFromMetadata(std::string metadata, VolumeDetails& details)
{
    if (metadata.empty()) {
        LOG_WARN("getVolumeDetailsFromMetadata - Failed to get volume details from metadata : Failed to deserialize "
                 "XML metadata\n");
        return -1;
    }
    std::unique_ptr<XmlCommand> volume(XmlCommand::create(metadata));
    if (!volume || volume->name != "logicalVolume") {
        LOG_WARN("getVolumeDetailsFromMetadata - Failed to get volume details from metadata : volume element "
                 "missing\n");
        return -1;
    }
    std::string text;
    // The one attribute of the volume element that must be there; the others may be missing.
    if (!volume->lookupAttribute("volName", text)) {
        LOG_WARN("getVolumeDetailsFromMetadata - Failed to get volume details from metadata : volume name attribute "
                 "missing\n");
        return -1;
    }
    details.setVolUuid(text);
    LOG_INFO("getVolumeDetailsFromMetadata - setting volUuid=%s\n", text);
    if (volume->lookupAttribute("mountPoint", text)) {
        details.setMountPoint(text);
        LOG_INFO("getVolumeDetailsFromMetadata - setting mountpoint=%s\n", text);
    }
    if (volume->lookupAttribute("mountPoints", text)) {
        details.setMountPoints(text);
        LOG_INFO("getVolumeDetailsFromMetadata - setting mountpoints=%s\n", text);
    }
    if (volume->lookupAttribute("uniqueId", text))
        details.setUniqueId(text);

    // Metadata comes back from the appliance: a number that does not read fails the read instead of standing as
    // a guess, and the fields read so far stay set.
    FsProp prop;
    if (volume->lookupAttribute("fsType", text)) {
        prop.fsType = text;
        // Searches the table from name back to code. A name that is not in it is still kept as
        // text, with fsTypeCode left at its default.
        for (const auto& [type, name] : fsTypeNames_)
            if (name == text) {
                prop.fsTypeCode = type;
                break;
            }
    }
    volume->lookupAttribute("mountOptions", prop.mountOptions);
    // A missing blockSize is accepted and keeps the default of FsProp; one that is present but
    // malformed fails the read.
    if (volume->lookupAttribute("blockSize", text)) {
        std::optional<int32_t> blockSize = strictInt32(text);
        if (!blockSize) {
            LOG_WARN("getVolumeDetailsFromMetadata - blockSize %s is not a 32-bit number\n", text);
            return -1;
        }
        prop.blockSize = *blockSize;
    }
    if (volume->lookupAttribute("fileRecordSize", text)) {
        // Less strict than blockSize: a leading number is enough, so "1024 bytes" reads as 1024.
        std::optional<uint32_t> recordSize = leadingUInt32(text);
        if (!recordSize) {
            LOG_WARN("getVolumeDetailsFromMetadata - fileRecordSize %s is not a 32-bit number\n", text);
            return -1;
        }
        prop.fileRecordSize = *recordSize;
    }
    details.setFsProp(prop);
    details.setBootVolume(volume->getBoolAttribute("isBootVolume"));

    std::vector<LunExtent> extents;
    // findNextChild takes no argument: the volume element itself remembers the place in the walk,
    // so no other child search may run on it inside the loop.
    for (XmlCommand* child = volume->findChild("hostObject"); child; child = volume->findNextChild()) {
        int result = getLunExtentFromMetadata(*child, extents);
        // The first bad child ends the read with its code, 1 or -1, and the extents collected
        // before it do not reach the record.
        if (result != 0)
            return result;
    }
    details.setLunExtents(extents);
    return 0;
}

// Points the hostObject children at the LUNs a restore mapped them to. An empty text is accepted
// with 0 and a malformed one gives -1; both leave changed as the caller set it.
int OsdepVdsManager::updateVolumeWithLunMaps(std::string& metadata, const std::vector<DiskMapDetails>& diskMaps,
                                             const std::map<std::string, std::string>& localIds, bool& changed)
{
    if (metadata.empty())
        return 0;
    std::unique_ptr<XmlCommand> volume(XmlCommand::create(metadata));
    if (!volume || volume->name != "logicalVolume") {
        LOG_WARN("updateVolumeWithLunMaps - Failed to update volume metadata with lun maps : Invalid XML passed\n");
        return -1;
    }
    bool updated = false;
    for (XmlCommand* child = volume->findChild("hostObject"); child; child = volume->findNextChild()) {
        // The old addresses belong to the LUN of the backup, so they go first and return only from
        // a matching map. If no child matches, the caller's text is not rewritten and keeps them.
        child->attributes.erase("localId");
        child->attributes.erase("pciSlotNumber");
        std::string uniqueId, index;
        if (!child->lookupAttribute("uniqueId", uniqueId))
            continue;
        const std::string* indexRule = child->lookupAttribute("index", index) ? &index : nullptr;
        // The backed-up side is tried first, then the mapped side. With a map from A to B, a child
        // A becomes B; on a second run the child B matches by the mapped side, keeps its id and
        // just gets its addresses again.
        if (const DiskMapDetails* map = findDiskMap(diskMaps, uniqueId, indexRule, true)) {
            std::string mappedId = map->getMappedLunId();
            child->setAttribute("uniqueId", mappedId);
            child->setAttribute("pciSlotNumber", map->getPciSlotNumber());
            // localIds is keyed by the id of the new LUN. Without an entry the child stays without
            // a localId.
            auto local = localIds.find(mappedId);
            if (local != localIds.end())
                child->setAttribute("localId", local->second);
            updated = true;
        } else if (const DiskMapDetails* mapped = findDiskMap(diskMaps, uniqueId, indexRule, false)) {
            // The match was by mapped id, so uniqueId already is the key for localIds.
            auto local = localIds.find(uniqueId);
            if (local != localIds.end())
                child->setAttribute("localId", local->second);
            child->setAttribute("pciSlotNumber", mapped->getPciSlotNumber());
            updated = true;
        }
    }
    changed = updated;
    // The text is serialised again only after a match; otherwise the caller keeps its exact
    // original.
    if (updated)
        metadata = volume->toDocument();
    return 0;
}
