/*
 * Builds the XML that describes an application and keeps the lists and maps behind it. At the
 * centre, saveAsXml sets the attributes of one root element and passes that element to private
 * helpers, which add their parts from the volume sets, components, cluster, hypervisor and
 * machine. The setters and adders must have run before it, since the helpers read the members as
 * they stand at the call. The toXml method gives a separate, smaller document for the item of the
 * backup request, and generateDeviceBlob hands the machine and its disks to the device blob
 * writer.
 */
#include "hostagents/zurozira/model/application.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/hyperv/hypervisor.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/model_xml.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"
#include "hostagents/zurozira/model/shared_pointer_list.h"
#include "hostagents/zurozira/model/vm_device_blob.h"
#include "hostagents/zurozira/model/records/staging_volume_details.h"

#include <algorithm>
#include <memory>
#include <set>

namespace {

XmlCommand* textElement(const std::string& name, const std::string& text) { return new XmlCommand(name, text); }

// "ipaddresses" with one "ipaddress" per address.
XmlCommand* ipAddressesElement(const std::vector<std::string>& addresses)
{
    // An empty address list still gives the element, just without children. The caller has to
    // attach the returned element to a tree, as nothing here deletes it.
    auto list = new XmlCommand("ipaddresses");
    for (const std::string& address : addresses) {
        auto child = new XmlCommand("ipaddress");
        child->setAttribute("address", address);
        list->addChild(child);
    }
    return list;
}

} // namespace

int Application::toXml(std::string& out)
{
    // Only the name decides which document is written. An item with a name but no path or type
    // still takes the branch below, with those attributes empty.
    if (backupItem_.getName().empty())
        return ManagedEntity::toXml(out);
    // The request's item names what the appliance asked for; the kept text belongs to the discovered entity.
    XmlCommand element("entity");
    element.setAttribute("entityName", backupItem_.getName());
    element.setAttribute("entityPath", backupItem_.getPath());
    element.setAttribute("entityType", backupItem_.getType());
    element.setAttribute("entityDisplayName", getDisplayName());
    element.setAttribute("entityDescription", getDescription());
    out = element.toDocument();
    return 0;
}

int Application::getIntValue2(int& out) const
{
    out = intValue2_;
    return 0;
}

int Application::setIntValue2(const int& value)
{
    intValue2_ = value;
    return 0;
}

void Application::addLogicalComponent(const std::shared_ptr<LogicalComponent>& component)
{
    // There is no check for duplicates, so a component added twice is listed twice and takes two
    // removals to disappear.
    logicalComponents_.push_back(component);
}

void Application::removeLogicalComponent(const std::shared_ptr<LogicalComponent>& component)
{
    removeFirstShared(logicalComponents_, component);
}

void Application::addPhysicalComponent(const std::shared_ptr<PhysicalComponent>& component)
{
    physicalComponents_.push_back(component);
}

void Application::removePhysicalComponent(const std::shared_ptr<PhysicalComponent>& component)
{
    removeFirstShared(physicalComponents_, component);
}

void Application::addLinkedObject(const std::shared_ptr<void>& object) { linkedObjects_.push_back(object); }

void Application::removeLinkedObject(const std::shared_ptr<void>& object) { removeFirstShared(linkedObjects_, object); }

int Application::loadFromMetadata(const std::string&) { return 0; }

void Application::addChildName(const std::string& name)
{
    // The linear search keeps the names in order of first arrival, which a set would not: "b",
    // "a", "b" is kept as "b", "a".
    if (!name.empty() && std::find(childNames_.begin(), childNames_.end(), name) == childNames_.end())
        childNames_.push_back(name);
}

void Application::setCluster(const std::shared_ptr<Cluster>& cluster,
                             const std::shared_ptr<Cluster::HostedApplication>& clusterApplication)
{
    cluster_ = cluster;
    clusterApplication_ = clusterApplication;
}

// The list given to setVirtualDisks is not consulted here; getVirtualDisksRef hands that one out.
// A caller's old entries are dropped, so it never mistakes them for disks of this application.
void Application::getVirtualDisks(VirtualDiskList& out, int) { out.clear(); }

void Application::addUniqueName(const std::string& name)
{
    if (std::find(uniqueNames_.begin(), uniqueNames_.end(), name) == uniqueNames_.end())
        uniqueNames_.push_back(name);
}

