/*
 * Stands in for the cluster disk helpers: each call becomes one journal line, and the code the
 * journal returns decides whether the call succeeds. Zero leads to answers made up from the disk's
 * name; another code is passed on or turned into an empty name, with the scripted message where
 * the call has an error text. The object registers itself on construction and unregisters on
 * destruction, and the journal must outlive it.
 */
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
    // On failure the details stay as the caller passed them.
    if (code == 0) {
        details.name = "Cluster " + diskName;
        details.relPath = "MSCluster_Resource.Name=\"Cluster " + diskName + "\"";
        details.type = "Physical Disk";
        details.ownerGroup = "Available Storage";
        details.owner = {"NODE1", "NODE2"};
    }
    return code;
}

int RecordingClusterDiskHelpers::removeDiskFromCluster(const std::string& diskName)
{
    return journal_.record("removeDiskFromCluster " + diskName);
}

int RecordingClusterDiskHelpers::addDisksToCluster(std::map<std::string, DiskResourceDetails> disks,
                                                   std::string& errorText)
{
    // The map is sorted by name, so the line doesn't depend on insertion order: disks B and A give
    // "A,B".
    std::string names;
    for (const auto& [name, details] : disks)
        names += (names.empty() ? "" : ",") + name;
    // Kept before the outcome is known, so a failing call can be examined too.
    lastAdded = disks;
    const int code = journal_.record("addDisksToCluster " + names);
    if (code != 0)
        errorText += addDisksMessage;
    return code;
}

std::string RecordingClusterDiskHelpers::addDiskToCluster(const std::string& diskName,
                                                          const std::string& sqlResourceName, std::string& errorText)
{
    // The message is appended, so text already gathered by the caller stays; the empty name is the
    // sign of failure.
    if (journal_.record("addDiskToCluster " + diskName + " group=" + sqlResourceName) != 0) {
        errorText += addDiskMessage;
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
