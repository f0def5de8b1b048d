/*
 * Serves file systems in two unrelated jobs. When a backup image is mounted, the volume maps of
 * all volume sets are gathered first, then each file system application is matched to its map and
 * recorded under the mount point it has now. When discovery failed, each file system item is
 * looked up in the cluster's WMI classes, going from physical disk to partition to mount point. A
 * disk that matches is checked for its state and owner, and for a foreign owner the path goes on
 * through resource group and network name to the IP addresses. The second job only writes log
 * lines, so an unanswered query costs no more than a message.
 */
#include "hostagents/zurozira/vss/restore/windows_fs_app_service.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/model/host.h"
#include "hostagents/zurozira/model/restore_volume_set.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "rux/common/utils/string_utils.h"

namespace {

// The WMI namespace in which the failover cluster classes (MSCluster_...) are found.
constexpr const char* kClusterNamespace = "root\\mscluster";
constexpr int kResourceOnline = 2;
constexpr int32_t kWaitWithoutLimit = -1;

// The text up to the first ".": a node's name from its fully qualified one.
std::string shortName(const std::string& name) { return name.substr(0, name.find('.')); }

// The object path of a cluster resource, its name quoted as a key value (a "\" or quote in it escaped).
std::string resourcePath(const std::string& name)
{
    // A disk named Cluster Disk 1 gives MSCluster_Resource.Name="Cluster Disk 1". Without the
    // escaping, a quote inside a name would end the key value early and the path would not parse.
    std::string path = "MSCluster_Resource.Name=\"";
    for (char c : name) {
        if (c == '\\' || c == '"')
            path += '\\';
        path += c;
    }
    return path + "\"";
}

// The disk's resource group; looked for again after a pause, as a group that is moving between nodes may not
// answer at once. Every unsuccessful look-up is followed by its pause, the last one included.
std::shared_ptr<WmiInstance> findResourceGroup(WmiRequestor& wmi, const std::string& diskPath)
{
    for (int attempt = 0; attempt < WindowsFSAppService::kGroupLookups; ++attempt) {
        std::shared_ptr<WmiEnumerator> groups = wmi.associatorsOf(diskPath, "MSCluster_ResourceGroup");
        // A null enumerator and one without a group count alike as an unsuccessful look-up, so
        // both lead to the pause and another try. The first group found is returned at once,
        // without a pause.
        if (std::shared_ptr<WmiInstance> group = groups ? groups->next(kWaitWithoutLimit) : nullptr)
            return group;
        platform::sleepMs(WindowsFSAppService::kGroupLookupPauseMs);
    }
    return nullptr;
}

std::shared_ptr<WmiEnumerator> dependentResources(WmiRequestor& wmi, const std::string& path)
{
    return wmi.associatorsOf(path, "MSCluster_ResourceToDependentResource", "", "", "", "", "");
}

// The addresses of the IP address resources that the group's first network name depends on, joined by ",".
std::string serviceAddresses(WmiRequestor& wmi, const std::shared_ptr<WmiInstance>& group)
{
    std::string addresses;
    std::shared_ptr<WmiEnumerator> resources = dependentResources(wmi, resourcePath(group->getStringProperty("Name")));
    std::shared_ptr<WmiInstance> networkName;
    // Stops at the first network name, at the end of the enumeration, or before the first step
    // when the query gave no enumerator.
    while (resources && !networkName) {
        std::shared_ptr<WmiInstance> resource = resources->next(kWaitWithoutLimit);
        if (!resource)
            break;
        if (equalsNoCase(resource->getStringProperty("Type"), "Network Name"))
            networkName = resource;
    }
    // The result is then empty, and the caller still logs its message, only without addresses.
    if (!networkName)
        return addresses;
    // __PATH is the WMI system property that holds an object's own full path, so no path has to be
    // built from the name here.
    std::shared_ptr<WmiEnumerator> dependencies = dependentResources(wmi, networkName->getStringProperty("__PATH"));
    while (dependencies) {
        std::shared_ptr<WmiInstance> resource = dependencies->next(kWaitWithoutLimit);
        if (!resource)
            break;
        // The second test makes sure there is an embedded object to read Address from; a resource
        // without one is left out of the list.
        if (!equalsNoCase(resource->getStringProperty("Type"), "IP Address") ||
            !resource->getObjectProperty("PrivateProperties"))
            continue;
        if (!addresses.empty())
            addresses += ",";
        addresses += resource->getObjectStringProperty("PrivateProperties", "Address");
    }
    return addresses;
}

// What is wrong with the disk resource that holds the volume: offline, or owned by another node.
void diagnoseDisk(WmiRequestor& wmi, const std::shared_ptr<WmiInstance>& disk, const std::string& diskPath,
                  const std::string& volume, const std::string& localNode)
{
    const std::string name = disk->getStringProperty("Name");
    const int state = disk->getIntProperty("State");
    // There is no return here: a disk can be both offline and owned by another node, and then both
    // messages are logged.
    if (state != kResourceOnline)
        LOG_DEBUG("DIAG: Windows Cluster Disk Resource %s having volume %s is not online(state:%d)\n", name, volume,
                  state);
    // Both sides of the comparison are cut to the short name, so an owner NODE1 and a local host
    // node1.example.local count as the same node.
    const std::string owner = shortName(disk->getStringProperty("OwnerNode"));
    if (equalsNoCase(owner, localNode))
        return;
    // The group and its addresses are only asked for the message they go in: the look-up may pause 18 seconds.
    std::string addresses;
    if (std::shared_ptr<WmiInstance> group = findResourceGroup(wmi, diskPath))
        addresses = serviceAddresses(wmi, group);
    LOG_DEBUG("DIAG: Windows Cluster Disk Resource %s having volume %s is owned by host %s. User any of the service "
              "IP(s) %s\n",
              name, volume, owner, addresses);
}

// Looks for the volume among the mount points of the cluster's physical disks; true when a disk holds it.
bool diagnoseVolume(WmiRequestor& wmi, const std::string& volume, const std::string& localNode)
{
    // Asked anew for each volume. If the query gives no enumerator, the loop is skipped and the
    // volume counts as not found.
    std::shared_ptr<WmiEnumerator> disks =
        wmi.execQuery("select * from MSCluster_Resource where type = 'Physical Disk'");
    while (disks) {
        std::shared_ptr<WmiInstance> disk = disks->next(kWaitWithoutLimit);
        if (!disk)
            break;
        const std::string diskPath = resourcePath(disk->getStringProperty("Name"));
        std::shared_ptr<WmiEnumerator> partitions =
            wmi.associatorsOf(diskPath, "MSCluster_ResourceToDiskPartition", "", "", "", "", "");
        // The break below leaves only the list of mount points, so this flag is what carries the
        // match out of the partition loop and ends the search over the disks.
        bool found = false;
        while (partitions) {
            std::shared_ptr<WmiInstance> partition = partitions->next(kWaitWithoutLimit);
            if (!partition)
                break;
            for (const std::string& mountPoint : partition->getStringArrayProperty("MountPoints")) {
                if (!equalsNoCase(mountPoint, volume))
                    continue;
                diagnoseDisk(wmi, disk, diskPath, volume, localNode);
                found = true;
                break;
            }
        }
        if (found)
            return true;
    }
    // Also the normal result for a volume on a disk that the cluster does not manage; nothing is
    // logged for it.
    return false;
}

} // namespace