std::string Application::getProperty(const std::string& key) const
{
    // A lookup with find adds no entry for a missing key, as operator[] would. A key stored with
    // an empty value reads the same as a missing one.
    auto found = properties_.find(key);
    return found == properties_.end() ? std::string() : found->second;
}

void Application::setIntProperties(const std::map<std::string, int32_t>& properties)
{
    // A caller may pass back the very map that getIntProperties hands out by reference; then there
    // is nothing to copy.
    if (&properties != &intProperties_)
        intProperties_ = properties;
}

int32_t Application::getIntProperty(const std::string& key) const
{
    auto found = intProperties_.find(key);
    // A stored -1 cannot be told from a missing key; callers that need the difference must search
    // getIntProperties.
    return found == intProperties_.end() ? -1 : found->second;
}

// Every child is linked at the head of its parent, so the document shows the children in the reverse order of
// the steps below (and of the lists inside each).
int Application::saveAsXml(std::string& out)
{
    XmlCommand element("application");
    element.setAttribute("name", getName());
    element.setAttribute("type", getType());
    element.setAttribute("friendlytype", friendlyType_);
    element.setBoolAttribute("isprotectable", isProtectable());
    element.setBoolAttribute("iscustomapp", isCustomApp());
    // The type is compared exactly, case included. For other applications the attribute is left
    // out rather than written as false.
    if (getType() == "FileSystem" && isBootVolume())
        element.setAttribute("isbootvolume", "true");
    if (!getPath().empty())
        element.setAttribute("pathname", getPath());
    if (!fullPath_.empty())
        element.setAttribute("fullpath", fullPath_);

    addDisks(element);
    addComponents(element);
    if (cluster_)
        addCluster(element);
    if (hypervisor_)
        addHypervisor(element);
    if (virtualMachine_)
        addVirtualMachine(element);
    // The helper runs only for a Hyper-V writer application. It comes after addVirtualMachine,
    // which may already have put an "os" attribute on the same element. The return leaves before
    // the assignment to the output, so the half-built element is simply dropped.
    if (isHypervWriter() && !addHypervWriterDetails(element))
        return -1;
    addAppComponents(element);
    // The source writes its own complete document, which is parsed again and hung below the
    // wrapper. A source with a source of its own nests one level deeper, so the chain must end: an
    // application that led back to itself would recurse without limit.
    if (sourceApplication_) {
        auto original = new XmlCommand("original-application");
        element.addChild(original);
        std::string text;
        sourceApplication_->saveAsXml(text);
        model_xml::addParsedChild(*original, text);
    }
    out = element.toDocument();
    return 0;
}

void Application::addDisks(XmlCommand& element)
{
    if (volumeSets_.empty())
        return;
    // The set removes duplicates, since several extents can lie on one LUN, and sorts the ids.
    // Extents on "b", "a", "b" give the set "a", "b", which the head insertion then shows as "b",
    // "a".
    std::set<std::string> lunIds;
    for (const std::shared_ptr<VolumeSet>& volumeSet : volumeSets_) {
        // Only a backup's sets know the extents of their live volumes.
        auto backupSet = std::dynamic_pointer_cast<BackupVolumeSet>(volumeSet);
        if (!backupSet)
            continue;
        for (const LunExtent& extent : backupSet->getLunExtents())
            lunIds.insert(extent.getLunDescriptor().lunId);
    }
    // This is reached whenever there is a volume set, so sets that are not backup sets still lead
    // to an empty "disks" element.
    auto disks = new XmlCommand("disks");
    element.addChild(disks);
    for (const std::string& lunId : lunIds) {
        auto disk = new XmlCommand("disk");
        disk->setAttribute("uid", lunId);
        disks->addChild(disk);
    }
}

void Application::addComponents(XmlCommand& element)
{
    if (!logicalComponents_.empty())
        element.addChild(model_xml::entityListElement("LogicalComponents", logicalComponents_));
    if (!physicalComponents_.empty())
        element.addChild(model_xml::entityListElement("PhysicalComponents", physicalComponents_));
}

void Application::addHypervisor(XmlCommand& element)
{
    // The caller has checked that the hypervisor is set; it is dereferenced here without another
    // test.
    element.addChild(textElement("ipaddress", hypervisor_->ipAddress));
    element.addChild(textElement("dnsname", hypervisor_->dnsName));
    element.addChild(textElement("clustername", hypervisor_->clusterName));
    element.addChild(textElement("vmcount", std::to_string(hypervisor_->virtualMachines.size())));
}

