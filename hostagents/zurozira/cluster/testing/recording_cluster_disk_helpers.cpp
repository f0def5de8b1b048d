#include "hostagents/zurozira/cluster/testing/recording_cluster_disk_helpers.h"

namespace cluster_testing {

RecordingClusterDiskHelpers::RecordingClusterDiskHelpers(core_testing::CallJournal& journal) : journal_(journal)
{
    setClusterDiskHelpers(this);
}

RecordingClusterDiskHelpers::~RecordingClusterDiskHelpers() { setClusterDiskHelpers(nullptr); }

int RecordingClusterDiskHelpers::getDiskResourceDetails(const std::string& diskName, DiskResourceDetails& details)
{
    int code = journal_.record("getDiskResourceDetails " + diskName);
    if (code == 0) {
        details.resourceName = "Cluster " + diskName;
        details.ownerGroup = "Available Storage";
        details.diskIdType = "signature";
        details.diskId = diskName;
        details.possibleOwners = {"NODE1", "NODE2"};
    }
    return code;
}

int RecordingClusterDiskHelpers::removeDiskFromCluster(const std::string& diskName)
{
    return journal_.record("removeDiskFromCluster " + diskName);
}

int RecordingClusterDiskHelpers::addDisksToCluster(std::map<std::string, DiskResourceDetails> disks,
                                                   const std::string& resourceName)
{
    std::string names;
    for (const auto& [name, details] : disks)
        names += (names.empty() ? "" : ",") + name;
    lastAdded = disks;
    return journal_.record("addDisksToCluster " + names + " resource=" + resourceName);
}

std::string RecordingClusterDiskHelpers::addDiskToCluster(const std::string& diskName,
                                                          const std::string& groupResourceName, std::string& message)
{
    if (journal_.record("addDiskToCluster " + diskName + " group=" + groupResourceName) != 0) {
        message = addDiskMessage;
        return std::string();
    }
    return "Cluster " + diskName;
}

int RecordingClusterDiskHelpers::addResourceDependency(const std::string& resourceName,
                                                       const std::string& dependencyName)
{
    return journal_.record("addResourceDependency " + resourceName + " on=" + dependencyName);
}

} // namespace cluster_testing