bool WindowsFSAppService::supportsWriter(const std::string& writerName) { return writerName == kFileSystem; }

int WindowsFSAppService::mountMappedApplications(const ApplicationList& applications, const VolumeSetList& volumeSets,
                                                 const OpenFiles&, const NameValueCollection&,
                                                 MountedApplicationMap& mountedApplications, bool, bool)
{
    // Filled completely before the first application is looked at. The match pointer below points
    // into this vector, so nothing may be added to it during the second loop.
    std::vector<RestoreVolumeMetadataMap> maps;
    for (const std::shared_ptr<RestoreVolumeSet>& volumeSet : volumeSets) {
        if (!volumeSet)
            continue;
        if (int code = volumeSet->getRestoreVolumeMetadataMaps(maps); code != 0) {
            LOG_WARN("WindowsFSAppService::mountMappedApplications - Failed to get restore volume maps for volset uuid "
                     "%s err %d",
                     volumeSet->getUuid(), code);
            return code;
        }
    }
    for (const std::shared_ptr<Application>& application : applications) {
        if (!application || application->getType() != kFileSystem)
            continue;
        const RestoreVolumeMetadataMap* match = nullptr;
        for (const RestoreVolumeMetadataMap& map : maps)
            if (equalsNoCase(map.getVolumeDetails().getMountPoint(), application->getName())) {
                match = &map;
                break;
            }
        if (!match) {
            LOG_WARN("WindowsFSAppService::mountMappedApplications - Failed to get mounted volume for FSApp %s",
                     application->getName());
            setErrorMsg("No mounted volume was found for the file system " + application->getName() + ".");
            return -1;
        }
        const std::string mountPoint = match->getCurrentVolumeDetails().getMountPoint();
        auto mounted = std::make_shared<VssApplication>(mountPoint, "", kFileSystem, kFileSystem, "", "");
        mountedApplications[mounted] = application;
        LOG_INFO("WindowsFSAppService::mountMappedApplications - adding mounted volume %s for backedup volume %s",
                 mountPoint, application->getName());
    }
    return 0;
}

void WindowsFSAppService::diagnoseOfflineApplications(int* errorCode, const std::vector<BackupItem>& items)
{
    // The code is only read, so the caller's error stays what it was whatever the diagnosis finds.
    if (!errorCode || *errorCode != kDiscoveryFailed)
        return;
    Host host;
    host.initialize();
    const std::string localNode = shortName(host.getHostName());
    for (const BackupItem& item : items) {
        if (item.getType() != kFileSystem)
            continue;
        std::string volume = item.getName();
        if (!volume.empty() && volume.back() == '\\')
            volume.pop_back();
        // A nameless item names no volume: nothing on a disk can be said of it.
        if (volume.empty())
            continue;
        // Each item gets a connection of its own; when connecting fails, this item is passed over
        // and the next one tries again.
        WmiRequestor wmi(kClusterNamespace, "", "");
        if (!wmi.connect())
            continue;
        diagnoseVolume(wmi, volume, localNode);
    }
}