void Application::addVirtualMachine(XmlCommand& element)
{
    // This reads the member itself, not getVMDetails, so a subclass that overrides the getter does
    // not change what is written here.
    const VirtualMachine& machine = *virtualMachine_;
    element.setAttribute("uniqueid", machine.uuid);
    element.setAttribute("os", machine.osName);
    element.addChild(ipAddressesElement(machine.ipAddresses));
    element.addChild(textElement("dnsname", machine.dnsName));
    element.addChild(textElement("hypervisor", machine.hostName));
    element.addChild(textElement("hypervisorip", machine.hostAddress));
    element.addChild(textElement("vmpath", machine.location));
    element.addChild(textElement("cpu", std::to_string(machine.processorCount)));
    element.addChild(textElement("memory", std::to_string(machine.memorySize)));
}

bool Application::addHypervWriterDetails(XmlCommand& element)
{
    // The virtual getter lets a subclass supply the machine in its own way. A null machine is the
    // sole reason for returning false, and nothing has been added to the element by then.
    std::shared_ptr<VirtualMachine> machine = getVMDetails();
    if (!machine)
        return false;
    element.setAttribute("uniqueid", machine->uuid);
    model_xml::setWhenAbsent(element, "dnsname", machine->dnsName);
    model_xml::setWhenAbsent(element, "os", machine->osName);
    element.addChild(ipAddressesElement(machine->ipAddresses));
    auto volumes = new XmlCommand("vmvolumes");
    element.addChild(volumes);
    // Linked at the tail, so the disks appear in the machine's order.
    XmlCommand** tail = &volumes->firstChild;
    for (const std::shared_ptr<VirtualDisk>& disk : virtualDisks_) {
        if (!disk)
            continue;
        auto volume = new XmlCommand("vmvolume");
        volume->setAttribute("filename", disk->fileName);
        volume->setBoolAttribute("isbootvmdk", disk->boot);
        // The choice has two outcomes: whatever is not a pass-through disk is reported as "Fixed".
        volume->setAttribute("disktype", disk->passThrough ? "PassThrough" : "Fixed");
        volume->setAttribute("name", disk->name);
        volume->setAttribute("label", disk->fileName);
        // A maximum capacity of 0 counts as not known. With capacity 0 and file size 4096 the
        // attribute is 4096; with capacity 8192 and the same file size it is 8192.
        volume->setUInt64Attribute("capacity", disk->maximumCapacity != 0 ? disk->maximumCapacity : disk->fileSize);
        *tail = volume;
        // The tail pointer holds the address of the link to fill next: first the parent's
        // firstChild, then the nextSibling of the latest volume. A null disk is skipped before
        // this step, so it leaves no gap in the chain.
        tail = &volume->nextSibling;
    }
    return true;
}

void Application::addAppComponents(XmlCommand& element)
{
    if (volumeSets_.empty())
        return;
    auto list = new XmlCommand("appcomponents");
    element.addChild(list);
    for (const std::shared_ptr<VolumeSet>& volumeSet : volumeSets_) {
        auto backupSet = std::dynamic_pointer_cast<BackupVolumeSet>(volumeSet);
        if (!backupSet)
            continue;
        // A fresh vector for each set means the inner loop sees the records of this set alone, and
        // no component is written twice.
        std::vector<StagingVolumeDetails> records;
        backupSet->getStagingVolumeDetails(records);
        for (const StagingVolumeDetails& record : records) {
            auto component = new XmlCommand("appcomponent");
            component->setAttribute("compuuid", record.getUuid());
            component->setAttribute("compdevname", record.getDeviceName());
            component->setUInt64Attribute("compsize", record.getDataSize());
            component->setUInt64Attribute("compdesiredsize", record.getStagingSize());
            if (record.getMultipleDisks())
                component->setAttribute("supportsMultipleDisks", "yes");
            component->setAttribute("nasfilechangelog", record.getNasFileChangeLog());
            component->setAttribute("indexfilelist", record.getIndexFileList());
            list->addChild(component);
        }
    }
}

int Application::generateDeviceBlob(std::FILE* file)
{
    // Other types succeed without the file being touched, so callers need not check the type
    // first.
    if (!VmDeviceBlob::appliesTo(getType()))
        return 0;
    // The local shared pointer keeps the machine alive while the writer uses the raw one. A null
    // machine is passed on, and the writer's result becomes the answer.
    std::shared_ptr<VirtualMachine> machine = getVMDetails();
    return VmDeviceBlob::write(machine.get(), virtualDisks_, file);
}
