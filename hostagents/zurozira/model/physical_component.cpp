/*
 * Resolves a fileset path to a volume and the LUN extents below it, and converts the component to
 * and from XML. Either initialize, which asks the disk manager, or initializeFromLun, which trusts
 * the caller's LUN, fills the identity and extents; initialized_ then turns later calls of both
 * into no-ops. Both need the fileset description first, from the constructor, setFilesetDesc or
 * fromXml.
 */
#include "hostagents/zurozira/model/physical_component.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/model_xml.h"
#include "hostagents/zurozira/model/fileset_desc.h"

#include <memory>

namespace {

// The agent's code for a volume whose identity, size or extents could not be found.
constexpr int kVolumeInitializationFailed = 5043;

} // namespace

int PhysicalComponent::setFilesetDesc(const std::shared_ptr<FilesetDesc>& filesetDesc)
{
    filesetDesc_ = filesetDesc;
    return 0;
}

int PhysicalComponent::initialize()
{
    std::vector<LunExtent> scratch;
    return initialize(scratch);
}

int PhysicalComponent::initialize(std::vector<LunExtent>& foundExtents)
{
    if (initialized_)
        return 0;
    // This -1 goes out as it is; only a -1 from the steps below becomes 5043.
    if (!filesetDesc_)
        return -1;
    if (forceOob_)
        LOG_INFO("PhysicalComponent::initialize forceoob_ %d", forceOob_ ? 1 : 0);
    const std::string volumePath = filesetDesc_->getFullPath();
    // The manager is taken anew before each call: that is where a restarted disk service is reloaded.
    int code = -1;
    // A missing manager leaves code at -1, so it ends as a failed initialisation like any other.
    if (VdsManager* manager = getVdsManager())
        code = manager->findVolumeUuid(volumePath, volumeUuid_, forceOob_);
    if (code == 0) {
        // The current values seed the query and are written back even when it fails, so without a
        // manager they do not change.
        uint64_t total = getTotalSize();
        uint64_t free = getFreeSpace();
        VdsManager* manager = getVdsManager();
        code = manager ? manager->computeSize(volumePath, total, &free) : -1;
        setTotalSize(total);
        setFreeSpace(free);
    }
    if (code == 0) {
        VdsManager* manager = getVdsManager();
        code = manager ? manager->findLunExtents(volumePath, lunExtents_) : -1;
    }
    if (code == 0) {
        // Set only after all three steps, so a partly filled component is queried again from the
        // start on the next call.
        initialized_ = true;
        return 0;
    }
    LOG_WARN("PhysicalComponent: Failed initializing volume and lun extent properties for volpath %s, err %d",
             volumePath.c_str(), code);
    return code == -1 ? kVolumeInitializationFailed : code;
}

int PhysicalComponent::initializeFromLun(const std::string& lunUuid, uint64_t length)
{
    if (initialized_)
        return 0;
    // The volume's identity comes from the fileset; without one there is nothing to name the volume by.
    if (!filesetDesc_)
        return -22;
    volumeUuid_ = filesetDesc_->getFullPath();
    // A LUN of 1073741824 bytes becomes the single extent from 0 with that length. The component's
    // total size and free space are not touched here.
    lunExtents_.emplace_back(lunUuid, 0, length);
    initialized_ = true;
    return 0;
}

int PhysicalComponent::toXml(std::string& out)
{
    XmlCommand element("PhysicalComponent");
    writeAttributes(element);
    // Each child is linked at the head of the list, so the document shows the reverse of the order
    // used here: the metadata written last comes first, and extents A, B appear as B, A.
    if (filesetDesc_) {
        std::string text;
        filesetDesc_->toXml(text);
        model_xml::addParsedChild(element, text);
    }
    if (!lunExtents_.empty()) {
        auto list = new XmlCommand("LunExtents");
        element.addChild(list);
        for (const LunExtent& extent : lunExtents_)
            list->addChild(extent.toXml());
    }
    if (!volumeMetadata_.empty()) {
        auto holder = new XmlCommand("VolumeMetadata");
        element.addChild(holder);
        // Metadata that does not parse leaves an empty "VolumeMetadata" element.
        model_xml::addParsedChild(*holder, volumeMetadata_);
    }
    out = element.toDocument();
    return 0;
}

int PhysicalComponent::fromXml(const std::string& text)
{
    XmlCommand element;
    if (!text.empty())
        element.parse(text);
    if (element.name != "PhysicalComponent") {
        model_xml::warnMissingElement("PhysicalComponent", text);
        return -22;
    }
    // The description is written but not read back.
    if (!readAttributes(element, text))
        return -22;

    // No children at all gives -22, while children without a readable "FilesetDesc" give -1 at the
    // end. By then the attributes have been read into the component and stay there.
    if (!element.firstChild) {
        model_xml::warnMissingElements("FilesetDesc", text);
        return -22;
    }
    bool readOne = false;
    for (const XmlCommand* child = element.firstChild; child; child = child->nextSibling) {
        if (child->name != "FilesetDesc")
            continue;
        // Attached before it is read: with several descriptions the last one stays, whatever it held.
        auto desc = std::make_shared<FilesetDesc>();
        filesetDesc_ = desc;
        // One readable description is enough for success, even if others fail.
        if (desc->fromXml(child->toDocument()) == 0)
            readOne = true;
    }
    return readOne ? 0 : -1;
}
