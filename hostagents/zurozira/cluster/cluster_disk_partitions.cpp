// The read-only questions about the cluster's disks: what the cluster knows of a disk's resource, which partitions
// its disks carry, and which volumes the disks of a resource hold.
#include "hostagents/platform/wmi_types.h"
#include "hostagents/zurozira/cluster/cluster_disk_manager.h"
#include "hostagents/zurozira/cluster/cluster_disks.h"
#include "hostagents/zurozira/common/bstr_text.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/ms_cluster_wmi_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_join.h"
#include "rux/common/utils/string_utils.h"

namespace names = MsClusterWmiNames;

namespace {

constexpr int kPartitionEnumerationRetries = 5;

// The Name of each object associated with the path through the association class, appended; nothing when the query
// gives no result set.
void appendAssociatedNames(WmiRequestor& requestor, const std::string& path, const char* assocClass,
                           std::vector<std::string>& found)
{
    std::shared_ptr<WmiEnumerator> related = requestor.associatorsOf(path, assocClass, "", "", "", "", "");
    while (std::shared_ptr<WmiInstance> each = related ? related->next(platform::WBEM_INFINITE) : nullptr)
        found.push_back(each->getStringProperty(names::kName));
}

// A text property, empty when it cannot be read as text.
std::string textProperty(const WmiInstance& object, const char* name)
{
    try {
        return object.getStringProperty(name);
    } catch (const ComError&) {
        return std::string();
    }
}

// The volume that holds the path, through the disk manager; 0 or its failure.
int volumeOfPath(const std::string& path, std::string& volume)
{
    ClusterDiskManager* manager = clusterDiskManager();
    return manager ? manager->getVolumeForFile(path, volume) : -1;
}

// The identity of the disk a Physical Disk resource's private properties name; empty for another type or none.
std::string resourceDiskIdentity(const WmiInstance& resource)
{
    std::shared_ptr<WmiInstance> properties = resource.getObjectProperty(names::kPrivateProperties);
    if (!properties)
        return std::string();
    switch (properties->getUInt32Property("DiskIdType")) {
    case 0: return std::to_string(properties->getUInt32Property("DiskSignature"));
    case 1: return textProperty(*properties, "DiskIdGuid");
    default: return std::string();
    }
}

// The partitions of the disk resource as the cluster associates them, each volume's entry set to the partition's
// mount points; whether any partition was counted.
bool addAssociatedPartitions(WmiRequestor& requestor, const std::string& diskPath,
                             std::map<std::string, std::vector<std::string>>& volumes)
{
    bool counted = false;
    std::shared_ptr<WmiEnumerator> partitions = requestor.associatorsOf(diskPath, "MSCluster_DiskPartition");
    while (std::shared_ptr<WmiInstance> partition = partitions ? partitions->next(platform::WBEM_INFINITE) : nullptr) {
        const std::string path = textProperty(*partition, "Path");
        std::string volume;
        if (int result = volumeOfPath(path, volume); result != 0) {
            LOG_WARN("getDependentPartitions - getVolumeForFile for %s failed %d\n", path, result);
            continue;
        }
        volumes[volume] = partition->getStringArrayProperty("MountPoints");
        counted = true;
    }
    return counted;
}

// The other way round: the first cluster partition whose disk carries the resource's identity, its path as the only
// mount point of its volume.
void addPartitionOfDiskIdentity(WmiRequestor& requestor, const std::string& identity,
                                std::map<std::string, std::vector<std::string>>& volumes)
{
    std::shared_ptr<WmiEnumerator> partitions =
        requestor.enumerateInstances("MSCluster_DiskPartition", kPartitionEnumerationRetries);
    while (std::shared_ptr<WmiInstance> partition = partitions ? partitions->next(platform::WBEM_INFINITE) : nullptr) {
        bool found = false;
        std::shared_ptr<WmiEnumerator> disks = requestor.associatorsOf(partition, "MSCluster_Disk");
        while (std::shared_ptr<WmiInstance> disk = disks && !found ? disks->next(platform::WBEM_INFINITE) : nullptr)
            found = equalsNoCase(textProperty(*disk, "ID"), identity);
        if (!found)
            continue;
        const std::string path = textProperty(*partition, "Path");
        std::string volume;
        if (volumeOfPath(path, volume) == 0)
            volumes[volume] = {path};
        return;
    }
}

} // namespace

