/*
 * Forwards the disk operations to the free cluster functions of the same names, turning resource
 * names into WMI objects and back where those work on objects. Callers get the installed object
 * from clusterDiskHelpers(), or else the default one.
 */
#include "hostagents/zurozira/cluster/cluster_disk_helpers.h"

#include "hostagents/zurozira/cluster/cluster_resource_operations.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/constants/ms_cluster_wmi_names.h"

#include <atomic>

int ClusterDiskHelpers::getDiskResourceDetails(const std::string& diskName, DiskResourceDetails& details)
{
    // The leading :: picks the free function; without it this member would call itself.
    return ::getDiskResourceDetails(diskName, details);
}

int ClusterDiskHelpers::removeDiskFromCluster(const std::string& diskName) { return ::removeDiskFromCluster(diskName); }

int ClusterDiskHelpers::addDisksToCluster(std::map<std::string, DiskResourceDetails> disks, std::string& errorText)
{
    return ::addDisksToCluster(std::move(disks), errorText);
}

std::string ClusterDiskHelpers::addDiskToCluster(const std::string& diskName, const std::string& sqlResourceName,
                                                 std::string& errorText)
{
    std::shared_ptr<WmiInstance> sqlResource;
    // A name that finds no resource ends the call before the disk is added; an empty name goes on
    // with a null sqlResource.
    if (!sqlResourceName.empty() && !(sqlResource = getClusterResourceByName(sqlResourceName)))
        return std::string();
    std::shared_ptr<WmiInstance> resource = ::addDiskToCluster(diskName, sqlResource, errorText);
    return resource ? resource->getStringProperty(MsClusterWmiNames::kName) : std::string();
}

int ClusterDiskHelpers::addResourceDependency(const std::string& resourceName, const std::string& dependencyName)
{
    std::shared_ptr<WmiInstance> resource = getClusterResourceByName(resourceName);
    // The second lookup is skipped when the first finds nothing; either one missing gives -1.
    std::shared_ptr<WmiInstance> dependency = resource ? getClusterResourceByName(dependencyName) : nullptr;
    return dependency ? ::addResourceDependency(resource, dependency) : -1;
}

namespace {

ClusterDiskHelpers defaultClusterDiskHelpers;
std::atomic<ClusterDiskHelpers*> installedClusterDiskHelpers{nullptr};

} // namespace

ClusterDiskHelpers* clusterDiskHelpers()
{
    // Loaded once, so the null check and the return use the same pointer even if another thread
    // stores in between.
    ClusterDiskHelpers* helpers = installedClusterDiskHelpers.load();
    return helpers ? helpers : &defaultClusterDiskHelpers;
}

void setClusterDiskHelpers(ClusterDiskHelpers* helpers) { installedClusterDiskHelpers.store(helpers); }
