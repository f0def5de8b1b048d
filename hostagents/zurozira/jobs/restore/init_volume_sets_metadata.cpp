// The volume sets of a job whose backup metadata names none: from its applications' logical volumes, and from
// the volumes that the services find on the mapped LUNs.
#include "hostagents/zurozira/jobs/restore/init_volume_sets.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"

#include <initializer_list>
#include <memory>
#include <utility>

namespace {

// Children are linked at the head of the list: each one added comes out before those added earlier.
XmlCommand* element(const char* name, std::initializer_list<std::pair<const char*, std::string>> attributes)
{
    auto* made = new XmlCommand(name);
    for (const auto& [attribute, value] : attributes)
        made->setAttribute(attribute, value);
    // The caller owns the element until addChild() links it under a parent; from then on it
    // belongs to that parent's tree.
    return made;
}

} // namespace

// Walks the application's children once and writes text only at the very end, so on -1 the
// caller's string is left as it was. The finished set pairs a live group, with one entry per
// logical volume, with a staging group whose single volume carries the application as a
// protectable entity.
int InitVolumeSets::convertApplicationToVolumeSet(const XmlCommand* application, std::string& text)
{
    if (application == nullptr || application->name != "application")
        return -1;
    std::string name;
    std::string type;
    if (!application->lookupAttribute("name", name) || !application->lookupAttribute("type", type) ||
        type == "VMBackup" || type == "Generic")
        return -1;

    auto* liveGroup = new XmlCommand("liveVolumeGroup");
    bool anyVolume = false;
    for (const XmlCommand* volume = application->firstChild; volume != nullptr; volume = volume->nextSibling) {
        if (volume->name != "logicalVolume")
            continue;
        anyVolume = true;
        XmlCommand* logical = element("logicalVolume", {{"volName", volume->getAttribute("volName")},
                                                        {"mountPoint", volume->getAttribute("mountPoint")},
                                                        {"fsType", volume->getAttribute("fsType")},
                                                        {"isLVM", volume->getAttribute("isLVM")},
                                                        {"vgName", volume->getAttribute("vgName")},
                                                        {"mountOptions", volume->getAttribute("mountOptions")},
                                                        {"blockSize", volume->getAttribute("blockSize")}});
        // Of several host objects the last one stands.
        const XmlCommand* host = nullptr;
        for (const XmlCommand* child = volume->firstChild; child != nullptr; child = child->nextSibling)
            if (child->name == "hostObject")
                host = child;
        // A volume without a host object is still listed, but its logicalVolume then has neither a
        // uniqueId nor a hostObject child.
        if (host != nullptr) {
            const std::string uniqueId = host->getAttribute("uniqueId");
            const std::string offset = host->getAttribute("volumeStartOffset");
            const std::string length = host->getAttribute("volumeLength");
            // The joined form ties the volume to its place on the disk: uniqueId "disk7", offset
            // 1048576 and length 4096 give "disk7:1048576:4096". The same parts stay separate in
            // the hostObject child below.
            logical->setAttribute("uniqueId", uniqueId + ":" + offset + ":" + length);
            logical->addChild(element("hostObject", {{"uniqueId", uniqueId},
                                                     {"volumeStartOffset", offset},
                                                     {"volumeLength", length},
                                                     {"pvUuid", host->getAttribute("pvUuid")}}));
        }
        // The uuid is the logical volume's own uniqueId, not the joined value built from its host
        // object.
        XmlCommand* live = element("liveVolume", {{"uuid", volume->getAttribute("uniqueId")}});
        live->addChild(logical);
        liveGroup->addChild(live);
    }
    if (!anyVolume) {
        // On this path the group has not been linked into a tree yet, so it must be freed here.
        delete liveGroup;
        return -1;
    }

    XmlCommand* entities = new XmlCommand("protectableEntities");
    // Head linking puts the entity with the application's own type, added second, before the
    // "vssvolume" one.
    entities->addChild(element("entity", {{"entityName", name}, {"entityType", "vssvolume"}}));
    entities->addChild(element("entity", {{"entityName", name}, {"entityType", type}}));
    XmlCommand* staging = element("stagingVolume", {{"uuid", name}});
    staging->addChild(entities);
    auto* stagingGroup = new XmlCommand("stagingVolumeGroup");
    stagingGroup->addChild(staging);

    XmlCommand set("volumeSet");
    set.setAttribute("uuid", name);
    // The staging group goes in first so that the live group, linked ahead of it, is read first.
    set.addChild(stagingGroup);
    set.addChild(liveGroup);
    text = set.toXml(true);
    return 0;
}

std::string InitVolumeSets::convertGenericVolumeMetadata(const std::string& record, int index)
{
    const std::string name = std::string(kGenericSetPrefix) + std::to_string(index);
    XmlCommand set("volumeSet");
    set.setAttribute("uuid", name);
    // Every service is offered the same record. If the first gives L1 and S1 and the second L2 and
    // S2, the children read L2, S2, L1, S1. When no service gives a usable group, the result is
    // still a volumeSet element with only its uuid.
    for (const std::unique_ptr<RestoreService>& service : restoreController().getProviderServices()) {
        std::string live;
        std::string staging;
        const int code = service->convertGenericVolumeMetadata(index, record, live, staging);
        if (code != 0) {
            LOG_WARN("RestoreService::convertGenericVolumeMetadata() returned %d", code);
            // A service that fails loses only its own groups; the set is still built from the
            // others.
            continue;
        }
        // The live group ends up before the staging group, both before what earlier services gave.
        for (const std::string* group : {&staging, &live}) {
            if (group->empty())
                continue;
            // Text that yields no named root is dropped and freed by the unique_ptr; release()
            // gives up ownership only when the element joins the set.
            std::unique_ptr<XmlCommand> parsed(XmlCommand::create(*group));
            if (parsed && !parsed->name.empty())
                set.addChild(parsed.release());
        }
    }
    return set.toXml(true);
}
