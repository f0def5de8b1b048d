/*
 * Checks the cluster disk helpers at their edges: what the calls return on a host without a
 * cluster, and how the recording fake replaces the process-wide helpers for as long as it lives
 * and then gives them back.
 */
#include "hostagents/zurozira/cluster/cluster_disk_helpers.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/zurozira/cluster/testing/recording_cluster_disk_helpers.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

namespace {

TEST(ClusterDiskHelpersTest, WithoutAClusterNothingIsPretendedButAnEmptyRequestSucceeds)
{
    platform::testing::WmiRepositoryFixture noCluster("no-cluster");
    core_testing::LogCapture log;
    ClusterDiskHelpers* helpers = clusterDiskHelpers();
    DiskResourceDetails details;
    EXPECT_EQ(helpers->getDiskResourceDetails("Disk 2", details), -1);
    EXPECT_TRUE(details.name.empty());
    EXPECT_EQ(helpers->removeDiskFromCluster("Disk 2"), -1);
    std::string errorText;
    // Nothing to add is a success even here; one disk is enough to need the cluster and yields -1.
    EXPECT_EQ(helpers->addDisksToCluster({}, errorText), 0);
    EXPECT_EQ(helpers->addDisksToCluster({{"Disk 2", details}}, errorText), -1);
    // This method returns the resource name, so its failure shows as an empty string rather than
    // as -1.
    EXPECT_EQ(helpers->addDiskToCluster("Disk 2", "", errorText), "");
    EXPECT_EQ(helpers->addResourceDependency("SQL Server (INST)", "Cluster Disk 2"), -1);
    EXPECT_NE(log.text().find("getDiskResourceDetails - Failed to connect to mscluster namespace"), std::string::npos);
    EXPECT_NE(log.text().find("addDisksToCluster - Failed to connect to mscluster namespace"), std::string::npos);
}

TEST(ClusterDiskHelpersTest, TheRecordingFakeStandsInWhileItLives)
{
    ClusterDiskHelpers* before = clusterDiskHelpers();
    core_testing::CallJournal journal;
    {
        cluster_testing::RecordingClusterDiskHelpers fake(journal);
        EXPECT_EQ(clusterDiskHelpers(), &fake);
        // Keyed by the text the journal records for the call, method and disk together.
        journal.failWith("removeDiskFromCluster Disk 3", 5);
        DiskResourceDetails details;
        EXPECT_EQ(clusterDiskHelpers()->getDiskResourceDetails("Disk 3", details), 0);
        EXPECT_EQ(details.name, "Cluster Disk 3");
        EXPECT_EQ(clusterDiskHelpers()->removeDiskFromCluster("Disk 3"), 5);
        std::string errorText;
        EXPECT_EQ(clusterDiskHelpers()->addDisksToCluster({{"Disk 3", details}, {"Disk 1", {}}}, errorText), 0);
    }
    // The end of the fake's life has put the earlier helpers back. The journal outlives it and
    // lists the added disks sorted, "Disk 1,Disk 3", although Disk 3 was passed first.
    EXPECT_EQ(clusterDiskHelpers(), before);
    EXPECT_EQ(journal.calls(),
              (std::vector<std::string>{"getDiskResourceDetails Disk 3", "removeDiskFromCluster Disk 3",
                                        "addDisksToCluster Disk 1,Disk 3"}));
}

} // namespace
