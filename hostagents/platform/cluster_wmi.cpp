#include "hostagents/platform/cluster_wmi.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_object_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace platform {
namespace {

// A file the cluster reader refuses: its path and the reason.
struct ClusterFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ClusterInterface {
    std::string address;
    std::string network;
};

struct ClusterNodeConf {
    std::string name;
    std::vector<ClusterInterface> interfaces;
};

struct ClusterNetworkConf {
    std::string name;
    uint32_t role = 0;
};

struct ClusterGroupConf {
    std::string name;
    uint32_t type = 0;
    std::string owner;
};

struct ClusterResourceConf {
    std::string name;
    std::string type;
    uint32_t state = 2;
    std::string owner;
    std::string group;
    bool core = false;
    std::vector<std::string> possibleOwners;
    std::vector<std::string> dependsOn;
    std::vector<std::pair<std::string, std::string>> privateProperties;
};

struct ClusterConf {
    std::string name;
    std::vector<ClusterNodeConf> nodes;
    std::vector<ClusterNetworkConf> networks;
    std::vector<ClusterGroupConf> groups;
    std::vector<ClusterResourceConf> resources;
};

bool clusterFolderExists()
{
    struct stat st {};
    return ::stat(platformPath("cluster").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The key=value lines of a file, in order; blank lines and "#" comments left out.
std::vector<std::pair<std::string, std::string>> readClusterConfLines(const std::string& path)
{
    std::string text;
    if (!readWholeFile(path, text))
        throw ClusterFileError(path + ": cannot be read");
    std::vector<std::pair<std::string, std::string>> lines;
    size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0)
            throw ClusterFileError(path + ":" + std::to_string(number) + ": expected key=value");
        lines.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    return lines;
}

// The "*.conf" files of a folder below cluster/, sorted by name, with their stems.
std::vector<std::pair<std::string, std::string>> clusterConfFiles(const std::string& folder)
{
    std::vector<std::pair<std::string, std::string>> files;
    const std::string path = platformPath("cluster/" + folder);
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0)
                files.emplace_back(path + "/" + name, name.substr(0, name.size() - 5));
        }
        ::closedir(dir);
    }
    std::sort(files.begin(), files.end());
    return files;
}

uint32_t readClusterNumber(const std::string& path, const std::string& key, const std::string& value)
{
    if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(value) > 0xFFFFFFFFull)
        throw ClusterFileError(path + ": " + key + "=" + value + " is not an unsigned 32-bit number");
    return static_cast<uint32_t>(std::stoul(value));
}

bool readClusterBool(const std::string& path, const std::string& key, const std::string& value)
{
    if (value == "true")
        return true;
    if (value == "false")
        return false;
    throw ClusterFileError(path + ": " + key + "=" + value + " is neither true nor false");
}

[[noreturn]] void unknownClusterKey(const std::string& path, const std::string& key)
{
    throw ClusterFileError(path + ": unknown key " + key);
}

