#pragma once
// Cluster disk helpers that record every call in a journal and answer from what the test set: a disk's details
// name its resource after the disk ("Cluster <disk>"), and any call can be made to fail through the journal.
#include "hostagents/zurozira/cluster/cluster_disk_helpers.h"
#include "hostagents/zurozira/core/testing/call_journal.h"

namespace cluster_testing {

class RecordingClusterDiskHelpers : public ClusterDiskHelpers {
public:
    // Installs itself as the process-wide helpers while it lives.
    explicit RecordingClusterDiskHelpers(core_testing::CallJournal& journal);
    ~RecordingClusterDiskHelpers() override;

    // Journal lines: "getDiskResourceDetails <disk>", "removeDiskFromCluster <disk>", "addDisksToCluster <disk>,
    // <disk>..." (disks in name order; a failure appends addDisksMessage to the error text).
    int getDiskResourceDetails(const std::string& diskName, DiskResourceDetails& details) override;
    int removeDiskFromCluster(const std::string& diskName) override;
    int addDisksToCluster(std::map<std::string, DiskResourceDetails> disks, std::string& errorText) override;
    // "addDiskToCluster <disk> group=<resource>" (the new resource is "Cluster <disk>"; a failure answers none, with
    // addDiskMessage), "addResourceDependency <resource> on=<dependency>".
    std::string addDiskToCluster(const std::string& diskName, const std::string& sqlResourceName,
                                 std::string& errorText) override;
    int addResourceDependency(const std::string& resourceName, const std::string& dependencyName) override;
    std::string addDiskMessage;
    std::string addDisksMessage;

    // The map given to the last addDisksToCluster.
    std::map<std::string, DiskResourceDetails> lastAdded;

private:
    core_testing::CallJournal& journal_;
};

} // namespace cluster_testing
