/*
 * Renders the cluster's configuration as class-file texts for its WMI namespace: declarations,
 * instances and the associations between them. clusterWmiClasses is the way in: it checks
 * namespace and folder, has computeClusterClasses read the files anew, and returns the previous
 * shared result when the texts are equal. Each class grows in one string, its declaration first
 * and then a block for each configured item, and is stored by addClusterClass;
 * addClusterStorageClasses adds the disk classes last. Computing also registers the method
 * handlers, so that the methods declared here can be called.
 */
#include "hostagents/platform/cluster_wmi.h"

#include "hostagents/platform/cluster_conf.h"
#include "hostagents/platform/cluster_resource_methods.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_object_path.h"

#include <cwchar>
#include <mutex>
#include <set>
#include <vector>

namespace platform {
namespace {

// Configured values pass through here before they are joined into a class text; put in raw, a name
// could be read as part of the text's syntax.
std::wstring clusterText(const std::string& value) { return classFileLiteral(fromUtf8(value)); }

// An object path as a value of a reference property: the key's value quoted for the path, the path quoted for
// the class file, so that no name can end either early.
std::wstring clusterPathValue(const std::wstring& className, const std::string& keyName, const std::string& key)
{
    // The order of the two quotings matters. For node N1 the key's value is quoted first, giving
    // the path MSCluster_Node.Name= with the quoted N1, and that whole path then becomes one
    // literal.
    return classFileLiteral(className + L"." + fromUtf8(keyName) + L"=" + quotePathValue(fromUtf8(key)));
}

// This and the next three functions return finished literals, ready for clusterLink. The name
// should be spelled as in the target's own instance, so that the reference and the key agree.
std::wstring clusterNodePath(const std::string& name) { return clusterPathValue(L"MSCluster_Node", "Name", name); }
std::wstring clusterResourcePathValue(const std::string& name)
{
    return clusterPathValue(L"MSCluster_Resource", "Name", name);
}
std::wstring clusterGroupPath(const std::string& name)
{
    return clusterPathValue(L"MSCluster_ResourceGroup", "Name", name);
}
std::wstring clusterNetworkPath(const std::string& name)
{
    return clusterPathValue(L"MSCluster_Network", "Name", name);
}

// Node N1's interface on the network Public gets the id "N1 - Public". The instance and the
// references to it both take the id from here, so they cannot drift apart.
std::string clusterInterfaceId(const std::string& node, const ClusterInterface& interface)
{
    return node + " - " + interface.network;
}

// The class has two keys, DeviceID and SystemName, and a path must give both; clusterPathValue
// handles a single key, so the path is put together here.
std::wstring clusterInterfacePath(const std::string& node, const ClusterInterface& interface)
{
    return classFileLiteral(L"MSCluster_NetworkInterface.DeviceID=" +
                            quotePathValue(fromUtf8(clusterInterfaceId(node, interface))) + L",SystemName=" +
                            quotePathValue(fromUtf8(node)));
}

// One instance of an association. The two paths arrive as literals from the path functions and are
// inserted as they are; quoting them again would make the quotes part of the value.
std::wstring clusterLink(const wchar_t* left, const std::wstring& from, const wchar_t* right, const std::wstring& to)
{
    return std::wstring(L"instance\n  ") + left + L" = " + from + L"\n  " + right + L" = " + to + L"\n";
}

// The declaration of an association, with no instances yet. Both references are keys, so the pair
// identifies a link, and clusterLink has to be given the same two property names.
std::wstring clusterAssociation(const wchar_t* name, const wchar_t* left, const wchar_t* leftClass,
                                const wchar_t* right, const wchar_t* rightClass)
{
    return std::wstring(L"class ") + name + L"\nqualifier Association\nproperty " + left + L" ref:" + leftClass +
           L" key\nproperty " + right + L" ref:" + rightClass + L" key\n";
}

// The first half of the entry is a label for the text; the error entry in computeClusterClasses
// carries the same prefix.
void addClusterClass(ComputedWmiClasses& classes, const std::wstring& className, const std::wstring& classText)
{
    classes.emplace_back("(cluster) " + toUtf8(className), classText);
}

std::wstring clusterIdPath(const wchar_t* className, const std::string& id)
{
    return clusterPathValue(className, "ID", id);
}

// Needs exactly the text written as the partition's Path, which is why addClusterStorageClasses
// computes that text once and uses it for the instance and for both links.
std::wstring clusterPartitionPath(const std::string& path)
{
    return clusterPathValue(L"MSCluster_DiskPartition", "Path", path);
}

// What a mount point names without its trailing backslash: "E:" for "E:\", "C:\mnt\data" for "C:\mnt\data\".
std::string clusterPartitionPathText(const std::wstring& mountPoint)
{
    std::wstring text = mountPoint;
    if (text.size() > 1 && text.back() == L'\\' && text.compare(0, 4, L"\\\\?\\") != 0)
        text.pop_back();
    return toUtf8(text);
}

// The volume's mount points as GetVolumePathNamesForVolumeNameW lists them, each with its trailing backslash.
std::vector<std::wstring> clusterVolumeMountPoints(const std::wstring& volume)
{
    // A failed call gives an empty list, so the volume is then treated like one that is mounted
    // nowhere.
    std::vector<wchar_t> buffer(1024);
    uint32_t length = 0;
    if (!getVolumePathNamesForVolumeNameW(volume, buffer.data(), uint32_t(buffer.size()), &length))
        return {};
    std::vector<std::wstring> mountPoints;
    for (const wchar_t* each = buffer.data(); *each; each += std::wcslen(each) + 1)
        mountPoints.emplace_back(each);
    return mountPoints;
}

// The cluster's storage: the shared disks of cluster/disks/, each an MSCluster_Disk while a Physical Disk resource
// holds its identity (with MSCluster_DiskPartition for each of its volumes) and an MSCluster_AvailableDisk while
// none does. A RAW disk has no identity and is neither.
void addClusterStorageClasses(const ClusterConf& conf, ComputedWmiClasses& classes)
{
    // The texts begin with their declarations and are stored whatever the loop finds, so the
    // classes exist, without instances, even in a cluster that has no shared disks.
    std::wstring held = L"class MSCluster_Disk\nproperty ID string key\nproperty Number uint32\n";
    std::wstring available = L"class MSCluster_AvailableDisk\nproperty ID string key\nproperty Number uint32\n"
                             L"property ConnectedNodes string[]\nmethod AddToCluster\n";
    std::wstring partitions = L"class MSCluster_DiskPartition\nproperty Path string key\n"
                              L"property MountPoints string[]\nproperty VolumeGuid string\n";
    std::wstring resourceDisks = clusterAssociation(L"MSCluster_ResourceToDisk", L"GroupComponent",
                                                    L"MSCluster_Resource", L"PartComponent", L"MSCluster_Disk");
    std::wstring diskPartitions = clusterAssociation(L"MSCluster_DiskToDiskPartition", L"GroupComponent",
                                                     L"MSCluster_Disk", L"PartComponent", L"MSCluster_DiskPartition");
    std::wstring resourcePartitions =
        clusterAssociation(L"MSCluster_ResourceToDiskPartition", L"GroupComponent", L"MSCluster_Resource",
                           L"PartComponent", L"MSCluster_DiskPartition");
    std::vector<SimVolume> volumes;
    // Volumes are listed at most once, and only when a held disk turns up; a cluster with nothing
    // but available disks does not list them.
    bool volumesListed = false;
    for (const ClusterDiskConf& disk : conf.disks) {
        const std::string id = clusterDiskIdentity(disk.disk);
        if (id.empty())
            continue;
        // A resource named in the disk's own configuration takes precedence. If none is named, or
        // the named one does not exist, the search by identity below decides.
        const ClusterResourceConf* holder =
            disk.resource.empty() ? nullptr : findClusterResource(conf, disk.resource);
        // The first Physical Disk resource with the disk's identity becomes the holder; once there
        // is one, the remaining resources are passed over.
        for (const ClusterResourceConf& resource : conf.resources)
            if (!holder && equalsNoCase(fromUtf8(resource.type), L"Physical Disk") &&
                equalsNoCase(fromUtf8(clusterResourceDiskIdentity(resource)), fromUtf8(id)))
                holder = &resource;
        const std::wstring number = std::to_wstring(disk.disk);
        // A disk is published in one of the two classes and never in both. An available one ends
        // here, with no partitions and no links.
        if (!holder) {
            available += L"instance\n  ID = " + clusterText(id) + L"\n  Number = " + number + L"\n  ConnectedNodes = [";
            // Each connected node has to be a configured one, since its name is taken from the
            // node that is found. The separator is left out before the first entry.
            for (size_t n = 0; n < disk.connectedNodes.size(); ++n)
                available += (n ? L", " : L"") + clusterText(findClusterNode(conf, disk.connectedNodes[n])->name);
            available += L"]\n";
            continue;
        }
        held += L"instance\n  ID = " + clusterText(id) + L"\n  Number = " + number + L"\n";
        const std::wstring diskPath = clusterIdPath(L"MSCluster_Disk", id);
        const std::wstring resourcePath = clusterResourcePathValue(holder->name);
        resourceDisks += clusterLink(L"GroupComponent", resourcePath, L"PartComponent", diskPath);
        if (!volumesListed) {
            volumes = listSimVolumes();
            volumesListed = true;
        }
        for (const SimVolume& volume : volumes) {
            // Volumes are tied to a disk by its number, not by its identity.
            if (volume.disk != disk.disk)
                continue;
            const std::vector<std::wstring> mountPoints = clusterVolumeMountPoints(volume.guidPath);
            const std::string path = clusterPartitionPathText(mountPoints.empty() ? volume.guidPath : mountPoints[0]);
            partitions += L"instance\n  Path = " + clusterText(path) + L"\n  MountPoints = [";
            for (size_t n = 0; n < mountPoints.size(); ++n)
                partitions += (n ? L", " : L"") + clusterText(toUtf8(mountPoints[n]));
            partitions += L"]\n  VolumeGuid = " + clusterText(toUtf8(volume.guidPath)) + L"\n";
            // The partition is linked twice, from its disk and from the resource holding the disk,
            // so a caller can reach it from the resource without going through the disk.
            diskPartitions += clusterLink(L"GroupComponent", diskPath, L"PartComponent", clusterPartitionPath(path));
            resourcePartitions +=
                clusterLink(L"GroupComponent", resourcePath, L"PartComponent", clusterPartitionPath(path));
        }
    }
    addClusterClass(classes, L"MSCluster_Disk", held);
    addClusterClass(classes, L"MSCluster_AvailableDisk", available);
    addClusterClass(classes, L"MSCluster_DiskPartition", partitions);
    addClusterClass(classes, L"MSCluster_ResourceToDisk", resourceDisks);
    addClusterClass(classes, L"MSCluster_DiskToDiskPartition", diskPartitions);
    addClusterClass(classes, L"MSCluster_ResourceToDiskPartition", resourcePartitions);
}

// Builds the whole set from a single reading of the files, so that the references between classes
// fit the instances they point to.
ComputedWmiClasses computeClusterClasses()
{
    // Registered on every computation: a test may have replaced or removed a handler since.
    registerClusterResourceMethods();
    ComputedWmiClasses classes;
    ClusterConf conf;
    try {
        conf = readClusterConf();
    } catch (const ClusterFileError& e) {
        // A statement the class reader does not know: the namespace becomes unreadable with the file's reason.
        classes.emplace_back(std::string("(cluster) ") + e.what(), L"unreadable\n");
        // The error entry stands alone: no class built from part of the configuration is returned
        // beside it.
        return classes;
    }

    std::wstring cluster = L"class MSCluster_Cluster\nproperty Name string key\n";
    // Name is the key, so a cluster without a name gets the class but no instance.
    if (!conf.name.empty())
        cluster += L"instance\n  Name = " + clusterText(conf.name) + L"\n";
    addClusterClass(classes, L"MSCluster_Cluster", cluster);

    // The provider's nodes, groups and resources are its logical elements: a caller finds MSCluster_Resource's
    // methods by walking the classes below it.
    addClusterClass(classes, L"MSCluster_LogicalElement", L"class MSCluster_LogicalElement\nproperty Name string key\n");

    // Name is not declared here because it is inherited, as the key, from
    // MSCluster_LogicalElement; the same holds for groups and resources. The interface class has
    // no such base and declares its own.
    std::wstring nodes = L"class MSCluster_Node : MSCluster_LogicalElement\n";
    std::wstring interfaces = L"class MSCluster_NetworkInterface\nproperty DeviceID string key\n"
                              L"property SystemName string key\nproperty Name string\nproperty Address string\n"
                              L"property Network string\nproperty Node string\n";
    std::wstring nodeInterfaces =
        clusterAssociation(L"MSCluster_NodeToNetworkInterface", L"GroupComponent", L"MSCluster_Node", L"PartComponent",
                           L"MSCluster_NetworkInterface");
    std::wstring networkInterfaces =
        clusterAssociation(L"MSCluster_NetworkToNetworkInterface", L"GroupComponent", L"MSCluster_Network",
                           L"PartComponent", L"MSCluster_NetworkInterface");
    // One pass fills four texts: an interface of N1 on the network Public becomes an instance and
    // is linked both to the node N1 and to the network Public.
    for (const ClusterNodeConf& node : conf.nodes) {
        nodes += L"instance\n  Name = " + clusterText(node.name) + L"\n";
        for (const ClusterInterface& interface : node.interfaces) {
            interfaces += L"instance\n  DeviceID = " + clusterText(clusterInterfaceId(node.name, interface)) +
                          L"\n  SystemName = " + clusterText(node.name) + L"\n  Name = " +
                          clusterText(clusterInterfaceId(node.name, interface)) + L"\n  Address = " +
                          clusterText(interface.address) + L"\n  Network = " + clusterText(interface.network) +
                          L"\n  Node = " + clusterText(node.name) + L"\n";
            nodeInterfaces += clusterLink(L"GroupComponent", clusterNodePath(node.name), L"PartComponent",
                                          clusterInterfacePath(node.name, interface));
            networkInterfaces += clusterLink(L"GroupComponent", clusterNetworkPath(interface.network), L"PartComponent",
                                             clusterInterfacePath(node.name, interface));
        }
    }
    addClusterClass(classes, L"MSCluster_Node", nodes);
    addClusterClass(classes, L"MSCluster_NetworkInterface", interfaces);
    addClusterClass(classes, L"MSCluster_NodeToNetworkInterface", nodeInterfaces);
    addClusterClass(classes, L"MSCluster_NetworkToNetworkInterface", networkInterfaces);

    std::wstring networks = L"class MSCluster_Network\nproperty Name string key\nproperty Role uint32\n";
    for (const ClusterNetworkConf& network : conf.networks)
        networks +=
            L"instance\n  Name = " + clusterText(network.name) + L"\n  Role = " + std::to_wstring(network.role) + L"\n";
    addClusterClass(classes, L"MSCluster_Network", networks);

    std::wstring groups = L"class MSCluster_ResourceGroup : MSCluster_LogicalElement\nproperty GroupType uint32\n"
                          L"property OwnerNode string\n";
    std::wstring activeGroups = clusterAssociation(L"MSCluster_NodeToActiveGroup", L"GroupComponent", L"MSCluster_Node",
                                                   L"PartComponent", L"MSCluster_ResourceGroup");
    for (const ClusterGroupConf& group : conf.groups) {
        groups += L"instance\n  Name = " + clusterText(group.name) + L"\n  GroupType = " + std::to_wstring(group.type) +
                  L"\n  OwnerNode = " + clusterText(group.owner) + L"\n";
        // A group without an owner is published with an empty OwnerNode and no link. An owner that
        // is given has to be a configured node, and the link takes the name from that node so that
        // it agrees with the node's key.
        if (!group.owner.empty())
            activeGroups +=
                clusterLink(L"GroupComponent", clusterNodePath(findClusterNode(conf, group.owner)->name),
                            L"PartComponent", clusterGroupPath(group.name));
    }
    addClusterClass(classes, L"MSCluster_ResourceGroup", groups);
    addClusterClass(classes, L"MSCluster_NodeToActiveGroup", activeGroups);

    // Every private property any resource has, so that each resource's embedded object can hold its own.
    std::set<std::string> privateNames;
    // The set merges names that several resources share and puts them in a fixed order. The class
    // text then does not depend on the order of the resources, and a property is declared only
    // once.
    for (const ClusterResourceConf& resource : conf.resources)
        for (const auto& [name, value] : resource.privateProperties)
            privateNames.insert(name);
    std::wstring properties = L"class MSCluster_Property\n";
    for (const std::string& name : privateNames)
        properties += L"property " + fromUtf8(name) + L" string\n";
    addClusterClass(classes, L"MSCluster_Property", properties);

    // The methods have to match the table in registerClusterResourceMethods. TimeOut is declared
    // so that a caller can pass it, but the handlers do not read it.
    std::wstring resources =
        L"class MSCluster_Resource : MSCluster_LogicalElement\nproperty Type string\nproperty State uint32\n"
        L"property OwnerNode string\nproperty OwnerGroup string\nproperty CoreResource boolean\n"
        L"property PrivateProperties object:MSCluster_Property\n"
        L"method TakeOffline\nin TimeOut uint32\nmethod BringOnline\nin TimeOut uint32\n"
        L"method MoveToNewGroup\nin Group string\nmethod AddDependency\nin Resource string\n"
        L"method RemoveDependency\nin Resource string\nmethod RemovePossibleOwner\nin NodeName string\n"
        L"method DeleteResource\n";
    // The next four texts are associations filled in the same loop as the resource instances: the
    // node a resource runs on, its possible owners, its dependencies and its group.
    std::wstring active = clusterAssociation(L"MSCluster_NodeToActiveResource", L"GroupComponent", L"MSCluster_Node",
                                             L"PartComponent", L"MSCluster_Resource");
    std::wstring owners = clusterAssociation(L"MSCluster_ResourceToPossibleOwner", L"GroupComponent",
                                             L"MSCluster_Resource", L"PartComponent", L"MSCluster_Node");
    std::wstring dependencies = clusterAssociation(L"MSCluster_ResourceToDependentResource", L"Antecedent",
                                                   L"MSCluster_Resource", L"Dependent", L"MSCluster_Resource");
    std::wstring members = clusterAssociation(L"MSCluster_ResourceGroupToResource", L"GroupComponent",
                                              L"MSCluster_ResourceGroup", L"PartComponent", L"MSCluster_Resource");
    for (const ClusterResourceConf& resource : conf.resources) {
        // A resource without private properties has none to read, as when the provider cannot give them.
        std::wstring embedded = L"null";
        if (!resource.privateProperties.empty()) {
            embedded = L"object MSCluster_Property {";
            // Private properties A and B with the values 1 and 2 become { A = 1; B = 2 }, with the
            // values as literals. Only the resource's own properties are listed, although the
            // class declares those of the other resources too.
            for (size_t n = 0; n < resource.privateProperties.size(); ++n)
                embedded += (n ? L"; " : L" ") + fromUtf8(resource.privateProperties[n].first) + L" = " +
                            clusterText(resource.privateProperties[n].second);
            embedded += L" }";
        }
        resources += L"instance\n  Name = " + clusterText(resource.name) + L"\n  Type = " + clusterText(resource.type) +
                     L"\n  State = " + std::to_wstring(resource.state) + L"\n  OwnerNode = " +
                     clusterText(resource.owner) + L"\n  OwnerGroup = " + clusterText(resource.group) +
                     L"\n  CoreResource = " + (resource.core ? L"true" : L"false") + L"\n  PrivateProperties = " +
                     embedded + L"\n";
        // The resource's own reference, computed once for the links below.
        const std::wstring path = clusterResourcePathValue(resource.name);
        // An owner that is no node (one evicted since) leaves the resource without an active node.
        if (const ClusterNodeConf* owner = findClusterNode(conf, resource.owner))
            active += clusterLink(L"GroupComponent", clusterNodePath(owner->name), L"PartComponent", path);
        // An empty list stands for every node, so with N1 and N2 two links are written.
        // removeClusterPossibleOwner reads an empty list the same way, and the two have to agree.
        if (resource.possibleOwners.empty()) {
            for (const ClusterNodeConf& node : conf.nodes)
                owners += clusterLink(L"GroupComponent", path, L"PartComponent", clusterNodePath(node.name));
        } else {
            // Listed owners have to be configured nodes, unlike the current owner above, which may
            // be missing.
            for (const std::string& owner : resource.possibleOwners)
                owners += clusterLink(L"GroupComponent", path, L"PartComponent",
                                      clusterNodePath(findClusterNode(conf, owner)->name));
        }
        // Antecedent is the resource that is needed and Dependent the one that needs it. If a disk
        // is needed by a file share, the disk is the Antecedent. Only direct dependencies are
        // linked.
        for (const std::string& dependency : resource.dependsOn)
            dependencies +=
                clusterLink(L"Antecedent", clusterResourcePathValue(findClusterResource(conf, dependency)->name),
                            L"Dependent", path);
        // A resource without a group gets an empty OwnerGroup and no membership link.
        if (!resource.group.empty())
            members +=
                clusterLink(L"GroupComponent", clusterGroupPath(findClusterGroup(conf, resource.group)->name),
                            L"PartComponent", path);
    }
    addClusterClass(classes, L"MSCluster_Resource", resources);
    addClusterClass(classes, L"MSCluster_NodeToActiveResource", active);
    addClusterClass(classes, L"MSCluster_ResourceToPossibleOwner", owners);
    addClusterClass(classes, L"MSCluster_ResourceToDependentResource", dependencies);
    addClusterClass(classes, L"MSCluster_ResourceGroupToResource", members);
    // An event class has no instances. It is declared for the events that postClusterStateChanges
    // posts, and its property names have to match the ones given there; TIME_CREATED is inherited
    // from the WMI event base class.
    addClusterClass(classes, L"MSCluster_EventResourceStateChange",
                    L"class MSCluster_EventResourceStateChange : __ExtrinsicEvent\nproperty EventObjectName string\n"
                    L"property EventObjectPath string\nproperty EventNode string\nproperty EventNewState uint32\n");
    addClusterStorageClasses(conf, classes);
    return classes;
}

} // namespace

// The method handlers and the re-read handler use this test too, so methods act on the cluster's
// files exactly where the computed classes are offered. It looks for the folder on each call, so a
// cluster can come or go while the program runs.
bool hasClusterWmiClasses(const std::wstring& nameSpace)
{
    return equalsNoCase(nameSpace, kClusterNamespace) && clusterFolderExists();
}

std::shared_ptr<const ComputedWmiClasses> clusterWmiClasses(const std::wstring& nameSpace)
{
    // An empty set and not a null pointer, so a caller can go through the result without a test.
    if (!hasClusterWmiClasses(nameSpace))
        return std::make_shared<const ComputedWmiClasses>();
    // Read on every call, so a test or a second agent may change the cluster between two calls; parsed again by
    // the repository only when the texts changed.
    static std::mutex mutex;
    // The set handed out last, shared by all callers and guarded by the mutex.
    static std::shared_ptr<const ComputedWmiClasses> last;
    // Computed before the lock is taken: the mutex covers only the comparison and the exchange,
    // not the reading of the files.
    ComputedWmiClasses classes = computeClusterClasses();
    std::lock_guard<std::mutex> lock(mutex);
    // An equal set is dropped and the previous pointer returned, so an unchanged cluster keeps one
    // and the same object. When the texts differ, last gets a new object; callers still holding
    // the old one keep it valid through their own pointers.
    if (!last || *last != classes)
        last = std::make_shared<const ComputedWmiClasses>(std::move(classes));
    return last;
}

} // namespace platform