int getDiskResourceDetails(const std::string& diskName, DiskResourceDetails& details)
{
    WmiRequestor requestor(names::kNamespace, "", "");
    if (!requestor.connect()) {
        LOG_WARN("getDiskResourceDetails - Failed to connect to mscluster namespace\n");
        return -1;
    }
    std::shared_ptr<WmiInstance> resource = getClusterDiskResource(requestor, diskName, true);
    if (!resource) {
        LOG_WARN("getDiskResourceDetails - Failed to find cluster disk resource for %s\n", diskName);
        return 0;
    }
    details.relPath = resource->getRelPath();
    details.name = textProperty(*resource, names::kName);
    details.type = textProperty(*resource, names::kType);
    details.ownerGroup = textProperty(*resource, names::kOwnerGroup);
    // Shown in the log line only: without the private properties the type reads 2 and the signature 0.
    uint32_t idType = 2;
    uint32_t signature = 0;
    std::string gptId;
    if (std::shared_ptr<WmiInstance> properties = resource->getObjectProperty(names::kPrivateProperties)) {
        idType = properties->getUInt32Property("DiskIdType");
        if (idType == 0)
            signature = properties->getUInt32Property("DiskSignature");
        else if (idType == 1)
            gptId = textProperty(*properties, "DiskIdGuid");
    }
    appendAssociatedNames(requestor, details.relPath, names::kClassResourceToDependentResource,
                          details.dependentResources);
    appendAssociatedNames(requestor, details.relPath, names::kClassResourceToPossibleOwner, details.owner);
    LOG_INFO("getDiskResourceDetails - Disk=%s PartitionType=%d MBRSignature=%X GPTId=%s relPath=%s name=%s type=%s "
             "ownerGroup=%s dependentResources=%s owner=%s\n",
             diskName, static_cast<int>(idType), signature, gptId, details.relPath, details.name, details.type,
             details.ownerGroup, joinStrings(details.dependentResources, ","), joinStrings(details.owner, ","));
    return 0;
}

int getDependentPartitions(std::shared_ptr<WmiInstance> resource,
                           std::map<std::string, std::vector<std::string>>& volumes)
{
    WmiRequestor requestor(names::kNamespace, "", "");
    if (!requestor.connect()) {
        LOG_WARN("getDependentPartitions - Failed to connect to mscluster namespace\n");
        return 0;
    }
    if (!resource)
        return 0;
    std::shared_ptr<WmiEnumerator> related = requestor.associatorsOf(
        resource->getRelPath(), names::kClassResourceToDependentResource, "", "", "", "", "");
    while (std::shared_ptr<WmiInstance> disk = related ? related->next(platform::WBEM_INFINITE) : nullptr) {
        if (!equalsNoCase(textProperty(*disk, names::kType), "Physical Disk"))
            continue;
        if (!addAssociatedPartitions(requestor, disk->getRelPath(), volumes))
            addPartitionOfDiskIdentity(requestor, resourceDiskIdentity(*disk), volumes);
    }
    return 0;
}

void enumerateClusterDiskPartitions(std::vector<std::string>& paths)
{
    WmiRequestor requestor(names::kNamespace, "", "");
    if (!requestor.connect()) {
        LOG_WARN("enumerateClusterDiskPartitions - Failed to connect to mscluster namespace\n");
        return;
    }
    std::shared_ptr<WmiEnumerator> partitions =
        requestor.enumerateInstances("MSCluster_DiskPartition", kPartitionEnumerationRetries);
    while (std::shared_ptr<WmiInstance> partition = partitions ? partitions->next(platform::WBEM_INFINITE) : nullptr) {
        try {
            paths.push_back(partition->getStringProperty("Path"));
        } catch (const ComError& error) {
            LOG_WARN("enumerateClusterDiskPartitions - a partition's Path is not text: %s\n", error.what());
        }
    }
}