bool clusterPropertyName(const std::string& name)
{
    return !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

ClusterConf readClusterConf()
{
    ClusterConf conf;
    const std::string clusterFile = platformPath("cluster/cluster.conf");
    struct stat st {};
    if (::stat(clusterFile.c_str(), &st) == 0) {
        for (const auto& [key, value] : readClusterConfLines(clusterFile)) {
            if (key == "name" || key == "Name")
                conf.name = value;
        }
    }
    for (const auto& [path, stem] : clusterConfFiles("nodes")) {
        ClusterNodeConf node;
        node.name = stem;
        for (const auto& [key, value] : readClusterConfLines(path)) {
            if (key == "name") {
                node.name = value;
            } else if (key == "interface") {
                const size_t blank = value.find(' ');
                if (blank == std::string::npos || blank == 0 || blank + 1 == value.size())
                    throw ClusterFileError(path + ": interface=" + value + " is not \"<address> <network>\"");
                node.interfaces.push_back({value.substr(0, blank), value.substr(blank + 1)});
            } else {
                unknownClusterKey(path, key);
            }
        }
        conf.nodes.push_back(std::move(node));
    }
    for (const auto& [path, stem] : clusterConfFiles("networks")) {
        ClusterNetworkConf network;
        network.name = stem;
        for (const auto& [key, value] : readClusterConfLines(path)) {
            if (key == "name")
                network.name = value;
            else if (key == "role")
                network.role = readClusterNumber(path, key, value);
            else
                unknownClusterKey(path, key);
        }
        conf.networks.push_back(std::move(network));
    }
    for (const auto& [path, stem] : clusterConfFiles("groups")) {
        ClusterGroupConf group;
        group.name = stem;
        for (const auto& [key, value] : readClusterConfLines(path)) {
            if (key == "name")
                group.name = value;
            else if (key == "type")
                group.type = readClusterNumber(path, key, value);
            else if (key == "owner")
                group.owner = value;
            else
                unknownClusterKey(path, key);
        }
        conf.groups.push_back(std::move(group));
    }
    for (const auto& [path, stem] : clusterConfFiles("resources")) {
        ClusterResourceConf resource;
        resource.name = stem;
        for (const auto& [key, value] : readClusterConfLines(path)) {
            if (key == "name") {
                resource.name = value;
            } else if (key == "type") {
                resource.type = value;
            } else if (key == "state") {
                resource.state = readClusterNumber(path, key, value);
            } else if (key == "owner") {
                resource.owner = value;
            } else if (key == "group") {
                resource.group = value;
            } else if (key == "core") {
                resource.core = readClusterBool(path, key, value);
            } else if (key == "possibleowner") {
                resource.possibleOwners.push_back(value);
            } else if (key == "dependson") {
                resource.dependsOn.push_back(value);
            } else if (key.compare(0, 8, "private.") == 0 && clusterPropertyName(key.substr(8))) {
                resource.privateProperties.emplace_back(key.substr(8), value);
            } else {
                unknownClusterKey(path, key);
            }
        }
        conf.resources.push_back(std::move(resource));
    }
    return conf;
}

// Names are compared without case, as the cluster service compares them.
template <typename T>
const T* findClusterNamed(const std::vector<T>& objects, const std::string& name)
{
    for (const T& object : objects)
        if (equalsNoCase(fromUtf8(object.name), fromUtf8(name)))
            return &object;
    return nullptr;
}

template <typename T>
void requireClusterNamed(const std::vector<T>& objects, const std::string& name, const std::string& what,
                         const std::string& by)
{
    if (!findClusterNamed(objects, name))
        throw ClusterFileError("cluster/" + by + " names the " + what + " " + name + ", which is not there");
}

void checkClusterReferences(const ClusterConf& conf)
{
    for (const ClusterNodeConf& node : conf.nodes)
        for (const ClusterInterface& interface : node.interfaces)
            requireClusterNamed(conf.networks, interface.network, "network", "nodes: " + node.name);
    for (const ClusterGroupConf& group : conf.groups)
        if (!group.owner.empty())
            requireClusterNamed(conf.nodes, group.owner, "node", "groups: " + group.name);
    for (const ClusterResourceConf& resource : conf.resources) {
        const std::string by = "resources: " + resource.name;
        if (!resource.group.empty())
            requireClusterNamed(conf.groups, resource.group, "group", by);
        for (const std::string& owner : resource.possibleOwners)
            requireClusterNamed(conf.nodes, owner, "node", by);
        for (const std::string& dependency : resource.dependsOn)
            requireClusterNamed(conf.resources, dependency, "resource", by);
    }
}

std::wstring clusterText(const std::string& value) { return classFileLiteral(fromUtf8(value)); }

// An object path as a value of a reference property: the key's value quoted for the path, the path quoted for
// the class file, so that no name can end either early.
std::wstring clusterPathValue(const std::wstring& className, const std::string& keyName, const std::string& key)
{
    return classFileLiteral(className + L"." + fromUtf8(keyName) + L"=" + quotePathValue(fromUtf8(key)));
}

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

std::string clusterInterfaceId(const std::string& node, const ClusterInterface& interface)
{
    return node + " - " + interface.network;
}

std::wstring clusterInterfacePath(const std::string& node, const ClusterInterface& interface)
{
    return classFileLiteral(L"MSCluster_NetworkInterface.DeviceID=" +
                            quotePathValue(fromUtf8(clusterInterfaceId(node, interface))) + L",SystemName=" +
                            quotePathValue(fromUtf8(node)));
}

std::wstring clusterLink(const wchar_t* left, const std::wstring& from, const wchar_t* right, const std::wstring& to)
{
    return std::wstring(L"instance\n  ") + left + L" = " + from + L"\n  " + right + L" = " + to + L"\n";
}

std::wstring clusterAssociation(const wchar_t* name, const wchar_t* left, const wchar_t* leftClass,
                                const wchar_t* right, const wchar_t* rightClass)
{
    return std::wstring(L"class ") + name + L"\nqualifier Association\nproperty " + left + L" ref:" + leftClass +
           L" key\nproperty " + right + L" ref:" + rightClass + L" key\n";
}

void addClusterClass(ComputedWmiClasses& classes, const std::wstring& className, const std::wstring& classText)
{
    classes.emplace_back("(cluster) " + toUtf8(className), classText);
}

ComputedWmiClasses computeClusterClasses()
{
    ComputedWmiClasses classes;
    ClusterConf conf;
    try {
        conf = readClusterConf();
        checkClusterReferences(conf);
    } catch (const ClusterFileError& e) {
        // A statement the class reader does not know: the namespace becomes unreadable with the file's reason.
        classes.emplace_back(std::string("(cluster) ") + e.what(), L"unreadable\n");
        return classes;
    }

    std::wstring cluster = L"class MSCluster_Cluster\nproperty Name string key\n";
    if (!conf.name.empty())
        cluster += L"instance\n  Name = " + clusterText(conf.name) + L"\n";
    addClusterClass(classes, L"MSCluster_Cluster", cluster);

    std::wstring nodes = L"class MSCluster_Node\nproperty Name string key\n";
    std::wstring interfaces = L"class MSCluster_NetworkInterface\nproperty DeviceID string key\n"
                              L"property SystemName string key\nproperty Name string\nproperty Address string\n"
                              L"property Network string\nproperty Node string\n";
    std::wstring nodeInterfaces =
        clusterAssociation(L"MSCluster_NodeToNetworkInterface", L"GroupComponent", L"MSCluster_Node", L"PartComponent",
                           L"MSCluster_NetworkInterface");
    std::wstring networkInterfaces =
        clusterAssociation(L"MSCluster_NetworkToNetworkInterface", L"GroupComponent", L"MSCluster_Network",
                           L"PartComponent", L"MSCluster_NetworkInterface");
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

    std::wstring groups = L"class MSCluster_ResourceGroup\nproperty Name string key\nproperty GroupType uint32\n"
                          L"property OwnerNode string\n";
    std::wstring activeGroups = clusterAssociation(L"MSCluster_NodeToActiveGroup", L"GroupComponent", L"MSCluster_Node",
                                                   L"PartComponent", L"MSCluster_ResourceGroup");
    for (const ClusterGroupConf& group : conf.groups) {
        groups += L"instance\n  Name = " + clusterText(group.name) + L"\n  GroupType = " + std::to_wstring(group.type) +
                  L"\n  OwnerNode = " + clusterText(group.owner) + L"\n";
        if (!group.owner.empty())
            activeGroups +=
                clusterLink(L"GroupComponent", clusterNodePath(findClusterNamed(conf.nodes, group.owner)->name),
                            L"PartComponent", clusterGroupPath(group.name));
    }
    addClusterClass(classes, L"MSCluster_ResourceGroup", groups);
    addClusterClass(classes, L"MSCluster_NodeToActiveGroup", activeGroups);

    // Every private property any resource has, so that each resource's embedded object can hold its own.
    std::set<std::string> privateNames;
    for (const ClusterResourceConf& resource : conf.resources)
        for (const auto& [name, value] : resource.privateProperties)
            privateNames.insert(name);
    std::wstring properties = L"class MSCluster_Property\n";
    for (const std::string& name : privateNames)
        properties += L"property " + fromUtf8(name) + L" string\n";
    addClusterClass(classes, L"MSCluster_Property", properties);

    std::wstring resources = L"class MSCluster_Resource\nproperty Name string key\nproperty Type string\n"
                             L"property State uint32\nproperty OwnerNode string\nproperty OwnerGroup string\n"
                             L"property CoreResource boolean\nproperty PrivateProperties object:MSCluster_Property\n";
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
        const std::wstring path = clusterResourcePathValue(resource.name);
        // An owner that is no node (one evicted since) leaves the resource without an active node.
        if (const ClusterNodeConf* owner = findClusterNamed(conf.nodes, resource.owner))
            active += clusterLink(L"GroupComponent", clusterNodePath(owner->name), L"PartComponent", path);
        if (resource.possibleOwners.empty()) {
            for (const ClusterNodeConf& node : conf.nodes)
                owners += clusterLink(L"GroupComponent", path, L"PartComponent", clusterNodePath(node.name));
        } else {
            for (const std::string& owner : resource.possibleOwners)
                owners += clusterLink(L"GroupComponent", path, L"PartComponent",
                                      clusterNodePath(findClusterNamed(conf.nodes, owner)->name));
        }
        for (const std::string& dependency : resource.dependsOn)
            dependencies +=
                clusterLink(L"Antecedent", clusterResourcePathValue(findClusterNamed(conf.resources, dependency)->name),
                            L"Dependent", path);
        if (!resource.group.empty())
            members +=
                clusterLink(L"GroupComponent", clusterGroupPath(findClusterNamed(conf.groups, resource.group)->name),
                            L"PartComponent", path);
    }
    addClusterClass(classes, L"MSCluster_Resource", resources);
    addClusterClass(classes, L"MSCluster_NodeToActiveResource", active);
    addClusterClass(classes, L"MSCluster_ResourceToPossibleOwner", owners);
    addClusterClass(classes, L"MSCluster_ResourceToDependentResource", dependencies);
    addClusterClass(classes, L"MSCluster_ResourceGroupToResource", members);
    return classes;
}

} // namespace

bool hasClusterWmiClasses(const std::wstring& nameSpace)
{
    return equalsNoCase(nameSpace, kClusterNamespace) && clusterFolderExists();
}

std::shared_ptr<const ComputedWmiClasses> clusterWmiClasses(const std::wstring& nameSpace)
{
    if (!hasClusterWmiClasses(nameSpace))
        return std::make_shared<const ComputedWmiClasses>();
    // Read on every call, so a test or a second agent may change the cluster between two calls; parsed again by
    // the repository only when the texts changed.
    static std::mutex mutex;
    static std::shared_ptr<const ComputedWmiClasses> last;
    ComputedWmiClasses classes = computeClusterClasses();
    std::lock_guard<std::mutex> lock(mutex);
    if (!last || *last != classes)
        last = std::make_shared<const ComputedWmiClasses>(std::move(classes));
    return last;
}

} // namespace platform
