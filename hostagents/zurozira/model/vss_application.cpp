/*
 * Extends the base application with version and log mode details, a log range and Hyper-V machine
 * data, and converts it to and from XML. saveAsXml adds to the text of the base class, while
 * loadFromMetadata fills the fields and components from an application element but does not read
 * the log range back. The Hyper-V methods ask the management service; getVMDetails keeps the
 * machine it finds, and computeHypervVmSize reaches it through getVirtualDisks.
 */
#include "hostagents/zurozira/model/vss_application.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/model_xml.h"

#include "rux/common/utils/string_utils.h"

#include <memory>

VssApplication::VssApplication(const std::string& name, const std::string& displayName, const std::string& type,
                               const std::string& friendlyType, const std::string& path, const std::string& fullPath)
    : Application(name, displayName, type, friendlyType, std::string())
{
    setPath(path);
    setFullPath(fullPath);
}

int VssApplication::saveAsXml(std::string& out)
{
    std::string text;
    int result = Application::saveAsXml(text);
    if (result != 0)
        return result;
    // Set before anything is added, so a caller who gets 1 because this text could not be parsed
    // still holds the base text.
    out = text;
    if (!details_ && endPIT_ == 0)
        return 0;
    std::unique_ptr<XmlCommand> element(XmlCommand::create(text));
    if (!element || element->name.empty())
        return 1;
    if (details_) {
        model_xml::setWhenAbsent(*element, "version", details_->version);
        model_xml::setWhenAbsent(*element, "logmode", details_->logMode);
    }
    // An end of zero means there is no range, whatever the begin: 5 to 0 writes nothing, while 0
    // to 9 writes both values.
    if (endPIT_ != 0) {
        // Linked last, so it is the element's first child.
        auto sequences = new XmlCommand("LogSequences");
        auto sequence = new XmlCommand("LogSequence");
        sequence->setUInt64Attribute("beginPIT", beginPIT_);
        sequence->setUInt64Attribute("endPIT", endPIT_);
        sequences->addChild(sequence);
        element->addChild(sequences);
    }
    out = element->toDocument();
    return 0;
}

int VssApplication::loadFromMetadata(const std::string& text)
{
    std::unique_ptr<XmlCommand> element(XmlCommand::create(text));
    if (!element || element->name != "application") {
        LOG_WARN("VssApplication: Cannot find %s xml element in the metadata %s, returning EINVAL ", "application",
                 text.c_str());
        return -22;
    }
    // An attribute the element lacks leaves its field as it was, so values given to the
    // constructor survive.
    std::string value;
    if (element->lookupAttribute("name", value))
        setName(value);
    if (element->lookupAttribute("type", value))
        setType(value);
    if (element->lookupAttribute("friendlytype", value))
        setFriendlyType(value);
    if (element->lookupAttribute("pathname", value))
        setPath(value);
    if (element->lookupAttribute("fullpath", value))
        setFullPath(value);
    // Unlike the fields above, the details are replaced as a whole on each load.
    auto details = std::make_shared<VssApplicationDetails>();
    details->version = element->getAttribute("version");
    details->logMode = element->getAttribute("logmode");
    setDetails(details);

    bool appended = false;
    for (const XmlCommand* list = element->firstChild; list; list = list->nextSibling) {
        if (list->name != "LogicalComponents")
            continue;
        for (const XmlCommand* child = list->firstChild; child; child = child->nextSibling) {
            if (child->name != "LogicalComponent")
                continue;
            auto component = std::make_shared<LogicalComponent>();
            // A component that does not load is skipped without failing the application: with one
            // bad component out of three, two are added and the result is 0. The child is rendered
            // to text again because fromXml takes a document.
            if (component->fromXml(child->toDocument()) == 0) {
                addLogicalComponent(component);
                appended = true;
            }
        }
    }
    // A file system is its volumes; every other application needs a component to be restored through.
    return appended || getType() == "FileSystem" ? 0 : -1;
}

std::shared_ptr<VirtualMachine> VssApplication::getVMDetails()
{
    // Only a machine that was found is kept; after a null result the next call asks the service
    // again.
    if (!vmDetails_)
        vmDetails_ = HypervManagementService::create()->getVirtualMachine(getName(), getPath());
    return vmDetails_;
}

bool VssApplication::isHypervWriter() { return equalsNoCase(getType(), VssWriterNames::kHyperVWriter); }

void VssApplication::getVirtualDisks(VirtualDiskList& out, int flag)
{
    std::shared_ptr<VirtualMachine> machine = getVMDetails();
    // Emptied even when no machine is found, so no entries of an earlier call remain.
    out.clear();
    if (machine)
        out = HypervManagementService::create()->getVirtualMachineDisks(machine, flag);
}

uint64_t VssApplication::computeHypervVmSize(const std::string& volume, const std::string& bootDisksOnly)
{
    // The result 0 also stands for an empty volume name or another writer's application, not just
    // for a machine without disks there. The type is compared with letter case here.
    if (volume.empty() || getType() != VssWriterNames::kHyperVWriter)
        return 0;
    VirtualDiskList disks;
    getVirtualDisks(disks, 0);
    const bool onlyBootDisks = equalsNoCase(bootDisksOnly, "yes");
    uint64_t total = 0;
    for (const std::shared_ptr<VirtualDisk>& disk : disks) {
        if (!disk || (onlyBootDisks && !disk->boot))
            continue;
        std::string diskVolume;
        VdsManager* manager = getVdsManager();
        // A disk whose volume cannot be determined is left out and logged, so the total may be too
        // low, but the call does not fail.
        if (!manager || manager->getVolumeForFile(disk->fileName, diskVolume) != 0) {
            LOG_WARN("VssApplication: Cannot find volume for file %s ", disk->fileName.c_str());
            continue;
        }
        if (!equalsNoCase(diskVolume, volume))
            continue;
        // The maximum capacity counts when it is known, otherwise the current file size. Two disks
        // on the volume, one with capacity 100 and file size 40, the other with capacity 0 and
        // file size 30, give 130.
        const bool useCapacity = disk->maximumCapacity != 0;
        const uint64_t amount = useCapacity ? disk->maximumCapacity : disk->fileSize;
        total += amount;
        LOG_INFO("VssApplication: adding capacity of file %s (using %s) as %Q, total size %Q", disk->fileName.c_str(),
                 useCapacity ? "VHD Max Capacity" : "VHD File Size", amount, total);
    }
    return total;
}

void VssApplication::setLogRange(uint64_t begin, uint64_t end)
{
    beginPIT_ = begin;
    endPIT_ = end;
}

void VssApplication::getLogRange(uint64_t& begin, uint64_t& end) const
{
    begin = beginPIT_;
    end = endPIT_;
}

bool VssApplication::isReplicaVM()
{
    // While machine details are held the answer is false without a query, so an earlier
    // getVMDetails call can decide the result.
    if (vmDetails_)
        return false;
    return HypervManagementService::create()->isReplicaVM(getName(), getPath());
}
