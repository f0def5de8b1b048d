// The generic volume metadata of a mapped LUN as a volume set: the logical volumes it describes become the live
// volume group, and one staging volume with a "vssvolume" entity makes the set one the VSS restore service takes.
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/vss/restore/service/vss_restore_service.h"

#include <memory>

namespace {

constexpr const char* kGenericVolumePrefix = "generic_volume_";
constexpr const char* kHolder = "genericVolumeMetadata";

constexpr const char* kCopiedVolumeAttributes[] = {"volName", "mountPoint", "fsType",      "isLVM",
                                                   "vgName",  "blockSize",  "isBootVolume"};
constexpr const char* kHostObjectAttributes[] = {"uniqueId", "volumeStartOffset", "volumeLength", "pvUuid"};

// One "liveVolume" for a "logicalVolume" of the metadata. Children go to the front of their parent's list, so the
// host objects come out in the reverse order of the metadata's.
XmlCommand* liveVolumeOf(XmlCommand& logicalVolume)
{
    auto liveVolume = std::make_unique<XmlCommand>("liveVolume");
    liveVolume->setAttribute("uuid", logicalVolume.getAttribute("uniqueId"));
    auto volume = std::make_unique<XmlCommand>("logicalVolume");
    for (const char* name : kCopiedVolumeAttributes)
        volume->setAttribute(name, logicalVolume.getAttribute(name));
    bool first = true;
    for (XmlCommand* hostObject = logicalVolume.findChild("hostObject"); hostObject;
         hostObject = logicalVolume.findNextChild()) {
        if (first) {
            volume->setAttribute("uniqueId", hostObject->getAttribute("uniqueId") + ":" +
                                                 hostObject->getAttribute("volumeStartOffset") + ":" +
                                                 hostObject->getAttribute("volumeLength"));
            first = false;
        }
        auto copy = std::make_unique<XmlCommand>("hostObject");
        for (const char* name : kHostObjectAttributes)
            copy->setAttribute(name, hostObject->getAttribute(name));
        volume->addChild(copy.release());
    }
    liveVolume->addChild(volume.release());
    return liveVolume.release();
}

XmlCommand* entityOf(const std::string& name, const std::string& type)
{
    auto entity = std::make_unique<XmlCommand>("entity");
    entity->setAttribute("entityName", name);
    entity->setAttribute("entityType", type);
    return entity.release();
}

} // namespace

int VssRestoreService::convertGenericVolumeMetadata(int index, const std::string& metadata, std::string& liveGroup,
                                                    std::string& stagingGroup)
{
    liveGroup.clear();
    stagingGroup.clear();
    if (metadata.empty())
        return 0;
    const std::string volumeUuid = kGenericVolumePrefix + std::to_string(index);

    XmlCommand live("liveVolumeGroup");
    // The metadata may list several logical volumes side by side, which no XML document holds: they are read as
    // the children of a holder element of our own.
    std::string body = metadata;
    if (size_t start = body.find_first_not_of(" \t\r\n"); start != std::string::npos &&
                                                            body.compare(start, 5, "<?xml") == 0) {
        const size_t end = body.find("?>", start);
        body = end == std::string::npos ? std::string() : body.substr(end + 2);
    }
    std::unique_ptr<XmlCommand> holder(XmlCommand::create("<" + std::string(kHolder) + ">" + body + "</" +
                                                          std::string(kHolder) + ">"));
    if (holder && holder->name == kHolder) {
        for (XmlCommand* volume = holder->firstChild; volume; volume = volume->nextSibling)
            if (volume->name == "logicalVolume")
                live.addChild(liveVolumeOf(*volume));
    }

    XmlCommand staging("stagingVolumeGroup");
    auto stagingVolume = std::make_unique<XmlCommand>("stagingVolume");
    stagingVolume->setAttribute("uuid", volumeUuid);
    auto entities = std::make_unique<XmlCommand>("protectableEntities");
    // Added last, the "vssvolume" entity comes out second.
    entities->addChild(entityOf(volumeUuid, "vssvolume"));
    entities->addChild(entityOf(volumeUuid, volumeUuid));
    stagingVolume->addChild(entities.release());
    staging.addChild(stagingVolume.release());

    liveGroup = live.serialize();
    stagingGroup = staging.serialize();
    return 0;
}
